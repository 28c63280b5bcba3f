// The ranking task queue and its workers, without a database: order, the pending count, the wake-up
// of an orderly stop, the bound, and results that wait when no database connection can be had.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/GameConfig.h"
#include "db/ConnectionPool.h"
#include "net/NetTestSupport.h"
#include "rank/RankQueue.h"
#include "rank/RankWorker.h"
#include "support/ServerProcess.h"
#include "support/ServerParts.h"

namespace {

std::unique_ptr<RankTask> task(int32_t sn) {
    auto t = std::make_unique<RankTask>();
    t->SN = sn;
    t->Couple = true;
    return t;
}

TEST(RankQueue, TakesInPushOrderAndCountsPending) {
    RankQueue queue;
    for (int32_t sn = 1; sn <= 3; ++sn) ASSERT_TRUE(queue.Push(task(sn)));
    EXPECT_EQ(queue.Pending(), 3);
    for (int32_t sn = 1; sn <= 3; ++sn) {
        auto t = queue.Take();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->SN, sn);
        queue.Finish();
    }
    EXPECT_EQ(queue.Pending(), 0);
    EXPECT_EQ(queue.Finished(), 3u);
    EXPECT_FALSE(queue.TryTake());
}

TEST(RankQueue, CloseWakesWaitingTakersAfterTheQueuedTasks) {
    RankQueue queue;
    std::atomic<int> ended{0};
    std::vector<std::thread> takers;
    std::atomic<int> taken{0};
    for (int i = 0; i < 3; ++i) {
        takers.emplace_back([&] {
            while (auto t = queue.Take()) {
                taken.fetch_add(1);
                queue.Finish();
            }
            ended.fetch_add(1);
        });
    }
    ASSERT_TRUE(queue.Push(task(1)));
    ASSERT_TRUE(nettest::waitFor([&] { return taken.load() == 1; }));
    EXPECT_EQ(ended.load(), 0);
    queue.Close();
    for (std::thread& t : takers) t.join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_FALSE(queue.Push(task(2)));  // refused once closed, and not counted
    EXPECT_EQ(queue.Pending(), 0);
}

TEST(RankQueue, ManyProducersAndConsumersLoseNothing) {
    RankQueue queue;
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<int64_t> sum{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.emplace_back([&] {
            while (auto t = queue.Take()) {
                sum.fetch_add(t->SN);
                queue.Finish();
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 1; i <= kPerProducer; ++i) queue.Push(task(p * kPerProducer + i));
        });
    }
    for (std::thread& t : producers) t.join();
    queue.Close();
    for (std::thread& t : consumers) t.join();
    const int64_t n = kProducers * kPerProducer;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
    EXPECT_EQ(queue.Pending(), 0);
    EXPECT_EQ(queue.Finished(), static_cast<uint64_t>(n));
}

int32_t quiet(int32_t code, const char*, const char*) { return code; }

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RankQueue, DeferredResultsKeepTheirPlaceAndTakesWaitOutTheBackOff) {
    RankQueue queue;
    for (int32_t sn = 1; sn <= 4; ++sn) ASSERT_TRUE(queue.Push(task(sn)));
    auto first = queue.Take();
    auto second = queue.Take();
    ASSERT_TRUE(first && second);
    // Put back in the wrong order, as two workers failing at once may do.
    std::vector<std::unique_ptr<RankTask>> back;
    back.push_back(std::move(second));
    ASSERT_TRUE(queue.Defer(std::move(back)));
    back.clear();
    back.push_back(std::move(first));
    ASSERT_TRUE(queue.Defer(std::move(back)));
    EXPECT_EQ(queue.Pending(), 4);  // still counted against the bound

    const auto begun = std::chrono::steady_clock::now();
    auto retried = queue.Take();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(RankQueue::kFirstRetryMs - 5));
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->SN, 1);
    queue.ConnectionFound();  // the try found the database: no more waiting
    for (int32_t sn = 2; sn <= 4; ++sn) {
        auto t = queue.Take();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->SN, sn);
    }
}

TEST(RankQueue, ABoundShutsTheGateUntilTheQueueIsBelowThreeQuarters) {
    RankQueue queue;
    queue.SetBound(8);
    ASSERT_EQ(queue.LowWater(), 6);
    for (int32_t sn = 1; sn <= 8; ++sn) ASSERT_TRUE(queue.Push(task(sn)));
    EXPECT_FALSE(queue.Gate().shut());
    ASSERT_TRUE(queue.Push(task(9)));
    EXPECT_TRUE(queue.Gate().shut());
    for (int pending = 9; pending > 5; --pending) {
        EXPECT_TRUE(queue.Gate().shut()) << pending << " pending";
        ASSERT_TRUE(queue.Take());
        queue.Finish();
    }
    EXPECT_FALSE(queue.Gate().shut());
}

// Every connection attempt fails: the results are not dropped but wait, tried again with a
// growing back-off (one line per try, not one per result), until a stop abandons the queue.
TEST(RankWorkers, ResultsWithoutAConnectionWaitAndAreTriedAgainWithBackOff) {
    nettest::LogWatch log;
    spdlog::set_level(spdlog::level::err);  // the pool's warning for every new connection attempt
    ConnectionPool nowhere;
    nowhere.setPingInterval(24 * 3600 * 1000);
    nowhere.host = "127.0.0.1";
    nowhere.port = testenv::freePort();  // nothing listens there
    nowhere.errorCallback = &quiet;
    RankQueue queue;
    std::vector<RankWorker*> workers;  // kept by the thread registry, like the server's
    for (int i = 0; i < 2; ++i) {
        workers.push_back(new RankWorker(queue, nowhere, testenv::settings()));
        orvo::ThreadManager::GetInstance().start(workers.back());
    }
    constexpr int kResults = 200;
    for (int sn = 1; sn <= kResults; ++sn) queue.Push(task(sn));
    const std::string noConnection = "mysql Pool IsEmpty, ConnectCount [0]!";
    ASSERT_TRUE(nettest::waitFor([&] { return countOf(log.text(), noConnection) >= 4; },
                                 std::chrono::milliseconds(60000)));
    // The holds so far: 100, 200 and 400 ms at least, so the tries are few whatever the speed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Logger::GetInstance().flush();
    EXPECT_LT(countOf(log.text(), noConnection), 20u);
    EXPECT_EQ(queue.Pending(), kResults);
    EXPECT_EQ(queue.Finished(), 0u);

    // A closed queue still waits for the database; an abandoned one ends every worker.
    queue.Close();
    queue.Abandon();
    for (RankWorker* w : workers) w->join();
    std::vector<int32_t> left;
    while (auto t = queue.TryTake()) left.push_back(t->SN);
    EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));
    for (RankWorker* w : workers) {
        for (const RankTask& t : w->unfinished()) left.push_back(t.SN);  // a try cut short
    }
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), static_cast<size_t>(kResults));
    for (int sn = 1; sn <= kResults; ++sn) EXPECT_EQ(left[static_cast<size_t>(sn - 1)], sn);
}

}  // namespace
