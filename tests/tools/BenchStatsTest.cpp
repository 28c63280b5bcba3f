// orvo-bench's latency histogram: every value lands in a bucket that holds it, within 1%, and the
// percentiles of known distributions come out right, also after merging.

#include <gtest/gtest.h>

#include "tools/BenchStats.h"

using gsbench::LatencyHistogram;

TEST(LatencyHistogram, BucketsHoldTheirValuesWithinOnePercent) {
    for (uint64_t v : {0ull, 1ull, 255ull, 256ull, 257ull, 511ull, 512ull, 1000ull, 12345ull, 999999ull,
                       (1ull << 32) + 7, (1ull << 40) - 1}) {
        size_t b = LatencyHistogram::bucketOf(v);
        ASSERT_LT(b, LatencyHistogram::kBuckets) << v;
        uint64_t top = LatencyHistogram::bucketTop(b);
        EXPECT_GE(top, v) << v;
        EXPECT_LE(static_cast<double>(top - v), static_cast<double>(v) / 100.0 + 0.5) << v;
        if (b > 0) {
            EXPECT_LT(LatencyHistogram::bucketTop(b - 1), v) << v;
        }
    }
    // Beyond the range everything falls into the last bucket rather than outside the array.
    EXPECT_EQ(LatencyHistogram::bucketOf(~0ull), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogram, PercentilesOfKnownDistributions) {
    LatencyHistogram empty;
    EXPECT_EQ(empty.percentile(0.5), 0u);
    EXPECT_EQ(empty.max(), 0u);

    LatencyHistogram a, b;
    for (uint64_t v = 1; v <= 5000; ++v) a.record(v);
    for (uint64_t v = 5001; v <= 10000; ++v) b.record(v);
    a.merge(b);
    EXPECT_EQ(a.count(), 10000u);
    EXPECT_EQ(a.max(), 10000u);
    struct Case {
        double q;
        double expected;
    };
    for (Case c : {Case{0.5, 5000}, Case{0.9, 9000}, Case{0.99, 9900}, Case{1.0, 10000}}) {
        EXPECT_NEAR(static_cast<double>(a.percentile(c.q)), c.expected, c.expected / 100.0) << c.q;
    }

    // One slow outlier shows in the maximum, not in p99.
    LatencyHistogram tail;
    for (int i = 0; i < 999; ++i) tail.record(100);
    tail.record(2'000'000);
    EXPECT_EQ(tail.percentile(0.99), 100u);
    EXPECT_EQ(tail.max(), 2'000'000u);
    EXPECT_EQ(tail.percentile(1.0), 2'000'000u);
}
