#pragma once
// The crash reporter: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) the first
// crashing thread writes a text report and an ELF core file beside the executable, named after
// the local time of the crash, and the process then ends by the same signal.
//
// The handler runs on an alternate signal stack and does only async-signal-safe work: everything
// that needs allocation or locks (paths, user and system texts, the time-zone table) is prepared
// by installCrashReporter. Its pieces live in log/crash/.

#include <signal.h>

#include <string>

/// Installs toplevelfilter for the fatal signals, a terminate handler that records an uncaught
/// C++ exception (its type and what()) so that the report of the abort names it as a C++
/// exception, and gives the calling thread an alternate signal stack (and every thread that the
/// thread registry starts later). versionText is the build's version "major.minor.patch.build", shown in the report for the executable. Reports go to
/// reportFolder, or beside the executable when it is empty.
/// Main thread, at start, before other threads exist; a later call replaces the settings.
void installCrashReporter(const std::string& versionText, const std::string& reportFolder = {});

/// Whether the reporter writes a core file of its own after the text report (the default), or
/// leaves the core to the system: then the core size limit's soft value is raised to its hard one
/// (so that the re-raised signal's default action dumps the core to the kernel's core_pattern,
/// systemd-coredump on a systemd machine), and only the text report is written. Main thread,
/// after installCrashReporter.
void setCrashCoreBySystem(bool bySystem);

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
