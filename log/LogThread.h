#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "log/Logger.h"
#include "nilolib/Thread.h"

/// The log writer. Each channel owns 512 slots of 4,096 bytes, allocated once; a producer takes a
/// free slot (waiting only while all 512 of its channel are taken), copies its line in and queues
/// the slot. The writer drains every queued line of every channel in a pass and sleeps only
/// while nothing is queued.
class LogThread : public NILOLIB2::Thread {
public:
    static constexpr int kSlots = 512;
    static constexpr int kSlotSize = Logger::kLineSize;

    explicit LogThread(Logger& owner);
    ~LogThread() override;

    /// Copies the line (cut to 4,095 bytes) into a slot of the channel. Any thread.
    void post(const char* line, size_t length, int channel);
    /// Waits until every line posted before the call has been written.
    void flush();
    uint32_t Run() override;

private:
    struct Channel {
        std::mutex lock;
        std::condition_variable slotFreed;
        // Both rings hold slot indexes and are guarded by lock.
        uint16_t freeRing[kSlots];
        int freeHead = 0;
        int freeCount = 0;
        uint16_t readyRing[kSlots];
        uint16_t lengths[kSlots];
        int readyHead = 0;
        int readyCount = 0;
        int waiters = 0;
        char* buffer = nullptr;
    };

    bool drainOnce();

    Logger& owner_;
    Channel channels_[Logger::kChannels];
    std::atomic<uint64_t> posted_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> sleeping_{false};
    std::mutex wakeLock_;
    std::condition_variable wake_;
    std::condition_variable progress_;
};
