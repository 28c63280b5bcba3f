/*
 * Turns times into text and UTC into local time with plain arithmetic, so that a signal handler
 * can do it without the C library's zone code. buildZoneTable asks localtime_r for the offsets
 * beforehand and stores them as spans; localOffsetAt later only searches that table. The two text
 * functions expect the offset to be added already, and both split the sum through
 * civilFromSeconds.
 */
#include "log/crash/CrashTime.h"

#include <time.h>

#include <atomic>
#include <climits>

#include "log/crash/SafeFormat.h"

namespace crashreport {

namespace {

struct Civil {
    int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil civilFromSeconds(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds toward zero, so a time before 1970 has to move to the day before: -1 gives
    // day 0 and rest -1, then day -1 and rest 86399, which is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Years are counted from 1 March in eras of 400, so that a leap day comes last in its year.
    // Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January 1970.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rest / 3600),
                 static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

// Local-time offsets: from each 'from' (UTC seconds) on, 'offset' seconds east of UTC.
struct ZoneSpan {
    int64_t from;
    int32_t offset;
};
constexpr size_t kMaxZoneSpans = 512;
ZoneSpan g_zone[kMaxZoneSpans];
std::atomic<size_t> g_zoneCount{0};

}  // namespace

size_t fileName(char* out, size_t cap, int64_t localMs, const char* ext) {
    int64_t seconds = localMs / 1000;
    int64_t ms = localMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    Civil c = civilFromSeconds(seconds);
    return format(out, cap, "%04d-%02d-%02d_%02d_%02d_%02d_%03d_ERROR.%s", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, static_cast<int>(ms), ext);
}

size_t timeText(char* out, size_t cap, int64_t localSeconds) {
    Civil c = civilFromSeconds(localSeconds);
    return format(out, cap, "%d.%d.%d %02d:%02d:%02d", c.year, c.day, c.month, c.hour, c.minute, c.second & ~1);
}

void buildZoneTable() {
    ::tzset();
    auto offsetAt = [](time_t t) {
        struct tm parts {};
        ::localtime_r(&t, &parts);
        return static_cast<int32_t>(parts.tm_gmtoff);
    };
    // Offsets found day by day and narrowed to the second at each change.
    const int64_t day = 86400;
    int64_t now = static_cast<int64_t>(::time(nullptr));
    int64_t from = now - 30 * 366 * day, until = now + 10 * 366 * day;
    size_t count = 0;
    int32_t current = offsetAt(static_cast<time_t>(from));
    // Reaches back to INT64_MIN, so a time before the scanned range gets the earliest offset
    // found.
    g_zone[count++] = ZoneSpan{INT64_MIN, current};
    for (int64_t t = from + day; t <= until && count < kMaxZoneSpans; t += day) {
        int32_t o = offsetAt(static_cast<time_t>(t));
        if (o == current) continue;
        int64_t lo = t - day, hi = t;  // offsetAt(lo) == current, offsetAt(hi) == o
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            if (offsetAt(static_cast<time_t>(mid)) == current)
                lo = mid;
            else
                hi = mid;
        }
        g_zone[count++] = ZoneSpan{hi, o};
        current = o;
    }
    // Released last: a reader that loads this count also sees the spans written before it.
    g_zoneCount.store(count, std::memory_order_release);
}

int32_t localOffsetAt(int64_t utcSeconds) {
    size_t count = g_zoneCount.load(std::memory_order_acquire);
    int32_t offset = count ? g_zone[0].offset : 0;
    // The spans ascend, so the last one starting at or before the time wins.
    for (size_t i = 0; i < count && g_zone[i].from <= utcSeconds; ++i) offset = g_zone[i].offset;
    return offset;
}

}  // namespace crashreport
