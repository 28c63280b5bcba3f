#pragma once
// The core file: an ELF core with the crashing thread's registers, the process's notes and its
// readable memory, written without the system's core handling, for gdb to open beside the
// executable.

#include "log/crash/CrashFacts.h"
#include "log/crash/MemoryMap.h"

namespace crashreport {

/// Writes the core file to fd. Chooses which mappings carry their bytes (recorded in their
/// dumpSize): the crashing thread's stack first, then writable memory, then read-only private
/// data, up to 256 MiB. Async-signal-safe; one caller at a time.
void writeCore(int fd, const CrashFacts& f, const ProcessFacts& process, MemoryMap& maps);

}  // namespace crashreport
