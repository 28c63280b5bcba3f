#pragma once
// The ranking task queue: first in, first out, with a blocking take that an orderly stop can wake.

#include <atomic>
#include <cstdint>
#include <memory>

#include "nilolib/BlockingQueue.h"
#include "rank/RankTask.h"

class RankMessionPool {
public:
    /// The process's queue, made on first use (thread-safe) and never destroyed: the ranking
    /// workers and the network threads may still reach it while the process ends. Any thread.
    static RankMessionPool& GetInstance();

    /// A queue of its own (tests, benchmarks); the server uses GetInstance.
    RankMessionPool() = default;
    RankMessionPool(const RankMessionPool&) = delete;
    RankMessionPool& operator=(const RankMessionPool&) = delete;

    /// Queues the task and counts it as pending. False once the queue is closed: the task is then
    /// destroyed here. Any thread.
    bool Push(std::unique_ptr<RankTask> task);
    /// Waits without limit for the next task; null once the queue is closed and empty. Any thread.
    std::unique_ptr<RankTask> Take();
    /// The next task if one is queued, else null. Any thread.
    std::unique_ptr<RankTask> TryTake();
    /// A taken task is done (whatever its outcome). Any thread.
    void Finish();
    /// Wakes every waiting Take and refuses later pushes; tasks already queued can still be taken.
    /// Any thread.
    void Close();

    /// Tasks pushed and not yet finished. Any thread.
    int32_t Pending() const { return pending_.load(std::memory_order_acquire); }
    /// Tasks finished since the queue was made. Any thread.
    uint64_t Finished() const { return finished_.load(std::memory_order_acquire); }

private:
    NILOLIB2::BlockingQueue<std::unique_ptr<RankTask>> queue_;
    std::atomic<int32_t> pending_{0};
    std::atomic<uint64_t> finished_{0};
};
