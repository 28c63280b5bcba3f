// Crashes on request, for the crash reporter's tests.
//   crash_helper <mode> [report folder]
// A mode prefixed with "no-vm-read:" first makes process_vm_readv fail with EPERM, as some
// sandboxes do, so that the reporter has to read memory the other way.
// Before crashing it prints "crash-function 0x<address>" with the function in which the fault
// happens (when the fault is in this program's own code).

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "log/CrashReporter.h"
#include "base/Thread.h"

namespace {

// Shown in the report as the helper's own file and product version.
const char* const kHelperVersion = "1.2.3.4";

// Volatile, so that the compiler has to carry out the read or division whose result is stored
// here.
volatile int g_sink;

void announce(const void* function) {
    std::printf("crash-function %p\n", function);
    // A process killed by a signal does not flush stdio, so without this the line would be lost
    // when stdout is a pipe.
    std::fflush(stdout);
}

// Kept out of line so that the fault lies inside the function whose address was announced. The
// pointer itself is volatile too, which stops the compiler from reasoning that it is null.
__attribute__((noinline)) void crashNullWrite() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline)) void crashReadUnmapped() {
    // Below the lowest address the kernel ever maps.
    volatile int* volatile source = reinterpret_cast<volatile int*>(0x12340);
    g_sink = *source;
}

__attribute__((noinline)) void crashDivide() {
    volatile int dividend = 1, divisor = 0;
    g_sink = dividend / divisor;
}

__attribute__((noinline)) void crashIllegal() { __builtin_trap(); }

[[noreturn]] void throwRuntimeError() { throw std::runtime_error("no such row\n(sn 7)"); }

[[noreturn]] void throwInt() { throw 7; }

// The volatile frame, read again after the inner call, keeps the recursion from becoming a loop.
// Each level takes at least 512 bytes, so 1 MiB of stack lasts for fewer than 2048 levels.
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void crashStackOverflow() { g_sink = recurse(0); }

// Runs a crash function on a thread of its own. With a counter it first waits until `expected`
// threads have arrived; with a null counter it goes straight to the body.
class CrashThread : public orvo::Thread {
public:
    CrashThread(void (*body)(), std::atomic<int>* ready, int expected)
        : body_(body), ready_(ready), expected_(expected) {}
    uint32_t Run() override {
        if (ready_) {
            ready_->fetch_add(1);
            // Spins instead of sleeping so that the threads fault as close together as possible:
            // with two, the first raises the counter to 1 and spins until the second makes it 2.
            while (ready_->load() < expected_) {
            }
        }
        body_();
        return 0;
    }

private:
    void (*body_)();
    std::atomic<int>* ready_;
    int expected_;
};

void crashInThreads(void (*body)(), int count) {
    static std::atomic<int> ready{0};
    for (int i = 0; i < count; ++i)
        orvo::ThreadManager::GetInstance().start(new CrashThread(body, count > 1 ? &ready : nullptr, count));
    // Returning to main would end the process, perhaps before a thread has crashed. The loop is
    // there because pause() returns after a handled signal.
    for (;;) pause();
}

// The filter loads the system call's number and compares it: a match falls through to the EPERM
// answer, anything else skips one instruction and is allowed. It cannot be removed again for the
// life of the process.
void denyProcessVmReadv() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without privileges the kernel accepts a filter only after no-new-privileges is set, hence
    // the order. Status 3 tells this failure from the 2 of a wrong call.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("seccomp");
        std::exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <mode> [report folder]\n", argv[0]);
        return 2;
    }
    // Comes before the mode is looked at, so that every crash below happens with the reporter in
    // place.
    installCrashReporter(kHelperVersion, argc > 2 ? argv[2] : "");
    const char* mode = argv[1];
    const char kNoVmRead[] = "no-vm-read:";
    // sizeof counts the closing null, so the prefix is 11 characters long; "no-vm-read:divide"
    // goes on as "divide".
    if (!std::strncmp(mode, kNoVmRead, sizeof kNoVmRead - 1)) {
        denyProcessVmReadv();
        mode += sizeof kNoVmRead - 1;
    }
    if (!std::strcmp(mode, "null-write")) {
        announce(reinterpret_cast<const void*>(&crashNullWrite));
        crashNullWrite();
    } else if (!std::strcmp(mode, "read-unmapped")) {
        announce(reinterpret_cast<const void*>(&crashReadUnmapped));
        crashReadUnmapped();
    } else if (!std::strcmp(mode, "divide")) {
        announce(reinterpret_cast<const void*>(&crashDivide));
        crashDivide();
    } else if (!std::strcmp(mode, "illegal")) {
        announce(reinterpret_cast<const void*>(&crashIllegal));
        crashIllegal();
    } else if (!std::strcmp(mode, "abort")) {
        // Nothing is announced here, since the signal is raised inside the C library.
        std::abort();
    } else if (!std::strcmp(mode, "throw")) {
        // No handler catches it, so std::terminate ends the process.
        throwRuntimeError();
    } else if (!std::strcmp(mode, "thread-throw-int")) {
        crashInThreads(throwInt, 1);
    } else if (!std::strcmp(mode, "thread-null-write")) {
        announce(reinterpret_cast<const void*>(&crashNullWrite));
        crashInThreads(crashNullWrite, 1);
    } else if (!std::strcmp(mode, "two-threads")) {
        announce(reinterpret_cast<const void*>(&crashNullWrite));
        crashInThreads(crashNullWrite, 2);
    } else if (!std::strcmp(mode, "thread-stack-overflow")) {
        crashInThreads(crashStackOverflow, 1);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    return 0;
}
