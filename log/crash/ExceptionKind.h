#pragma once
// What the report calls a crash: the exception code of its first line and the kind's text.

#include <cstdint>

namespace crashreport {

struct Kind {
    uint32_t code;  // exception code printed in the first line
    const char* text;
};

constexpr uint32_t kAccessViolationCode = 0xC0000005;
constexpr uint32_t kStackOverflowCode = 0xC00000FD;
/// The code of an uncaught C++ exception (the abort that ends it is reported under it).
constexpr uint32_t kCxxExceptionCode = 0xE06D7363;

/// The exception code and kind text for a fatal signal and its si_code. Signals that the
/// kernel did not raise for a fault (si_code <= 0: kill, abort) are "an Unknown exception type"
/// with the signal number as code. Async-signal-safe.
Kind kindOf(int signo, int siCode);

/// The kind text of an exception code ("an Unknown exception type" when not known).
/// Async-signal-safe.
const char* kindText(uint32_t code);

}  // namespace crashreport
