#pragma once
// When the week and month ranking tables roll over, and the label of the period that ends: plain
// functions over plain data, with the clock and the time zone passed in.
//
// A period begins at one boundary and ends at the next. Its label is the week (ISO 8601, "2026-W51")
// or the month ("2026-12") in which it began, in the reset time zone.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

enum class PeriodKind { Week, Month };

/// "week" or "month".
const char* periodKindName(PeriodKind kind);

/// A reset time: for a week the weekday (0 Sunday to 6 Saturday), for a month the day (1 to 28),
/// and the minute of that day. Absent: the tables of that kind are never reset by the clock.
struct PeriodRule {
    int day = 0;
    int minuteOfDay = 0;
};

/// The zone the reset times are read in: the machine's own (local), or a fixed offset from UTC.
struct ResetZone {
    bool local = true;
    int offsetSeconds = 0;
};

/// WeekReset: empty or "off", or a weekday (Mon ... Sun, any case) and a time "HH:MM". False
/// when the text is neither.
bool parseWeekReset(const std::string& text, std::optional<PeriodRule>& out);
/// MonthReset: empty or "off", or a day of the month from 1 to 28 and a time "HH:MM".
bool parseMonthReset(const std::string& text, std::optional<PeriodRule>& out);
/// ResetTimeZone: empty or "local" (the machine's), "UTC", or "UTC+HH:MM" / "UTC-HH:MM" (also
/// "UTC+H") up to 14 hours.
bool parseResetZone(const std::string& text, ResetZone& out);

/// The latest boundary of rule at or before now.
time_t lastBoundary(PeriodKind kind, const PeriodRule& rule, const ResetZone& zone, time_t now);
/// The label of the period that ends at boundary (the period that began at the boundary before).
std::string endedPeriodLabel(PeriodKind kind, const PeriodRule& rule, const ResetZone& zone, time_t boundary);
/// The label of the period under way at now.
std::string currentPeriodLabel(PeriodKind kind, const PeriodRule& rule, const ResetZone& zone, time_t now);

/// now as "YYYY-MM-DD HH:MM:SS" in UTC, for DATETIME columns.
std::string utcDateTime(time_t t);
