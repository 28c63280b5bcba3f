#pragma once
// The ranking queue: the results waiting to be entered, in their order of arrival.
//
// Where a result goes, from the push to the row:
//   1. A connection's receive reads a category 2 result and pushes it here through its
//      ResultIntake (protocol/ResultIntake.h). Push answers Accepted, OverBound or Closed; on
//      OverBound the intake holds that connection's reads until the queue tells it (the
//      below-low-water callback) that fewer than LowWater() results are pending.
//   2. A ranking worker (rank/RankWorker.h) takes the oldest result as a RankLease, with the
//      results queued for the same key (TakeWhere), and enters them into the ranking tables.
//   3. When the worker lets a lease go the result is finished: the pending count drops. A result
//      that found the database away is put back instead (PutBack): it returns to its place in
//      the order of arrival and stays counted against the bound.
//
// Why this is not base/BlockingQueue: a result put back must return to its place among the
// others, and the workers take the results of one key out of the middle of the queue (all under
// one lock, so that a result is always either queued or recorded by the worker that took it).
// Same-key results are taken here because only the queue can pick them out in place; which
// results belong together is the worker's rule.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rank/RankTask.h"

class RankQueue;

/// A task taken from the queue, owned alone. Letting it go (destruction, reset(), assignment)
/// finishes the task whatever became of it: the queue's pending count drops and its finished
/// count rises. Only RankQueue::PutBack takes a leased task back without finishing it. A lease
/// must not outlive its queue. The thread that holds it.
class RankLease {
public:
    RankLease() = default;
    RankLease(RankLease&& other) noexcept;
    RankLease& operator=(RankLease&& other) noexcept;
    RankLease(const RankLease&) = delete;
    RankLease& operator=(const RankLease&) = delete;
    ~RankLease() { reset(); }

    explicit operator bool() const { return task_ != nullptr; }
    RankTask& operator*() const { return *task_; }
    RankTask* operator->() const { return task_.get(); }
    RankTask* get() const { return task_.get(); }
    /// Finishes the task now; the lease is empty afterwards.
    void reset();

private:
    friend class RankQueue;
    RankLease(RankQueue& queue, std::unique_ptr<RankTask> task) : queue_(&queue), task_(std::move(task)) {}

    RankQueue* queue_ = nullptr;
    std::unique_ptr<RankTask> task_;
};

class RankQueue {
public:
    /// The process makes its queue at its entry and hands it to the ranking workers and the
    /// connections; tests and benchmarks make their own.
    RankQueue() = default;
    RankQueue(const RankQueue&) = delete;
    RankQueue& operator=(const RankQueue&) = delete;

    /// Bounds the tasks pending (queued, taken and not finished, or put back); 0 or less: no
    /// bound. Start-up thread, before the first push.
    void SetBound(int32_t max);
    int32_t Bound() const { return bound_; }
    /// Below this many pending tasks the queue is no longer over its bound (three quarters of it).
    int32_t LowWater() const { return lowWater_; }
    /// Runs on the thread that finishes a task, outside the queue's lock, when the pending count
    /// falls below LowWater after an OverBound answer: the pushers held back may go on. Once per
    /// OverBound spell. Start-up thread, before the first push (or after the last finish).
    void OnBelowLowWater(std::function<void()> callback) { belowLowWater_ = std::move(callback); }

    enum class PushOutcome {
        Accepted,   ///< queued
        OverBound,  ///< queued, and the pending count is over the bound: hold the pusher back
        Closed,     ///< refused: the queue is closed; the task was destroyed here
    };
    struct PushAnswer {
        PushOutcome outcome;
        int32_t pending;  ///< the pending count this push made (with Closed: the count as it was)
    };
    /// Queues the task and counts it as pending. A pusher that gets OverBound is to stop sending
    /// until the below-low-water callback runs; it must check Crowded() once it holds, since the
    /// callback may have run before (see ResultIntake). Any thread.
    PushAnswer Push(std::unique_ptr<RankTask> task);
    /// True from an OverBound answer until the below-low-water callback is due. Any thread.
    bool Crowded() const { return crowded_.load(); }

    /// Called with every task a taker takes out, while the queue's lock is still held: a task is
    /// always either queued or recorded.
    using Recorder = std::function<void(const RankTask&)>;
    /// Waits without limit for the oldest task; empty once the queue is closed and empty, or
    /// abandoned. Any thread.
    RankLease Take(const Recorder& record = nullptr);
    /// The oldest task if one is queued, else empty. Any thread.
    RankLease TryTake();
    /// Takes out, oldest first, up to max queued tasks for which match is true, looking at the
    /// first few thousand only; the other tasks keep their order. Any thread.
    std::vector<RankLease> TakeWhere(const std::function<bool(const RankTask&)>& match, size_t max,
                                     const Recorder& record = nullptr);
    /// Queues taken tasks again, each in its place by the order of arrival, still pending and
    /// marked as waiting (Metrics::resultsWaiting). requeued runs under the queue's lock once they
    /// are back. False once the queue is abandoned: then nothing is queued, requeued does not run
    /// and the leases are finished here. Any thread.
    bool PutBack(std::vector<RankLease> leases, const std::function<void()>& requeued = nullptr);

    /// Wakes every waiting Take and refuses later pushes; tasks already queued can still be taken.
    /// Any thread.
    void Close();
    /// Ends every Take at once, now and later (a stop whose drain limit ran out); the tasks still
    /// queued stay for TryTake. Any thread.
    void Abandon();

    /// Tasks pushed and not yet finished. Any thread.
    int32_t Pending() const { return pending_.load(std::memory_order_acquire); }
    /// Tasks finished since the queue was made. Any thread.
    uint64_t Finished() const { return finished_.load(std::memory_order_acquire); }

private:
    friend class RankLease;
    /// A leased task is done. Any thread.
    void finish();
    RankLease leaseFront();  // under mutex_, tasks_ not empty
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
    std::atomic<int32_t> pending_{0};
    std::atomic<uint64_t> finished_{0};
    // Set by a push over the bound, cleared by the one that lets the pushers go on; sequentially
    // consistent with pending_, so that a push and a finish crossing each other never both miss.
    std::atomic<bool> crowded_{false};
    int32_t bound_ = 0;                     // set before the first push
    int32_t lowWater_ = 0;                  // set before the first push
    std::function<void()> belowLowWater_;  // set before the first push
};
