#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "log/Logger.h"
#include "base/Thread.h"

/// The log writer. Each channel owns a ring of 512 slots of 4,096 bytes, allocated once. A
/// producer formats its line in a buffer of its thread, then claims the channel's next position
/// with one atomic add, copies the line into that position's slot and publishes it through the
/// slot's sequence number: no lock on the producer's side, and lines of a channel are written in
/// the order of their positions. A producer waits only while its slot still holds the line of 512
/// positions before (the channel is full). The writer takes every published line of each channel
/// in a pass, writes them with one system call per target and frees their slots. While nothing is
/// published it looks again every millisecond, and after a tenth of a second of that it sleeps
/// until the next line wakes it (or 50 ms pass).
///
/// Why format first and copy: the atomic add waits for every store the thread still has in
/// flight, and the stores into a slot miss the cache (the ring is far larger than a core's cache,
/// and the writer last read the slot). Formatting the next line in the thread's own buffer, which
/// stays in cache, gives the previous line's stores time to land, so the add rarely waits.
class LogThread : public orvo::Thread {
public:
    static constexpr int kSlots = 512;
    static constexpr int kSlotSize = Logger::kLineSize;
    /// Slots lie a cache line more than their size apart: at a stride of exactly 4,096 bytes the
    /// start of every slot falls into the same cache set, and a few lines in flight evict each
    /// other on both the producers' and the writer's side.
    static constexpr size_t kSlotStride = kSlotSize + 64;

    explicit LogThread(Logger& owner);
    ~LogThread() override;

    /// Queues a finished line (at most kSlotSize bytes; longer ones are cut) on the channel; waits
    /// while the channel is full. Counted as dropped when the channel has no ring. Any thread but
    /// the writer. priority: the line's journal priority, -1 for the channel's.
    void post(int channel, const char* line, size_t length, int priority = -1);
    /// Waits until every line posted before the call has been written. Any thread but the writer.
    void flush();
    /// Asks the writer to end after one more pass, and wakes it if it sleeps. Any thread.
    void Stop() override;
    uint32_t Run() override;

private:
    // Slot state: seq == p while the slot is free for position p; p + 1 once the line of position
    // p is in it; the writer sets p + kSlots when it has written the line. Its own cache line, so
    // that the producers and the writer of neighbouring slots do not share one.
    struct alignas(64) Slot {
        std::atomic<uint64_t> seq{0};
        uint32_t length = 0;  // written by the producer before seq is raised to p + 1
        int8_t priority = -1;  // the journal priority, -1 for the channel's; as length
    };
    struct Channel {
        alignas(64) std::atomic<uint64_t> claimed{0};  // next position a producer takes
        alignas(64) std::atomic<uint64_t> written{0};  // positions below are written; the writer's
        std::atomic<int> waiters{0};                     // producers waiting for a free slot
        std::mutex lock;                                 // only for waiting on a full channel
        std::condition_variable slotFreed;
        Slot* slots = nullptr;
        char* buffer = nullptr;
    };

    /// Waits until the slot of position pos is free again (the channel was full).
    void waitForSlot(Channel& ch, Slot& slot, uint64_t pos);
    /// Writes every published line of every channel once; true when there was any.
    bool drainOnce();
    bool anyPublished() const;
    void wakeWriter();
    /// Writes the first length bytes of stage_ to the channel's targets.
    void writeStaged(int channel, size_t length, int priority);

    static constexpr size_t kStageSize = 64 * 1024;

    Logger& owner_;
    char* stage_;  // the writer's: a channel's lines gathered for one write
    Channel channels_[Logger::kChannels];
    // What the writer does while nothing is published; a producer that sets kAwake wakes it.
    static constexpr uint32_t kAwake = 0, kNapping = 1, kDeepSleep = 2;
    static constexpr uint64_t kWakeEvery = kSlots / 4;
    static constexpr int kNapsBeforeSleep = 100;  // a tenth of a second of idle passes
    static constexpr long kDeepSleepMs = 50;
    alignas(64) std::atomic<uint32_t> sleeping_{kAwake};
    std::atomic<int> flushers_{0};
    std::mutex flushLock_;
    std::condition_variable progress_;
};
