// Several servers on several machines entering results into the same keys, and a server that
// meets many keys under a small open-file limit. Each server has a lock folder of its own, as
// servers on different machines have: only the database keeps their writes apart.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "ProtocolTestSupport.h"
#include "rank/RankInfo.h"
#include "rank/RankMerge.h"

using namespace prototest;

namespace {

using Endpoint = testenv::DbSettings;

const char* const kCoupleTables[] = {"couple_rank_new", "couple_rank_month", "couple_rank_week"};
const char* const kScoreTables[] = {"game_rank_new", "game_rank_month", "game_rank_week"};

// The hot keys: a few couple keys and a few score keys (both team flags), on rooms of this test.
constexpr uint32_t kCoupleRoom = 310;
constexpr uint32_t kScoreRoom = 311;
// Four keys in all, a number prime to the three servers, so that dealing the results round-robin
// sends every key's results to every server.
constexpr int kCoupleKeys = 2;
constexpr int kScoreKeys = 2;
constexpr int kResultsPerKey = 300;
constexpr int kEntrantsPerKey = 25;  // climbing couples or players per key, each sending several times

/// One result as sent to a server.
struct Sent {
    bool couple = false;
    int key = 0;        // index of the couple key or of the score key
    int32_t sn = 0;     // male SN or player SN
    int32_t f_sn = 0;   // female SN
    int64_t value = 0;  // points or score
};

uint16_t scoreMusic(int key) { return static_cast<uint16_t>(1 + key / 2); }
uint8_t scoreTeam(int key) { return static_cast<uint8_t>(key % 2); }
std::string coupleKeyOf(int key) { return CoupleKey(kCoupleRoom, 1, 1 + key); }
std::string scoreKeyOf(int key) { return ScoreKey(kScoreRoom, 1, scoreMusic(key), scoreTeam(key)); }

/// Every key receives kResultsPerKey results with values all different within the key, so the
/// top ten does not depend on the order in which the servers happen to enter them. Ten of them,
/// spread over the run, come from ten entrants with values above all others: they make the final
/// top ten, so losing any of them shows. The rest come from a few climbers with rising values
/// that keep rewriting the row below them while the other servers write it too. Keys take turns,
/// and the caller deals the list round-robin to the servers: every key is written by all servers
/// at once.
std::vector<Sent> workload() {
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> climber(0, kEntrantsPerKey - 1);
    std::vector<std::vector<Sent>> perKey;
    for (int family = 0; family < 2; ++family) {
        int keys = family == 0 ? kCoupleKeys : kScoreKeys;
        for (int k = 0; k < keys; ++k) {
            std::vector<int64_t> top(10);
            for (int w = 0; w < 10; ++w) top[w] = 1000000 + 1000 * w;
            std::shuffle(top.begin(), top.end(), rng);
            std::vector<Sent> list;
            int winners = 0;
            for (int i = 0; i < kResultsPerKey; ++i) {
                Sent s;
                s.couple = family == 0;
                s.key = k;
                bool winner = i % (kResultsPerKey / 10) == kResultsPerKey / 20;
                int e = winner ? kEntrantsPerKey + winners : climber(rng);
                int64_t v = winner ? top[winners++] : 7 * (i + 1);
                s.sn = 31000 + 100 * k + e;
                s.f_sn = s.couple ? 32000 + 100 * k + e : 0;
                s.value = s.couple ? v : v * 1000003;
                list.push_back(s);
            }
            perKey.push_back(std::move(list));
        }
    }
    std::vector<Sent> out;
    for (int i = 0; i < kResultsPerKey; ++i)
        for (const auto& list : perKey) out.push_back(list[i]);
    return out;
}

/// A stored slot: (SN, female SN or 0, points or score).
using Slot = std::tuple<int32_t, int32_t, int64_t>;

/// The rows the results must leave, per key, computed with the server's own merge one result at
/// a time, as if a single writer had entered them all.
std::map<std::string, std::vector<Slot>> expectedRows(const std::vector<Sent>& sent) {
    std::map<std::string, std::vector<THeartrankinfo>> couples;
    std::map<std::string, std::vector<Trankinfo>> players;
    for (const Sent& s : sent) {
        if (s.couple) {
            THeartrankinfo e;
            e.m_sn = s.sn;
            e.f_sn = s.f_sn;
            e.HeartPoint = static_cast<int32_t>(s.value);
            std::vector<THeartrankinfo>& row = couples[coupleKeyOf(s.key)];
            MergeOutcome<THeartrankinfo> m = MergeCouple(row, e, 0);
            if (m.changed) row = m.candidates;
            for (size_t i = 0; i < row.size(); ++i) row[i].position = static_cast<int32_t>(i);
        } else {
            Trankinfo e;
            e.usersn = s.sn;
            e.score = s.value;
            std::vector<Trankinfo>& row = players[scoreKeyOf(s.key)];
            MergeOutcome<Trankinfo> m = MergePlayer(row, e, 0);
            if (m.changed) row = m.candidates;
            for (size_t i = 0; i < row.size(); ++i) row[i].position = static_cast<int32_t>(i);
        }
    }
    std::map<std::string, std::vector<Slot>> out;
    for (const auto& [key, row] : couples)
        for (const THeartrankinfo& e : row) out["couple " + key].emplace_back(e.m_sn, e.f_sn, e.HeartPoint);
    for (const auto& [key, row] : players)
        for (const Trankinfo& e : row) out["score " + key].emplace_back(e.usersn, 0, e.score);
    return out;
}

std::vector<Slot> storedCouples(MySqlConnection& db, const char* table, const std::string& key) {
    std::string cols;
    for (int n = 1; n <= 10; ++n) {
        std::string s = std::to_string(n);
        cols += std::string(n > 1 ? "," : "") + "m_sn" + s + ",f_sn" + s + ",HeartPoint" + s;
    }
    std::vector<Slot> out;
    for (const auto& r : rows(db, "SELECT " + cols + " FROM " + table + " WHERE keyname = '" + key + "'", 30))
        for (int n = 0; n < 10; ++n)
            out.emplace_back(std::stoi(r[3 * n]), std::stoi(r[3 * n + 1]), std::stoll(r[3 * n + 2]));
    return out;
}

std::vector<Slot> storedPlayers(MySqlConnection& db, const char* table, const std::string& key) {
    std::string cols;
    for (int n = 1; n <= 10; ++n) {
        std::string s = std::to_string(n);
        cols += std::string(n > 1 ? "," : "") + "rank_usersn" + s + ",rank_scroe" + s;
    }
    std::vector<Slot> out;
    for (const auto& r : rows(db, "SELECT " + cols + " FROM " + table + " WHERE keyname = '" + key + "'", 20))
        for (int n = 0; n < 10; ++n) out.emplace_back(std::stoi(r[2 * n]), 0, std::stoll(r[2 * n + 1]));
    return out;
}

/// How many of the expected slots the stored row lacks (the whole row when it is missing).
int lostEntries(const std::vector<Slot>& expected, const std::vector<Slot>& stored) {
    int lost = 0;
    for (const Slot& e : expected)
        if (std::get<0>(e) != 0 && std::find(stored.begin(), stored.end(), e) == stored.end()) ++lost;
    return lost;
}

/// Three servers, server i on database endpoint i, enter the workload dealt round-robin, each
/// from its own game-server connection and all at once; then every key's row in every table and
/// on every endpoint holds exactly the expected top ten.
void enterFromThreeServers(const std::vector<Endpoint>& endpoints) {
    ASSERT_EQ(endpoints.size(), 3u);
    // Every distinct database is checked: on a cluster, each node must hold every entry.
    std::vector<std::unique_ptr<MySqlConnection>> dbs;
    std::set<std::pair<std::string, int>> seen;
    for (const Endpoint& e : endpoints) {
        if (!seen.insert({e.host, e.port}).second) continue;
        dbs.push_back(connectNode(e));
        ASSERT_TRUE(dbs.back()) << "database at " << e.host << ":" << e.port << " not reachable";
    }
    for (const char* t : kCoupleTables)
        ASSERT_GE(dbs[0]->Execute("DELETE FROM %s WHERE keyname LIKE '%u-%%'", t, kCoupleRoom), 0);
    for (const char* t : kScoreTables)
        ASSERT_GE(dbs[0]->Execute("DELETE FROM %s WHERE keyname LIKE '%u-%%'", t, kScoreRoom), 0);
    // A node answers only once it has applied the deletion: no server may start from an old row.
    for (auto& db : dbs)
        for (const char* t : kCoupleTables)
            ASSERT_EQ(scalar(*db, std::string("SELECT COUNT(*) FROM ") + t + " WHERE keyname LIKE '" +
                                      std::to_string(kCoupleRoom) + "-%'"),
                      "0");

    std::vector<std::unique_ptr<Server>> servers;
    for (const Endpoint& e : endpoints) {
        servers.push_back(std::make_unique<Server>(testenv::ServerProcess::Ini{
            {"MYSQL",
             {{"host", e.host}, {"port", std::to_string(e.port)}, {"user", e.user}, {"passwd", e.passwd}}},
            {"SET", {{"MuitipleRank", "1"}, {"RankMode", "0"}}}}));
    }
    for (auto& s : servers) ASSERT_TRUE(s->ready()) << s->process().stdoutText();

    const std::vector<Sent> sent = workload();
    std::vector<std::thread> senders;
    std::vector<int> failures(servers.size(), 0);
    for (size_t i = 0; i < servers.size(); ++i) {
        senders.emplace_back([&, i] {
            auto gs = servers[i]->connect(static_cast<uint32_t>(i + 1));
            if (!gs) {
                failures[i] = -1;
                return;
            }
            for (size_t k = i; k < sent.size(); k += servers.size()) {
                const Sent& s = sent[k];
                bool ok;
                if (s.couple) {
                    gsclient::CoupleResult r;
                    r.maleSn = static_cast<uint32_t>(s.sn);
                    r.maleNick = "男方";
                    r.femaleSn = static_cast<uint32_t>(s.f_sn);
                    r.femaleNick = "女方";
                    r.roomKind = kCoupleRoom;
                    r.gameMode = 1;
                    r.musicCode = static_cast<uint16_t>(1 + s.key);
                    r.heartPoint = static_cast<uint32_t>(s.value);
                    ok = gs->coupleResult(r);
                } else {
                    gsclient::ScoreResult r;
                    r.sn = static_cast<uint32_t>(s.sn);
                    r.nick = "玩家";
                    r.roomKind = kScoreRoom;
                    r.gameMode = 1;
                    r.musicCode = scoreMusic(s.key);
                    r.teamMode = scoreTeam(s.key);
                    r.score = s.value;
                    ok = gs->scoreResult(r);
                }
                if (!ok) ++failures[i];
            }
            // Packets of one connection are handled in order: once this is answered, every result
            // of this server is queued.
            gsclient::ListQuery q;
            q.roomKind = kCoupleRoom;
            q.gameMode = 1;
            q.musicCode = 1;
            q.couple = 1;
            if (!gs->queryList(q, kReplyWait)) ++failures[i];
        });
    }
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < servers.size(); ++i) ASSERT_EQ(failures[i], 0) << "server " << i + 1;
    // An orderly stop enters every queued result before the process ends.
    for (auto& s : servers) EXPECT_EQ(s->process().stop(SIGINT, 600), 0);

    const auto expected = expectedRows(sent);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kCoupleKeys + kScoreKeys));
    int lost = 0;
    for (size_t d = 0; d < dbs.size(); ++d) {
        SCOPED_TRACE("database " + std::to_string(d + 1));
        for (int k = 0; k < kCoupleKeys; ++k) {
            const std::vector<Slot>& want = expected.at("couple " + coupleKeyOf(k));
            for (const char* t : kCoupleTables) {
                std::vector<Slot> got = storedCouples(*dbs[d], t, coupleKeyOf(k));
                EXPECT_EQ(got, want) << t << " " << coupleKeyOf(k);
                lost += lostEntries(want, got);
            }
        }
        for (int k = 0; k < kScoreKeys; ++k) {
            const std::vector<Slot>& want = expected.at("score " + scoreKeyOf(k));
            for (const char* t : kScoreTables) {
                std::vector<Slot> got = storedPlayers(*dbs[d], t, scoreKeyOf(k));
                EXPECT_EQ(got, want) << t << " " << scoreKeyOf(k);
                lost += lostEntries(want, got);
            }
        }
    }
    EXPECT_EQ(lost, 0) << "top-ten entries lost over all keys, tables and databases";
}

TEST(MultiServer, ThreeServersOnOneDatabaseLoseNoEntry) {
    Endpoint db = testenv::db();
    enterFromThreeServers({db, db, db});
}

TEST(MultiServer, ThreeServersOnThreeGaleraNodesLoseNoEntry) {
    auto nodes = testenv::galeraNodes();
    if (nodes.empty()) GTEST_SKIP() << testenv::kNoGalera;
    enterFromThreeServers(nodes);
}

// A Galera node that leaves the primary component under a steady stream of results, and heals: the
// server on it lets the results wait (the node refuses every statement on a table meanwhile) and
// enters every one once the node is back; none is written down.
TEST(MultiServer, ResultsThroughAnIsolatedGaleraNodeWaitAndAreEnteredOnceItHeals) {
    auto nodes = testenv::galeraNodes();
    if (nodes.empty()) GTEST_SKIP() << testenv::kNoGalera;
    constexpr uint32_t kRoom = 313;
    const Endpoint& isolated = nodes[2];
    auto first = connectNode(nodes[0]);
    auto third = connectNode(isolated);
    ASSERT_TRUE(first && third);
    const std::string keys = "keyname LIKE '" + std::to_string(kRoom) + "-1-%'";
    ASSERT_GE(first->ExecuteText("DELETE FROM game_rank_new WHERE " + keys), 0);
    auto isolate = [&](int on) {
        return third->ExecuteText("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=" + std::to_string(on) + "'") >= 0;
    };
    // The node rejoins whatever happens to the test.
    struct Heal {
        std::function<bool(int)> isolate;
        ~Heal() { isolate(0); }
    } heal{isolate};

    testenv::ServerProcess server({{"MYSQL",
                                    {{"host", isolated.host},
                                     {"port", std::to_string(isolated.port)},
                                     {"user", isolated.user},
                                     {"passwd", isolated.passwd}}},
                                   {"SET", {{"MuitipleRank", "0"}, {"StopDrainMs", "60000"}}}});
    server.start();
    gsclient::Client gs;
    ASSERT_TRUE(waitUntil([&] {
        return gs.connect("127.0.0.1", static_cast<uint16_t>(server.port()), 5000ms) && gs.awaitServerInfo(kReplyWait) &&
               gs.registerGs(1);
    })) << server.stdoutText();
    uint16_t sent = 0;
    auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            gsclient::ScoreResult r;
            r.sn = 42000u + sent;
            r.nick = "player";
            r.roomKind = kRoom;
            r.gameMode = 1;
            r.musicCode = sent;
            r.score = 1000 + sent;
            ASSERT_TRUE(gs.scoreResult(r));
            ++sent;
            std::this_thread::sleep_for(40ms);
        }
    };
    send(50);
    ASSERT_TRUE(isolate(1));
    // The node sees itself outside the primary component before the results meant for it arrive.
    ASSERT_TRUE(waitUntil([&] {
        if (!third->Query("SHOW GLOBAL STATUS LIKE 'wsrep_ready'") || !third->FetchRow()) return false;
        third->readstr();
        return third->readstr() == "OFF";
    }));
    send(150);
    ASSERT_TRUE(isolate(0));
    send(50);
    const std::string count = "SELECT COUNT(*) FROM game_rank_new WHERE " + keys;
    EXPECT_TRUE(waitUntil([&] { return scalar(*first, count) == std::to_string(sent); }, std::chrono::seconds(180)))
        << scalar(*first, count) << " of " << sent << " results entered";
    EXPECT_EQ(server.stop(SIGINT), 0);
    EXPECT_EQ(testenv::readFile(server.dir() + "/sql_fail.log").find("result not entered"), std::string::npos);
}

// Every key keeps no open file of its own: a server under a small open-file limit that has met
// far more keys than the limit still accepts game servers and answers them.
TEST(ManyKeys, SmallOpenFileLimitStillServesAfterTwoThousandKeys) {
    constexpr uint32_t kRoom = 312;
    constexpr int kKeys = 2000;
    auto db = connectDb();
    ASSERT_TRUE(db) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
    ASSERT_GE(db->Execute("DELETE FROM game_rank_new WHERE keyname LIKE '%u-%%'", kRoom), 0);

    testenv::ServerProcess server({{"SET", {{"MuitipleRank", "0"}}}});
    server.limitOpenFiles(256);
    server.start();
    auto connectGs = [&](uint32_t gsNo) -> std::unique_ptr<gsclient::Client> {
        auto gs = std::make_unique<gsclient::Client>();
        if (!gs->connect("127.0.0.1", static_cast<uint16_t>(server.port()), 5000ms)) return nullptr;
        if (!gs->awaitServerInfo(kReplyWait) || !gs->registerGs(gsNo)) return nullptr;
        return gs;
    };
    std::unique_ptr<gsclient::Client> gs;
    ASSERT_TRUE(waitUntil([&] { return (gs = connectGs(1)) != nullptr; })) << server.stdoutText();

    for (int i = 0; i < kKeys; ++i) {
        gsclient::ScoreResult r;
        r.sn = 41000;
        r.nick = "玩家";
        r.roomKind = kRoom;
        r.gameMode = 1;
        r.musicCode = static_cast<uint16_t>(i);
        r.score = 100 + i;
        ASSERT_TRUE(gs->scoreResult(r));
    }
    gsclient::ListQuery q;
    q.roomKind = kRoom;
    q.gameMode = 1;
    q.musicCode = 0;
    ASSERT_TRUE(gs->queryList(q, kReplyWait));
    const std::string count = "SELECT COUNT(*) FROM game_rank_new WHERE keyname LIKE '" + std::to_string(kRoom) + "-%'";
    EXPECT_TRUE(waitUntil([&] { return scalar(*db, count) == std::to_string(kKeys); }))
        << scalar(*db, count) << " of " << kKeys << " keys entered";

    // Several new game servers, each answered: one spare descriptor is not enough.
    std::vector<std::unique_ptr<gsclient::Client>> fresh;
    for (uint32_t gsNo = 2; gsNo <= 4; ++gsNo) {
        SCOPED_TRACE("game server " + std::to_string(gsNo));
        fresh.push_back(connectGs(gsNo));
        ASSERT_TRUE(fresh.back()) << "a new game server is not accepted";
        q.musicCode = static_cast<uint16_t>(kKeys - gsNo);
        auto list = fresh.back()->queryList(q, kReplyWait);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->list.result, 1);
        ASSERT_FALSE(list->list.scores.empty());
        EXPECT_EQ(list->list.scores[0].sn, 41000u);
        EXPECT_EQ(list->list.scores[0].score, 100 + kKeys - static_cast<int>(gsNo));
    }
    EXPECT_EQ(server.stop(SIGINT), 0);
}

}  // namespace
