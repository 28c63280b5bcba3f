#pragma once
// The ranking task queue: first in, first out, with a blocking take that an orderly stop can wake.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "rank/RankTask.h"

/// True when both tasks are results for the same ranking key of the same family (couple results
/// with equal RoomKink, GameMode and MusicCode; score results with these and the same team key).
bool SameRankKey(const RankTask& a, const RankTask& b);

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
    /// Takes out, in queue order, up to max further results queued for head's key (SameRankKey);
    /// the other tasks keep their order. Any thread.
    std::vector<std::unique_ptr<RankTask>> TakeSameKey(const RankTask& head, size_t max);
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
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<RankTask>> tasks_;  // guarded by mutex_
    bool closed_ = false;                          // guarded by mutex_
    std::atomic<int32_t> pending_{0};
    std::atomic<uint64_t> finished_{0};
};
