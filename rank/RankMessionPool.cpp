#include "rank/RankMessionPool.h"

RankMessionPool& RankMessionPool::GetInstance() {
    static RankMessionPool* instance = new RankMessionPool;
    return *instance;
}

bool RankMessionPool::Push(std::unique_ptr<RankTask> task) {
    // Counted before the task can be taken, so a fast worker never drives the count below zero.
    pending_.fetch_add(1, std::memory_order_acq_rel);
    if (queue_.push(std::move(task))) return true;
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

std::unique_ptr<RankTask> RankMessionPool::Take() {
    std::optional<std::unique_ptr<RankTask>> task = queue_.take();
    return task ? std::move(*task) : nullptr;
}

std::unique_ptr<RankTask> RankMessionPool::TryTake() {
    std::optional<std::unique_ptr<RankTask>> task = queue_.tryTake();
    return task ? std::move(*task) : nullptr;
}

void RankMessionPool::Finish() {
    finished_.fetch_add(1, std::memory_order_acq_rel);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
}

void RankMessionPool::Close() { queue_.close(); }
