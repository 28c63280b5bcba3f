#include "base/Metrics.h"

#include <algorithm>

namespace orvo {

namespace {

// Constant-initialised (atomics only): ready before any static constructor may count, and without
// a destructor that could run while a detached thread still counts at exit.
constinit Metrics g_metrics;

std::atomic<size_t> g_nextShard{0};

}  // namespace

Metrics& Metrics::Get() { return g_metrics; }

size_t ShardedCounter::shard() {
    thread_local const size_t index = g_nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return index;
}

uint64_t ShardedCounter::value() const {
    uint64_t sum = 0;
    for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
}

void Histogram::observe(std::chrono::microseconds elapsed) {
    const uint64_t us = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
    const size_t bucket = static_cast<size_t>(std::lower_bound(kBoundsUs.begin(), kBoundsUs.end(), us) - kBoundsUs.begin());
    buckets_[bucket].add();
    sumUs_.add(us);
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot s;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        s.buckets[i] = buckets_[i].value();
        s.count += s.buckets[i];
    }
    s.sumUs = sumUs_.value();
    return s;
}

}  // namespace orvo
