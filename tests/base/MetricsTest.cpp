// The counters behind /metrics: sharded counts add up across threads, and durations land in the
// bucket whose upper bound they do not pass.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/Metrics.h"

using orvo::FrameCounters;
using orvo::Histogram;
using orvo::ShardedCounter;

TEST(Metrics, ShardedCountsFromManyThreadsAddUp) {
    ShardedCounter counter;
    FrameCounters frames;
    constexpr int kThreads = 8;
    constexpr int kAdds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAdds; ++i) {
                counter.add();
                frames.add(static_cast<uint8_t>(t % 5));  // categories 0 to 4
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.value(), uint64_t{kThreads} * kAdds);
    // Threads 0 and 5 send category 0, thread 4 category 4: all three count as "other".
    EXPECT_EQ(frames.value(0), uint64_t{3} * kAdds);
    EXPECT_EQ(frames.value(1), uint64_t{2} * kAdds);
    EXPECT_EQ(frames.value(2), uint64_t{2} * kAdds);
    EXPECT_EQ(frames.value(3), uint64_t{1} * kAdds);
}

TEST(Metrics, DurationsLandInTheFirstBucketTheyDoNotPass) {
    struct Case {
        int64_t us;
        size_t bucket;
    } cases[] = {
        {0, 0},        {500, 0},        {501, 1},         {1000, 1},
        {9999, 4},     {10000, 4},      {10001, 5},       {10000000, Histogram::kBounds - 1},
        {10000001, Histogram::kBounds}, {-5, 0},  // a clock step backwards counts as no time
    };
    for (const Case& c : cases) {
        Histogram h;
        h.observe(std::chrono::microseconds(c.us));
        Histogram::Snapshot s = h.snapshot();
        EXPECT_EQ(s.count, 1u) << c.us;
        EXPECT_EQ(s.buckets[c.bucket], 1u) << c.us;
        EXPECT_EQ(s.sumUs, static_cast<uint64_t>(c.us > 0 ? c.us : 0)) << c.us;
    }
}
