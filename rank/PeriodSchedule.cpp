/*
 * Turns the reset settings into rules and zones, and computes period boundaries and labels from
 * them, with no state kept between calls. A boundary is found by reading now as civil time in the
 * zone, moving that date to the rule's day and clock, and converting back. When the result lies
 * after now, the boundary one week or month earlier is taken. Labels are formatted from the
 * boundary at which a period began, so both label functions go through lastBoundary.
 */
#include "rank/PeriodSchedule.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

namespace {

// The index is the weekday number of tm_wday (Sunday 0), which boundaryNear relies on when it
// subtracts rule.day.
const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool isOff(const std::string& s) { return s.empty() || ::strcasecmp(s.c_str(), "off") == 0; }

// "H:MM" or "HH:MM", 00:00 to 23:59.
bool parseClock(const std::string& s, int& minute) {
    size_t colon = s.find(':');
    // One or two characters before the colon and exactly two after: "9:30" passes, "9:5" and
    // "009:30" do not.
    if (colon == std::string::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i != colon && !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    // The checks above leave at most two digits on each side, so stoi cannot throw. minute is
    // written only on success.
    int h = std::stoi(s.substr(0, colon));
    int m = std::stoi(s.substr(colon + 1));
    if (h > 23 || m > 59) return false;
    minute = h * 60 + m;
    return true;
}

// Splits "A B" at its one run of blanks.
bool twoWords(const std::string& s, std::string& a, std::string& b) {
    // Expects trimmed text: a leading blank would make the first word empty and fail. A third word
    // fails too, as b would then hold a blank.
    size_t sp = s.find_first_of(" \t");
    if (sp == std::string::npos) return false;
    a = s.substr(0, sp);
    b = trimmed(s.substr(sp));
    return !a.empty() && !b.empty() && b.find_first_of(" \t") == std::string::npos;
}

// The civil time of t in zone.
std::tm civil(const ResetZone& zone, time_t t) {
    std::tm tm{};
    if (zone.local) {
        ::localtime_r(&t, &tm);
    } else {
        // Shifting first and then reading as UTC yields the zone's wall clock; fromCivil takes the
        // same offset off again.
        time_t shifted = t + zone.offsetSeconds;
        ::gmtime_r(&shifted, &tm);
    }
    return tm;
}

// The time of a civil time in zone; fields out of range are carried (day 0 is the last of the
// month before). A local time that a clock change skips is taken after the change.
time_t fromCivil(const ResetZone& zone, std::tm tm) {
    if (zone.local) {
        // The flag copied from now may be wrong for the boundary's date, so mktime is left to work
        // out whether summer time applies.
        tm.tm_isdst = -1;
        return ::mktime(&tm);
    }
    return ::timegm(&tm) - zone.offsetSeconds;
}

// The boundary of rule in the week or month that holds the civil date of tm.
std::tm boundaryNear(PeriodKind kind, const PeriodRule& rule, std::tm tm) {
    if (kind == PeriodKind::Week) {
        // Steps back 0 to 6 days to the rule's weekday: on a Wednesday (3) with a Friday rule (5),
        // (3 - 5 + 7) % 7 = 5 days. tm_mday may drop to 0 or below, which fromCivil carries into
        // the month before.
        tm.tm_mday -= (tm.tm_wday - rule.day + 7) % 7;
    } else {
        tm.tm_mday = rule.day;
    }
    tm.tm_hour = rule.minuteOfDay / 60;
    tm.tm_min = rule.minuteOfDay % 60;
    tm.tm_sec = 0;
    return tm;
}

std::string labelOf(PeriodKind kind, const ResetZone& zone, time_t begin) {
    std::tm tm = civil(zone, begin);
    char text[16];
    // %G is the year that owns the ISO week, which can differ from the calendar year: 2027-01-01
    // gives 2026-W53.
    std::strftime(text, sizeof text, kind == PeriodKind::Week ? "%G-W%V" : "%Y-%m", &tm);
    return text;
}

}  // namespace

const char* periodKindName(PeriodKind kind) { return kind == PeriodKind::Week ? "week" : "month"; }

bool parseWeekReset(const std::string& text, std::optional<PeriodRule>& out) {
    std::string s = trimmed(text);
    // Cleared first, so "off" and bad text both leave no rule; only the return value tells them
    // apart.
    out.reset();
    if (isOff(s)) return true;
    std::string day, clock;
    if (!twoWords(s, day, clock)) return false;
    PeriodRule rule;
    int found = -1;
    for (int d = 0; d < 7; ++d) {
        if (::strcasecmp(day.c_str(), kWeekdays[d]) == 0) found = d;
    }
    if (found < 0 || !parseClock(clock, rule.minuteOfDay)) return false;
    rule.day = found;
    out = rule;
    return true;
}

bool parseMonthReset(const std::string& text, std::optional<PeriodRule>& out) {
    std::string s = trimmed(text);
    out.reset();
    if (isOff(s)) return true;
    std::string day, clock;
    if (!twoWords(s, day, clock) || day.size() > 2) return false;
    for (char c : day) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    PeriodRule rule;
    rule.day = std::stoi(day);
    // With 28 as the limit the day exists in every month, so boundaryNear can set it without
    // spilling into the next one.
    if (rule.day < 1 || rule.day > 28 || !parseClock(clock, rule.minuteOfDay)) return false;
    out = rule;
    return true;
}

// Unlike the rule parsers, this leaves out unchanged when it returns false.
bool parseResetZone(const std::string& text, ResetZone& out) {
    std::string s = trimmed(text);
    if (s.empty() || ::strcasecmp(s.c_str(), "local") == 0) {
        out = ResetZone{};
        return true;
    }
    if (s.size() < 3 || ::strncasecmp(s.c_str(), "UTC", 3) != 0) return false;
    std::string rest = s.substr(3);
    if (rest.empty()) {
        out = ResetZone{false, 0};
        return true;
    }
    if (rest[0] != '+' && rest[0] != '-') return false;
    const int sign = rest[0] == '-' ? -1 : 1;
    rest = rest.substr(1);
    int minutes = 0;
    if (rest.find(':') != std::string::npos) {
        if (!parseClock(rest, minutes)) return false;
    } else {
        if (rest.empty() || rest.size() > 2) return false;
        for (char c : rest) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        minutes = std::stoi(rest) * 60;
    }
    // Tested before the sign is applied, so the limit holds in both directions. "UTC+5:30" gives
    // 330 minutes and an offset of 19800 seconds.
    if (minutes > 14 * 60) return false;
    out = ResetZone{false, sign * minutes * 60};
    return true;
}

time_t lastBoundary(PeriodKind kind, const PeriodRule& rule, const ResetZone& zone, time_t now) {
    std::tm near = boundaryNear(kind, rule, civil(zone, now));
    time_t b = fromCivil(zone, near);
    if (b <= now) return b;
    if (kind == PeriodKind::Week) {
        // Stepping back in civil fields, not by 7 * 86400 seconds, keeps the reset at the same
        // wall-clock time across a clock change. In January tm_mon becomes -1, which is carried to
        // December of the year before.
        near.tm_mday -= 7;
    } else {
        near.tm_mon -= 1;
    }
    return fromCivil(zone, near);
}

std::string endedPeriodLabel(PeriodKind kind, const PeriodRule& rule, const ResetZone& zone, time_t boundary) {
    // One second before the boundary still belongs to the ended period; the boundary itself would
    // find the period that starts there.
    return labelOf(kind, zone, lastBoundary(kind, rule, zone, boundary - 1));
}

std::string currentPeriodLabel(PeriodKind kind, const PeriodRule& rule, const ResetZone& zone, time_t now) {
    return labelOf(kind, zone, lastBoundary(kind, rule, zone, now));
}

std::string utcDateTime(time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}
