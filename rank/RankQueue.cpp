/*
 * Passes ranking tasks to workers as leases, keeping the deque ascending by QueueOrder so that a
 * task put back regains its place. Push numbers and counts a task; a lease that ends calls finish,
 * which lowers the count and may release pushers held back by the bound. PutBack instead empties
 * the lease, so the task stays pending. The deque and stop flags are guarded by mutex_, while the
 * counters and crowded_ are atomics that finish uses without the lock.
 */
#include "rank/RankQueue.h"

#include <algorithm>
#include <ctime>

#include "base/Metrics.h"

RankLease::RankLease(RankLease&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), task_(std::move(other.task_)) {}

RankLease& RankLease::operator=(RankLease&& other) noexcept {
    if (this != &other) {
        // The task held so far is finished before the new one moves in; without the self check, a
        // self-move would destroy its own task.
        reset();
        queue_ = std::exchange(other.queue_, nullptr);
        task_ = std::move(other.task_);
    }
    return *this;
}

void RankLease::reset() {
    if (!task_) return;
    // The task is destroyed before it is counted as finished, so the pending count never drops
    // while it still exists.
    task_.reset();
    std::exchange(queue_, nullptr)->finish();
}

void RankQueue::SetBound(int32_t max) {
    bound_ = std::max(0, max);
    // The quarter rounds down: a bound of 10 gives 8, a bound of 3 gives 3.
    lowWater_ = bound_ - bound_ / 4;
}

RankQueue::PushAnswer RankQueue::Push(std::unique_ptr<RankTask> task) {
    // Counted before the task can be taken, so a fast worker never drives the count below zero.
    const int32_t pending = pending_.fetch_add(1) + 1;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!closed_) {
            // Numbered under the same lock as the append, which keeps tasks_ ascending for the
            // binary search in insertInOrder.
            task->QueueOrder = nextOrder_++;
            if (task->ReceivedAt == 0) task->ReceivedAt = static_cast<int64_t>(std::time(nullptr));
            tasks_.push_back(std::move(task));
            task = nullptr;
        }
    }
    if (task) {
        pending_.fetch_sub(1);
        orvo::Metrics::Get().tasksDropped.add();
        return {PushOutcome::Closed, pending - 1};
    }
    ready_.notify_one();
    // With a bound of 10, the push that makes 10 pending is accepted and the one that makes 11 is
    // over.
    if (bound_ <= 0 || pending <= bound_) return {PushOutcome::Accepted, pending};
    crowded_.store(true);
    // The workers may have taken the count below the low water before the flag was set: their
    // finishes saw nothing to release, so the check is made here. The pusher, finding Crowded()
    // false once it holds, goes on at once.
    if (pending_.load() < lowWater_) crowded_.store(false);
    return {PushOutcome::OverBound, pending};
}

void RankQueue::finish() {
    finished_.fetch_add(1, std::memory_order_acq_rel);
    const int32_t pending = pending_.fetch_sub(1) - 1;
    // Several finishes may pass the load together, but the exchange returns true to one of them,
    // so the callback runs once per spell. With a low water of 8 it takes a count of 7 or less.
    if (pending < lowWater_ && crowded_.load() && crowded_.exchange(false) && belowLowWater_) belowLowWater_();
}

RankLease RankQueue::leaseFront() {
    std::unique_ptr<RankTask> task = std::move(tasks_.front());
    tasks_.pop_front();
    noLongerWaiting(*task);
    return RankLease(*this, std::move(task));
}

RankLease RankQueue::Take(const Recorder& record) {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!abandoned_ && tasks_.empty() && !closed_) ready_.wait(lk);
    // Abandoning wins over queued tasks, whereas closing lets them drain first.
    if (abandoned_ || tasks_.empty()) return {};
    RankLease lease = leaseFront();
    if (record) record(*lease);
    return lease;
}

RankLease RankQueue::TryTake() {
    std::lock_guard<std::mutex> lk(mutex_);
    // abandoned_ is not looked at, so a stop can still empty the queue after Abandon.
    if (tasks_.empty()) return {};
    return leaseFront();
}

std::vector<RankLease> RankQueue::TakeWhere(const std::function<bool(const RankTask&)>& match, size_t max,
                                            const Recorder& record) {
    std::vector<RankLease> taken;
    // The look stops after this many queued tasks, so that a long backlog costs each take little.
    constexpr size_t kScanLimit = 4096;
    std::lock_guard<std::mutex> lk(mutex_);
    size_t scanned = 0;
    for (auto it = tasks_.begin(); it != tasks_.end() && taken.size() < max && scanned++ < kScanLimit;) {
        if (match(**it)) {
            // Cleared before record runs, so a recorded copy no longer says the task is waiting.
            noLongerWaiting(**it);
            if (record) record(**it);
            taken.push_back(RankLease(*this, std::move(*it)));
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void RankQueue::Close() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Set under the lock, so a Take between its check and its wait cannot miss the wake-up.
        closed_ = true;
    }
    ready_.notify_all();
}

void RankQueue::noLongerWaiting(RankTask& task) {
    // The flag pairs each decrement with the increment made in PutBack; a task never put back
    // leaves the gauge alone.
    if (!task.Waiting) return;
    task.Waiting = false;
    orvo::Metrics::Get().resultsWaiting.fetch_sub(1, std::memory_order_relaxed);
}

void RankQueue::insertInOrder(std::unique_ptr<RankTask> task) {
    // Putting 7 back among 5, 8 and 9 inserts it before 8.
    auto at = std::upper_bound(tasks_.begin(), tasks_.end(), task->QueueOrder,
                               [](uint64_t order, const std::unique_ptr<RankTask>& t) { return order < t->QueueOrder; });
    tasks_.insert(at, std::move(task));
}

bool RankQueue::PutBack(std::vector<RankLease> leases, const std::function<void()>& requeued) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // The lock is released before the parameter is destroyed, so the finishes and their
        // callback run outside it.
        if (abandoned_) return false;  // the leases finish as they go
        orvo::Metrics& metrics = orvo::Metrics::Get();
        for (RankLease& lease : leases) {
            if (!lease) continue;
            std::unique_ptr<RankTask> t = std::move(lease.task_);
            lease.queue_ = nullptr;  // still pending: not finished
            if (!t->Waiting) metrics.resultsWaiting.fetch_add(1, std::memory_order_relaxed);
            t->Waiting = true;
            metrics.resultsRetried.add();
            insertInOrder(std::move(t));
        }
        if (requeued) requeued();
    }
    // Several tasks may be back at once, so one wake-up might not be enough.
    ready_.notify_all();
    return true;
}

void RankQueue::Abandon() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        abandoned_ = true;
    }
    ready_.notify_all();
}
