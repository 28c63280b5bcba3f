// The database stopped and started again under a running server: requests fail without a reply
// while it is away, results wait and are entered once it is back, a stop writes down what still
// waits, and the server serves again without a restart. In a binary of its own, so that no other
// test runs while the database is down.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "ProtocolTestSupport.h"

using namespace prototest;

namespace {

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int localdb(const std::string& command) {
    std::string script = testenv::db().localdb;
    return std::system(("'" + script + "' " + command + " >/dev/null 2>&1").c_str());
}

gsclient::ListQuery listQuery(uint32_t sn) {
    gsclient::ListQuery q;
    q.sn = sn;
    q.roomKind = 700;
    q.gameMode = 1;
    q.musicCode = 1;
    q.couple = 1;
    return q;
}

gsclient::CoupleResult coupleResult(uint32_t m) {
    gsclient::CoupleResult r;
    r.maleSn = m;
    r.maleNick = "男方";
    r.femaleSn = m + 1;
    r.femaleNick = "女方";
    r.roomKind = 700;
    r.gameMode = 1;
    r.musicCode = 1;
    r.heartPoint = m;
    return r;
}

/// Restarts the test database when it goes, whatever happened before.
struct RestartDatabase {
    ~RestartDatabase() { localdb("start"); }
};

uint64_t residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

/// Sends results from a thread of its own until count are sent or a send fails.
class Flood {
public:
    Flood(gsclient::Client& gs, uint32_t count, std::function<gsclient::CoupleResult(uint32_t)> make) {
        thread_ = std::thread([&gs, count, make, this] {
            for (uint32_t i = 0; i < count && !halt_ && gs.coupleResult(make(i)); ++i) sent_.fetch_add(1);
        });
    }
    /// Sends no further result once the one in progress (perhaps blocked in the kernel) is out.
    void halt() { halt_ = true; }
    ~Flood() { join(); }
    /// Waits for the thread; the number of results sent.
    uint32_t join() {
        if (thread_.joinable()) thread_.join();
        return sent_.load();
    }
    uint32_t sent() const { return sent_.load(); }

private:
    std::atomic<bool> halt_{false};
    std::atomic<uint32_t> sent_{0};
    std::thread thread_;
};

TEST(DatabaseOutage, RequestsFailWhileTheDatabaseIsAwayAndServeAgainOnceBack) {
    ASSERT_FALSE(testenv::db().localdb.empty()) << "ORVO_LOCALDB is not set; eval \"$(scripts/localdb env)\"";
    {
        auto db = connectDb();
        ASSERT_TRUE(db) << "local MariaDB not reachable";
        ASSERT_GE(db->Execute("DELETE FROM couple_rank_new WHERE keyname = '700-1-1-1'"), 0);
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = 700"), 0);
    }
    Server server;
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    ASSERT_TRUE(gs);
    ASSERT_TRUE(gs->queryList(listQuery(1), kReplyWait));

    // Whatever happens below, the database is running again afterwards.
    struct Restart {
        ~Restart() { localdb("start"); }
    } restart;
    ASSERT_EQ(localdb("stop"), 0);

    const std::string noConnection = "mysql Pool IsEmpty, ConnectCount [";
    gsclient::MusicHeader h;
    h.userSn = 700;
    ASSERT_TRUE(gs->musicCreate(h, "断线时"));
    EXPECT_TRUE(server.process().waitForLog(2, "! user 947"));
    ASSERT_TRUE(gs->listQuery(listQuery(2)));
    ASSERT_TRUE(waitUntil([&] { return countOf(server.process().channel(2), noConnection) >= 2; }));
    ASSERT_TRUE(gs->coupleResult(coupleResult(7001)));  // waits for the database
    ASSERT_TRUE(waitUntil([&] { return countOf(server.process().channel(2), noConnection) >= 3; }));

    ASSERT_EQ(localdb("start"), 0);
    // Served again as soon as a connection can be opened; the queries made while the database was
    // away stay unanswered.
    uint32_t sn = 100;
    std::optional<gsclient::ListReply> answer;
    ASSERT_TRUE(waitUntil(
        [&] {
            answer = gs->queryList(listQuery(++sn), 1000ms);
            return answer.has_value();
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(gs->musicCreate(h, "恢复后"));
    auto created = gs->awaitMusicResult(gsclient::kMusicCreate, kReplyWait);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "恢复后");
    EXPECT_EQ(created->result, 1);

    ASSERT_TRUE(gs->coupleResult(coupleResult(7003)));
    auto db = connectDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(waitUntil([&] {
        return scalar(*db, "SELECT CONCAT(m_sn1, ' ', m_sn2) FROM couple_rank_new WHERE keyname = '700-1-1-1'") ==
               "7003 7001";
    }));
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM my_music_list_opt WHERE UserSN = 700"), "1");

    // Nothing else arrived for the requests of the outage.
    gsclient::Frame f;
    while (gs->receive(f, 500ms) == gsclient::RecvStatus::Ok) {
        auto reply = gsclient::decodeListReply(f);
        EXPECT_FALSE(reply && reply->sn == 2) << "the list query of the outage was answered";
        EXPECT_FALSE(gsclient::decodeMusicResult(f)) << "the create of the outage was answered";
    }
}

// Results that come steadily while the database is away wait for it; once it is back each one is
// entered, in order, and the top ten is the one of everything sent.
TEST(DatabaseOutage, ResultsSentWhileTheDatabaseIsAwayAreEnteredOnceItIsBack) {
    ASSERT_FALSE(testenv::db().localdb.empty()) << "ORVO_LOCALDB is not set; eval \"$(scripts/localdb env)\"";
    {
        auto db = connectDb();
        ASSERT_TRUE(db) << "local MariaDB not reachable";
        ASSERT_GE(db->Execute("DELETE FROM couple_rank_new WHERE keyname = '704-1-1-1'"), 0);
    }
    // Every hand-out is tested: no result meets a connection that died with the database.
    Server server({{"MYSQL", {{"ValidateIdleMs", "0"}}}});
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    ASSERT_TRUE(gs->queryList(listQuery(1), kReplyWait));

    RestartDatabase restart;
    ASSERT_EQ(localdb("stop"), 0);
    constexpr uint32_t kResults = 30;
    std::vector<std::pair<int, uint32_t>> sent;  // heart points, male SN
    for (uint32_t i = 0; i < kResults; ++i) {
        gsclient::CoupleResult r = coupleResult(8000 + 2 * i);
        r.roomKind = 704;
        r.heartPoint = static_cast<int32_t>((i * 11) % kResults + 1) * 10;  // all different
        sent.emplace_back(r.heartPoint, r.maleSn);
        ASSERT_TRUE(gs->coupleResult(r));
        std::this_thread::sleep_for(20ms);
    }
    // Frames of one connection are handled in order: once the relay is out, every result is in.
    ASSERT_TRUE(gs->valueRelay(1, 2, 3));
    gsclient::Frame relay;
    ASSERT_EQ(peer->receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
    ASSERT_TRUE(server.process().waitForLog(2, "mysql Pool IsEmpty, ConnectCount ["));
    // One line per try, spaced by the back-off: far fewer than one per result.
    EXPECT_LT(countOf(server.process().channel(2), "mysql Pool IsEmpty"), size_t{kResults});
    ASSERT_EQ(localdb("start"), 0);

    std::sort(sent.rbegin(), sent.rend());
    std::string expected;
    std::string columns;
    for (int slot = 1; slot <= 10; ++slot) {
        expected += (slot > 1 ? " " : "") + std::to_string(sent[static_cast<size_t>(slot - 1)].second) + ":" +
                    std::to_string(sent[static_cast<size_t>(slot - 1)].first);
        columns += std::string(slot > 1 ? ", ' ', " : "") + "m_sn" + std::to_string(slot) + ", ':', HeartPoint" +
                   std::to_string(slot);
    }
    const std::string top = "SELECT CONCAT(" + columns + ") FROM couple_rank_new WHERE keyname = '704-1-1-1'";
    std::unique_ptr<MySqlConnection> db;
    EXPECT_TRUE(waitUntil(
        [&] {
            if (!db) db = connectDb();
            return db && scalar(*db, top) == expected;
        },
        std::chrono::seconds(120)))
        << (db ? scalar(*db, top) : "no connection") << "\nexpected " << expected;
    EXPECT_EQ(testenv::readFile(server.process().dir() + "/sql_fail.log").find("result not entered"),
              std::string::npos);
}

// A game server flooding results while the database is away: the waiting results count against
// nRankQueueMax, so the flooder is no longer read once they pass it (the server stays small) while
// another game server's relay still goes through; a stop then reads what the flooder had sent and
// writes every result to the failed-statement file, counting them on channel 0.
TEST(DatabaseOutage, AFloodWhileTheDatabaseIsAwayIsHeldAtTheBoundAndAStopWritesItDown) {
    ASSERT_FALSE(testenv::db().localdb.empty()) << "ORVO_LOCALDB is not set; eval \"$(scripts/localdb env)\"";
    constexpr int kBound = 100;
    // The stop has time enough to read what the flooder had sent, also in a sanitizer build.
    Server server({{"MYSQL", {{"ValidateIdleMs", "0"}}},
                   {"SET", {{"nRankQueueMax", std::to_string(kBound)}, {"StopDrainMs", "15000"}}}});
    ASSERT_TRUE(server.ready());
    auto flooder = server.connect(1);
    auto a = server.connect(2);
    auto b = server.connect(3);
    ASSERT_TRUE(flooder && a && b);
    const uint64_t before = residentKb(server.process().pid());

    RestartDatabase restart;
    ASSERT_EQ(localdb("stop"), 0);
    // Far more than the kernel's socket buffers hold (about 15 MB of frames): an unheld connection
    // would put every one of them into the queue.
    constexpr uint32_t kResults = 300000;
    uint32_t sent = 0;
    {
        Flood flood(*flooder, kResults, [](uint32_t i) {
            gsclient::CoupleResult r = coupleResult(10000 + 2 * i);
            r.roomKind = 705;
            r.musicCode = static_cast<uint16_t>(i % 50);
            return r;
        });
        ASSERT_TRUE(server.process().waitForLog(4, "rank queue over its bound of 100 ("));
        ASSERT_TRUE(a->valueRelay(11, 12, 13));
        gsclient::Frame relay;
        EXPECT_EQ(b->receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
        // The flood comes to a standstill once the kernel's buffers are full.
        uint32_t last = 0;
        waitUntil(
            [&] {
                uint32_t now = flood.sent();
                bool still = now == last;
                last = now;
                std::this_thread::sleep_for(500ms);
                return still;
            },
            std::chrono::seconds(60));
        EXPECT_LT(flood.sent(), kResults);
        const uint64_t held = residentKb(server.process().pid());
        EXPECT_LT(held, before + 64 * 1024) << "VmRSS " << before << " kB before the flood, " << held << " kB held";
        std::printf("VmRSS %llu kB before the flood, %llu kB with the flooder held; %u results sent\n",
                    static_cast<unsigned long long>(before), static_cast<unsigned long long>(held), flood.sent());

        // What the flooder sent before the stop began must all be on record; it sends nothing new.
        flood.halt();
        EXPECT_EQ(server.process().stop(SIGINT, 120), 0);
        sent = flood.join();
    }
    std::smatch m;
    const std::string channel0 = server.process().channel(0);
    ASSERT_TRUE(std::regex_search(channel0, m, std::regex(R"((\d+) results not entered)"))) << channel0;
    const int written = std::atoi(m[1].str().c_str());
    // The stop reads what the flooder had sent before it closes the connection, and the database
    // is away: every result sent is written down, none is lost.
    EXPECT_GT(written, kBound);
    EXPECT_EQ(static_cast<uint32_t>(written), sent);
    const std::string sqlFail = testenv::readFile(server.process().dir() + "/sql_fail.log");
    EXPECT_EQ(countOf(sqlFail, "-- result not entered: couple 705-1-"), static_cast<size_t>(written));
    // The first result sent is among them, whole.
    EXPECT_NE(sqlFail.find("-- result not entered: couple 705-1-0-1 m_sn=10000 "), std::string::npos);
}

}  // namespace
