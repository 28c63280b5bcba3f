#pragma once
// The text report: what happened and where, the machine, the registers, the bytes at the fault,
// the raw stack and every loaded ELF image, each line ending in CR LF.

#include "log/crash/CrashFacts.h"
#include "log/crash/MemoryMap.h"

namespace crashreport {

/// Writes the whole report to fd through one fixed buffer. Async-signal-safe; one caller at a
/// time (the first crashing thread).
void writeTextReport(int fd, const CrashFacts& f, const ProcessFacts& process, const MemoryMap& maps);

}  // namespace crashreport
