#pragma once
// The crash handler's printf subset: formats into a caller's buffer without allocating, locking
// or touching the locale, so that it can run inside a signal handler.

#include <cstdarg>
#include <cstddef>

namespace crashreport {

/// Flags '-' and '0', a width, length 'l', 'll' or 'z', and the conversions d, u, x, X, s, c and
/// %; an unknown conversion is written as it stands, a null string as "(null)". Writes at most
/// cap bytes including the NUL (nothing when cap is 0); returns the length written.
/// Async-signal-safe.
size_t format(char* out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
size_t vformat(char* out, size_t cap, const char* fmt, va_list args);

/// As vformat, but without the trailing NUL: writes at most cap bytes and returns their number.
size_t formatRaw(char* out, size_t cap, const char* fmt, va_list args);

}  // namespace crashreport
