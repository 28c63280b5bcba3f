// The ranking task queue and its workers, without a database: order, the pending count, the wake-up
// of an orderly stop, and tasks dropped when no database connection can be had.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/MySqlConnectPool.h"
#include "nilolib/NetTestSupport.h"
#include "rank/RankMessionPool.h"
#include "rank/RankSqlMessionThread.h"
#include "support/ServerProcess.h"

namespace {

std::unique_ptr<RankTask> task(int32_t sn) {
    auto t = std::make_unique<RankTask>();
    t->SN = sn;
    t->Couple = true;
    return t;
}

TEST(RankQueue, TakesInPushOrderAndCountsPending) {
    RankMessionPool queue;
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
    RankMessionPool queue;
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
    RankMessionPool queue;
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

// Every connection attempt fails: each task is dropped with one line, the backlog line shows up
// while tasks keep coming, and the workers end once the queue is closed and drained.
TEST(RankWorkers, DropTasksWithoutAConnectionAndReportTheBacklog) {
    nettest::LogWatch log;
    spdlog::set_level(spdlog::level::err);  // the pool's warning for every new connection attempt
    MySqlConnectPool nowhere;
    nowhere.setPingInterval(24 * 3600 * 1000);
    nowhere.host = "127.0.0.1";
    nowhere.port = testenv::freePort();  // nothing listens there
    nowhere.errorCallback = &quiet;
    RankMessionPool queue;
    std::vector<RankSqlMessionThread*> workers;  // kept by the thread registry, like the server's
    for (int i = 0; i < 2; ++i) {
        workers.push_back(new RankSqlMessionThread(queue, nowhere));
        NILOLIB2::ThreadManager::GetInstance().start(workers.back());
    }

    int pushed = 0;
    // The backlog line comes at most every 5 s per worker, and only while tasks wait.
    bool backlog = nettest::waitFor(
        [&] {
            for (int i = 0; i < 200; ++i, ++pushed) queue.Push(task(pushed + 1));
            nettest::waitFor([&] { return queue.Pending() < 100; }, std::chrono::milliseconds(200));
            return log.contains("[当前任务数] : ");
        },
        std::chrono::milliseconds(120000));
    EXPECT_TRUE(backlog);

    queue.Close();
    for (RankSqlMessionThread* w : workers) w->join();
    EXPECT_EQ(queue.Pending(), 0);
    EXPECT_EQ(queue.Finished(), static_cast<uint64_t>(pushed));
    Logger::GetInstance().flush();
    EXPECT_EQ(countOf(log.text(), "mysql Pool IsEmpty, ConnectCount [0]!"), static_cast<size_t>(pushed));
}

}  // namespace
