#include "db/MySqlConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "DbTestSupport.h"

namespace {

using dbtest::Recorder;
using dbtest::scalar;

class MySqlConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dbtest::createScratchSchema(); }

    void SetUp() override {
        db = dbtest::connect();
        ASSERT_TRUE(db);
        dbtest::cleanScratchTables(*db);
        Recorder::instance().clear();
    }

    /// Kills the connection with the given id from a second connection as soon as the server
    /// shows it sleeping in a statement that contains `marker`: what the statement does before its
    /// SLEEP has been done by then (the statement's text shows from its start). True when it was
    /// killed.
    static bool killWhenRunning(const std::string& id, const char* marker) {
        auto killer = dbtest::connect();
        if (!killer) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string running = scalar(*killer, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                                                      " AND STATE = 'User sleep' AND INFO LIKE '%" + killer->Escape(marker) + "%'");
            if (running == "1") return killer->Execute("KILL CONNECTION %s", id.c_str()) >= 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<MySqlConnection> db;
};

TEST_F(MySqlConnectionTest, FailedStatementIsSentTwiceAndReportedTwice) {
    ASSERT_EQ(db->Execute("INSERT INTO orvo_test.entries (id) VALUES (1)"), 1);
    const char* dup = "INSERT INTO orvo_test.entries (id, n) VALUES (1, orvo_test.mark_send())";

    EXPECT_EQ(db->Execute("%s", dup), -1);
    EXPECT_FALSE(db->Query("%s", dup));

    auto reports = Recorder::instance().failures();
    ASSERT_EQ(reports.size(), 4u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.code, 1062);
        EXPECT_EQ(r.text, dup);
        EXPECT_NE(r.errorText.find("Duplicate entry"), std::string::npos);
    }
    EXPECT_EQ(db->lastQuery(), dup);
    EXPECT_EQ(db->NumRows(), 0u);
    EXPECT_FALSE(db->FetchRow());
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM orvo_test.sends"), "4");
}

// A statement cut off by a lost connection may have done its work on the server: it is reported
// twice but never sent again. The next statement reconnects.
TEST_F(MySqlConnectionTest, ConnectionLostDuringStatementIsNotResent) {
    std::string id = scalar(*db, "SELECT CONNECTION_ID()");
    auto killed = std::async(std::launch::async, [&] { return killWhenRunning(id, "SLEEP(30)"); });

    EXPECT_FALSE(db->Query("SELECT orvo_test.mark_send(), SLEEP(30)"));
    ASSERT_TRUE(killed.get());

    auto reports = Recorder::instance().failures();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.code, 2013);
        EXPECT_EQ(r.text, "SELECT orvo_test.mark_send(), SLEEP(30)");
    }
    EXPECT_FALSE(db->FetchRow());
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM orvo_test.sends"), "1");
    EXPECT_NE(scalar(*db, "SELECT CONNECTION_ID()"), id);
}

TEST_F(MySqlConnectionTest, ReadsColumnsAsTextWithNullAndOverrunEmpty) {
    EXPECT_EQ(db->readstr(), "");
    ASSERT_TRUE(db->Query("SELECT 'a', NULL, 42 UNION ALL SELECT 'b', 'x', -7"));
    EXPECT_EQ(db->NumRows(), 2u);

    ASSERT_TRUE(db->FetchRow());
    EXPECT_EQ(db->readstr(), "a");
    EXPECT_EQ(db->readstr(), "");
    EXPECT_EQ(db->readstr(), "42");
    EXPECT_EQ(db->readstr(), "");
    EXPECT_EQ(db->readstr(), "");

    ASSERT_TRUE(db->FetchRow());
    EXPECT_EQ(db->readstr(), "b");
    EXPECT_EQ(db->readstr(), "x");
    EXPECT_EQ(db->readstr(), "-7");

    EXPECT_FALSE(db->FetchRow());
    EXPECT_EQ(db->readstr(), "");
    db->FreeResult();
    EXPECT_EQ(db->NumRows(), 0u);
    EXPECT_FALSE(db->FetchRow());
    EXPECT_TRUE(Recorder::instance().failures().empty());
}

TEST_F(MySqlConnectionTest, UpdateThroughQueryLeavesNoResultAndCountsRows) {
    ASSERT_EQ(db->SelectDb("orvo_test"), 0);
    ASSERT_EQ(db->Execute("INSERT INTO entries (id, n) VALUES (1, 0), (2, 0), (3, 0)"), 3);

    ASSERT_TRUE(db->Query("UPDATE entries SET n = n + 1 WHERE id <= 2"));
    EXPECT_EQ(db->NumRows(), 0u);
    EXPECT_EQ(db->AffectedRows(), 2u);
    EXPECT_FALSE(db->FetchRow());

    EXPECT_EQ(db->Execute("UPDATE entries SET n = 5 WHERE id >= 2"), 2);
    EXPECT_EQ(db->Execute("UPDATE entries SET n = 5 WHERE id = 99"), 0);
    EXPECT_EQ(scalar(*db, "SELECT GROUP_CONCAT(n ORDER BY id) FROM entries"), "1,5,5");
    EXPECT_TRUE(Recorder::instance().failures().empty());
}

// Selecting the database already selected sends nothing; a failed statement or a failed
// selection forgets it, so the next selection is sent. Sent statements show in 'Questions'.
TEST_F(MySqlConnectionTest, SelectingTheSelectedDatabaseAgainSendsNothing) {
    auto sent = [&] {
        return std::stoll(scalar(*db, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                      "WHERE VARIABLE_NAME = 'Questions'"));
    };
    ASSERT_EQ(db->SelectDb("orvo_test"), 0);  // named when connecting: already selected
    long long n = sent();
    EXPECT_EQ(db->SelectDb("orvo_test"), 0);
    EXPECT_EQ(sent(), n + 1) << "only the count itself";

    ASSERT_GE(dbtest::connect()->Execute("CREATE DATABASE IF NOT EXISTS orvo_test_other"), 0);
    EXPECT_EQ(db->SelectDb("orvo_test_other"), 0);
    EXPECT_EQ(scalar(*db, "SELECT DATABASE()"), "orvo_test_other");
    EXPECT_EQ(db->SelectDb("orvo_test"), 0);
    EXPECT_EQ(scalar(*db, "SELECT DATABASE()"), "orvo_test");

    EXPECT_NE(db->SelectDb("orvo_test_absent"), 0);
    EXPECT_EQ(scalar(*db, "SELECT DATABASE()"), "orvo_test");
    n = sent();
    EXPECT_EQ(db->SelectDb("orvo_test"), 0);
    EXPECT_EQ(sent(), n + 2) << "sent again after the failed selection";

    EXPECT_FALSE(db->Query("SELECT * FROM no_such_table"));
    n = sent();
    EXPECT_EQ(db->SelectDb("orvo_test"), 0);
    EXPECT_EQ(sent(), n + 2) << "sent again after a failed statement";
    ASSERT_GE(dbtest::connect()->Execute("DROP DATABASE orvo_test_other"), 0);
}

// A procedure answers with several results; every one must be read off before the next statement.
TEST_F(MySqlConnectionTest, PendingResultsAreFreedBeforeTheNextStatement) {
    ASSERT_TRUE(db->Query("CALL orvo_test.two_sets()"));
    ASSERT_TRUE(db->FetchRow());
    EXPECT_EQ(db->readstr(), "1");
    EXPECT_EQ(scalar(*db, "SELECT 7"), "7");

    ASSERT_TRUE(db->Query("CALL orvo_test.two_sets()"));
    EXPECT_EQ(db->Execute("INSERT INTO orvo_test.entries (id) VALUES (1)"), 1);
    EXPECT_TRUE(Recorder::instance().failures().empty());
}

// 0xD5 0x5C is one GBK character whose second byte is a backslash: escaped byte by byte it would
// swallow the escape of a following quote.
TEST_F(MySqlConnectionTest, EscapedGbkTextRoundTripsUnchanged) {
    const std::string cases[] = {
        "\xD5\x5C",                          // 誠
        "\xD5\x5C'",                         // 誠 and a quote
        "\xD5\x5C\\",                        // 誠 and a backslash
        "\xD5\x5C' OR '1'='1",
        "\xB1\xED\xD1\xDD \"q\" \\' \n\r\x1A",  // 表演, quotes, backslash, control bytes
        std::string(200, '\''),
    };
    int id = 0;
    for (const std::string& text : cases) {
        ++id;
        SCOPED_TRACE(id);
        ASSERT_EQ(db->Execute("INSERT INTO orvo_test.entries (id, name) VALUES (%d, '%s')", id, db->Escape(text).c_str()), 1);
        ASSERT_TRUE(db->Query("SELECT name, LENGTH(name) FROM orvo_test.entries WHERE name = '%s'", db->Escape(text).c_str()));
        ASSERT_EQ(db->NumRows(), 1u);
        ASSERT_TRUE(db->FetchRow());
        EXPECT_EQ(db->readstr(), text);
        EXPECT_EQ(db->readstr(), std::to_string(text.size()));
    }
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM orvo_test.entries"), std::to_string(id));
    EXPECT_TRUE(Recorder::instance().failures().empty());
}

// A lead byte followed by a quote is not a GBK character; left as it is, the server would read
// the lead byte and the escaping backslash as one character and the quote would end the text.
TEST_F(MySqlConnectionTest, LoneGbkLeadByteCannotSwallowTheEscape) {
    ASSERT_EQ(db->Execute("INSERT INTO orvo_test.entries (id, name) VALUES (1, 'x')"), 1);
    std::string escaped = db->Escape("\xBF' OR 1=1 -- ");
    ASSERT_TRUE(db->Query("SELECT COUNT(*) FROM orvo_test.entries WHERE name = '%s'", escaped.c_str()));
    ASSERT_TRUE(db->FetchRow());
    EXPECT_EQ(db->readstr(), "0");
    EXPECT_EQ(db->readstr(), "");
}

TEST_F(MySqlConnectionTest, ConnectFailureNamesTheTargetButNeverThePassword) {
    testenv::DbSettings s = testenv::db();
    const std::string wrong = "Wr0ng'Passw0rd";
    MySqlConnection conn;
    conn.errorCallback = &Recorder::record;
    EXPECT_FALSE(conn.Connect(s.host.c_str(), s.user.c_str(), wrong.c_str(), "orvo_test", s.port));
    EXPECT_FALSE(conn.connected());

    auto reports = Recorder::instance().all();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& text = reports[0].text;
    EXPECT_EQ(reports[0].code, 1);
    EXPECT_NE(text.find("host:" + s.host), std::string::npos) << text;
    EXPECT_NE(text.find("user:" + s.user), std::string::npos) << text;
    EXPECT_NE(text.find("passwd:"), std::string::npos) << text;
    EXPECT_NE(text.find("db:orvo_test"), std::string::npos) << text;
    EXPECT_NE(text.find("port:" + std::to_string(s.port)), std::string::npos) << text;
    EXPECT_NE(text.find("error:Access denied"), std::string::npos) << text;
    EXPECT_LT(text.find("host:"), text.find("user:"));
    EXPECT_LT(text.find("user:"), text.find("passwd:"));
    EXPECT_LT(text.find("passwd:"), text.find("db:"));
    EXPECT_LT(text.find("db:"), text.find("port:"));
    EXPECT_LT(text.find("port:"), text.find("error:"));
    for (const std::string& part : {wrong, std::string("Wr0ng"), std::string("Passw0rd")})
        EXPECT_EQ(text.find(part), std::string::npos) << text;
}

// The client library reconnects a connection that the server dropped while it was idle, in its
// character set; that holds also when the connection came up only at a second attempt.
TEST_F(MySqlConnectionTest, DroppedConnectionReconnectsInItsCharacterSet) {
    testenv::DbSettings s = testenv::db();
    MySqlConnection conn;
    conn.errorCallback = &Recorder::record;
    ASSERT_FALSE(conn.Connect(s.host.c_str(), s.user.c_str(), "wrong", nullptr, s.port));
    ASSERT_TRUE(conn.Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), nullptr, s.port));
    std::string id = scalar(conn, "SELECT CONNECTION_ID()");
    ASSERT_GE(db->Execute("KILL CONNECTION %s", id.c_str()), 0);
    ASSERT_TRUE(dbtest::waitUntil([&] {
        return scalar(*db, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) == "0";
    }));
    Recorder::instance().clear();

    EXPECT_EQ(scalar(conn, "SELECT @@character_set_connection"), "gbk");
    EXPECT_NE(scalar(conn, "SELECT CONNECTION_ID()"), id);
    EXPECT_TRUE(Recorder::instance().failures().empty());
}

TEST_F(MySqlConnectionTest, StatementsHaveNoLengthLimit) {
    std::string big(20000, 'x');
    ASSERT_TRUE(db->Query("SELECT '%s'", big.c_str()));
    EXPECT_EQ(db->lastQuery(), "SELECT '" + big + "'");
    ASSERT_TRUE(db->FetchRow());
    EXPECT_EQ(db->readstr(), big);
    for (size_t n : {0u, 1u, 1021u, 1022u, 1023u, 1024u, 1025u, 20000u}) {
        std::string text(n, 'y');
        EXPECT_EQ(formatString("%s-%d", text.c_str(), 7), text + "-7") << n;
    }
}

TEST_F(MySqlConnectionTest, SlowStatementIsReportedAndStillSucceeds) {
    ASSERT_TRUE(db->Query("SELECT SLEEP(5.2)"));
    ASSERT_TRUE(db->FetchRow());
    EXPECT_EQ(db->readstr(), "0");

    auto reports = Recorder::instance().all();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 2);
    const std::string& text = reports[0].text;
    ASSERT_EQ(text.rfind("query time long [", 0), 0u) << text;
    EXPECT_GT(std::stoi(text.substr(17)), 5000) << text;
    EXPECT_NE(text.find("] Q:SELECT SLEEP(5.2)"), std::string::npos) << text;
}

}  // namespace
