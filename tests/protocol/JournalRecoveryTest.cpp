// The result journal of the real binary: a server killed (SIGKILL) while results wait for a frozen
// database, during a flood and during a database restart enters at its next start, before it
// serves, every result it had read; a play counted before the kill is not counted again; a torn
// last record is ignored with a line; a journal that cannot be written fails the start; and with
// StartWithoutDatabase a server serves while the database is away and enters the results once it
// answers. In a binary of its own: it freezes, stops and starts the test database.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"

using namespace prototest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRoom = 733;

int localdb(const std::string& command) {
    return std::system(("'" + testenv::db().localdb + "' " + command + " >/dev/null 2>&1").c_str());
}

testenv::ServerProcess::Ini journalSettings(std::map<std::string, std::string> extra = {}) {
    testenv::ServerProcess::Ini ini{{"MYSQL", {{"ReadTimeout", "2"}, {"WriteTimeout", "2"}, {"ConnectTimeout", "2"}}},
                                    {"SET", {{"MuitipleRank", "1"}, {"bUpHotMusicRank", "1"}}}};
    for (auto& [k, v] : extra) ini["SET"][k] = v;
    return ini;
}

void clearRoom() {
    auto db = connectDb();
    ASSERT_TRUE(db);
    for (const char* table : {"couple_rank_new", "couple_rank_month", "couple_rank_week", "game_rank_new", "game_rank_month",
                              "game_rank_week", "hot_music_rank"})
        ASSERT_GE(db->ExecuteText(std::string("DELETE FROM ") + table + " WHERE keyname LIKE '" + std::to_string(kRoom) + "-%'"), 0);
}

// Result i of a run goes to a key of its own (music code first + i).
gsclient::ScoreResult scoreResult(uint16_t music) {
    gsclient::ScoreResult r;
    r.sn = 50000u + music;
    r.nick = "日志";
    r.roomKind = kRoom;
    r.gameMode = 1;
    r.musicCode = music;
    r.score = 1000 + music;
    return r;
}

gsclient::CoupleResult coupleResult(uint16_t music) {
    gsclient::CoupleResult r;
    r.maleSn = 60000u + music;
    r.maleNick = "男";
    r.femaleSn = 70000u + music;
    r.femaleNick = "女";
    r.roomKind = kRoom;
    r.gameMode = 2;
    r.musicCode = music;
    r.heartPoint = 10 + music;
    return r;
}

std::string scoreKey(uint16_t music) { return std::to_string(kRoom) + "-1-" + std::to_string(music) + "-0"; }
std::string coupleKey(uint16_t music) { return std::to_string(kRoom) + "-2-" + std::to_string(music) + "-1"; }

/// Sends results first .. first + count - 1, then a relay to the peer: frames of a connection are
/// handled in order, so once the relay arrives the server has read every result.
void sendResults(gsclient::Client& gs, gsclient::Client& peer, bool couple, uint16_t first, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
        const uint16_t music = static_cast<uint16_t>(first + i);
        ASSERT_TRUE(couple ? gs.coupleResult(coupleResult(music)) : gs.scoreResult(scoreResult(music)));
    }
    ASSERT_TRUE(gs.valueRelay(first, count, 3));
    gsclient::Frame relay;
    ASSERT_EQ(peer.receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
}

/// The results of first .. first + count - 1 missing from any of the three tables of their family.
std::vector<uint16_t> missing(bool couple, uint16_t first, uint16_t count) {
    auto db = connectDb();
    EXPECT_TRUE(db);
    if (!db) return {first};
    std::vector<uint16_t> out;
    for (uint16_t i = 0; i < count; ++i) {
        const uint16_t music = static_cast<uint16_t>(first + i);
        for (const char* period : {"new", "month", "week"}) {
            const std::string sql =
                couple ? "SELECT COUNT(*) FROM couple_rank_" + std::string(period) + " WHERE keyname = '" + coupleKey(music) +
                             "' AND m_sn1 = " + std::to_string(60000u + music)
                       : "SELECT COUNT(*) FROM game_rank_" + std::string(period) + " WHERE keyname = '" + scoreKey(music) +
                             "' AND rank_usersn1 = " + std::to_string(50000u + music);
            if (scalar(*db, sql) != "1") {
                out.push_back(music);
                break;
            }
        }
    }
    return out;
}

/// hot_music_rank's count for each score key of the run, keyed by music code ("<none>" when no row).
std::map<uint16_t, std::string> plays(uint16_t first, uint16_t count) {
    auto db = connectDb();
    std::map<uint16_t, std::string> out;
    for (uint16_t i = 0; i < count; ++i) {
        const uint16_t music = static_cast<uint16_t>(first + i);
        out[music] = scalar(*db, "SELECT number FROM hot_music_rank WHERE keyname = '" + scoreKey(music) + "'");
    }
    return out;
}

std::vector<std::string> journalFiles(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir((folder + "/journal").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(folder + "/journal/" + e->d_name);
        closedir(d);
    }
    return out;
}

TEST(JournalRecovery, ResultsWaitingForAFrozenDatabaseAreEnteredAfterAKillBeforeTheRestartServes) {
    clearRoom();
    Server server(journalSettings());
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    constexpr uint16_t kFirst = 1000, kCount = 200;
    {
        FrozenDatabase frozen;
        ASSERT_TRUE(frozen.frozen()) << "ORVO_LOCALDB_DIR does not name the running test database";
        ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, false, kFirst, kCount));
        ASSERT_NE(server.process().stop(SIGKILL), 0);
    }
    ASSERT_EQ(missing(false, kFirst, kCount).size(), kCount) << "the frozen database took results";
    server.process().start();
    ASSERT_TRUE(server.ready());
    // Entered before the port opened; each play counted once per table. A count a worker had sent
    // into the frozen database when the process ended is taken as counted, and a database may drop
    // the statement of a client that is gone: such a play (at most one per connection that was
    // in use) is one short, and none is ever counted twice.
    EXPECT_TRUE(missing(false, kFirst, kCount).empty());
    const auto counted = plays(kFirst, kCount);
    int short_ = 0;
    for (const auto& [music, number] : counted) {
        EXPECT_TRUE(number == "3" || number == "2") << scoreKey(music) << ": " << number;
        if (number != "3") ++short_;
    }
    EXPECT_LE(short_, static_cast<int>(std::thread::hardware_concurrency()) + 2);
    EXPECT_NE(server.process().channel(0).find("result journal: entering 200 results"), std::string::npos);
    EXPECT_EQ(testenv::readFile(server.process().dir() + "/sql_fail.log").find(std::to_string(kRoom) + "-1-"),
              std::string::npos);
    // Through, they leave the journal: a third start enters nothing.
    ASSERT_EQ(server.process().stop(SIGINT), 0);
    server.process().start();
    ASSERT_TRUE(server.ready());
    EXPECT_NE(server.process().channel(0).find("0 results of an earlier run not yet entered"), std::string::npos);
    EXPECT_EQ(plays(kFirst, kCount), counted);
}

TEST(JournalRecovery, ResultsOfAFloodAreEnteredAfterAKill) {
    clearRoom();
    Server server(journalSettings());
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    constexpr uint16_t kFirst = 2000, kCount = 3000;
    ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, true, kFirst, kCount));
    ASSERT_NE(server.process().stop(SIGKILL), 0);
    // How far the flood had come is the machine's business; the test only shows it.
    std::printf("results not in every table at the kill: %zu of %u\n", missing(true, kFirst, kCount).size(), kCount);
    server.process().start();
    ASSERT_TRUE(server.ready());
    const std::vector<uint16_t> lost = missing(true, kFirst, kCount);
    EXPECT_TRUE(lost.empty()) << lost.size() << " results lost, the first " << lost.front();
}

TEST(JournalRecovery, ResultsSentDuringADatabaseRestartAreEnteredAfterAKill) {
    ASSERT_FALSE(testenv::db().localdb.empty()) << "ORVO_LOCALDB is not set; eval \"$(scripts/localdb env)\"";
    clearRoom();
    Server server(journalSettings());
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    struct Restart {
        ~Restart() { localdb("start"); }
    } restart;
    ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, true, 6000, 500));
    ASSERT_EQ(localdb("stop"), 0);
    ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, true, 6500, 500));
    ASSERT_NE(server.process().stop(SIGKILL), 0);
    ASSERT_EQ(localdb("start"), 0);
    std::printf("results in every table before the restart: %zu of 1000\n", 1000 - missing(true, 6000, 1000).size());
    server.process().start();
    ASSERT_TRUE(server.ready());
    const std::vector<uint16_t> lost = missing(true, 6000, 1000);
    EXPECT_TRUE(lost.empty()) << lost.size() << " results lost, the first " << lost.front();
}

TEST(JournalRecovery, APlayCountedBeforeTheKillIsNotCountedAgain) {
    clearRoom();
    Server server(journalSettings());
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    constexpr uint16_t kMusic = 3000;
    {
        // The month table held: the result is in the total table, its plays of the total and the
        // month table are counted (a table's count comes before its read), and its worker waits
        // on the month table's read when the server is killed.
        auto holder = connectDb();
        ASSERT_TRUE(holder);
        ASSERT_GE(holder->ExecuteText("LOCK TABLES game_rank_month WRITE"), 0);
        ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, false, kMusic, 1));
        auto watcher = connectDb();
        ASSERT_TRUE(waitUntil([&] {
            return scalar(*watcher, "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%game_rank_month%' "
                                    "AND info NOT LIKE '%processlist%' AND state LIKE '%lock%'") != "0";
        }));
        EXPECT_EQ(plays(kMusic, 1)[kMusic], "2");
        ASSERT_NE(server.process().stop(SIGKILL), 0);
        holder->ExecuteText("UNLOCK TABLES");
    }
    server.process().start();
    ASSERT_TRUE(server.ready());
    EXPECT_TRUE(missing(false, kMusic, 1).empty());
    EXPECT_EQ(plays(kMusic, 1)[kMusic], "3");
}

TEST(JournalRecovery, ResultsAStopWroteDownAreNotEnteredAgainAtTheNextStart) {
    clearRoom();
    Server server(journalSettings({{"StopDrainMs", "1500"}}));
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    {
        FrozenDatabase frozen;
        ASSERT_TRUE(frozen.frozen()) << "ORVO_LOCALDB_DIR does not name the running test database";
        ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, true, 4100, 5));
        ASSERT_EQ(server.process().stop(SIGINT), 0);
    }
    const std::string written = testenv::readFile(server.process().dir() + "/sql_fail.log");
    int writtenDown = 0;
    for (uint16_t music = 4100; music < 4105; ++music)
        if (written.find("-- result not entered: couple " + coupleKey(music) + " ") != std::string::npos) ++writtenDown;
    ASSERT_GT(writtenDown, 0) << "the stop wrote nothing down";
    server.process().start();
    ASSERT_TRUE(server.ready());
    // What was written down is the replay's to enter, not the journal's.
    EXPECT_NE(server.process().channel(0).find("0 results of an earlier run not yet entered"), std::string::npos)
        << server.process().channel(0);
    EXPECT_EQ(server.process().channel(0).find("result journal: entering"), std::string::npos);
}

TEST(JournalRecovery, ATornLastRecordIsIgnoredWithALine) {
    clearRoom();
    Server server(journalSettings());
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    {
        FrozenDatabase frozen;
        ASSERT_TRUE(frozen.frozen()) << "ORVO_LOCALDB_DIR does not name the running test database";
        ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, true, 4000, 5));
        ASSERT_NE(server.process().stop(SIGKILL), 0);
    }
    const std::vector<std::string> files = journalFiles(server.process().dir());
    ASSERT_EQ(files.size(), 1u);
    {
        // The first bytes of a record whose write the crash cut short (a length, a checksum, part
        // of a payload), right after the last record, in the segment's room not yet used.
        const std::string bytes = testenv::readFile(files[0]);
        const size_t end = bytes.find_last_not_of('\0') + 1;
        std::fstream out(files[0], std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(end));
        out << std::string("\x40\x00\x00\x00\x12\x34\x56\x78R\x09", 10);
    }
    server.process().start();
    ASSERT_TRUE(server.ready());
    EXPECT_TRUE(missing(true, 4000, 5).empty());
    EXPECT_NE(server.process().channel(0).find("is cut short or fails its checksum"), std::string::npos)
        << server.process().channel(0);
}

TEST(JournalRecovery, AJournalThatCannotBeWrittenFailsTheStartWithTheReason) {
    testenv::ServerProcess process(journalSettings());
    // A file where the journal's folder goes: refused for any user, root included.
    { std::ofstream(process.dir() + "/journal") << "in the way"; }
    const int status = process.run({});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(process.stderrText().find("journal"), std::string::npos) << process.stderrText();
    EXPECT_NE(process.stderrText().find("not a folder"), std::string::npos) << process.stderrText();
}

TEST(StartWithoutDatabase, ServesWhileTheDatabaseIsAwayAndEntersTheResultsOnceItAnswers) {
    ASSERT_FALSE(testenv::db().localdb.empty()) << "ORVO_LOCALDB is not set; eval \"$(scripts/localdb env)\"";
    clearRoom();
    struct Restart {
        ~Restart() { localdb("start"); }
    } restart;
    ASSERT_EQ(localdb("stop"), 0);
    const int metricsPort = testenv::freePort();
    Server server(journalSettings({{"StartWithoutDatabase", "1"}, {"MetricsListen", "127.0.0.1:" + std::to_string(metricsPort)}}));
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    auto peer = server.connect(2);
    ASSERT_TRUE(gs && peer);
    // Registration and relays are served; the results are journaled and wait.
    ASSERT_NO_FATAL_FAILURE(sendResults(*gs, *peer, true, 5000, 20));
    httplib::Client http("127.0.0.1", metricsPort);
    http.set_read_timeout(30, 0);
    // The listener opens after the game-server port.
    int status = 0;
    std::string body;
    ASSERT_TRUE(waitUntil([&] {
        auto res = http.Get("/healthz");
        if (res) status = res->status, body = res->body;
        return static_cast<bool>(res);
    }));
    EXPECT_EQ(status, 503);
    EXPECT_NE(body.find("database"), std::string::npos) << body;
    // A list query meets the pool as during an outage.
    gsclient::ListQuery q;
    q.sn = 1;
    q.roomKind = kRoom;
    q.gameMode = 2;
    q.musicCode = 5000;
    q.couple = 1;
    ASSERT_TRUE(gs->listQuery(q));
    EXPECT_TRUE(server.process().waitForLog(2, "mysql Pool IsEmpty, ConnectCount ["));

    ASSERT_EQ(localdb("start"), 0);
    EXPECT_TRUE(waitUntil([] { return missing(true, 5000, 20).empty(); }));
    EXPECT_TRUE(waitUntil([&] {
        auto res = http.Get("/healthz");
        return res && res->status == 200;
    }));
    EXPECT_TRUE(server.process().waitForLog(0, "the database answers: connection pool opened"));
    EXPECT_NE(server.process().channel(0).find("serving without it (StartWithoutDatabase=1)"), std::string::npos);
}

}  // namespace
