/*
 * Runs a pool against the local database while several threads, or its own keep-alive thread, use
 * it. The first test makes more tasks hold a connection at once than the pool opened at the start;
 * the second starts with none and waits for the keep-alive round to supply one. Both call
 * configure() before initialize().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "DbTestSupport.h"
#include "db/ConnectionPool.h"

// The pool under several threads at once; these also run under ThreadSanitizer.
namespace {

using dbtest::configure;
using dbtest::newConnectLine;
using dbtest::scalar;
using dbtest::SpdlogCapture;
using dbtest::waitUntil;

class ConnectionPoolThreadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dbtest::createScratchSchema(); }
};

TEST_F(ConnectionPoolThreadsTest, ConcurrentRequestsBeyondTheIdleOnesOpenMore) {
    SpdlogCapture log;
    ConnectionPool pool;
    configure(pool);
    ASSERT_TRUE(pool.initialize(20));

    constexpr int kTasks = 25;
    std::latch allHold(kTasks);
    std::vector<MySqlConnection*> held(kTasks, nullptr);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.emplace_back([&, i] {
            held[i] = pool.GetConnect();
            // Each task keeps its connection until all 25 have asked; an earlier release could
            // serve a later task, and fewer than five new ones would be opened.
            allHold.arrive_and_wait();
            if (held[i]) {
                EXPECT_EQ(scalar(*held[i], "SELECT 1"), "1");
                pool.ReleaseConnect(held[i]);
            }
        });
    }
    for (auto& t : tasks) t.join();

    EXPECT_EQ(std::set<MySqlConnection*>(held.begin(), held.end()).size(), size_t{kTasks});
    // Needed beside the set's size: 24 connections and one null are also 25 distinct values.
    EXPECT_EQ(std::count(held.begin(), held.end(), nullptr), 0);
    EXPECT_EQ(log.count(newConnectLine()), 5);
    EXPECT_EQ(pool.connectionDelta.load(), 5);
    EXPECT_EQ(pool.idleCount(), size_t{kTasks});
}

// With every connection busy, the keep-alive round opens one and leaves it in the pool.
TEST_F(ConnectionPoolThreadsTest, KeepAliveOpensAConnectionWhenNoneIsIdle) {
    ConnectionPool pool;
    configure(pool);
    // Must follow configure(), which sets a day between rounds.
    pool.setPingInterval(20);
    ASSERT_TRUE(pool.initialize(0));
    EXPECT_TRUE(waitUntil([&] { return pool.idleCount() == 1; }));
    EXPECT_EQ(pool.connectionDelta.load(), 1);
    pool.StartPingThread();
    ConnectGuard guard(pool);
    ASSERT_TRUE(guard);
    EXPECT_EQ(scalar(*guard.get(), "SELECT 1"), "1");
}

}  // namespace
