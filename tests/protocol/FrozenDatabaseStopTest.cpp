// A stop while the database is frozen (the test MariaDB held with SIGSTOP): the process ends
// within its drain limit and writes every result it could not enter to the failed-statement file;
// a second SIGINT ends it at once. In a binary of its own, so that no other test meets the frozen
// database.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ProtocolTestSupport.h"

using namespace prototest;
using namespace std::chrono_literals;

namespace {

gsclient::CoupleResult coupleResult(uint32_t m) {
    gsclient::CoupleResult r;
    r.maleSn = m;
    r.maleNick = "冻结";
    r.femaleSn = m + 1;
    r.femaleNick = "停止";
    r.roomKind = 701;
    r.gameMode = 1;
    r.musicCode = m;  // a key of its own per result: nothing coalesces
    r.heartPoint = m;
    return r;
}

gsclient::ListQuery listQuery() {
    gsclient::ListQuery q;
    q.sn = 1;
    q.roomKind = 701;
    q.gameMode = 1;
    q.musicCode = 1;
    q.couple = 1;
    return q;
}

testenv::ServerProcess::Ini frozenStopSettings(const char* drainMs) {
    return {{"MYSQL", {{"ReadTimeout", "2"}, {"WriteTimeout", "2"}, {"ConnectTimeout", "2"}}},
            {"SET", {{"StopDrainMs", drainMs}}}};
}

constexpr int kResults = 5;

/// Sends the results, then a relay to the peer: a connection's frames are handled in order, so
/// once the relay arrives every result is in the server's hands.
void sendResults(gsclient::Client& gs, gsclient::Client& peer, uint32_t firstSn) {
    for (uint32_t i = 0; i < kResults; ++i) ASSERT_TRUE(gs.coupleResult(coupleResult(firstSn + 2 * i)));
    ASSERT_TRUE(gs.valueRelay(1, 2, 3));
    gsclient::Frame relay;
    ASSERT_EQ(peer.receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
}

TEST(FrozenDatabaseStop, EndsWithinTheDrainLimitAndWritesTheResultsDown) {
    Server server(frozenStopSettings("3000"));
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    ASSERT_TRUE(gs->queryList(listQuery(), kReplyWait));  // the database answers before the freeze

    std::string sqlFail = server.process().dir() + "/sql_fail.log";
    {
        auto db = connectDb();
        ASSERT_TRUE(db);
        ASSERT_GE(db->ExecuteText("DELETE FROM couple_rank_new WHERE keyname LIKE '701-1-71%'"), 0);
    }
    {
        prototest::FrozenDatabase frozen;
        ASSERT_TRUE(frozen.frozen()) << "ORVO_LOCALDB_DIR does not name the running test database";
        ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, 7100));

        auto begun = std::chrono::steady_clock::now();
        // Without a bound the stop waited for the frozen database for ever; a minute is far beyond
        // the drain limit, the connection time-outs and a slow machine.
        EXPECT_EQ(server.process().stop(SIGINT, 60), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
    }
    std::string written = testenv::readFile(sqlFail);
    // A result still queued or in a worker's hands at the limit, and one whose statement ran
    // into the read time-out first, are each written down whole. One that the database took
    // before the freeze held it (the signal stops it a moment later) is in its row instead.
    std::unique_ptr<MySqlConnection> db = connectDb();
    ASSERT_TRUE(db);
    for (uint32_t i = 0; i < kResults; ++i) {
        const uint32_t sn = 7100 + 2 * i;
        const std::string key = "701-1-" + std::to_string(sn) + "-1";
        const bool writtenDown =
            written.find("-- result not entered: couple " + key + " m_sn=" + std::to_string(sn) + " ") != std::string::npos;
        const bool entered =
            scalar(*db, "SELECT COUNT(*) FROM couple_rank_new WHERE keyname = '" + key + "' AND m_sn1 = " + std::to_string(sn)) ==
            "1";
        EXPECT_TRUE(writtenDown || entered) << "result " << sn << " is not on record:\n" << written;
    }
    EXPECT_NE(server.process().channel(0).find("app exit!"), std::string::npos);
}

TEST(FrozenDatabaseStop, ASecondSignalEndsTheStopAtOnce) {
    Server server(frozenStopSettings("600000"));
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    ASSERT_TRUE(gs->queryList(listQuery(), kReplyWait));
    int port = server.process().port();

    prototest::FrozenDatabase frozen;
    ASSERT_TRUE(frozen.frozen()) << "ORVO_LOCALDB_DIR does not name the running test database";
    ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, 7200));

    ASSERT_EQ(::kill(server.process().pid(), SIGINT), 0);
    // The listener closes early in the stop: the first signal has been taken, and the stop now
    // waits for the frozen database (ten minutes of drain).
    ASSERT_TRUE(waitUntil([&] { return !testenv::listening(port); }));
    EXPECT_EQ(server.process().stop(SIGINT, 60), 0);
    EXPECT_NE(server.process().channel(0).find("app exit!"), std::string::npos);
}

}  // namespace
