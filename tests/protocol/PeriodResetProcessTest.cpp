// orvo-server --reset-period against the real binary: a reset by hand while a server enters a
// steady stream of results, and the runs that must fail with their reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <sys/wait.h>

#include "ProtocolTestSupport.h"
#include <httplib.h>

#include "rank/PeriodReset.h"
#include "rank/RankInfo.h"

using namespace prototest;

namespace {

// Three tests run the server binary against the local MariaDB and judge it by exit status, output,
// log, web page and table contents. The first lets one thread send results while a second process
// resets the week tables, then compares the archived and current rows with the monthly ones. The
// second seeds old reset records before the server starts and follows one row into its archive,
// through SQL and then over HTTP. The third runs bad command lines and settings. The first two
// empty the tables they count in before starting a server, since their exact counts depend on it.
constexpr uint32_t kRoom = 320;
// Each key is one music code, from 1 to 30, so a full run sends 30 * 8 = 240 results.
constexpr int kKeys = 30;
constexpr int kPerKey = 8;  // fewer than ten: every result keeps a slot

const char* const kWeekTables[] = {"couple_rank_week", "game_rank_week"};

std::map<std::string, std::vector<int>> playersOf(MySqlConnection& db, const std::string& table, const std::string& where) {
    std::string cols = "keyname";
    for (int n = 1; n <= 10; ++n) cols += ",rank_usersn" + std::to_string(n);
    std::map<std::string, std::vector<int>> out;
    for (const auto& r : rows(db, "SELECT " + cols + " FROM " + table + " WHERE " + where, 11)) {
        for (int n = 1; n <= 10; ++n) {
            if (r[n] != "0") out[r[0]].push_back(std::stoi(r[n]));
        }
    }
    return out;
}

}  // namespace

// The by-hand reset swaps the week tables while a game server sends results: every result is in
// the archived row or in the new one of its key, once, and the monthly table still has them all.
TEST(PeriodResetProcess, ResetByHandWhileAServerWritesLosesAndDoublesNothing) {
    auto db = connectDb();
    ASSERT_TRUE(db);
    // The count of reset records at the end covers the whole table, so records of earlier runs
    // must be gone.
    ASSERT_GE(db->Execute("DROP TABLE IF EXISTS period_reset"), 0);
    for (const char* t : kWeekTables) {
        ASSERT_GE(db->Execute("DROP TABLE IF EXISTS %s_archive", t), 0);
        ASSERT_GE(db->Execute("DELETE FROM %s", t), 0);
    }
    // Execute takes a printf-style format: the doubled percent sign leaves one for LIKE, giving
    // '320-%'. Only this room's monthly rows are removed.
    ASSERT_GE(db->Execute("DELETE FROM game_rank_month WHERE keyname LIKE '%u-%%'", kRoom), 0);

    Server server({{"SET", {{"MuitipleRank", "1"}}}});
    ASSERT_TRUE(server.ready()) << server.process().stderrText();
    std::atomic<int> sent{0};
    std::atomic<bool> resetDone{false};
    // A plain bool is enough: only the sender writes it, and the test reads it after the join.
    bool sendFailed = false;
    std::thread sender([&] {
        auto gs = server.connect(1);
        if (!gs) {
            sendFailed = true;
            return;
        }
        // Rounds go over the keys, not key by key, so the pause at 240 * 3 / 4 = 180 falls exactly
        // after round j = 5. Each key then has six results sent before the pause and two after it.
        for (int j = 0; j < kPerKey; ++j) {
            for (int k = 0; k < kKeys; ++k) {
                // The last quarter waits for the reset, so that some results surely come after it.
                if (sent == kKeys * kPerKey * 3 / 4) waitUntil([&] { return resetDone.load(); });
                gsclient::ScoreResult r;
                // A player number unique to the result: k = 2, j = 3 gives 50203. The step of 100
                // keeps keys apart as long as kPerKey stays at 100 or below.
                r.sn = static_cast<uint32_t>(50000 + k * 100 + j);
                r.nick = "p";
                r.roomKind = kRoom;
                r.gameMode = 1;
                r.musicCode = static_cast<uint16_t>(1 + k);
                r.score = 100 + j;
                if (!gs->scoreResult(r)) sendFailed = true;
                ++sent;
            }
        }
        // A connection's frames are handled in order, so the reply shows that the server has read
        // the results sent before it.
        gsclient::ListQuery q;
        q.roomKind = kRoom;
        q.gameMode = 1;
        q.musicCode = 1;
        if (!gs->queryList(q, kReplyWait)) sendFailed = true;
    });
    // With 15 of the 30 keys present, the reset has rows to archive while sending may still be
    // going on.
    ASSERT_TRUE(waitUntil([&] {
        return std::stoi(scalar(*db, "SELECT COUNT(*) FROM game_rank_week WHERE keyname LIKE '" +
                                         std::to_string(kRoom) + "-%'")) >= kKeys / 2;
    }));
    testenv::ServerProcess byHand;
    const int rc = byHand.run({"--reset-period", "week"});
    // Set whatever the run returned, so that the sender is released before the join.
    resetDone = true;
    sender.join();
    ASSERT_FALSE(sendFailed);
    // The tables are compared only after the server has ended, when it can no longer change them.
    EXPECT_EQ(server.process().stop(SIGINT, 600), 0);
    EXPECT_EQ(rc, 0) << byHand.stderrText();
    const std::string out = byHand.stdoutText();
    EXPECT_TRUE(std::regex_search(out, std::regex("game_rank_week: [1-9][0-9]* rows archived into game_rank_week_archive "
                                                  "as [0-9]{4}-W[0-9]{2}\n")))
        << out;
    // The couple table was emptied and only score results are sent, so its archive run has nothing
    // to move.
    EXPECT_TRUE(std::regex_search(out, std::regex("couple_rank_week: 0 rows archived into couple_rank_week_archive")))
        << out;

    const std::string mine = "keyname LIKE '" + std::to_string(kRoom) + "-%'";
    auto archived = playersOf(*db, "game_rank_week_archive", mine);
    auto current = playersOf(*db, "game_rank_week", mine);
    auto month = playersOf(*db, "game_rank_month", mine);
    ASSERT_EQ(month.size(), static_cast<size_t>(kKeys));
    // The monthly table is the reference because a week reset leaves it alone. A lost result makes
    // the joined list shorter than the monthly one, a doubled one makes it longer. Both are sorted
    // because slot order differs between split and whole rows. A key missing on one side reads as
    // an empty list.
    for (const auto& [key, players] : month) {
        std::vector<int> all = archived[key];
        all.insert(all.end(), current[key].begin(), current[key].end());
        std::sort(all.begin(), all.end());
        std::vector<int> want = players;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want.size(), static_cast<size_t>(kPerKey)) << key;
        EXPECT_EQ(all, want) << key;
    }
    // One record for each week table; the couple table's count of 0 is still not NULL.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM period_reset WHERE action = 'reset' AND rows_archived IS NOT NULL"), "2");
}

// A server that starts after boundaries passed with no server running (period_reset's last record of
// each table is long past) resets each table once, logs it and shows its time on /metrics.
TEST(PeriodResetProcess, BoundaryMissedWhileNoServerRanIsResetAtStart) {
    auto db = connectDb();
    ASSERT_TRUE(db);
    ASSERT_GE(db->Execute("DROP TABLE IF EXISTS period_reset"), 0);
    std::string error;
    // The old records must be in place before the server starts, so the test creates the table
    // itself.
    ASSERT_TRUE(ensurePeriodResetTable(*db, error)) << error;
    for (const char* t : kPeriodTables) {
        ASSERT_GE(db->Execute("DROP TABLE IF EXISTS %s_archive", t), 0);
        ASSERT_GE(db->Execute("DELETE FROM %s", t), 0);
        ASSERT_GE(db->Execute("INSERT INTO period_reset (tablename, period, reset_at, server, action) "
                              "VALUES ('%s', '2000-01', '2000-01-01 00:00:00', 'old', 'reset')",
                              t),
                  0);
    }
    // Player 5 under key 320-1-1-0 is the row followed from here on; the archive request below
    // asks for the same room, mode, song and team.
    ASSERT_GE(db->Execute("INSERT INTO game_rank_week (keyname, rank_usersn1, rank_scroe1) VALUES ('%u-1-1-0', 5, 10)",
                          kRoom),
              0);
    const int adminPort = testenv::freePort();
    Server server({{"SET", {{"AdminPassword", "page-password"}, {"AdminListen", "127.0.0.1:" + std::to_string(adminPort)}}},
                   {"PERIOD", {{"WeekReset", "Mon 00:00"}, {"MonthReset", "1 00:00"}, {"ResetTimeZone", "UTC"}}}});
    ASSERT_TRUE(server.ready()) << server.process().stderrText();
    ASSERT_TRUE(waitUntil([&] {
        // The server name 'old' keeps the seeded records out of this count.
        return std::stoi(scalar(*db, "SELECT COUNT(*) FROM period_reset WHERE server <> 'old' AND rows_archived IS NOT NULL")) >= 4;
    }));
    EXPECT_TRUE(server.process().waitForLog(0, "period reset game_rank_week "));
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM game_rank_week"), "0");
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM game_rank_week_archive WHERE rank_usersn1 = 5"), "1");
    std::string body;
    // Each try fetches the page anew and accepts only a value above 0 after the label. The last
    // body is kept for the failure message.
    EXPECT_TRUE(waitUntil([&] {
        httplib::Client page("127.0.0.1", adminPort);
        auto res = page.Get("/metrics");
        body = res && res->status == 200 ? res->body : "";
        const std::string name = "orvo_period_last_reset_seconds{table=\"game_rank_week\"} ";
        size_t at = body.find(name);
        return at != std::string::npos && std::strtod(body.c_str() + at + name.size(), nullptr) > 0;
    })) << body;

    // The page's archive browser shows the archived period and its top ten.
    httplib::Client page("127.0.0.1", adminPort);
    const std::string origin = "http://127.0.0.1:" + std::to_string(adminPort);
    auto login = page.Post("/api/login", {{"Origin", origin}}, R"({"password":"page-password"})", "application/json");
    ASSERT_TRUE(login && login->status == 200);
    const std::string setCookie = login->get_header_value("Set-Cookie");
    // Only the name=value part before the first semicolon goes back to the server; the attributes
    // after it are dropped.
    const httplib::Headers cookie{{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
    auto periods = page.Get("/api/archive/periods?table=game_rank_week", cookie);
    ASSERT_TRUE(periods && periods->status == 200);
    // The label depends on the day the test runs, so it is read from the archive instead of being
    // written here.
    const std::string label = scalar(*db, "SELECT MAX(period) FROM game_rank_week_archive");
    EXPECT_NE(periods->body.find("\"" + label + "\""), std::string::npos) << periods->body;
    auto board = page.Get("/api/archive?table=game_rank_week&period=" + label + "&room=" + std::to_string(kRoom) +
                              "&mode=1&song=1&team=0",
                          cookie);
    ASSERT_TRUE(board && board->status == 200) << (board ? board->body : "");
    // Player 5 must be in the first entry: the pattern cannot pass that entry's closing brace, and
    // the character after the 5 rules out numbers such as 50.
    EXPECT_TRUE(std::regex_search(board->body, std::regex("\"entries\":\\[\\{[^}]*\"sn\":5[,}]"))) << board->body;
    EXPECT_EQ(server.process().stop(SIGINT, 600), 0);
}

// A wrong argument is a usage error; a database that cannot be reached fails with its reason.
TEST(PeriodResetProcess, RunsThatCannotResetSayWhy) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        testenv::ServerProcess::Ini ini;
        // The expected exit code: 2 for wrong arguments, 1 for a run that fails on its settings or
        // database.
        int status;
        const char* stderrHas;
    } cases[] = {
        {"no period", {"--reset-period"}, {}, 2, "--reset-period takes week or month"},
        {"an unknown period", {"--reset-period", "year"}, {}, 2, "--reset-period takes week or month"},
        {"no database",
         {"--reset-period", "month"},
         {{"MYSQL", {{"port", std::to_string(testenv::freePort())}}}},
         1,
         "cannot connect to the database"},
        {"a wrong setting", {"--reset-period", "week"}, {{"PERIOD", {{"WeekReset", "Mon"}}}}, 1, "[PERIOD] WeekReset=Mon"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::ServerProcess p(c.ini);
        // run returns a wait status, not an exit code, so a normal exit is checked before the code
        // is taken out of it.
        const int status = p.run(c.args);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_NE(p.stderrText().find(c.stderrHas), std::string::npos) << p.stderrText();
    }
}

namespace {

/// The week tables with exactly the described columns in place of the packaged ones: keyname, the
/// slot columns and lasttime, no id. The packaged tables wait under another name and come back at
/// the end of the scope, whatever happens to the test.
class DescribedWeekTables {
public:
    /// keyname is the column's definition, index the table's key on it (empty: none).
    DescribedWeekTables(MySqlConnection& db, const std::string& keyname, const std::string& index,
                        const std::string& extra = "")
        : db_(db) {
        restore();
        for (const char* t : kWeekTables) {
            const bool couple = std::string(t).rfind("couple", 0) == 0;
            std::string cols = "`keyname` " + keyname;
            for (int n = 1; n <= 10; ++n) {
                const std::string s = std::to_string(n);
                cols += couple ? ", m_sn" + s + " INT, f_sn" + s + " INT, m_nick" + s + " VARCHAR(64), f_nick" + s +
                                     " VARCHAR(64), HeartPoint" + s + " INT, mid" + s + " TINYINT"
                               : ", rank_usersn" + s + " INT, rank_scroe" + s + " BIGINT, rank_nick" + s +
                                     " VARCHAR(64), rank_mid" + s + " TINYINT";
            }
            cols += ", lasttime DATETIME" + extra;
            if (!index.empty()) cols += ", " + index;
            ok_ = ok_ && db.Execute("RENAME TABLE %s TO %s_packaged", t, t) >= 0 &&
                  db.ExecuteText(std::string("CREATE TABLE ") + t + " (" + cols + ") ENGINE=InnoDB") >= 0;
        }
    }
    ~DescribedWeekTables() { restore(); }
    bool ok() const { return ok_; }

private:
    void restore() {
        for (const char* t : kWeekTables) {
            if (scalar(db_, std::string("SHOW TABLES LIKE '") + t + "_packaged'") == "<none>") continue;
            db_.Execute("DROP TABLE IF EXISTS %s", t);
            db_.Execute("RENAME TABLE %s_packaged TO %s", t, t);
        }
    }
    MySqlConnection& db_;
    bool ok_ = true;
};

}  // namespace

// A reset by hand on the packaged tables and on tables with exactly the described columns (a key
// that is unique under a name of its own, or a text key with no index at all): each table's rows
// go to its archive under the week's label and the table starts empty. A reset that fails leaves
// the tables as they were and no half-made table behind, and says why.
TEST(PeriodResetProcess, ResetsTheDescribedColumnsAsWellAsThePackagedSchema) {
    auto db = connectDb();
    ASSERT_TRUE(db);
    struct Case {
        const char* name;
        bool packaged;
        const char* keyname;
        const char* index;
        const char* extra;  // a column that makes the archive impossible: the reset fails
    } cases[] = {
        {"packaged schema", true, "", "", ""},
        {"described columns, unique key", false, "VARCHAR(64) NOT NULL", "UNIQUE KEY `by_key` (`keyname`)", ""},
        {"described columns, text key without an index", false, "TEXT", "", ""},
        {"described columns and a column named period", false, "VARCHAR(64) NOT NULL", "UNIQUE KEY (`keyname`)",
         ", `period` INT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(db->Execute("DROP TABLE IF EXISTS period_reset"), 0);
        for (const char* t : kWeekTables) ASSERT_GE(db->Execute("DROP TABLE IF EXISTS %s_archive", t), 0);
        std::optional<DescribedWeekTables> described;
        if (!c.packaged) {
            described.emplace(*db, c.keyname, c.index, c.extra);
            ASSERT_TRUE(described->ok());
        }
        for (const char* t : kWeekTables) ASSERT_GE(db->Execute("DELETE FROM %s", t), 0);
        ASSERT_GE(db->ExecuteText("INSERT INTO couple_rank_week (keyname, m_sn1, f_sn1, HeartPoint1, mid1, lasttime) VALUES "
                                  "('1-1-1-1', 11, 21, 100, 0, now()), ('1-1-2-1', 12, 22, 90, 1, now())"),
                  0);
        ASSERT_GE(db->ExecuteText("INSERT INTO game_rank_week (keyname, rank_usersn1, rank_scroe1, rank_mid1, lasttime) "
                                  "VALUES ('1-1-1-0', 31, 5000000000, 0, now())"),
                  0);

        testenv::ServerProcess byHand;
        const int rc = byHand.run({"--reset-period", "week"});
        const bool fails = *c.extra != '\0';
        ASSERT_TRUE(WIFEXITED(rc)) << rc;
        EXPECT_EQ(WEXITSTATUS(rc), fails ? 1 : 0) << byHand.stderrText() << byHand.stdoutText();
        // Nothing half-made is left, whatever the outcome.
        for (const char* t : kWeekTables) {
            for (const char* suffix : {"_archive_new", "_old", "_fresh"})
                EXPECT_EQ(scalar(*db, std::string("SHOW TABLES LIKE '") + t + suffix + "'"), "<none>") << t << suffix;
        }
        if (fails) {
            EXPECT_NE(byHand.stderrText().find("cannot make `couple_rank_week_archive`: 1060"), std::string::npos)
                << byHand.stderrText();
            EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM couple_rank_week"), "2");
            EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM game_rank_week"), "1");
            EXPECT_EQ(scalar(*db, "SHOW TABLES LIKE 'couple_rank_week_archive'"), "<none>");
            EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM period_reset WHERE action = 'reset'"), "0");
            continue;
        }
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM couple_rank_week"), "0");
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM game_rank_week"), "0");
        EXPECT_EQ(scalar(*db, "SELECT GROUP_CONCAT(CONCAT(keyname, ':', m_sn1, '-', f_sn1, ':', HeartPoint1, ':', mid1) "
                              "ORDER BY keyname) FROM couple_rank_week_archive WHERE period REGEXP '^[0-9]{4}-W[0-9]{2}$'"),
                  "1-1-1-1:11-21:100:0,1-1-2-1:12-22:90:1");
        EXPECT_EQ(scalar(*db, "SELECT CONCAT(keyname, ':', rank_usersn1, ':', rank_scroe1) FROM game_rank_week_archive"),
                  "1-1-1-0:31:5000000000");
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM period_reset WHERE action = 'reset' AND rows_archived IS NOT NULL"), "2");
        // The next week's rows archive beside them: the archive keeps one row per key and week.
        ASSERT_GE(db->ExecuteText("INSERT INTO couple_rank_week (keyname, m_sn1, f_sn1, HeartPoint1, mid1, lasttime) "
                                  "VALUES ('1-1-1-1', 13, 23, 80, 0, now())"),
                  0);
        ASSERT_GE(db->Execute("UPDATE period_reset SET period = CONCAT(period, 'x')"), 0);
        EXPECT_EQ(testenv::ServerProcess().run({"--reset-period", "week"}), 0);
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM couple_rank_week_archive WHERE keyname = '1-1-1-1'"), "2");
    }
    ASSERT_GE(db->Execute("DROP TABLE IF EXISTS period_reset"), 0);
    for (const char* t : kWeekTables) ASSERT_GE(db->Execute("DROP TABLE IF EXISTS %s_archive", t), 0);
}
