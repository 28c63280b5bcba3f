#pragma once
// Counters and latency histograms of orvo-bench, and its summary in text and JSON. Pure code over
// plain numbers, no sockets.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gsbench {

/// Latencies in microseconds: exact below 256 us, then 128 buckets per power of two (each within
/// 1% of its values), up to about 2^40 us. Fixed size, so a thread records without allocating and
/// histograms of several threads add up.
class LatencyHistogram {
public:
    static constexpr size_t kBuckets = 256 + 33 * 128;

    void record(uint64_t micros);
    void merge(const LatencyHistogram& other);
    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    /// The smallest recorded value v such that at least q (0..1) of all values are <= v, within
    /// the bucket's 1%; 0 when nothing was recorded.
    uint64_t percentile(double q) const;

    static size_t bucketOf(uint64_t micros);
    /// The largest value that falls into bucket i.
    static uint64_t bucketTop(size_t i);

private:
    std::array<uint64_t, kBuckets> buckets_{};
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

/// What orvo-bench sends and times. Results get no reply, so they have no latency of their own;
/// a relay's latency is its time from send to delivery at one fixed other game server.
enum Kind : int { kRelay, kCouple, kScore, kList, kExtendedList, kKindCount };
const char* kindName(int kind);

struct KindStats {
    uint64_t sent = 0;
    uint64_t answered = 0;  // replies (lists) or deliveries to the timing game server (relays)
    LatencyHistogram latency;

    void merge(const KindStats& o) {
        sent += o.sent;
        answered += o.answered;
        latency.merge(o.latency);
    }
};

struct Summary {
    std::string host;
    int port = 0;
    int gameServers = 0;
    double rate = 0;        // requests per second asked for; 0 flat out
    double seconds = 0;     // measured sending time
    uint64_t connectMicros = 0;  // slowest connect until the server information arrived
    uint64_t relayDeliveries = 0;  // relays received by all game servers together
    uint64_t unanswered = 0;  // list queries still without a reply at the end
    int64_t settleMicros = -1;  // last send until the ranking queue reached a query behind it; -1 none
    std::string error;  // why the run stopped early, empty when it did not
    std::array<KindStats, kKindCount> kinds;
};

nlohmann::json toJson(const Summary& s);
std::string toText(const Summary& s);

}  // namespace gsbench
