// What a game server has sent is never lost without a line, also while a full ranking queue holds
// its connection back: a stop reads every connection to its end before it closes it, and a
// connection cut for a full send queue has the results it had already delivered handled first.
// Every result sent is then in the ranking table or written down as "-- result not entered".
// Holds the ranking table locked at times: a binary of its own.

#include <gtest/gtest.h>
#include <glob.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"

using namespace prototest;

namespace {

// Small, so that the game server is held back after nearly every receive.
constexpr int kBound = 20;

gsclient::ScoreResult scoreResult(uint32_t roomKind, uint32_t i) {
    gsclient::ScoreResult r;
    r.sn = 20000 + i;
    r.nick = "排空";
    r.roomKind = roomKind;
    r.gameMode = 1;
    r.musicCode = static_cast<uint16_t>(i);  // a key of its own per result: one row each
    r.score = 1000 + i;
    return r;
}

gsclient::Frame results(uint32_t roomKind, uint32_t count) {
    gsclient::Frame all;
    for (uint32_t i = 0; i < count; ++i) {
        gsclient::Frame f = gsclient::encodeScoreResult(scoreResult(roomKind, i));
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

void clearKeys(uint32_t roomKind) {
    auto db = connectDb();
    ASSERT_TRUE(db) << "local MariaDB not reachable";
    ASSERT_GE(db->Execute("DELETE FROM game_rank_new WHERE keyname LIKE '%u-1-%%'", roomKind), 0);
}

/// The ranking table locked for writing by a connection of the test: a worker's statement waits
/// until unlock() (or the end of the scope), so nothing is entered meanwhile.
class LockedRankTable {
public:
    LockedRankTable() : db_(connectDb()) {
        locked_ = db_ && db_->Execute("LOCK TABLES game_rank_new WRITE") >= 0;
    }
    ~LockedRankTable() { unlock(); }
    void unlock() {
        if (locked_) db_->Execute("UNLOCK TABLES");
        locked_ = false;
    }
    bool locked() const { return locked_; }

private:
    std::unique_ptr<MySqlConnection> db_;
    bool locked_ = false;
};

/// Where each result of roomKind ended: the keys with a ranking row, and the keys the
/// failed-statement files of the run write down (and how many such lines there are).
struct Accounted {
    std::set<std::string> entered;
    std::set<std::string> writtenDown;
    size_t lines = 0;

    /// The keys 0 .. count-1 in neither set.
    std::vector<std::string> missing(uint32_t roomKind, uint32_t count) const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; ++i) {
            std::string key = std::to_string(roomKind) + "-1-" + std::to_string(i) + "-0";
            if (!entered.count(key) && !writtenDown.count(key)) out.push_back(key);
        }
        return out;
    }
};

Accounted accounted(const testenv::ServerProcess& process, uint32_t roomKind) {
    Accounted a;
    auto db = connectDb();
    EXPECT_TRUE(db);
    if (db) {
        for (auto& row : rows(*db, "SELECT keyname FROM game_rank_new WHERE keyname LIKE '" +
                                       std::to_string(roomKind) + "-1-%'", 1))
            a.entered.insert(row[0]);
    }
    const std::regex line("-- result not entered: score (" + std::to_string(roomKind) + R"(-1-\d+-0) )");
    glob_t files{};
    if (::glob((process.dir() + "/sql_fail*.log").c_str(), 0, nullptr, &files) == 0) {
        for (size_t i = 0; i < files.gl_pathc; ++i) {
            const std::string text = testenv::readFile(files.gl_pathv[i]);
            for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
                a.writtenDown.insert((*it)[1].str());
                ++a.lines;
            }
        }
    }
    globfree(&files);
    return a;
}

/// The two numbers of the stop's drain line, or -1 each when it is missing.
std::pair<long, long> drainLine(const std::string& channel0) {
    static const std::regex line(R"(stop drain: (\d+) frames read from the connections[^,]*, (\d+) results written down)");
    std::smatch m;
    if (!std::regex_search(channel0, m, line)) return {-1, -1};
    return {std::stol(m[1].str()), std::stol(m[2].str())};
}

struct StopCase {
    const char* name;
    uint32_t roomKind;
    const char* drainMs;
    // The ranking table is locked from the end of the flood until the process has ended: the
    // drained results cannot be entered and are written down when the drain time runs out.
    bool lockThroughStop;
};

TEST(StopDrain, AStopReadsWhatAHeldBackGameServerSentBeforeItCloses) {
    const StopCase cases[] = {
        {"entered by the workers during the stop", 708, "300000", false},
        {"written down when the drain time runs out", 709, "10000", true},
    };
    constexpr uint32_t kResults = 20000;
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(clearKeys(c.roomKind));
        Server server({{"SET", {{"nRankQueueMax", std::to_string(kBound)}, {"StopDrainMs", c.drainMs}}}});
        ASSERT_TRUE(server.ready());
        auto gs = server.connect(1);
        ASSERT_TRUE(gs);

        // The server reads a slice, finds the queue over its bound and reads on only as the
        // workers catch up: the send returns once the end of the flood waits in the kernel.
        const gsclient::Frame all = results(c.roomKind, kResults);
        ASSERT_TRUE(gs->sendRaw(all.data(), all.size()));
        // The end of the stream comes after the last result: the stop reads up to it.
        ASSERT_TRUE(gs->finishSending());

        std::optional<LockedRankTable> lock;
        if (c.lockThroughStop) {
            lock.emplace();
            ASSERT_TRUE(lock->locked());
        }
        EXPECT_EQ(server.process().stop(SIGINT, 600), 0);
        if (lock) lock->unlock();

        Accounted a = accounted(server.process(), c.roomKind);
        EXPECT_EQ(a.missing(c.roomKind, kResults), std::vector<std::string>{}) << "lost without a line";

        const std::string channel0 = server.process().channel(0);
        EXPECT_NE(channel0.find("app exit!"), std::string::npos);
        const auto [framesRead, writtenDown] = drainLine(channel0);
        EXPECT_GE(framesRead, 0) << "no drain line on channel 0";
        EXPECT_EQ(static_cast<long>(a.lines), writtenDown) << "the drain line counts what the stop wrote down";
        RecordProperty("frames_read_by_the_stop", static_cast<int>(framesRead));
        if (!c.lockThroughStop) {
            // Nothing was left to write down: every result has its row, and only once.
            EXPECT_EQ(a.entered.size(), kResults);
            EXPECT_EQ(a.lines, 0u);
        }
    }
}

TEST(StopDrain, AConnectionCutForAFullSendQueueHandlesTheResultsItHadReceived) {
    constexpr uint32_t kRoomKind = 707;
    constexpr uint32_t kResults = 1000;  // about 38 KB: the server's kernel takes them all at once
    ASSERT_NO_FATAL_FAILURE(clearKeys(kRoomKind));
    Server server({{"SET", {{"nRankQueueMax", std::to_string(kBound)}, {"nRelayRate", "0"}, {"StopDrainMs", "300000"}}}});
    ASSERT_TRUE(server.ready());

    // Nothing is entered while the table is locked: after its first receive the game server stays
    // held back, the rest of its results waiting in the server's kernel.
    LockedRankTable lock;
    ASSERT_TRUE(lock.locked());
    gsclient::Client deaf;  // never reads: relays to it pile up in its send queue
    gsclient::ConnectOptions options;
    options.receiveBuffer = 4096;
    ASSERT_TRUE(deaf.connect("127.0.0.1", static_cast<uint16_t>(server.process().port()), options));
    ASSERT_TRUE(deaf.awaitServerInfo(kReplyWait));
    ASSERT_TRUE(deaf.registerGs(1));
    auto relayer = server.connect(2);
    ASSERT_TRUE(relayer);
    const gsclient::Frame all = results(kRoomKind, kResults);
    ASSERT_TRUE(deaf.sendRaw(all.data(), all.size()));
    ASSERT_TRUE(waitUntil([&] { return deaf.unacknowledged() == 0; })) << "the server's kernel did not take them all";

    gsclient::Frame relays;
    for (uint32_t i = 0; i < 1000; ++i) {
        gsclient::Frame f = gsclient::encodeValueRelay(i, 0, 0);
        relays.insert(relays.end(), f.begin(), f.end());
    }
    bool cut = waitUntil(
        [&] {
            if (!relayer->sendRaw(relays.data(), relays.size())) return false;
            // Logged on the channel of the worker that found the queue full.
            for (int channel = 0; channel < 8; ++channel)
                if (server.process().channel(channel).find("[send Error] WSAENOBUFS") != std::string::npos) return true;
            return false;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(cut);
    ASSERT_TRUE(deaf.waitClosed(kReplyWait));

    lock.unlock();
    EXPECT_EQ(server.process().stop(SIGINT, 600), 0);
    Accounted a = accounted(server.process(), kRoomKind);
    EXPECT_EQ(a.missing(kRoomKind, kResults), std::vector<std::string>{}) << "lost without a line";
    EXPECT_EQ(a.entered.size(), kResults);
}

}  // namespace
