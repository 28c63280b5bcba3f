/*
 * Hands tasks from pushing threads to workers in order of arrival, under one mutex and a condition
 * variable. Push counts a task as pending before queueing it, Take or TakeSameKey moves it out to
 * the caller, and the caller then owes one Finish per task to bring the count down again. Closing
 * refuses new tasks but lets the queued ones drain.
 */
#include "rank/RankMessionPool.h"

#include "nilolib/Metrics.h"

RankMessionPool& RankMessionPool::GetInstance() {
    static RankMessionPool* instance = new RankMessionPool;
    return *instance;
}

bool SameRankKey(const RankTask& a, const RankTask& b) {
    // A query matches nothing, not even another query for the same key.
    if (a.IsQuery || b.IsQuery || a.Couple != b.Couple) return false;
    if (a.RoomKink != b.RoomKink || a.GameMode != b.GameMode || a.MusicCode != b.MusicCode) return false;
    // Couple results ignore TeamMode; score results compare it as zero or nonzero, so 1 and 3
    // match while 0 and 3 do not.
    return a.Couple || (a.TeamMode != 0) == (b.TeamMode != 0);
}

bool RankMessionPool::Push(std::unique_ptr<RankTask> task) {
    // Counted before the task can be taken, so a fast worker never drives the count below zero.
    pending_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!closed_) {
            tasks_.push_back(std::move(task));
            task = nullptr;
        }
    }
    if (task) {
        pending_.fetch_sub(1, std::memory_order_acq_rel);
        NILOLIB2::Metrics::Get().tasksDropped.add();
        return false;
    }
    ready_.notify_one();
    return true;
}

std::unique_ptr<RankTask> RankMessionPool::Take(const Recorder& record) {
    std::unique_lock<std::mutex> lk(mutex_);
    ready_.wait(lk, [&] { return !tasks_.empty() || closed_; });
    // Empty here means closed as well; a closed queue with tasks left still hands them out.
    if (tasks_.empty()) return nullptr;
    std::unique_ptr<RankTask> task = std::move(tasks_.front());
    tasks_.pop_front();
    if (record) record(*task);
    return task;
}

std::unique_ptr<RankTask> RankMessionPool::TryTake() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (tasks_.empty()) return nullptr;
    std::unique_ptr<RankTask> task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

std::vector<std::unique_ptr<RankTask>> RankMessionPool::TakeSameKey(const RankTask& head, size_t max,
                                                                    const Recorder& record) {
    std::vector<std::unique_ptr<RankTask>> taken;
    // The look stops after this many queued tasks, so that a long backlog costs each take little.
    constexpr size_t kScanLimit = 4096;
    std::lock_guard<std::mutex> lk(mutex_);
    size_t scanned = 0;
    for (auto it = tasks_.begin(); it != tasks_.end() && taken.size() < max && scanned++ < kScanLimit;) {
        if (SameRankKey(head, **it)) {
            if (record) record(**it);
            taken.push_back(std::move(*it));
            // Erasing invalidates deque iterators, so the scan goes on from the one erase returns.
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void RankMessionPool::Finish() {
    // Raised before pending_ drops, so a reader that sees the lower pending count also sees this
    // finish.
    finished_.fetch_add(1, std::memory_order_acq_rel);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
}

void RankMessionPool::Close() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}
