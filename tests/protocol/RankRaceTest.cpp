// Servers on several machines racing on the same ranking keys: each server has a lock folder of its
// own, so only the database keeps their writes apart. Every key receives ten couple results at
// about the same moment, dealt over the servers, and every one of them must reach its row in every
// table; none may be written down, and a new-row race is no error.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ProtocolTestSupport.h"
#include "rank/RankInfo.h"

using namespace prototest;

namespace {

using Endpoint = testenv::DbSettings;

const char* const kCoupleTables[] = {"couple_rank_new", "couple_rank_month", "couple_rank_week"};

constexpr int kKeys = 300;
constexpr int kRacers = 10;  // results per key, all of them in its top ten

/// One stored or sent slot: (m_sn, f_sn, HeartPoint).
using Slot = std::tuple<int32_t, int32_t, int32_t>;

Slot racer(int key, int i) { return {600000 + key * 10 + i, 700000 + key * 10 + i, 100 + 7 * i + key % 5}; }

/// Every slot of every row of the room's keys in table, by key.
std::map<std::string, std::vector<Slot>> storedRows(MySqlConnection& db, const char* table, uint32_t room) {
    std::string cols = "keyname";
    for (int n = 1; n <= 10; ++n) {
        const std::string s = std::to_string(n);
        cols += ",m_sn" + s + ",f_sn" + s + ",HeartPoint" + s;
    }
    std::map<std::string, std::vector<Slot>> out;
    for (const auto& r : rows(db,
                              "SELECT " + cols + " FROM " + table + " WHERE keyname LIKE '" + std::to_string(room) + "-%'",
                              31)) {
        std::vector<Slot>& slots = out[r[0]];
        for (int n = 0; n < 10; ++n)
            slots.emplace_back(std::stoi(r[1 + 3 * n]), std::stoi(r[2 + 3 * n]), std::stoi(r[3 + 3 * n]));
    }
    return out;
}

/// Servers, server i on endpoint i (several may share one), race on kKeys couple keys of room: the
/// j-th result of key k goes to server j mod servers; every server sends its share key after key,
/// all at once, so that the servers meet on each key at about the same moment. Then every key's row in every table, on every endpoint, holds its ten couples,
/// nothing is written down and no duplicate key is reported.
void race(const std::vector<Endpoint>& endpoints, uint32_t room) {
    std::vector<std::unique_ptr<MySqlConnection>> dbs;
    std::set<std::pair<std::string, int>> seen;
    for (const Endpoint& e : endpoints) {
        if (!seen.insert({e.host, e.port}).second) continue;
        dbs.push_back(connectNode(e));
        ASSERT_TRUE(dbs.back()) << "database at " << e.host << ":" << e.port << " not reachable";
    }
    const std::string ofRoom = " WHERE keyname LIKE '" + std::to_string(room) + "-%'";
    for (const char* t : kCoupleTables) ASSERT_GE(dbs[0]->ExecuteText(std::string("DELETE FROM ") + t + ofRoom), 0);
    for (auto& db : dbs)
        for (const char* t : kCoupleTables) ASSERT_EQ(scalar(*db, std::string("SELECT COUNT(*) FROM ") + t + ofRoom), "0");

    std::vector<std::unique_ptr<Server>> servers;
    for (const Endpoint& e : endpoints) {
        servers.push_back(std::make_unique<Server>(testenv::ServerProcess::Ini{
            {"MYSQL", {{"host", e.host}, {"port", std::to_string(e.port)}, {"user", e.user}, {"passwd", e.passwd}}},
            {"SET", {{"MuitipleRank", "1"}, {"RankMode", "0"}}}}));
    }
    for (auto& s : servers) ASSERT_TRUE(s->ready()) << s->process().stdoutText();
    std::vector<std::unique_ptr<gsclient::Client>> gs;
    for (size_t i = 0; i < servers.size(); ++i) {
        gs.push_back(servers[i]->connect(static_cast<uint32_t>(i + 1)));
        ASSERT_TRUE(gs.back()) << "server " << i + 1;
    }

    const size_t n = servers.size();
    std::vector<int> failures(n, 0);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < n; ++i) {
        senders.emplace_back([&, i] {
            for (int k = 0; k < kKeys; ++k) {
                for (int j = 0; j < kRacers; ++j) {
                    if (static_cast<size_t>(j) % n != i) continue;
                    const auto [m, f, points] = racer(k, j);
                    gsclient::CoupleResult r;
                    r.maleSn = static_cast<uint32_t>(m);
                    r.maleNick = "男方";
                    r.femaleSn = static_cast<uint32_t>(f);
                    r.femaleNick = "女方";
                    r.roomKind = room;
                    r.gameMode = 1;
                    r.musicCode = static_cast<uint16_t>(k);
                    r.heartPoint = static_cast<uint32_t>(points);
                    if (!gs[i]->coupleResult(r)) ++failures[i];
                }
            }
            // A connection's packets are handled in order: once this is answered, every result
            // of this server is queued.
            gsclient::ListQuery q;
            q.roomKind = room;
            q.gameMode = 1;
            q.couple = 1;
            if (!gs[i]->queryList(q, kReplyWait)) ++failures[i];
        });
    }
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(failures[i], 0) << "server " << i + 1;
    // An orderly stop enters every queued result before the process ends.
    for (auto& s : servers) EXPECT_EQ(s->process().stop(SIGINT, 600), 0);

    int missing = 0;
    for (size_t d = 0; d < dbs.size(); ++d) {
        for (const char* t : kCoupleTables) {
            const auto stored = storedRows(*dbs[d], t, room);
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = CoupleKey(static_cast<int32_t>(room), 1, static_cast<uint16_t>(k));
                auto it = stored.find(key);
                std::vector<Slot> want;
                for (int j = kRacers - 1; j >= 0; --j) want.push_back(racer(k, j));  // points rise with j
                const std::vector<Slot> got = it == stored.end() ? std::vector<Slot>{} : it->second;
                for (const Slot& w : want)
                    if (std::find(got.begin(), got.end(), w) == got.end()) ++missing;
                if (missing == 0) {
                    EXPECT_EQ(got, want) << t << " " << key;
                }
            }
        }
    }
    int writtenDown = 0;
    int duplicates = 0;
    for (auto& s : servers) {
        const std::string failed = testenv::readFile(s->process().dir() + "/sql_fail.log");
        for (size_t at = failed.find("result not entered"); at != std::string::npos;
             at = failed.find("result not entered", at + 1))
            ++writtenDown;
        for (int c = 0; c < 8; ++c)
            if (s->process().channel(c).find("Duplicate entry") != std::string::npos) ++duplicates;
    }
    std::printf("race: %zu servers, %zu databases: %d of %d entries missing, %d results written down, duplicate-key "
                "lines on %d channels\n",
                n, dbs.size(), missing, kKeys * kRacers * 3 * static_cast<int>(dbs.size()), writtenDown, duplicates);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(writtenDown, 0);
    EXPECT_EQ(duplicates, 0) << "a new-row race is reported as an error";
}

TEST(RankRace, ThreeServersOnOneDatabase) {
    Endpoint db = testenv::db();
    race({db, db, db}, 320);
}

TEST(RankRace, SixServersOnOneDatabase) {
    Endpoint db = testenv::db();
    race({db, db, db, db, db, db}, 321);
}

TEST(RankRace, ThreeServersOnThreeGaleraNodes) {
    auto nodes = testenv::galeraNodes();
    if (nodes.empty()) GTEST_SKIP() << testenv::kNoGalera;
    race(nodes, 322);
}

TEST(RankRace, SixServersOnThreeGaleraNodes) {
    auto nodes = testenv::galeraNodes();
    if (nodes.empty()) GTEST_SKIP() << testenv::kNoGalera;
    race({nodes[0], nodes[1], nodes[2], nodes[0], nodes[1], nodes[2]}, 323);
}

}  // namespace
