#include "log/LogThread.h"

#include <cstdlib>
#include <cstring>

#include <sys/uio.h>

#include "nilolib/Metrics.h"

LogThread::LogThread(Logger& owner) : owner_(owner) {
    for (Channel& ch : channels_) {
        ch.buffer = static_cast<char*>(std::calloc(kSlots, kSlotSize));
        for (int i = 0; i < kSlots; ++i) ch.freeRing[i] = static_cast<uint16_t>(i);
        ch.freeCount = ch.buffer ? kSlots : 0;
    }
}

LogThread::~LogThread() {
    for (Channel& ch : channels_) std::free(ch.buffer);
}

void LogThread::post(const char* line, size_t length, int channel) {
    Channel& ch = channels_[channel];
    if (!ch.buffer) {
        NILOLIB2::Metrics::Get().logLinesDropped.add();
        return;
    }
    if (length >= static_cast<size_t>(kSlotSize)) length = kSlotSize - 1;

    uint16_t slot;
    {
        std::unique_lock<std::mutex> lk(ch.lock);
        ++ch.waiters;
        while (ch.freeCount == 0) ch.slotFreed.wait(lk);
        --ch.waiters;
        slot = ch.freeRing[ch.freeHead];
        ch.freeHead = (ch.freeHead + 1) % kSlots;
        --ch.freeCount;
    }
    std::memcpy(ch.buffer + static_cast<size_t>(slot) * kSlotSize, line, length);
    {
        std::lock_guard<std::mutex> lk(ch.lock);
        int tail = (ch.readyHead + ch.readyCount) % kSlots;
        ch.readyRing[tail] = slot;
        ch.lengths[slot] = static_cast<uint16_t>(length);
        ++ch.readyCount;
    }
    // Dekker-style hand-shake with the writer: it raises sleeping_ before its last look at
    // posted_, so either it sees this line or this producer sees it asleep and wakes it.
    posted_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lk(wakeLock_);
        wake_.notify_one();
    }
}

bool LogThread::drainOnce() {
    bool any = false;
    uint16_t taken[kSlots];
    for (int c = 0; c < Logger::kChannels; ++c) {
        Channel& ch = channels_[c];
        int n;
        {
            std::lock_guard<std::mutex> lk(ch.lock);
            n = ch.readyCount;
            for (int i = 0; i < n; ++i) taken[i] = ch.readyRing[(ch.readyHead + i) % kSlots];
            ch.readyHead = (ch.readyHead + n) % kSlots;
            ch.readyCount = 0;
        }
        if (n == 0) continue;
        any = true;
        struct iovec batch[kSlots];
        for (int i = 0; i < n; ++i) {
            // lengths[slot] was written under the lock before the slot was queued.
            batch[i].iov_base = ch.buffer + static_cast<size_t>(taken[i]) * kSlotSize;
            batch[i].iov_len = ch.lengths[taken[i]];
        }
        owner_.writeLines(c, batch, n);
        bool wake;
        {
            std::lock_guard<std::mutex> lk(ch.lock);
            for (int i = 0; i < n; ++i) {
                int tail = (ch.freeHead + ch.freeCount) % kSlots;
                ch.freeRing[tail] = taken[i];
                ++ch.freeCount;
            }
            wake = ch.waiters > 0;
        }
        if (wake) ch.slotFreed.notify_all();
        written_.fetch_add(static_cast<uint64_t>(n), std::memory_order_seq_cst);
    }
    if (any) {
        std::lock_guard<std::mutex> lk(wakeLock_);
        progress_.notify_all();
    }
    return any;
}

uint32_t LogThread::Run() {
    for (;;) {
        if (drainOnce()) continue;
        if (waitStop(0)) {
            drainOnce();
            return 0;
        }
        std::unique_lock<std::mutex> lk(wakeLock_);
        sleeping_.store(true, std::memory_order_seq_cst);
        if (posted_.load(std::memory_order_seq_cst) == written_.load(std::memory_order_seq_cst)) {
            // The time-out only bounds how late a stop request is seen.
            wake_.wait_for(lk, std::chrono::milliseconds(50));
        }
        sleeping_.store(false, std::memory_order_seq_cst);
    }
}

void LogThread::flush() {
    uint64_t target = posted_.load();
    std::unique_lock<std::mutex> lk(wakeLock_);
    while (written_.load() < target && !finished()) {
        wake_.notify_one();
        progress_.wait_for(lk, std::chrono::milliseconds(10));
    }
}
