#pragma once
// Dates of the crash report: the files' names, the report's time text and the local time, worked
// out in the handler from a table of the zone's offsets that is prepared at install time.

#include <cstddef>
#include <cstdint>

namespace crashreport {

/// "YYYY-MM-DD_hh_mm_ss_mmm_ERROR.<ext>" for a local time in milliseconds since the epoch.
/// Writes at most cap bytes including the NUL; returns the length. Async-signal-safe.
size_t fileName(char* out, size_t cap, int64_t localMs, const char* ext);

/// The report's time text "%d.%d.%d %02d:%02d:%02d" (year, day, month, hour, minute, second)
/// of a local time in seconds since the epoch, with the seconds rounded down to even.
/// Async-signal-safe.
size_t timeText(char* out, size_t cap, int64_t localSeconds);

/// Fills the table of the local zone's offsets from 30 years back (module file times) to 10
/// years ahead. Allocates and reads the zone database: install time only; a later call replaces
/// the table.
void buildZoneTable();

/// Seconds east of UTC in the local zone at a UTC time, from the table (0 before it is built).
/// Async-signal-safe.
int32_t localOffsetAt(int64_t utcSeconds);

}  // namespace crashreport
