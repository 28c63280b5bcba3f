#include "rank/RankQueue.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "log/Logger.h"
#include "base/Metrics.h"
#include "base/Thread.h"

namespace {
// The bound's line on channel 4 comes at most this often.
constexpr uint32_t kBoundLineMs = 5000;
}  // namespace

bool SameRankKey(const RankTask& a, const RankTask& b) {
    if (a.Couple != b.Couple) return false;
    if (a.RoomKink != b.RoomKink || a.GameMode != b.GameMode || a.MusicCode != b.MusicCode) return false;
    return a.Couple || (a.TeamMode != 0) == (b.TeamMode != 0);
}

void RankQueue::SetBound(int32_t max) {
    bound_ = std::max(0, max);
    lowWater_ = bound_ - bound_ / 4;
}

bool RankQueue::Push(std::unique_ptr<RankTask> task) {
    // Counted before the task can be taken, so a fast worker never drives the count below zero.
    const int32_t pending = pending_.fetch_add(1) + 1;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!closed_) {
            task->QueueOrder = nextOrder_++;
            if (task->ReceivedAt == 0) task->ReceivedAt = static_cast<int64_t>(std::time(nullptr));
            tasks_.push_back(std::move(task));
            task = nullptr;
        }
    }
    if (task) {
        pending_.fetch_sub(1);
        orvo::Metrics::Get().tasksDropped.add();
        return false;
    }
    ready_.notify_one();
    if (bound_ > 0 && pending > bound_) {
        gate_.holdSender();
        // The workers may have drained the queue before the gate shut; their Finish then saw it
        // open (both sides use sequentially consistent operations), so the check is made here.
        if (pending_.load() < lowWater_) gate_.open();
        const uint32_t now = orvo::getTick();
        uint32_t last = boundLineTick_.load(std::memory_order_relaxed);
        if ((!boundLineShown_.load(std::memory_order_relaxed) || now - last >= kBoundLineMs) &&
            boundLineTick_.compare_exchange_strong(last, now)) {
            boundLineShown_.store(true, std::memory_order_relaxed);
            Logger::GetInstance().log(4, "rank queue over its bound of %d (%d pending): reading paused for the connections that send results",
                                      bound_, pending);
        }
    }
    return true;
}

std::unique_ptr<RankTask> RankQueue::Take(const Recorder& record) {
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        if (abandoned_) return nullptr;
        if (tasks_.empty()) {
            if (closed_) return nullptr;
            ready_.wait(lk);
            continue;
        }
        if (probing_) {
            ready_.wait(lk);
            continue;
        }
        if (holding_) {
            const uint32_t waited = orvo::getTick() - holdFrom_;
            if (waited < holdMs_) {
                ready_.wait_for(lk, std::chrono::milliseconds(holdMs_ - waited));
                continue;
            }
            // This take tries again; the others wait for its outcome (Defer or ConnectionFound).
            holding_ = false;
            probing_ = true;
        }
        break;
    }
    std::unique_ptr<RankTask> task = std::move(tasks_.front());
    tasks_.pop_front();
    noLongerWaiting(*task);
    if (record) record(*task);
    return task;
}

std::unique_ptr<RankTask> RankQueue::TryTake() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (tasks_.empty()) return nullptr;
    std::unique_ptr<RankTask> task = std::move(tasks_.front());
    tasks_.pop_front();
    noLongerWaiting(*task);
    return task;
}

std::vector<std::unique_ptr<RankTask>> RankQueue::TakeSameKey(const RankTask& head, size_t max,
                                                                    const Recorder& record) {
    std::vector<std::unique_ptr<RankTask>> taken;
    // The look stops after this many queued tasks, so that a long backlog costs each take little.
    constexpr size_t kScanLimit = 4096;
    std::lock_guard<std::mutex> lk(mutex_);
    size_t scanned = 0;
    for (auto it = tasks_.begin(); it != tasks_.end() && taken.size() < max && scanned++ < kScanLimit;) {
        if (SameRankKey(head, **it)) {
            noLongerWaiting(**it);
            if (record) record(**it);
            taken.push_back(std::move(*it));
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void RankQueue::Finish() {
    finished_.fetch_add(1, std::memory_order_acq_rel);
    const int32_t pending = pending_.fetch_sub(1) - 1;
    if (gate_.shut() && pending < lowWater_) gate_.open();
}

void RankQueue::Close() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

void RankQueue::noLongerWaiting(RankTask& task) {
    if (!task.Waiting) return;
    task.Waiting = false;
    orvo::Metrics::Get().resultsWaiting.fetch_sub(1, std::memory_order_relaxed);
}

void RankQueue::insertInOrder(std::unique_ptr<RankTask> task) {
    auto at = std::upper_bound(tasks_.begin(), tasks_.end(), task->QueueOrder,
                               [](uint64_t order, const std::unique_ptr<RankTask>& t) { return order < t->QueueOrder; });
    tasks_.insert(at, std::move(task));
}

bool RankQueue::Defer(std::vector<std::unique_ptr<RankTask>> results, const std::function<void()>& requeued) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (abandoned_) return false;
        orvo::Metrics& metrics = orvo::Metrics::Get();
        for (auto& t : results) {
            if (!t->Waiting) metrics.resultsWaiting.fetch_add(1, std::memory_order_relaxed);
            t->Waiting = true;
            metrics.resultsRetried.add();
            insertInOrder(std::move(t));
        }
        if (requeued) requeued();
        // Several takers failing at once make one hold, not one each.
        if (!holding_) {
            holding_ = true;
            holdFrom_ = orvo::getTick();
            holdMs_ = retryMs_;
            retryMs_ = std::min(retryMs_ * 2, kLastRetryMs);
        }
        probing_ = false;
        backingOff_.store(true, std::memory_order_relaxed);
    }
    ready_.notify_all();
    return true;
}

void RankQueue::ConnectionFound() {
    if (!backingOff_.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        holding_ = false;
        probing_ = false;
        retryMs_ = kFirstRetryMs;
        backingOff_.store(false, std::memory_order_relaxed);
    }
    ready_.notify_all();
}

void RankQueue::Abandon() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        abandoned_ = true;
    }
    ready_.notify_all();
}
