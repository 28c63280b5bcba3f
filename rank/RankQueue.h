#pragma once
// The ranking task queue: first in, first out, with a blocking take that an orderly stop can wake.
// It can be bounded: a connection whose result finds the queue over its bound is not read again
// until the queue has drained below three quarters of the bound. Results that found no database
// connection go back to their place in the queue, and every take waits out a back-off first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/Session.h"
#include "rank/RankRowCache.h"
#include "rank/RankTask.h"

/// True when both tasks are results for the same ranking key of the same family (couple results
/// with equal RoomKink, GameMode and MusicCode; score results with these and the same team key).
bool SameRankKey(const RankTask& a, const RankTask& b);

class RankQueue {
public:
    /// The process makes its queue at its entry and hands it to the ranking workers and the
    /// connections; tests and benchmarks make their own.
    RankQueue() = default;
    RankQueue(const RankQueue&) = delete;
    RankQueue& operator=(const RankQueue&) = delete;

    /// Bounds the tasks pending (queued, waiting for a connection or being run); 0 or less: no
    /// bound. Start-up thread, before the first push.
    void SetBound(int32_t max);
    int32_t Bound() const { return bound_; }
    /// Below this many pending tasks the connections held by the bound read again.
    int32_t LowWater() const { return lowWater_; }

    /// Queues the task and counts it as pending. When a result takes the pending count over the
    /// bound, the connection whose receive is being handled on this thread is held (its next
    /// receive waits) until the count is below LowWater. False once the queue is closed: the task
    /// is then destroyed here. Any thread.
    bool Push(std::unique_ptr<RankTask> task);
    /// Called with every task a taker takes out, while the queue's lock is still held: a task is
    /// always either queued or recorded.
    using Recorder = std::function<void(const RankTask&)>;

    /// Waits without limit for the next task; null once the queue is closed and empty, or
    /// abandoned. While results wait for a database connection, a take waits out the back-off,
    /// and only one take at a time tries again. Any thread.
    std::unique_ptr<RankTask> Take(const Recorder& record = nullptr);
    /// The next task if one is queued, else null; no back-off. Any thread.
    std::unique_ptr<RankTask> TryTake();
    /// Takes out, in queue order, up to max further results queued for head's key (SameRankKey);
    /// the other tasks keep their order. Any thread.
    std::vector<std::unique_ptr<RankTask>> TakeSameKey(const RankTask& head, size_t max,
                                                       const Recorder& record = nullptr);
    /// A taken task is done (whatever its outcome). Any thread.
    void Finish();
    /// Wakes every waiting Take and refuses later pushes; tasks already queued can still be taken.
    /// Any thread.
    void Close();

    /// A taker found no database connection, or its statements found the database not available
    /// now (db/SqlErrors.h). The results go back to their places in the order of
    /// arrival (still pending), and takes wait kFirstRetryMs, doubling on each further failure up
    /// to kLastRetryMs. requeued runs under the queue's lock once they are back. False, with
    /// nothing queued and requeued not run, once the queue is abandoned. Any thread.
    bool Defer(std::vector<std::unique_ptr<RankTask>> results, const std::function<void()>& requeued = nullptr);
    /// A taker got a database connection: the back-off ends. Any thread.
    void ConnectionFound();
    /// Ends every take at once, now and later (a stop whose drain limit ran out); the tasks still
    /// queued stay for TryTake. Any thread.
    void Abandon();

    /// The ranking rows kept for the workers that take from this queue (rank/RankRowCache.h),
    /// each family bounded to kDefaultRowCache rows until set otherwise. Any thread.
    RankRowCaches& RowCaches() { return rowCaches_; }
    static constexpr size_t kDefaultRowCache = 4096;

    static constexpr uint32_t kFirstRetryMs = 100;
    static constexpr uint32_t kLastRetryMs = 2000;

    /// Tasks pushed and not yet finished. Any thread.
    int32_t Pending() const { return pending_.load(std::memory_order_acquire); }
    /// Tasks finished since the queue was made. Any thread.
    uint64_t Finished() const { return finished_.load(std::memory_order_acquire); }
    /// The gate that holds the connections of the bound. Any thread.
    orvo::ReceiveGate& Gate() { return gate_; }

private:
    RankRowCaches rowCaches_{kDefaultRowCache};
    /// Puts task in its place by QueueOrder. Under mutex_.
    void insertInOrder(std::unique_ptr<RankTask> task);
    /// A task that waited for the database is taken out again. Under mutex_.
    static void noLongerWaiting(RankTask& task);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<RankTask>> tasks_;  // guarded by mutex_; ascending QueueOrder
    uint64_t nextOrder_ = 1;                       // guarded by mutex_
    bool closed_ = false;                          // guarded by mutex_
    bool abandoned_ = false;                       // guarded by mutex_
    // The back-off while results wait for a database connection.
    bool holding_ = false;                  // guarded by mutex_; takes wait until holdFrom_ + holdMs_
    bool probing_ = false;                  // guarded by mutex_; one take is trying a connection
    uint32_t holdFrom_ = 0;                 // guarded by mutex_
    uint32_t holdMs_ = 0;                   // guarded by mutex_
    uint32_t retryMs_ = kFirstRetryMs;      // guarded by mutex_; the next hold's length
    std::atomic<bool> backingOff_{false};   // a hold or a try is under way (read without the lock)
    std::atomic<int32_t> pending_{0};
    std::atomic<uint64_t> finished_{0};
    int32_t bound_ = 0;     // set before the first push
    int32_t lowWater_ = 0;  // set before the first push
    std::atomic<uint32_t> boundLineTick_{0};
    std::atomic<bool> boundLineShown_{false};
    orvo::ReceiveGate gate_;
};
