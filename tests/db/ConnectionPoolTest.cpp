#include "db/ConnectionPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "DbTestSupport.h"
#include "log/Logger.h"

namespace {

using dbtest::configure;
using dbtest::newConnectLine;
using dbtest::Recorder;
using dbtest::scalar;
using dbtest::SpdlogCapture;
using dbtest::waitUntil;

class ConnectionPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dbtest::createScratchSchema(); }

    void SetUp() override {
        side = dbtest::connect();
        ASSERT_TRUE(side);
        Recorder::instance().clear();
    }

    /// Kills a connection from the side connection and waits until the server has dropped it.
    void killAndWait(const std::string& id) {
        ASSERT_GE(side->Execute("KILL CONNECTION %s", id.c_str()), 0);
        ASSERT_TRUE(waitUntil([&] {
            return scalar(*side, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) == "0";
        }));
    }

    std::unique_ptr<MySqlConnection> side;
};

TEST_F(ConnectionPoolTest, InitializeOpensTheConnectionsInOrder) {
    SpdlogCapture log;
    ConnectionPool pool;
    configure(pool);
    EXPECT_FALSE(pool.initialized());
    ASSERT_TRUE(pool.initialize(3));
    EXPECT_TRUE(pool.initialized());
    EXPECT_EQ(pool.idleCount(), 3u);
    EXPECT_EQ(pool.connectionDelta.load(), 0);
    EXPECT_EQ(pool.errorCallback, &logSqlError);
    EXPECT_EQ(log.text(),
              "info|MySqlConnectPool::initialize [0/3] ok !\n"
              "info|MySqlConnectPool::initialize [1/3] ok !\n"
              "info|MySqlConnectPool::initialize [2/3] ok !\n");

    // Every connection speaks the configured character set and names the configured database.
    MySqlConnection* db = pool.GetConnect();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(scalar(*db, "SELECT CONCAT(@@character_set_connection, ' ', DATABASE())"), "gbk orvo_test");
    pool.ReleaseConnect(db);
    EXPECT_EQ(log.count(newConnectLine()), 0);
}

// No count opens anything; the first request opens one on demand.
TEST_F(ConnectionPoolTest, ZeroOrNegativeCountOpensNothing) {
    for (int32_t count : {0, -1, -20}) {
        SCOPED_TRACE(count);
        SpdlogCapture log;
        ConnectionPool pool;
        configure(pool);
        ASSERT_TRUE(pool.initialize(count));
        EXPECT_EQ(pool.idleCount(), 0u);
        EXPECT_EQ(log.text(), "");

        MySqlConnection* db = pool.GetConnect();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(pool.connectionDelta.load(), 1);
        EXPECT_EQ(log.count(newConnectLine()), 1) << log.text();
        pool.ReleaseConnect(db);
        EXPECT_EQ(pool.idleCount(), 1u);
    }
}

TEST_F(ConnectionPoolTest, InitializeFailureShowsTheMessageAndKeepsThePoolClosed) {
    ConnectionPool pool;
    configure(pool);
    pool.passwd = "Wr0ngPassw0rd";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pool.initialize(2));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SqlPool: MySqlConnectPool::initialize failed !"), std::string::npos) << err;
    EXPECT_EQ(err.find("Wr0ngPassw0rd"), std::string::npos) << err;
    EXPECT_FALSE(pool.initialized());
    EXPECT_EQ(pool.idleCount(), 0u);
}

// Last in, first out: the connection given back last serves next.
TEST_F(ConnectionPoolTest, MostRecentlyReleasedServesFirstAndGuardsGiveThemBack) {
    ConnectionPool pool;
    configure(pool);
    ASSERT_TRUE(pool.initialize(3));
    MySqlConnection* a = pool.GetConnect();
    MySqlConnection* b = pool.GetConnect();
    MySqlConnection* c = pool.GetConnect();
    ASSERT_TRUE(a && b && c);
    pool.ReleaseConnect(nullptr);
    pool.ReleaseConnect(b);
    pool.ReleaseConnect(a);
    pool.ReleaseConnect(c);
    EXPECT_EQ(pool.GetConnect(), c);
    EXPECT_EQ(pool.GetConnect(), a);
    {
        ConnectGuard guard(pool);
        EXPECT_EQ(guard.get(), b);
        EXPECT_EQ(pool.idleCount(), 0u);
        // A result still pending when the connection goes back must not trouble its next user.
        ASSERT_TRUE(guard->Query("CALL orvo_test.two_sets()"));
    }
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_EQ(pool.GetConnect(), b);
    EXPECT_EQ(pool.connectionDelta.load(), 0);
    for (MySqlConnection* db : {a, b, c}) pool.ReleaseConnect(db);
}

// The client library reconnects a connection that the server dropped while it was idle, so the
// test query passes on the reconnected session and nothing is replaced.
TEST_F(ConnectionPoolTest, ConnectionDroppedWhileIdleIsReconnected) {
    SpdlogCapture log;
    ConnectionPool pool;
    configure(pool);
    pool.validateIdleMs = 0;
    ASSERT_TRUE(pool.initialize(1));
    MySqlConnection* db = pool.GetConnect();
    ASSERT_NE(db, nullptr);
    std::string id = scalar(*db, "SELECT CONNECTION_ID()");
    pool.ReleaseConnect(db);
    killAndWait(id);

    db = pool.GetConnect();
    ASSERT_NE(db, nullptr);
    std::string newId = scalar(*db, "SELECT CONNECTION_ID()");
    EXPECT_NE(newId, id);
    EXPECT_EQ(scalar(*db, "SELECT @@character_set_connection"), "gbk");
    EXPECT_EQ(log.count(newConnectLine()), 0);
    EXPECT_EQ(pool.connectionDelta.load(), 0);
    pool.ReleaseConnect(db);
}

// A dropped connection that cannot come back (its default database is gone) fails the test query
// and is replaced within the same request.
TEST_F(ConnectionPoolTest, BrokenConnectionIsReplacedWithinTheSameRequest) {
    ASSERT_GE(side->Execute("CREATE DATABASE IF NOT EXISTS orvo_test_gone"), 0);
    SpdlogCapture log;
    ConnectionPool pool;
    configure(pool);
    pool.validateIdleMs = 0;  // every hand-out tested
    ASSERT_TRUE(pool.initialize(1));
    MySqlConnection* db = pool.GetConnect();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->SelectDb("orvo_test_gone"), 0);
    std::string id = scalar(*db, "SELECT CONNECTION_ID()");
    pool.ReleaseConnect(db);
    killAndWait(id);
    ASSERT_GE(side->Execute("DROP DATABASE orvo_test_gone"), 0);

    db = pool.GetConnect();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(log.count(newConnectLine()), 1);
    EXPECT_EQ(pool.connectionDelta.load(), 0);
    EXPECT_EQ(scalar(*db, "SELECT DATABASE()"), "orvo_test");
    EXPECT_NE(scalar(*db, "SELECT CONNECTION_ID()"), id);
    pool.ReleaseConnect(db);
    EXPECT_EQ(pool.idleCount(), 1u);
}

// Only a connection idle longer than the window is tested before it serves: the test query shows
// in the server's count of statements of that connection.
TEST_F(ConnectionPoolTest, TestQueryOnlyAfterTheIdleWindow) {
    ConnectionPool pool;
    configure(pool);
    pool.validateIdleMs = 100;
    ASSERT_TRUE(pool.initialize(1));
    auto questions = [&](MySqlConnection* db) {
        return std::stoll(scalar(*db, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                      "WHERE VARIABLE_NAME = 'Questions'"));
    };
    // Idle far longer than the window since initialize: tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MySqlConnection* db = pool.GetConnect();
    ASSERT_NE(db, nullptr);
    long long before = questions(db);
    pool.ReleaseConnect(db);
    // Straight back: inside the window, nothing is sent before the caller's own statement.
    db = pool.GetConnect();
    EXPECT_EQ(questions(db), before + 1);
    pool.ReleaseConnect(db);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    db = pool.GetConnect();
    EXPECT_EQ(questions(db), before + 3) << "the test query and the count itself";
    pool.ReleaseConnect(db);
}

// A connection the server dropped while idle inside the window is handed out untested; its next
// statement takes the client's reconnect path and succeeds, in the database it had selected.
TEST_F(ConnectionPoolTest, ConnectionDroppedInsideTheWindowServesItsNextStatement) {
    SpdlogCapture log;
    ConnectionPool pool;
    configure(pool);
    pool.validateIdleMs = 600000;
    ASSERT_TRUE(pool.initialize(1));
    MySqlConnection* db = pool.GetConnect();
    ASSERT_NE(db, nullptr);
    ASSERT_GE(side->Execute("CREATE DATABASE IF NOT EXISTS orvo_test_other"), 0);
    ASSERT_EQ(db->SelectDb("orvo_test_other"), 0);
    std::string id = scalar(*db, "SELECT CONNECTION_ID()");
    pool.ReleaseConnect(db);
    killAndWait(id);

    db = pool.GetConnect();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(scalar(*db, "SELECT DATABASE()"), "orvo_test_other");
    EXPECT_NE(scalar(*db, "SELECT CONNECTION_ID()"), id);
    // The reconnect is noticed: selecting the default database again is really sent.
    EXPECT_EQ(db->SelectDb("orvo_test"), 0);
    EXPECT_EQ(scalar(*db, "SELECT DATABASE()"), "orvo_test");
    EXPECT_EQ(log.count(newConnectLine()), 0);
    pool.ReleaseConnect(db);
    ASSERT_GE(side->Execute("DROP DATABASE orvo_test_other"), 0);
}

TEST_F(ConnectionPoolTest, ErrorCallbacksWriteTheirFormats) {
    {
        SpdlogCapture log;
        ConnectionPool::printerror(1062, "INSERT x", "Duplicate");
        EXPECT_EQ(log.text(), "error|query: INSERT x failed \r\nerrorcode: 1062 \r\nerror:Duplicate\r\n\n");
    }
    char folder[] = "/tmp/orvo-db-log-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    Logger& logger = Logger::GetInstance();
    logger.open(folder, -1);
    logSqlError(2013, "SELECT 1", "Lost connection");
    logger.flush();
    std::ifstream in(logger.channelPath(6), std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(written.find("SELECT 1 \r\n CODE: 2013 \r\nERROR:Lost connection"), std::string::npos) << written;
}

// Requires the scripts/localdb helper: the database is stopped and started under the running pool.
TEST_F(ConnectionPoolTest, PoolServesAgainAfterTheDatabaseComesBack) {
    std::string localdb = testenv::db().localdb;
    if (localdb.empty()) GTEST_SKIP() << "ORVO_LOCALDB is not set";
    ConnectionPool pool;
    configure(pool);
    pool.validateIdleMs = 0;  // every hand-out tested
    ASSERT_TRUE(pool.initialize(2));
    pool.errorCallback = &Recorder::record;
    side.reset();

    struct Restart {
        std::string script;
        ~Restart() {
            if (std::system((script + " start >/dev/null").c_str()) != 0) ADD_FAILURE() << "the database did not start again";
        }
    } restart{localdb};
    ASSERT_EQ(std::system((localdb + " stop").c_str()), 0);

    // Each request tries an idle connection first, then opens twice and gives up.
    for (int expectCounter : {-1, -2, -2}) {
        EXPECT_EQ(pool.GetConnect(), nullptr);
        EXPECT_EQ(pool.connectionDelta.load(), expectCounter);
    }
    EXPECT_EQ(pool.idleCount(), 0u);
    auto reports = Recorder::instance().all();
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const auto& r) { return r.code == 1; }), 6);

    ASSERT_EQ(std::system((localdb + " start").c_str()), 0);
    MySqlConnection* db = nullptr;
    EXPECT_TRUE(waitUntil([&] { return (db = pool.GetConnect()) != nullptr; }));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(scalar(*db, "SELECT 1"), "1");
    EXPECT_EQ(pool.connectionDelta.load(), -1);
    pool.ReleaseConnect(db);
}

}  // namespace
