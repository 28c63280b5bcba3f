/*
 * Collects latencies in fixed buckets and turns a finished run's summary into JSON or a text
 * table. Recording maps a value to a bucket and counts it; a percentile walks the buckets from the
 * smallest up and maps the one it stops at back to a value. The two mappings must therefore stay
 * inverse to each other. Both reports share the same helpers for units, rates and the choice of
 * kinds that have latencies.
 */
#include "tools/BenchStats.h"

#include <bit>
#include <cstdio>

namespace gsbench {

// Above 255 the top eight bits of v choose the bucket and the lower bits are dropped. For v = 1000
// the bit width is 10, so shift is 2, mantissa is 250 and the index is 256 + 128 + 122 = 506; 1000
// to 1003 share it.
size_t LatencyHistogram::bucketOf(uint64_t v) {
    if (v < 256) return static_cast<size_t>(v);
    unsigned shift = static_cast<unsigned>(std::bit_width(v)) - 8;  // >= 1
    // Values from 2^41 up all land in the last bucket; without this the index would run past the
    // array.
    if (shift > 33) return kBuckets - 1;
    uint64_t mantissa = v >> shift;  // 128..255
    return 256 + (shift - 1) * 128 + static_cast<size_t>(mantissa - 128);
}

// Undoes bucketOf: index 506 gives shift 2 and mantissa 250, so the top is (251 << 2) - 1 = 1003.
// The next mantissa's first value less one is the last value of this bucket.
uint64_t LatencyHistogram::bucketTop(size_t i) {
    if (i < 256) return i;
    size_t shift = (i - 256) / 128 + 1;
    uint64_t mantissa = (i - 256) % 128 + 128;
    return ((mantissa + 1) << shift) - 1;
}

void LatencyHistogram::record(uint64_t micros) {
    ++buckets_[bucketOf(micros)];
    ++count_;
    // The maximum is kept exactly, apart from the buckets, so that percentile can cap its answer
    // with it.
    if (micros > max_) max_ = micros;
}

void LatencyHistogram::merge(const LatencyHistogram& o) {
    for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += o.buckets_[i];
    count_ += o.count_;
    if (o.max_ > max_) max_ = o.max_;
}

uint64_t LatencyHistogram::percentile(double q) const {
    if (count_ == 0) return 0;
    double want = q * static_cast<double>(count_);
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        seen += buckets_[i];
        // Skipping empty buckets matters for q = 0, which would otherwise stop at bucket 0
        // whatever was recorded.
        if (buckets_[i] > 0 && static_cast<double>(seen) >= want) {
            uint64_t top = bucketTop(i);
            // A bucket's top can lie above everything recorded: 1003 is cut to 1000 in the
            // example, so no percentile exceeds the maximum.
            return top < max_ ? top : max_;
        }
    }
    return max_;
}

const char* kindName(int kind) {
    switch (kind) {
    case kRelay: return "relay";
    case kCouple: return "couple";
    case kScore: return "score";
    case kList: return "list";
    case kExtendedList: return "xlist";
    default: return "?";
    }
}

namespace {
double ms(uint64_t micros) { return static_cast<double>(micros) / 1000.0; }
// A run that ended before any time was measured reports a rate of 0 instead of dividing by zero.
double perSecond(uint64_t n, double seconds) { return seconds > 0 ? static_cast<double>(n) / seconds : 0; }
bool timed(int kind) { return kind == kRelay || kind == kList || kind == kExtendedList; }
}  // namespace

nlohmann::json toJson(const Summary& s) {
    nlohmann::json j;
    j["host"] = s.host;
    j["port"] = s.port;
    j["game_servers"] = s.gameServers;
    j["rate"] = s.rate;
    j["seconds"] = s.seconds;
    j["connect_ms"] = ms(s.connectMicros);
    j["relay_deliveries"] = s.relayDeliveries;
    j["unanswered"] = s.unanswered;
    // A negative time means it was not measured; null keeps that apart from a real 0 ms.
    j["settle_ms"] = s.settleMicros < 0 ? nlohmann::json(nullptr) : nlohmann::json(ms(static_cast<uint64_t>(s.settleMicros)));
    j["error"] = s.error;
    uint64_t total = 0;
    for (int k = 0; k < kKindCount; ++k) {
        const KindStats& ks = s.kinds[static_cast<size_t>(k)];
        total += ks.sent;
        nlohmann::json e;
        e["sent"] = ks.sent;
        e["per_second"] = perSecond(ks.sent, s.seconds);
        if (timed(k)) {
            e["answered"] = ks.answered;
            e["p50_ms"] = ms(ks.latency.percentile(0.50));
            e["p90_ms"] = ms(ks.latency.percentile(0.90));
            e["p99_ms"] = ms(ks.latency.percentile(0.99));
            e["max_ms"] = ms(ks.latency.max());
        }
        // Kinds with nothing sent are written too, so a reader of the JSON finds each key; the
        // text table leaves them out.
        j["requests"][kindName(k)] = e;
    }
    j["total_sent"] = total;
    j["total_per_second"] = perSecond(total, s.seconds);
    return j;
}

std::string toText(const Summary& s) {
    std::string out;
    char line[256];
    uint64_t total = 0;
    for (const auto& k : s.kinds) total += k.sent;
    // The temporary string behind c_str() lives until the end of this full expression, so the
    // pointer is valid during the call. The cast drops any fraction of the rate.
    std::snprintf(line, sizeof line, "%s:%d, %d game servers, %.1f s, %s\n", s.host.c_str(), s.port, s.gameServers,
                  s.seconds, s.rate > 0 ? (std::to_string(static_cast<long long>(s.rate)) + " requests/s asked").c_str() : "flat out");
    out += line;
    std::snprintf(line, sizeof line, "%-7s %10s %10s %10s %9s %9s %9s %9s\n", "request", "sent", "per s", "answered",
                  "p50 ms", "p90 ms", "p99 ms", "max ms");
    out += line;
    for (int k = 0; k < kKindCount; ++k) {
        const KindStats& ks = s.kinds[static_cast<size_t>(k)];
        if (ks.sent == 0) continue;
        if (timed(k)) {
            std::snprintf(line, sizeof line, "%-7s %10llu %10.0f %10llu %9.2f %9.2f %9.2f %9.2f\n", kindName(k),
                          static_cast<unsigned long long>(ks.sent), perSecond(ks.sent, s.seconds),
                          static_cast<unsigned long long>(ks.answered), ms(ks.latency.percentile(0.50)),
                          ms(ks.latency.percentile(0.90)), ms(ks.latency.percentile(0.99)), ms(ks.latency.max()));
        } else {
            std::snprintf(line, sizeof line, "%-7s %10llu %10.0f %10s %9s %9s %9s %9s\n", kindName(k),
                          static_cast<unsigned long long>(ks.sent), perSecond(ks.sent, s.seconds), "-", "-", "-", "-", "-");
        }
        out += line;
    }
    std::snprintf(line, sizeof line, "%-7s %10llu %10.0f\n", "total", static_cast<unsigned long long>(total),
                  perSecond(total, s.seconds));
    out += line;
    std::snprintf(line, sizeof line, "relay deliveries %llu, list queries unanswered %llu, slowest connect %.2f ms\n",
                  static_cast<unsigned long long>(s.relayDeliveries), static_cast<unsigned long long>(s.unanswered),
                  ms(s.connectMicros));
    out += line;
    if (s.settleMicros >= 0) {
        std::snprintf(line, sizeof line, "results settled %.1f ms after the last send\n", ms(static_cast<uint64_t>(s.settleMicros)));
        out += line;
    }
    if (!s.error.empty()) out += "stopped early: " + s.error + "\n";
    return out;
}

}  // namespace gsbench
