#pragma once
// First-in, first-out queue with a blocking and a non-blocking take; close() wakes every waiting
// taker for an orderly stop.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace orvo {

template <typename T>
class BlockingQueue {
public:
    /// Any thread. Returns false (and drops nothing: the item is not taken) once closed.
    bool push(T item) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
        return true;
    }

    /// Waits until an item is there or the queue is closed and empty.
    std::optional<T> take() {
        std::unique_lock<std::mutex> lk(mutex_);
        while (items_.empty() && !closed_) cv_.wait(lk);
        return popLocked();
    }

    std::optional<T> tryTake() {
        std::lock_guard<std::mutex> lk(mutex_);
        return popLocked();
    }

    /// Wakes every waiting take; later pushes are refused, items already queued can still be taken.
    void close() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return items_.size();
    }

private:
    std::optional<T> popLocked() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;  // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
};

}  // namespace orvo
