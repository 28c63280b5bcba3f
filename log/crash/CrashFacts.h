#pragma once
// What the text report and the core file are written from: facts about the process prepared at
// install time, and the facts of one crash gathered by the handler.

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "log/crash/ExceptionKind.h"

namespace crashreport {

constexpr size_t kPathSize = 4096;

/// Prepared at install time; the handler only reads it.
struct ProcessFacts {
    char exePath[kPathSize] = "Unknown";
    char name[256] = "Unknown";  // the executable's file name without folder and extension
    char user[256] = "Unknown";
    char osName[1024] = "";
    char osVersion[256] = "";
    int processors = 1;
    int version[4] = {0, 0, 0, 0};  // this build's version, shown for the executable
};

struct CrashFacts {
    int signo;
    const siginfo_t* info;
    const ucontext_t* uc;
    Kind kind;
    int64_t utcSeconds;
    int64_t localSeconds;
    int64_t localMs;
    uint64_t rip, rsp;
    // The uncaught C++ exception's type and what() (empty when it had none), for the report of
    // kCxxExceptionCode.
    const char* cxxType;
    const char* cxxWhat;
};

/// A general register of the crashed context; unsigned long long so that the values match the
/// formatter's "ll" conversions.
inline unsigned long long greg(const ucontext_t* uc, int r) {
    return static_cast<unsigned long long>(uc->uc_mcontext.gregs[r]);
}

inline unsigned long long segmentSs(const ucontext_t* uc) {
    // The kernel stores SS in the top 16 bits of CSGSFS when it says so in uc_flags.
    constexpr unsigned long kSigcontextSs = 0x2;
    if (uc->uc_flags & kSigcontextSs) return (greg(uc, REG_CSGSFS) >> 48) & 0xffff;
    return 0x2b;
}

inline unsigned long long segmentCs(const ucontext_t* uc) { return greg(uc, REG_CSGSFS) & 0xffff; }

}  // namespace crashreport
