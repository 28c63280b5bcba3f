// The ranking task queue and its workers, without a database: order, the pending count, the leases,
// the wake-up of an orderly stop, the bound, and results that wait when no database connection can
// be had.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/GameConfig.h"
#include "db/ConnectionPool.h"
#include "net/NetTestSupport.h"
#include "rank/DatabaseBackOff.h"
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

using Outcome = RankQueue::PushOutcome;

TEST(RankQueue, TakesInPushOrderAndCountsPending) {
    RankQueue queue;
    for (int32_t sn = 1; sn <= 3; ++sn) ASSERT_EQ(queue.Push(task(sn)).outcome, Outcome::Accepted);
    EXPECT_EQ(queue.Pending(), 3);
    for (int32_t sn = 1; sn <= 3; ++sn) {
        auto t = queue.Take();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->SN, sn);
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
            while (auto t = queue.Take()) taken.fetch_add(1);
            ended.fetch_add(1);
        });
    }
    ASSERT_EQ(queue.Push(task(1)).outcome, Outcome::Accepted);
    ASSERT_TRUE(nettest::waitFor([&] { return taken.load() == 1; }));
    EXPECT_EQ(ended.load(), 0);
    queue.Close();
    for (std::thread& t : takers) t.join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(queue.Push(task(2)).outcome, Outcome::Closed);  // refused once closed, and not counted
    EXPECT_EQ(queue.Pending(), 0);
}

TEST(RankQueue, ManyProducersAndConsumersLoseNothing) {
    RankQueue queue;
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<int64_t> sum{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.emplace_back([&] {
            while (auto t = queue.Take()) sum.fetch_add(t->SN);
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

// However a lease ends (its scope, reset, an assignment over it, an exception), its task is
// finished exactly once; a lease put back is not finished at all.
TEST(RankQueue, ALeaseFinishesItsTaskHoweverItEnds) {
    RankQueue queue;
    for (int32_t sn = 1; sn <= 6; ++sn) ASSERT_EQ(queue.Push(task(sn)).outcome, Outcome::Accepted);
    { auto scoped = queue.Take(); }
    EXPECT_EQ(queue.Finished(), 1u);
    auto lease = queue.Take();
    RankLease moved = std::move(lease);
    lease.reset();  // moved from: nothing to finish
    EXPECT_EQ(queue.Finished(), 1u);
    moved = queue.Take();  // the task it held is finished, the new one kept
    EXPECT_EQ(queue.Finished(), 2u);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->SN, 3);
    moved.reset();
    EXPECT_EQ(queue.Finished(), 3u);
    try {
        auto thrown = queue.Take();
        throw std::runtime_error("database gone");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(queue.Finished(), 4u);
    std::vector<RankLease> back;
    back.push_back(queue.Take());
    ASSERT_TRUE(queue.PutBack(std::move(back)));
    EXPECT_EQ(queue.Finished(), 4u);
    EXPECT_EQ(queue.Pending(), 2);
}

TEST(RankQueue, ResultsPutBackKeepTheirPlaceAndStayPending) {
    RankQueue queue;
    for (int32_t sn = 1; sn <= 4; ++sn) ASSERT_EQ(queue.Push(task(sn)).outcome, Outcome::Accepted);
    auto first = queue.Take();
    auto second = queue.Take();
    ASSERT_TRUE(first && second);
    // Put back in the wrong order, as two workers failing at once may do.
    std::vector<RankLease> back;
    back.push_back(std::move(second));
    ASSERT_TRUE(queue.PutBack(std::move(back)));
    back.clear();
    back.push_back(std::move(first));
    ASSERT_TRUE(queue.PutBack(std::move(back)));
    EXPECT_EQ(queue.Pending(), 4);  // still counted against the bound
    for (int32_t sn = 1; sn <= 4; ++sn) {
        auto t = queue.Take();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->SN, sn);
    }
    // Once abandoned nothing goes back: the leases are finished instead.
    ASSERT_EQ(queue.Push(task(5)).outcome, Outcome::Accepted);
    back.clear();
    back.push_back(queue.Take());
    queue.Abandon();
    EXPECT_FALSE(queue.PutBack(std::move(back)));
    EXPECT_EQ(queue.Pending(), 0);
    EXPECT_FALSE(queue.TryTake());
}

TEST(DatabaseBackOff, WorkersWaitOutTheHoldAndOneTriesAtATime) {
    DatabaseBackOff backOff;
    EXPECT_FALSE(backOff.wait().probe());  // nothing failed: no wait
    // The hold counts from inside failed(): the clock is read before it, so that a pause of this
    // thread can only lengthen what is measured.
    auto begun = std::chrono::steady_clock::now();
    backOff.failed();
    DatabaseBackOff::Turn probe = backOff.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(DatabaseBackOff::kFirstRetryMs - 5));
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe.probe());
    // Another worker waits for the probe's outcome; a connection found lets it go.
    std::atomic<bool> through{false};
    std::thread other([&] {
        DatabaseBackOff::Turn turn = backOff.wait();
        EXPECT_TRUE(turn);
        EXPECT_FALSE(turn.probe());
        through.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(through.load());
    backOff.succeeded();
    other.join();

    // Failures in a row double the hold.
    backOff.failed();
    {
        DatabaseBackOff::Turn first = backOff.wait();
        EXPECT_TRUE(first.probe());
        begun = std::chrono::steady_clock::now();
        backOff.failed();
    }
    DatabaseBackOff::Turn second = backOff.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - begun,
              std::chrono::milliseconds(2 * DatabaseBackOff::kFirstRetryMs - 5));
    EXPECT_TRUE(second.probe());

    // A probe whose worker ends without trying (it found the queue closed and empty) hands the try
    // on, instead of leaving the others waiting for an outcome that never comes.
    std::thread next([&] {
        DatabaseBackOff::Turn turn = backOff.wait();
        EXPECT_TRUE(turn.probe());
    });
    { DatabaseBackOff::Turn gone = std::move(second); }
    next.join();

    // An abandoned back-off ends every wait.
    backOff.failed();
    std::thread last([&] { EXPECT_FALSE(backOff.wait()); });
    backOff.abandon();
    last.join();
    EXPECT_FALSE(backOff.wait());
}

TEST(RankQueue, ABoundAnswersOverBoundUntilTheQueueIsBelowThreeQuarters) {
    RankQueue queue;
    queue.SetBound(8);
    ASSERT_EQ(queue.LowWater(), 6);
    int released = 0;
    queue.OnBelowLowWater([&] { ++released; });
    for (int32_t sn = 1; sn <= 8; ++sn) ASSERT_EQ(queue.Push(task(sn)).outcome, Outcome::Accepted);
    EXPECT_FALSE(queue.Crowded());
    const RankQueue::PushAnswer over = queue.Push(task(9));
    EXPECT_EQ(over.outcome, Outcome::OverBound);
    EXPECT_EQ(over.pending, 9);
    EXPECT_TRUE(queue.Crowded());
    for (int pending = 9; pending > 5; --pending) {
        EXPECT_TRUE(queue.Crowded()) << pending << " pending";
        EXPECT_EQ(released, 0) << pending << " pending";
        ASSERT_TRUE(queue.Take());
    }
    EXPECT_FALSE(queue.Crowded());
    EXPECT_EQ(released, 1);
    for (int pending = 5; pending > 0; --pending) ASSERT_TRUE(queue.Take());
    EXPECT_EQ(released, 1);  // once per spell over the bound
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
    auto shared = std::make_shared<RankWorkerShared>();
    std::vector<RankWorker*> workers;  // kept by the thread registry, like the server's
    for (int i = 0; i < 2; ++i) {
        workers.push_back(new RankWorker(queue, nowhere, testenv::settings(), shared));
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
    shared->backOff.abandon();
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
