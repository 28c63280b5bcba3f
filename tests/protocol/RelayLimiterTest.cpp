// The relay budget of one connection, over a made-up millisecond tick.

#include <gtest/gtest.h>

#include "protocol/RelayLimiter.h"

namespace {

// How many of count relays, sent at one tick, are allowed.
int allowedAt(RelayLimiter& l, uint32_t now, uint32_t rate, int count) {
    int allowed = 0;
    for (int i = 0; i < count; ++i) allowed += l.allow(now, rate) ? 1 : 0;
    return allowed;
}

TEST(RelayLimiter, BurstOfOneSecondThenTheRate) {
    RelayLimiter l;
    const uint32_t start = 0xFFFFF000u;  // the tick wraps during the test
    EXPECT_EQ(allowedAt(l, start, 100, 500), 100);  // a full bucket: one second's worth
    EXPECT_EQ(allowedAt(l, start + 10, 100, 5), 1);   // 10 ms add one relay
    EXPECT_EQ(allowedAt(l, start + 15, 100, 5), 0);   // half a relay is not one
    EXPECT_EQ(allowedAt(l, start + 20, 100, 5), 1);
    EXPECT_EQ(allowedAt(l, start + 520, 100, 500), 50);
    // A long pause refills the bucket to one second's worth, no more.
    EXPECT_EQ(allowedAt(l, start + 60000, 100, 500), 100);
    // Rate 0 is no limit.
    EXPECT_EQ(allowedAt(l, start + 60000, 0, 10000), 10000);
}

TEST(RelayLimiter, RefusedRelaysAreReportedOnceAPeriod) {
    RelayLimiter l;
    EXPECT_EQ(l.takeReport(0), 0u);
    allowedAt(l, 1000, 10, 15);      // 5 refused
    EXPECT_EQ(l.takeReport(1000), 5u);  // the first report comes at once
    allowedAt(l, 2000, 10, 20);         // 10 allowed again, 10 refused
    EXPECT_EQ(l.takeReport(2000), 0u);  // within the period: counted, not reported
    EXPECT_EQ(l.takeReport(1000 + RelayLimiter::kReportPeriod - 1), 0u);
    EXPECT_EQ(l.takeReport(1000 + RelayLimiter::kReportPeriod), 10u);
    allowedAt(l, 70000, 10, 13);
    EXPECT_EQ(l.takeRest(), 3u);  // what is left at close
    EXPECT_EQ(l.takeRest(), 0u);
    l.reset();
    EXPECT_EQ(allowedAt(l, 70000, 10, 20), 10);  // a new connection starts with a full bucket
    EXPECT_EQ(l.takeReport(70000), 10u);          // and reports its first refusal at once
}

}  // namespace
