// Installation and the fatal-signal handler: gathers the crash's facts and has the text report
// and the core file written beside the executable.

#include "log/CrashReporter.h"

#if !defined(__x86_64__)
#error "the crash reporter reads x86-64 registers"
#endif

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <vector>

#include "base/Thread.h"
#include "log/SystemInfo.h"
#include "log/crash/CoreFile.h"
#include "log/crash/CrashFacts.h"
#include "log/crash/CrashTime.h"
#include "log/crash/ExceptionKind.h"
#include "log/crash/MemoryMap.h"
#include "log/crash/SafeFormat.h"
#include "log/crash/SafeIo.h"
#include "log/crash/TextReport.h"

using namespace crashreport;

namespace {

// Prepared at install time; the handler only reads them.
ProcessFacts g_process;
char g_reportPrefix[kPathSize] = "";  // folder of the report files, with its trailing '/'

// The handler's working storage: too large for the alternate signal stack.
MemoryMap g_maps;

std::atomic<bool> reportWritten{false};
std::atomic<bool> g_ownCore{true};  // CrashCore: own (true) or system
std::atomic<bool> reportDone{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// An uncaught C++ exception: terminate() records it here before it aborts, so that the report
// of the SIGABRT that follows names it. Written once, by the terminating thread, before the flag.
struct CxxException {
    std::atomic<bool> recorded{false};
    char type[256] = {};
    char what[512] = {};  // empty when the exception has no what()
};
CxxException g_cxx;

// A report line is one line: line breaks inside a text become blanks.
void copyOneLine(char* dst, size_t cap, const char* src) {
    size_t n = 0;
    for (; src && src[n] && n + 1 < cap; ++n) dst[n] = (src[n] == '\r' || src[n] == '\n') ? ' ' : src[n];
    dst[n] = '\0';
}

[[noreturn]] void terminateHandler() {
    if (std::exception_ptr current = std::current_exception(); current && !g_cxx.recorded.load()) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        int status = -1;
        char* readable = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
        copyOneLine(g_cxx.type, sizeof g_cxx.type, readable ? readable : type ? type->name() : "unknown");
        std::free(readable);
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            copyOneLine(g_cxx.what, sizeof g_cxx.what, e.what());
        } catch (...) {
        }
        g_cxx.recorded.store(true);
    }
    std::abort();
}

void writeReports(int signo, siginfo_t* info, void* context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    CrashFacts f{};
    f.signo = signo;
    f.info = info;
    f.uc = uc;
    f.rip = greg(uc, REG_RIP);
    f.rsp = greg(uc, REG_RSP);
    f.kind = kindOf(signo, info->si_code);
    // The abort that ends an uncaught C++ exception is reported as that exception.
    if (signo == SIGABRT && info->si_code <= 0 && g_cxx.recorded.load())
        f.kind = Kind{kCxxExceptionCode, kindText(kCxxExceptionCode)};
    f.cxxType = g_cxx.type;
    f.cxxWhat = g_cxx.what;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    f.utcSeconds = now.tv_sec;
    f.localSeconds = f.utcSeconds + localOffsetAt(f.utcSeconds);
    f.localMs = f.localSeconds * 1000 + now.tv_nsec / 1000000;

    g_maps.read();

    // A fault next to the stack pointer outside any writable mapping is the stack running into
    // its guard.
    if (f.kind.code == kAccessViolationCode) {
        uint64_t fault = reinterpret_cast<uintptr_t>(info->si_addr);
        const Mapping* m = g_maps.find(fault);
        bool nearSp = fault + 0x10000 >= f.rsp && fault <= f.rsp + 0x10000;
        if (nearSp && (!m || !(m->flags & kProtWrite))) f.kind = Kind{kStackOverflowCode, "a Stack Overflow"};
    }

    static char path[kPathSize + 64];
    size_t prefix = format(path, sizeof path, "%s", g_reportPrefix);
    fileName(path + prefix, sizeof path - prefix, f.localMs, "log");
    // Both files hold the process's memory or its settings, secrets included: the owner's alone, a
    // new file or none (a planted file or link is never written through).
    int reportFd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (reportFd < 0) {
        debugOutput("Error creating exception report\r\n");
        return;
    }
    writeTextReport(reportFd, f, g_process, g_maps);
    ::fsync(reportFd);
    ::close(reportFd);

    if (!g_ownCore.load()) return;  // the re-raised signal's default action dumps the core
    fileName(path + prefix, sizeof path - prefix, f.localMs, "dmp");
    int coreFd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (coreFd < 0) return;
    debugOutput("writing minidump\r\n");
    writeCore(coreFd, f, g_process, g_maps);
    ::close(coreFd);
}

void crashSignalHandler(int signo, siginfo_t* info, void* context) {
    int savedErrno = errno;
    toplevelfilter(signo, info, context);
    // End the process by the same signal: it stays pending while this handler runs and is
    // delivered with the default action as soon as the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signo);
    errno = savedErrno;
}

// The calling thread's alternate signal stack, released when the thread ends.
struct AltStack {
    void* base = nullptr;
    size_t size = 0;
    ~AltStack() {
        if (!base) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(base, size);
    }
};
thread_local AltStack t_altStack;

}  // namespace

void installCrashStackForThisThread() {
    if (t_altStack.base) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one already
    long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    size_t usable = 64 * 1024;
    if (minimum > 0 && static_cast<size_t>(minimum) * 4 > usable) usable = static_cast<size_t>(minimum) * 4;
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    usable = (usable + page - 1) / page * page;
    size_t total = usable + page;  // one guard page below the stack
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    ::mprotect(base, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(base) + page;
    ss.ss_size = usable;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(base, total);
        return;
    }
    t_altStack.base = base;
    t_altStack.size = total;
}

bool GetWindowsVersionText(std::string& name, std::string& version) {
    name.clear();
    osDescription(name);
    struct utsname u {};
    if (::uname(&u) != 0) {
        version.clear();
        return false;
    }
    version = u.release;
    return true;
}

void installCrashReporter(const std::string& versionText, const std::string& reportFolder) {
    ProcessFacts& in = g_process;
    std::string exe = getModulePath();
    copyText(in.exePath, sizeof in.exePath, exe.empty() ? "Unknown" : exe.c_str());
    std::string name = moduleBaseName();
    copyText(in.name, sizeof in.name, name.empty() ? "Unknown" : name.c_str());

    std::string folder = reportFolder;
    if (folder.empty() && !exe.empty()) folder = exe.substr(0, exe.rfind('/') + 1);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    copyText(g_reportPrefix, sizeof g_reportPrefix, folder.c_str());

    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        copyText(in.user, sizeof in.user, found->pw_name);
    else
        copyText(in.user, sizeof in.user, "Unknown");

    std::string osName, osVersion;
    GetWindowsVersionText(osName, osVersion);
    copyText(in.osName, sizeof in.osName, osName.c_str());
    copyText(in.osVersion, sizeof in.osVersion, osVersion.c_str());

    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    in.processors = processors > 0 ? static_cast<int>(processors) : 1;
    for (int& part : in.version) part = 0;
    std::sscanf(versionText.c_str(), "%d.%d.%d.%d", &in.version[0], &in.version[1], &in.version[2], &in.version[3]);

    buildZoneTable();
    openMemoryProbe();

    installCrashStackForThisThread();
    // Every thread started later through the thread registry gets its own.
    orvo::setThreadStartHook(installCrashStackForThisThread);
    std::set_terminate(terminateHandler);

    struct sigaction sa {};
    sa.sa_sigaction = crashSignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // A fault inside the handler then ends the process at once instead of re-entering it.
    for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
    // A closed standard error must not end the process halfway through the report. A SIGPIPE
    // left pending loses to the re-raised crash signal: the kernel delivers the fault signals
    // first and otherwise the lowest number, and SIGABRT is below SIGPIPE.
    sigaddset(&sa.sa_mask, SIGPIPE);
    for (int s : kFatalSignals) ::sigaction(s, &sa, nullptr);
}

void setCrashCoreBySystem(bool bySystem) {
    g_ownCore.store(!bySystem);
    rlimit core{};
    if (bySystem && ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur < core.rlim_max) {
        core.rlim_cur = core.rlim_max;
        ::setrlimit(RLIMIT_CORE, &core);
    }
}

int toplevelfilter(int signo, siginfo_t* info, void* context) {
    if (reportWritten.exchange(true)) {
        // Another thread is writing the report; it ends the process when done. Wait for that
        // (bounded), so that this thread's own death does not cut the report short.
        timespec step{0, 50 * 1000 * 1000};
        for (int i = 0; i < 20 * 300 && !reportDone.load(); ++i) ::nanosleep(&step, nullptr);
        return 0;
    }
    writeReports(signo, info, context);
    reportDone.store(true);
    return 0;
}
