#include "log/LogThread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/Metrics.h"

namespace {

// The writer sleeps on sleeping_ itself, so that waking it takes no lock on the producer's side.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, long ms) {
    timespec timeout{ms / 1000, (ms % 1000) * 1000000};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void cpuRelax() { __builtin_ia32_pause(); }

}  // namespace

LogThread::LogThread(Logger& owner) : owner_(owner), stage_(static_cast<char*>(std::malloc(kStageSize))) {
    for (Channel& ch : channels_) {
        ch.buffer = static_cast<char*>(std::calloc(kSlots, kSlotStride));
        ch.slots = ch.buffer ? new (std::nothrow) Slot[kSlots] : nullptr;
        if (!ch.slots) {
            std::free(ch.buffer);
            ch.buffer = nullptr;
            continue;
        }
        for (int i = 0; i < kSlots; ++i) ch.slots[i].seq.store(static_cast<uint64_t>(i), std::memory_order_relaxed);
    }
}

LogThread::~LogThread() {
    std::free(stage_);
    for (Channel& ch : channels_) {
        delete[] ch.slots;
        std::free(ch.buffer);
    }
}

void LogThread::post(int channel, const char* line, size_t length, int priority) {
    Channel& ch = channels_[channel];
    if (!ch.buffer || !stage_) {
        orvo::Metrics::Get().logLinesDropped.add();
        return;
    }
    const uint64_t pos = ch.claimed.fetch_add(1, std::memory_order_relaxed);
    const size_t index = static_cast<size_t>(pos % kSlots);
    Slot& slot = ch.slots[index];
    // The slot is free once the line kSlots positions before is written. The writer's count of
    // written lines changes once a pass, the slot's own state once a line: asking the count first
    // costs a cache miss per pass, not one per line.
    if (pos >= ch.written.load(std::memory_order_acquire) + kSlots &&
        slot.seq.load(std::memory_order_acquire) != pos)
        waitForSlot(ch, slot, pos);
    if (length > static_cast<size_t>(kSlotSize)) length = kSlotSize;
    std::memcpy(ch.buffer + index * kSlotStride, line, length);
    slot.length = static_cast<uint32_t>(length);
    slot.priority = static_cast<int8_t>(priority);
    slot.seq.store(pos + 1, std::memory_order_release);

    // A napping writer looks again within a millisecond by itself: it is woken only every
    // kWakeEvery lines, so that a burst never finds its channel full. One in deep sleep is woken
    // for every line. There is no fence between the line's release and this look (it would cost
    // more than all the rest of the hand-over): a writer that raised sleeping_ just after its
    // last look at the slots missed this wake-up and finds the line when its sleep times out,
    // at most kDeepSleepMs later.
    uint32_t sleeping = sleeping_.load(std::memory_order_relaxed);
    if (sleeping == kDeepSleep || (sleeping == kNapping && pos % kWakeEvery == kWakeEvery - 1)) wakeWriter();
}

void LogThread::waitForSlot(Channel& ch, Slot& slot, uint64_t pos) {
    for (int i = 0; i < 16; ++i) {
        if (slot.seq.load(std::memory_order_acquire) == pos) return;
        cpuRelax();
    }
    wakeWriter();
    std::unique_lock<std::mutex> lk(ch.lock);
    ch.waiters.fetch_add(1, std::memory_order_seq_cst);
    // The writer frees slots before it looks at waiters, and notifies under lock: no lost wake-up.
    while (slot.seq.load(std::memory_order_seq_cst) != pos) ch.slotFreed.wait(lk);
    ch.waiters.fetch_sub(1, std::memory_order_relaxed);
}

void LogThread::wakeWriter() {
    if (sleeping_.load(std::memory_order_relaxed) != kAwake &&
        sleeping_.exchange(kAwake, std::memory_order_seq_cst) != kAwake)
        futexWakeOne(sleeping_);
}

bool LogThread::anyPublished() const {
    for (const Channel& ch : channels_) {
        if (!ch.slots) continue;
        uint64_t head = ch.written.load(std::memory_order_relaxed);
        if (ch.slots[head % kSlots].seq.load(std::memory_order_acquire) == head + 1) return true;
    }
    return false;
}

bool LogThread::drainOnce() {
    bool any = false;
    for (int c = 0; c < Logger::kChannels; ++c) {
        Channel& ch = channels_[c];
        if (!ch.slots || !stage_) continue;
        const uint64_t head = ch.written.load(std::memory_order_relaxed);
        // Lines are taken in position order up to the first one not yet published, so that a
        // producer still copying holds back the lines behind it, never lets them overtake. They
        // are gathered into one run of bytes: one plain write costs the kernel far less than a
        // vector of hundreds of short pieces.
        // A run is also cut where the journal priority changes (a line of spdlog's among others).
        size_t staged = 0;
        int priority = -1;
        uint64_t n = 0;
        while (n < kSlots) {
            size_t index = static_cast<size_t>((head + n) % kSlots);
            const Slot& slot = ch.slots[index];
            if (slot.seq.load(std::memory_order_acquire) != head + n + 1) break;
            if (staged + slot.length > kStageSize || (staged > 0 && slot.priority != priority)) {
                writeStaged(c, staged, priority);
                staged = 0;
            }
            priority = slot.priority;
            std::memcpy(stage_ + staged, ch.buffer + index * kSlotStride, slot.length);
            staged += slot.length;
            ++n;
        }
        if (n == 0) continue;
        any = true;
        writeStaged(c, staged, priority);
        for (uint64_t i = 0; i < n; ++i)
            ch.slots[(head + i) % kSlots].seq.store(head + i + kSlots, std::memory_order_release);
        ch.written.store(head + n, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ch.waiters.load(std::memory_order_relaxed) > 0) {
            std::lock_guard<std::mutex> lk(ch.lock);
            ch.slotFreed.notify_all();
        }
    }
    if (any && flushers_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lk(flushLock_);
        progress_.notify_all();
    }
    return any;
}

void LogThread::writeStaged(int channel, size_t length, int priority) {
    if (length == 0) return;
    struct iovec run {
        stage_, length
    };
    owner_.writeLines(channel, &run, 1, priority);
}

uint32_t LogThread::Run() {
    int idlePasses = 0;
    for (;;) {
        if (drainOnce()) {
            idlePasses = 0;
            continue;
        }
        if (waitStop(0)) {
            drainOnce();
            return 0;
        }
        // Idle: look again every millisecond for a while, then sleep until a line comes. The
        // time-out of the deep sleep bounds how late a line or a stop is seen if its wake-up
        // was missed.
        uint32_t depth = ++idlePasses > kNapsBeforeSleep ? kDeepSleep : kNapping;
        sleeping_.store(depth, std::memory_order_seq_cst);
        if (!anyPublished() && !stopRequested()) futexWait(sleeping_, depth, depth == kDeepSleep ? kDeepSleepMs : 1);
        sleeping_.store(kAwake, std::memory_order_relaxed);
    }
}

void LogThread::Stop() {
    orvo::Thread::Stop();
    wakeWriter();
}

void LogThread::flush() {
    uint64_t target[Logger::kChannels];
    for (int c = 0; c < Logger::kChannels; ++c) target[c] = channels_[c].claimed.load(std::memory_order_acquire);
    auto done = [&] {
        for (int c = 0; c < Logger::kChannels; ++c)
            if (channels_[c].slots && channels_[c].written.load(std::memory_order_acquire) < target[c]) return false;
        return true;
    };
    flushers_.fetch_add(1, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lk(flushLock_);
    while (!done() && !finished()) {
        wakeWriter();
        progress_.wait_for(lk, std::chrono::milliseconds(10));
    }
    lk.unlock();
    flushers_.fetch_sub(1, std::memory_order_relaxed);
}
