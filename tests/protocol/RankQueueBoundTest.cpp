// A game server that floods score results against a small nRankQueueMax: the server stops reading
// that connection while the ranking queue is over the bound (its backlog stays bounded), other game
// servers are served meanwhile, every result is entered in the end, and a stop ends a held
// connection like any other.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "ProtocolTestSupport.h"

using namespace prototest;

namespace {

constexpr int kBound = 100;
const char* const kHotKey = "703-1-1-0";
const std::string kBoundLine = "rank queue over its bound of " + std::to_string(kBound) + " (";

gsclient::ScoreResult scoreResult(uint32_t i) {
    gsclient::ScoreResult r;
    r.sn = 9000 + i;
    r.nick = "洪水";
    r.roomKind = 703;
    r.gameMode = 1;
    r.musicCode = 1;
    r.score = 1000 + i;
    return r;
}

/// The pending counts of channel 4: the bound's lines and the workers' backlog lines.
std::vector<int> pendingSeen(const std::string& channel4) {
    std::vector<int> out;
    static const std::regex line(R"((?:rank queue over its bound of \d+ \(|\[当前任务数\] : )(\d+))");
    for (std::sregex_iterator it(channel4.begin(), channel4.end(), line), end; it != end; ++it)
        out.push_back(std::atoi((*it)[1].str().c_str()));
    return out;
}

testenv::ServerProcess::Ini boundSettings(const char* drainMs = "10000") {
    return {{"SET", {{"nRankQueueMax", std::to_string(kBound)}, {"bUpHotMusicRank", "1"}, {"StopDrainMs", drainMs}}}};
}

void clearKey() {
    auto db = connectDb();
    ASSERT_TRUE(db) << "local MariaDB not reachable";
    ASSERT_GE(db->Execute("DELETE FROM hot_music_rank WHERE keyname = '%s'", kHotKey), 0);
    ASSERT_GE(db->Execute("DELETE FROM game_rank_new WHERE keyname = '%s'", kHotKey), 0);
}

/// Sends count results on gs from a thread of its own; done once every byte is with the kernel.
class Flood {
public:
    Flood(gsclient::Client& gs, uint32_t count) {
        thread_ = std::thread([&gs, count, this] {
            for (uint32_t i = 0; i < count; ++i) {
                if (!gs.scoreResult(scoreResult(i))) {
                    failed_ = true;
                    break;
                }
            }
            done_ = true;
        });
    }
    ~Flood() { thread_.join(); }
    bool done() const { return done_; }
    bool failed() const { return failed_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

TEST(RankQueueBound, AFloodIsHeldBackLosesNothingAndOthersAreServedMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(clearKey());
    Server server(boundSettings());
    ASSERT_TRUE(server.ready());
    auto flooder = server.connect(1);
    auto a = server.connect(2);
    auto b = server.connect(3);
    ASSERT_TRUE(flooder && a && b);

    constexpr uint32_t kResults = 40000;
    {
        Flood flood(*flooder, kResults);
        ASSERT_TRUE(server.process().waitForLog(4, kBoundLine));
        // Another game server's relay is delivered while the flooder is held.
        ASSERT_TRUE(a->valueRelay(11, 12, 13));
        gsclient::Frame relay;
        EXPECT_EQ(b->receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
        ASSERT_TRUE(waitUntil([&] { return flood.done(); }, std::chrono::seconds(300)));
        EXPECT_FALSE(flood.failed());
    }

    // Every result counted once: none dropped while the flooder was held.
    auto db = connectDb();
    ASSERT_TRUE(db);
    const std::string count = "SELECT number FROM hot_music_rank WHERE keyname = '" + std::string(kHotKey) + "'";
    EXPECT_TRUE(waitUntil([&] { return scalar(*db, count) == std::to_string(kResults); }, std::chrono::seconds(300)))
        << scalar(*db, count);
    // The best score is the last one sent. A batch counts its plays before it writes the ranking
    // row, so the row may still be on its way when the count is complete.
    const std::string best = "SELECT rank_usersn1 FROM game_rank_new WHERE keyname = '" + std::string(kHotKey) + "'";
    EXPECT_TRUE(waitUntil([&] { return scalar(*db, best) == std::to_string(9000 + kResults - 1); },
                          std::chrono::seconds(60)))
        << scalar(*db, best);

    // The backlog stayed near the bound: at most one receive's worth of results beyond it (16 KB of
    // frames), where an unheld connection would have queued nearly the whole flood.
    std::vector<int> held = pendingSeen(server.process().channel(4));
    ASSERT_FALSE(held.empty());
    EXPECT_LE(*std::max_element(held.begin(), held.end()), kBound + 1000);

    // The flooder's connection is read again and serves as before.
    ASSERT_TRUE(flooder->valueRelay(21, 22, 23));
    gsclient::Frame relay;
    EXPECT_EQ(b->receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
    EXPECT_TRUE(server.process().channel(0).find("Error Session") == std::string::npos);
}

TEST(RankQueueBound, AStopEndsAHeldConnection) {
    Server server(boundSettings("1000"));
    ASSERT_TRUE(server.ready());
    auto flooder = server.connect(1);
    ASSERT_TRUE(flooder);
    Flood flood(*flooder, 200000);
    ASSERT_TRUE(server.process().waitForLog(4, kBoundLine));
    EXPECT_EQ(server.process().stop(SIGINT, 120), 0);
    EXPECT_NE(server.process().channel(0).find("app exit!"), std::string::npos);
    // The flood's send still blocked on the full connection ends with the server's reset.
}

}  // namespace
