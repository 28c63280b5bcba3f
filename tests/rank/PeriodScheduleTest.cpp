// The reset boundaries and period labels, against fixed instants in fixed zones.

#include <gtest/gtest.h>

#include <ctime>

#include "rank/PeriodSchedule.h"

namespace {

// Builds an instant from UTC calendar fields. timegm reads the fields as UTC whatever time zone
// the test machine uses, so the expected values hold everywhere. The month is given as 1 to 12 and
// shifted to tm's 0 to 11: utc(2026, 12, 21, 0, 0) sets tm_year 126 and tm_mon 11.
time_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return ::timegm(&tm);
}

// Goes through the setting parsers, so a case is written as a setting text. A text that fails to
// parse is reported, and a default rule is returned so that the table goes on.
PeriodRule rule(PeriodKind kind, const char* text) {
    std::optional<PeriodRule> r;
    bool ok = kind == PeriodKind::Week ? parseWeekReset(text, r) : parseMonthReset(text, r);
    EXPECT_TRUE(ok && r) << text;
    return r.value_or(PeriodRule{});
}

ResetZone zone(const char* text) {
    ResetZone z;
    EXPECT_TRUE(parseResetZone(text, z)) << text;
    return z;
}

}  // namespace

TEST(PeriodSchedule, BoundariesAndLabelsAroundEachReset) {
    struct Case {
        const char* name;
        PeriodKind kind;
        const char* rule;
        const char* zone;
        time_t now;
        time_t boundary;    // the last boundary at or before now
        const char* ended;  // the label of the period that ended there
        const char* current;
    } cases[] = {
        {"week, one second before Monday", PeriodKind::Week, "Mon 00:00", "UTC", utc(2026, 12, 20, 23, 59, 59),
         utc(2026, 12, 14, 0, 0), "2026-W50", "2026-W51"},
        {"week, at Monday", PeriodKind::Week, "Mon 00:00", "UTC", utc(2026, 12, 21, 0, 0), utc(2026, 12, 21, 0, 0),
         "2026-W51", "2026-W52"},
        {"week across the year, ISO week 53", PeriodKind::Week, "Mon 00:00", "UTC", utc(2027, 1, 4, 0, 0),
         utc(2027, 1, 4, 0, 0), "2026-W53", "2027-W01"},
        {"week, the reset day later in the week", PeriodKind::Week, "Thu 06:30", "UTC", utc(2026, 12, 14, 12, 0),
         utc(2026, 12, 10, 6, 30), "2026-W49", "2026-W50"},
        {"week in UTC+08:00: Monday there is Sunday in UTC", PeriodKind::Week, "Mon 00:00", "UTC+08:00",
         utc(2026, 12, 20, 16, 0), utc(2026, 12, 20, 16, 0), "2026-W51", "2026-W52"},
        {"week in UTC+08:00, a second earlier", PeriodKind::Week, "Mon 00:00", "UTC+08:00",
         utc(2026, 12, 20, 15, 59, 59), utc(2026, 12, 13, 16, 0), "2026-W50", "2026-W51"},
        {"month, one second before the 1st", PeriodKind::Month, "1 00:00", "UTC", utc(2026, 12, 31, 23, 59, 59),
         utc(2026, 12, 1, 0, 0), "2026-11", "2026-12"},
        {"month across the year", PeriodKind::Month, "1 00:00", "UTC", utc(2027, 1, 1, 0, 0), utc(2027, 1, 1, 0, 0),
         "2026-12", "2027-01"},
        {"month on the 15th at noon, before it", PeriodKind::Month, "15 12:00", "UTC", utc(2027, 1, 15, 11, 0),
         utc(2026, 12, 15, 12, 0), "2026-11", "2026-12"},
        {"month in UTC-05:00", PeriodKind::Month, "1 00:00", "UTC-5", utc(2027, 1, 1, 4, 59), utc(2026, 12, 1, 5, 0),
         "2026-11", "2026-12"},
    };
    // The ended label is taken from the boundary, the current label from now. With "Thu 06:30" and
    // now on Monday 14 December, the boundary is Thursday the 10th. The running period is named
    // after the ISO week of that start, W50, although the 14th itself lies in W51.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeriodRule r = rule(c.kind, c.rule);
        const ResetZone z = zone(c.zone);
        const time_t b = lastBoundary(c.kind, r, z, c.now);
        EXPECT_EQ(b, c.boundary);
        EXPECT_EQ(endedPeriodLabel(c.kind, r, z, b), c.ended);
        EXPECT_EQ(currentPeriodLabel(c.kind, r, z, c.now), c.current);
    }
}

TEST(PeriodSchedule, SettingTexts) {
    std::optional<PeriodRule> r;
    // A true return means that the text was understood, not that there is a reset: "off" succeeds
    // and leaves the rule unset.
    EXPECT_TRUE(parseWeekReset("off", r));
    EXPECT_FALSE(r);
    EXPECT_TRUE(parseWeekReset("", r));
    EXPECT_FALSE(r);
    // Case and extra spaces don't matter. Saturday is day 6, and 23:59 becomes minute 1439.
    EXPECT_TRUE(parseWeekReset(" sat  23:59 ", r));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->day, 6);
    EXPECT_EQ(r->minuteOfDay, 23 * 60 + 59);
    for (const char* bad : {"Mon", "Mon 0000", "Mon 1:5", "Mon 00:00 x", "Lun 00:00", "1 00:00"}) {
        EXPECT_FALSE(parseWeekReset(bad, r)) << bad;
    }
    // The highest accepted day is 28, which exists in every month, February included; 29 is
    // refused below. The hour may have one digit, the minutes may not.
    EXPECT_TRUE(parseMonthReset("28 7:05", r));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->day, 28);
    EXPECT_EQ(r->minuteOfDay, 7 * 60 + 5);
    for (const char* bad : {"0 00:00", "29 00:00", "Mon 00:00", "-1 00:00", "1"}) {
        EXPECT_FALSE(parseMonthReset(bad, r)) << bad;
    }
    ResetZone z;
    EXPECT_TRUE(parseResetZone("utc+05:45", z));
    EXPECT_FALSE(z.local);
    // Five hours and 45 minutes make 20700 seconds, so offsets need not be whole hours.
    EXPECT_EQ(z.offsetSeconds, 5 * 3600 + 45 * 60);
    for (const char* bad : {"UTC+", "UTC+15:00", "GMT", "Europe/Paris", "UTC 8"}) {
        EXPECT_FALSE(parseResetZone(bad, z)) << bad;
    }
}
