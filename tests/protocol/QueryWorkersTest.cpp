// The query workers without a database: the jobs of one connection run one at a time and in
// order while several connections are served in parallel; the bound refuses; a stop drops the
// queued jobs and does not wait for ever on a job that hangs.

#include "protocol/QueryWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/NetTestSupport.h"

namespace {

using nettest::waitFor;

TEST(QueryWorkers, JobsOfOneConnectionRunOneAtATimeInOrder) {
    nettest::openTestLog();
    constexpr int kConnections = 8;
    constexpr int kJobs = 300;
    orvo::ConnectionManager connections;
    QueryWorkers workers(connections);
    // Each connection's list is touched only by its own jobs: two of them at once would be a data
    // race (ThreadSanitizer) and could break the order.
    std::vector<std::vector<int>> seen(kConnections);
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    for (int j = 0; j < kJobs; ++j) {
        for (int c = 0; c < kConnections; ++c) {
            ASSERT_TRUE(workers.post(1000 + static_cast<uint64_t>(c), [&, c, j](const QueryConnection&) {
                const int now = inFlight.fetch_add(1) + 1;
                int most = mostInFlight.load();
                while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
                }
                seen[static_cast<size_t>(c)].push_back(j);
                if (j % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                inFlight.fetch_sub(1);
            }));
        }
    }
    workers.start(4);
    ASSERT_TRUE(waitFor([&] { return workers.finished() == static_cast<uint64_t>(kConnections * kJobs); }));
    EXPECT_TRUE(workers.stop(20000));
    for (int c = 0; c < kConnections; ++c) {
        ASSERT_EQ(seen[static_cast<size_t>(c)].size(), static_cast<size_t>(kJobs));
        for (int j = 0; j < kJobs; ++j) ASSERT_EQ(seen[static_cast<size_t>(c)][static_cast<size_t>(j)], j);
    }
    EXPECT_LE(mostInFlight.load(), 4);
}

TEST(QueryWorkers, AFullQueueRefusesAndAStoppedOneTakesNothing) {
    nettest::openTestLog();
    nettest::LogWatch log;
    orvo::ConnectionManager connections;
    QueryWorkers workers(connections, 3);
    int ran = 0;
    auto job = [&](const QueryConnection&) { ++ran; };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(workers.post(7, job));
    EXPECT_FALSE(workers.post(7, job));
    EXPECT_FALSE(workers.post(7, job));
    EXPECT_EQ(workers.refused(), 2u);
    EXPECT_EQ(workers.queued(), 3u);
    EXPECT_TRUE(log.waitFor("Query queue full [3 queued]: 1 queries refused"));
    EXPECT_EQ(workers.runQueued(), 3u);
    EXPECT_EQ(ran, 3);
    EXPECT_TRUE(workers.post(7, job));  // room again

    EXPECT_TRUE(workers.stop(0));  // no threads: nothing to wait for; the queued job is dropped
    EXPECT_TRUE(log.waitFor("query workers stop: 1 queued queries dropped"));
    EXPECT_FALSE(workers.post(7, job));
    EXPECT_EQ(workers.runQueued(), 0u);
    EXPECT_EQ(ran, 3);
}

// Three connections flood a full queue; a fourth still gets each of its queries in, answered in
// its order, in place of the flooders' newest jobs, and the flooders keep their own order.
TEST(QueryWorkers, FloodingConnectionsDoNotShutAnotherOut) {
    nettest::openTestLog();
    orvo::ConnectionManager connections;
    constexpr size_t kBound = 60;
    QueryWorkers workers(connections, kBound);
    std::vector<std::pair<uint64_t, int>> ran;  // runQueued runs on this thread alone
    auto job = [&](uint64_t serial, int n) { return [&ran, serial, n](const QueryConnection&) { ran.push_back({serial, n}); }; };
    std::vector<int> flooderPosted(3, 0);
    for (int round = 0; round < 100; ++round)
        for (uint64_t f = 0; f < 3; ++f)
            if (workers.post(100 + f, job(100 + f, round))) ++flooderPosted[f];
    EXPECT_EQ(workers.queued(), kBound);
    for (int n = 0; n < 10; ++n) EXPECT_TRUE(workers.post(7, job(7, n))) << n;
    // The flooders go on; the quiet connection's jobs keep their place.
    for (uint64_t f = 0; f < 3; ++f) EXPECT_FALSE(workers.post(100 + f, job(100 + f, 999)));
    EXPECT_EQ(workers.queued(), kBound);
    EXPECT_EQ(workers.runQueued(), kBound);
    std::vector<int> mine;
    std::vector<std::vector<int>> flooders(3);
    for (const auto& [serial, n] : ran) {
        if (serial == 7) mine.push_back(n);
        else flooders[serial - 100].push_back(n);
    }
    EXPECT_EQ(mine, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The quiet connection took turns with the flooders: all its answers came before the last
    // flooder job ran.
    EXPECT_NE(ran.back().first, 7u);
    for (auto& list : flooders) {
        ASSERT_FALSE(list.empty());
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        EXPECT_EQ(list.front(), 0);
        EXPECT_LT(list.back(), 999);
    }
    EXPECT_TRUE(workers.stop(0));
}

TEST(QueryWorkers, AStopGivesUpOnAHangingJobAndDropsTheQueue) {
    nettest::openTestLog();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;  // guarded by m
    std::atomic<bool> started{false};
    std::atomic<int> later{0};
    orvo::ConnectionManager connections;
    {
        QueryWorkers workers(connections);
        workers.start(1);
        ASSERT_TRUE(workers.post(1, [&](const QueryConnection& to) {
            started = true;
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return release; });
            // The stop gave up on this job: whatever it sends reaches no connection.
            EXPECT_FALSE(to.open());
        }));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(workers.post(1, [&](const QueryConnection&) { ++later; }));
        ASSERT_TRUE(waitFor([&] { return started.load(); }));
        EXPECT_FALSE(workers.stop(100));
        {
            std::lock_guard<std::mutex> lk(m);
            release = true;
        }
        cv.notify_all();
        // The destructor waits for the job it gave up on.
    }
    EXPECT_EQ(later.load(), 0);
}

}  // namespace
