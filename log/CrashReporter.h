#pragma once
// The crash reporter: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) the first
// crashing thread writes a text report and an ELF core file beside the executable, named after
// the local time of the crash, and the process then ends by the same signal.
//
// The handler runs on an alternate signal stack and does only async-signal-safe work: everything
// that needs allocation or locks (paths, user and system texts, the time-zone table) is prepared
// by installCrashReporter.

#include <signal.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

/// Installs toplevelfilter for the fatal signals, a terminate handler that records an uncaught
/// C++ exception (its type and what()) so that the report of the abort names it as a C++
/// exception, and gives the calling thread an alternate signal stack. Reports go to
/// reportFolder, or beside the executable when it is empty.
/// Main thread, at start, before other threads exist; a later call replaces the settings.
void installCrashReporter(const std::string& reportFolder = {});

/// Gives the calling thread an alternate signal stack (released when the thread ends), so that a
/// stack overflow on it is still reported. Any thread, at its start; a second call does nothing.
void installCrashStackForThisThread();

/// The fatal-signal filter: the first crash of the process writes the report and the core file;
/// a crash in another thread meanwhile waits until that is done. Always returns 0; the signal
/// handler then restores the default action and raises the signal again.
int toplevelfilter(int signo, siginfo_t* info, void* context);

/// The operating system's name (the one-line host description) and the kernel release.
/// Allocates: install time only. Returns false when the kernel could not be asked.
bool GetWindowsVersionText(std::string& name, std::string& version);

// Pure pieces of the report, usable without a crash.
namespace crashreport {

struct Kind {
    uint32_t code;  // exception code printed in the first line
    const char* text;
};

/// The exception code and kind text for a fatal signal and its si_code. Signals that the
/// kernel did not raise for a fault (si_code <= 0: kill, abort) are "an Unknown exception type"
/// with the signal number as code.
Kind kindOf(int signo, int siCode);

/// The kind text of an exception code ("an Unknown exception type" when not known).
const char* kindText(uint32_t code);

/// "YYYY-MM-DD_hh_mm_ss_mmm_ERROR.<ext>" for a local time in milliseconds since the epoch.
/// Writes at most cap bytes including the NUL; returns the length.
size_t fileName(char* out, size_t cap, int64_t localMs, const char* ext);

/// The report's time text "%d.%d.%d %02d:%02d:%02d" (year, day, month, hour, minute, second)
/// of a local time in seconds since the epoch, with the seconds rounded down to even.
size_t timeText(char* out, size_t cap, int64_t localSeconds);

/// The handler's printf subset: flags '-' and '0', a width, length 'l', 'll' or 'z', and the
/// conversions d, u, x, X, s, c and %. Writes at most cap bytes including the NUL (cap > 0);
/// returns the length written. Async-signal-safe.
size_t format(char* out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
size_t vformat(char* out, size_t cap, const char* fmt, va_list args);

}  // namespace crashreport
