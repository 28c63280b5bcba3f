#pragma once
// The relay budget of one game-server connection: a token bucket over the millisecond tick, and
// the count of relays it refused since they were last reported.

#include <algorithm>
#include <cstdint>
#include <utility>

/// One connection's budget. A relay makes the server send one packet to every other game server,
/// so a connection that relays without pause fills the send queues of all the others; the bucket
/// keeps its fan-out to `rate` relays a second on average, with bursts of up to one second's worth.
/// Not thread-safe: used on the connection's strand only.
class RelayLimiter {
public:
    /// Drops relays refused every this many ms at most.
    static constexpr uint32_t kReportPeriod = 60000;

    /// Forgets everything: a full bucket at the next relay, no refused relays, no report yet.
    void reset() { *this = RelayLimiter(); }

    /// True when a relay at tick now fits the budget of rate relays a second (rate 0: no limit);
    /// otherwise the relay counts as refused.
    bool allow(uint32_t now, uint32_t rate) {
        if (rate == 0) return true;
        // Thousandths of a relay: one ms adds rate of them, one relay costs 1000.
        const uint64_t capacity = uint64_t{rate} * 1000;
        if (!started_) {
            started_ = true;
            tokens_ = capacity;
        } else {
            // Unsigned difference: the tick wraps after 49 days. More than a second fills the bucket.
            const uint32_t elapsed = std::min<uint32_t>(now - last_, 1000);
            tokens_ = std::min(capacity, tokens_ + uint64_t{elapsed} * rate);
        }
        last_ = now;
        if (tokens_ >= 1000) {
            tokens_ -= 1000;
            return true;
        }
        ++refused_;
        return false;
    }

    /// The relays refused since the last report when a report is due at tick now (the first one at
    /// once, then one a kReportPeriod at most), and starts a new count; 0 when none is due.
    uint64_t takeReport(uint32_t now) {
        if (refused_ == 0) return 0;
        if (reported_ && now - lastReport_ < kReportPeriod) return 0;
        reported_ = true;
        lastReport_ = now;
        return std::exchange(refused_, 0);
    }
    /// The relays refused and not reported yet, and starts a new count (the connection closes).
    uint64_t takeRest() { return std::exchange(refused_, 0); }

private:
    uint64_t tokens_ = 0;  // thousandths of a relay
    uint32_t last_ = 0;
    bool started_ = false;
    uint64_t refused_ = 0;
    uint32_t lastReport_ = 0;
    bool reported_ = false;
};
