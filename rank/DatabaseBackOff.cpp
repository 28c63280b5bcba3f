/*
 * Makes the workers share one view of a failing database: wait() hands out turns, and the outcome
 * given to failed() or succeeded() decides how long later callers sleep. The atomic flag lets
 * wait() and succeeded() skip the mutex while no back-off is on. A worker keeps its Turn until it
 * has reported, since destroying an unreported probe passes the probe on.
 */
#include "rank/DatabaseBackOff.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/Thread.h"

DatabaseBackOff::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), probe_(std::exchange(other.probe_, 0)) {}

DatabaseBackOff::Turn::~Turn() {
    if (owner_ && probe_) owner_->releaseProbe(probe_);
}

DatabaseBackOff::Turn DatabaseBackOff::wait() {
    // Without a failure there is nothing to wait for; a try that begins as another fails simply
    // goes on, as it would have a moment earlier.
    if (!backingOff_.load(std::memory_order_acquire)) return Turn(this, 0);
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        if (abandoned_) return Turn();
        if (probing_) {
            changed_.wait(lk);
            continue;
        }
        if (!holding_) return Turn(this, 0);
        // Unsigned subtraction stays right when the tick count wraps: from 4294967290 to 10 gives
        // 16.
        const uint32_t waited = orvo::getTick() - holdFrom_;
        if (waited < holdMs_) {
            changed_.wait_for(lk, std::chrono::milliseconds(holdMs_ - waited));
            continue;
        }
        holding_ = false;
        probing_ = true;
        return Turn(this, ++probe_);
    }
}

void DatabaseBackOff::failed() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        const uint32_t now = orvo::getTick();
        // A probe cleared holding_, so its failure starts the next hold: 100, 200, 400, 800, 1600,
        // then 2000 ms.
        if (!holding_ || now - holdFrom_ >= holdMs_) {
            holding_ = true;
            holdFrom_ = now;
            holdMs_ = retryMs_;
            retryMs_ = std::min(retryMs_ * 2, kLastRetryMs);
        }
        probing_ = false;
        backingOff_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

void DatabaseBackOff::succeeded() {
    if (!backingOff_.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Leaves backingOff_ set, so wait() still takes the mutex and sees abandoned_.
        if (abandoned_) return;
        holding_ = false;
        probing_ = false;
        retryMs_ = kFirstRetryMs;
        backingOff_.store(false, std::memory_order_release);
    }
    changed_.notify_all();
}

void DatabaseBackOff::abandon() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        abandoned_ = true;
        backingOff_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

void DatabaseBackOff::releaseProbe(uint64_t probe) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // A reported outcome has cleared probing_, and a newer probe has another number, which a
        // late destructor must not end.
        if (!probing_ || probe != probe_) return;
        // The hold is over already: the next worker that waits probes at once.
        probing_ = false;
        // With holding_ left false, all waiters would get ordinary turns at once.
        holding_ = true;
        holdFrom_ = orvo::getTick();
        holdMs_ = 0;
    }
    changed_.notify_all();
}
