#pragma once
// The server's counters for the administration listener's /metrics: plain relaxed atomics that
// every layer increments on its own paths, read only when the page is scraped. Nothing here takes
// a lock. Whatever the server already holds as state (sessions, queue depth, pool) is read at
// scrape time instead and has no counter here.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvo {

/// A count that only grows, for paths that are not hot. Any thread.
class Counter {
public:
    void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    alignas(64) std::atomic<uint64_t> value_{0};
};

/// A count that many threads raise at once (every frame, every relay): each thread adds to a slot
/// of its own cache line, so that the workers do not pass one line between their cores; a read
/// sums the slots. Any thread.
class ShardedCounter {
public:
    static constexpr size_t kShards = 16;
    void add(uint64_t n = 1) { slots_[shard()].value.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const;

private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> value{0};
    };
    /// The calling thread's slot, given out round-robin on its first add.
    static size_t shard();
    std::array<Slot, kShards> slots_{};
};

/// Frames by the protocol's category byte: 1, 2 and 3 each, every other value together.
class FrameCounters {
public:
    static constexpr size_t kKinds = 4;
    /// The row of a category byte: 0 for "other", else the category.
    static constexpr size_t kindOf(uint8_t category) { return category >= 1 && category <= 3 ? category : 0; }
    void add(uint8_t category, uint64_t n = 1) { kinds_[kindOf(category)].add(n); }
    uint64_t value(size_t kind) const { return kinds_[kind].value(); }

private:
    std::array<ShardedCounter, kKinds> kinds_{};
};

/// Durations in fixed buckets, in the shape of a Prometheus histogram (upper bounds in seconds,
/// the last one open). Any thread.
class Histogram {
public:
    static constexpr size_t kBounds = 14;
    /// Upper bounds in microseconds, from half a millisecond to ten seconds.
    static constexpr std::array<uint64_t, kBounds> kBoundsUs{500,    1000,   2500,    5000,    10000,   25000,   50000,
                                                             100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

    void observe(std::chrono::microseconds elapsed);

    struct Snapshot {
        std::array<uint64_t, kBounds + 1> buckets{};  ///< not cumulative; the last is above every bound
        uint64_t count = 0;                            ///< the sum of buckets
        uint64_t sumUs = 0;
    };
    Snapshot snapshot() const;

private:
    std::array<Counter, kBounds + 1> buckets_{};
    Counter sumUs_;
};

/// Observes the time from its making to its end into a histogram.
class HistogramTimer {
public:
    explicit HistogramTimer(Histogram& h) : histogram_(h), start_(std::chrono::steady_clock::now()) {}
    ~HistogramTimer() {
        histogram_.observe(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_));
    }
    HistogramTimer(const HistogramTimer&) = delete;
    HistogramTimer& operator=(const HistogramTimer&) = delete;

private:
    Histogram& histogram_;
    std::chrono::steady_clock::time_point start_;
};

/// Every counter of the process. The layers raise them on their own paths; the administration
/// listener reads them for /metrics.
struct Metrics {
    /// The process's counters; they exist before main and are never destroyed. Any thread.
    static Metrics& Get();

    /// The game-server listener accepts connections: set once its accept thread runs, cleared when
    /// the listener stops or its accept thread ends.
    std::atomic<bool> gsListening{false};

    Counter connectionsAccepted;
    Counter refusedByAllowList;  ///< reset at once: the address is not on GsAllowList
    Counter refusedPoolEmpty;    ///< reset at once: no free session
    Counter refusedPerAddress;   ///< reset at once: the address holds GsMaxPerAddress sessions
    FrameCounters framesIn;      ///< frames a game server sent, as dispatched
    FrameCounters framesOut;     ///< frames queued for a game server
    ShardedCounter relaysForwarded;  ///< relays fanned out to the other game servers
    ShardedCounter relaysRefused;    ///< relays dropped by nRelayRate
    /// Ranking results by family (0 couple, 1 score): entered when every table's statement
    /// succeeded, failed when one (or the play count) failed for good. A result that waits for the
    /// database is counted once it is through.
    std::array<Counter, 2> resultsEntered;
    std::array<Counter, 2> resultsFailed;
    Counter tasksDropped;   ///< ranking tasks not queued
    /// Ranking results waiting to be tried again because the database was not available.
    std::atomic<int64_t> resultsWaiting{0};
    Counter resultsRetried;      ///< times a result was sent back to wait for the database
    Counter resultsWrittenDown;  ///< results written to the failed-statement file as not entered
    Counter playCountsFailed;    ///< plays of hot_music_rank that could not be counted
    Counter logLinesDropped;  ///< channel-log lines not written
    /// The time (seconds since the epoch) of the last reset of each period table this process saw
    /// recorded, in the order of the period tables (week couple and score, month couple and score); 0 none.
    std::array<std::atomic<int64_t>, 4> periodLastReset{};
    Histogram statementLatency;      ///< every statement of MySqlConnection::Query and Execute
    Histogram listQueryLatency;      ///< plain list queries (2, 30), reply included
    Histogram extendedQueryLatency;  ///< extended list queries (2, 31), from receipt to reply

    void rankResult(bool couple, bool entered) { (entered ? resultsEntered : resultsFailed)[couple ? 0 : 1].add(); }
};

}  // namespace orvo
