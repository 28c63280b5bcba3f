// Database faults under a steady stream of results, against the real binary and the test
// database: whatever the fault, every result the server accepted reaches its row once the database
// serves again, and none is written off. One result a key, so that each entered result has a row of
// its own and the rows can be compared with what was sent. In a binary of its own: the database is
// stopped, made read-only and has its connections killed here.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "ProtocolTestSupport.h"

using namespace prototest;

namespace {

int localdb(const std::string& command) {
    return std::system(("'" + testenv::db().localdb + "' " + command + " >/dev/null 2>&1").c_str());
}

/// Runs a statement as the test database's administrator (the server's own account is not used,
/// so that read-only and killed connections hit only the server).
bool asAdmin(const std::string& sql) {
    std::unique_ptr<MySqlConnection> db = connectDb();
    return db && db->ExecuteText(sql) >= 0;
}

// An account with the rights the server needs and no more: read_only holds for it.
constexpr const char* kUser = "orvo_fault";
constexpr const char* kPassword = "fault-test-pw";

void makeAccount() {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const std::string who = std::string("'") + kUser + "'@'" + host + "'";
        asAdmin("CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY '" + kPassword + "'");
        for (const char* schema : {"pelmar", "vexora", "vexoralogin"})
            asAdmin(std::string("GRANT SELECT, INSERT, UPDATE, DELETE ON `") + schema + "`.* TO " + who);
    }
}

/// Kills every connection of the server's account.
void killServerConnections() {
    std::unique_ptr<MySqlConnection> db = connectDb();
    if (!db || !db->QueryText(std::string("SELECT id FROM information_schema.processlist WHERE user = '") + kUser + "'"))
        return;
    std::vector<std::string> ids;
    while (db->FetchRow()) ids.push_back(db->readstr());
    for (const std::string& id : ids) db->ExecuteText("KILL " + id);
}

/// Sends one score result a key, about 25 a second, from a thread of its own until stopped.
class SteadyResults {
public:
    SteadyResults(gsclient::Client& gs, uint32_t room) {
        thread_ = std::thread([&gs, room, this] {
            for (uint16_t music = 1; !stop_ && music < 60000; ++music) {
                gsclient::ScoreResult r;
                r.sn = 50000u + music;
                r.nick = "player";
                r.roomKind = room;
                r.gameMode = 2;
                r.musicCode = music;
                r.score = 1000 + music;
                if (!gs.scoreResult(r)) break;
                sent_.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~SteadyResults() { finish(); }
    uint32_t finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_.load();
    }
    uint32_t sent() const { return sent_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> sent_{0};
    std::thread thread_;
};

struct Fault {
    const char* name;
    std::function<void()> during;  // makes the fault happen and heals it again
};

std::string rowsOf(uint32_t room) {
    return "SELECT COUNT(*) FROM game_rank_new WHERE keyname LIKE '" + std::to_string(room) + "-2-%'";
}

void holdFor(std::chrono::seconds s) { std::this_thread::sleep_for(s); }

TEST(DatabaseFaults, EveryAcceptedResultIsEnteredWhateverTheFault) {
    ASSERT_FALSE(testenv::db().localdb.empty()) << "ORVO_LOCALDB is not set; eval \"$(scripts/localdb env)\"";
    makeAccount();
    const Fault faults[] = {
        {"the database stopped for 10 s",
         [] {
             ASSERT_EQ(localdb("stop"), 0);
             holdFor(std::chrono::seconds(10));
             ASSERT_EQ(localdb("start"), 0);
         }},
        {"the database read-only for 8 s",
         [] {
             ASSERT_TRUE(asAdmin("SET GLOBAL read_only = 1"));
             holdFor(std::chrono::seconds(8));
             ASSERT_TRUE(asAdmin("SET GLOBAL read_only = 0"));
         }},
        {"every connection killed twice",
         [] {
             killServerConnections();
             holdFor(std::chrono::seconds(2));
             killServerConnections();
         }},
        {"the ranking database cannot be selected for 5 s",
         [] {
             for (const char* host : {"127.0.0.1", "localhost"})
                 asAdmin(std::string("REVOKE ALL PRIVILEGES ON `pelmar`.* FROM '") + kUser + "'@'" + host + "'");
             killServerConnections();  // the rights are checked when a connection selects
             holdFor(std::chrono::seconds(5));
             for (const char* host : {"127.0.0.1", "localhost"})
                 asAdmin(std::string("GRANT SELECT, INSERT, UPDATE, DELETE ON `pelmar`.* TO '") + kUser + "'@'" + host + "'");
         }},
    };
    uint32_t room = 810;
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ++room;
        asAdmin("DELETE FROM pelmar.game_rank_new WHERE keyname LIKE '" + std::to_string(room) + "-2-%'");
        // Connections are used within the idle window, so a fault meets them while they are lent.
        Server server({{"MYSQL", {{"user", kUser}, {"passwd", kPassword}, {"ValidateIdleMs", "500"}}},
                       {"SET", {{"StopDrainMs", "60000"}}}});
        ASSERT_TRUE(server.ready());
        auto gs = server.connect(1);
        ASSERT_TRUE(gs);
        uint32_t sent = 0;
        {
            SteadyResults results(*gs, room);
            waitUntil([&] { return results.sent() >= 50; });
            fault.during();
            waitUntil([&] { return results.sent() >= 50 + 75; }, std::chrono::seconds(60));
            sent = results.finish();
        }
        std::unique_ptr<MySqlConnection> db;
        std::string rows;
        const bool all = waitUntil(
            [&] {
                if (!db) db = connectDb();
                if (db) rows = scalar(*db, rowsOf(room));
                return rows == std::to_string(sent);
            },
            std::chrono::seconds(120));
        EXPECT_TRUE(all) << rows << " rows for " << sent << " results sent";
        EXPECT_EQ(server.process().stop(SIGINT, 60), 0);
        const std::string written = testenv::readFile(server.process().dir() + "/sql_fail.log");
        EXPECT_EQ(written.find("result not entered"), std::string::npos) << written.substr(0, 2000);
        std::printf("%s: %u results sent, %s entered\n", fault.name, sent, rows.c_str());
    }
}

// A stop while the database is away writes the waiting results down; orvo-replay then enters
// them, into every table the lines name, and counts their plays, once however often it runs: the
// tables then equal those of a run without the fault.
TEST(DatabaseFaults, ResultsWrittenDownAtAStopAreEnteredOnceByTheReplay) {
    ASSERT_FALSE(testenv::db().localdb.empty()) << "ORVO_LOCALDB is not set; eval \"$(scripts/localdb env)\"";
    constexpr uint32_t kRoom = 830;
    constexpr uint16_t kResults = 40;
    const std::string keys = "keyname LIKE '" + std::to_string(kRoom) + "-2-%'";
    for (const char* table : {"game_rank_new", "game_rank_month", "game_rank_week", "hot_music_rank"})
        asAdmin(std::string("DELETE FROM pelmar.") + table + " WHERE " + keys);

    Server server({{"SET", {{"MuitipleRank", "1"}, {"bUpHotMusicRank", "1"}, {"StopDrainMs", "500"}}}});
    ASSERT_TRUE(server.ready());
    {
        auto gs = server.connect(1);
        ASSERT_TRUE(gs);
        struct Restart {
            ~Restart() { localdb("start"); }
        } restart;
        ASSERT_EQ(localdb("stop"), 0);
        for (uint16_t music = 1; music <= kResults; ++music) {
            gsclient::ScoreResult r;
            r.sn = 60000u + music;
            // A space, '=' and a backslash after a GBK character survive the file.
            r.nick = music % 2 ? "a b=c" : "\xCD\xE6\xBC\xD2\\";
            r.roomKind = kRoom;
            r.gameMode = 2;
            r.musicCode = music;
            r.score = 500 + music;
            ASSERT_TRUE(gs->scoreResult(r));
        }
        // A relay is answered once every frame before it has been handled.
        auto peer = server.connect(2);
        ASSERT_TRUE(peer && gs->valueRelay(1, 2, 3));
        gsclient::Frame relay;
        ASSERT_EQ(peer->receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
        EXPECT_EQ(server.process().stop(SIGINT, 60), 0);
    }
    ASSERT_EQ(localdb("start"), 0);
    const std::string file = server.process().dir() + "/sql_fail.log";
    const std::string written = testenv::readFile(file);
    size_t lines = 0;
    for (size_t at = written.find("-- result not entered: score "); at != std::string::npos;
         at = written.find("-- result not entered: score ", at + 1))
        ++lines;
    ASSERT_EQ(lines, kResults) << written.substr(0, 2000);
    EXPECT_NE(written.find("nick=a\\x20b\\x3Dc "), std::string::npos) << written.substr(0, 2000);
    EXPECT_NE(written.find(" tables=game_rank_new,game_rank_month,game_rank_week plays=3"), std::string::npos);

    const std::string replay = std::string("'") + ORVO_REPLAY_BINARY + "' --ini '" + server.process().iniPath() + "' '" +
                               file + "'";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(std::system((replay + " >/dev/null").c_str()), 0);
        std::unique_ptr<MySqlConnection> db = connectDb();
        ASSERT_TRUE(db);
        for (const char* table : {"game_rank_new", "game_rank_month", "game_rank_week"}) {
            EXPECT_EQ(scalar(*db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + keys +
                                      " AND rank_usersn1 = 60000 + SUBSTRING_INDEX(keyname, '-', -2) + 0"),
                      std::to_string(kResults))
                << table;
        }
        // Three tables, so three plays a result: counted once, however often the file is replayed.
        EXPECT_EQ(scalar(*db, "SELECT CONCAT(COUNT(*), ':', MIN(number), ':', MAX(number)) FROM hot_music_rank WHERE " +
                                  keys),
                  std::to_string(kResults) + ":3:3");
    }
    EXPECT_EQ(testenv::readFile(file).find("-- result not entered: "), std::string::npos);
}

}  // namespace
