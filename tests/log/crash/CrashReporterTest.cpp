// The crash reporter: its text pieces directly, and real crashes of a helper program that runs
// from a folder of its own, so that the report and the core file land beside it.

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/procfs.h>
#include <sys/resource.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/crash/CrashTime.h"
#include "log/crash/ExceptionKind.h"
#include "log/crash/MemoryMap.h"
#include "log/crash/SafeFormat.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Text pieces.

TEST(CrashReportText, KindBySignalAndCode) {
    // The signal alone does not settle the kind: SIGFPE stands for eight of them here, told apart
    // by si_code. For the two sent signals the expected code is the signal's own number, 6 or 11.
    struct Case {
        int signo;
        int siCode;
        uint32_t code;
        const char* text;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0xC0000005, "an Access Violation"},
        {SIGSEGV, SEGV_ACCERR, 0xC0000005, "an Access Violation"},
        {SIGFPE, FPE_INTDIV, 0xC0000094, "an Integer Divide by Zero"},
        {SIGFPE, FPE_INTOVF, 0xC0000095, "an Integer Overflow"},
        {SIGFPE, FPE_FLTDIV, 0xC000008E, "a Float Divide by Zero"},
        {SIGFPE, FPE_FLTOVF, 0xC0000091, "a Float Overflow"},
        {SIGFPE, FPE_FLTUND, 0xC0000093, "a Float Underflow"},
        {SIGFPE, FPE_FLTRES, 0xC000008F, "a Float Inexact Result"},
        {SIGFPE, FPE_FLTINV, 0xC0000090, "a Float Invalid Operation"},
        {SIGFPE, FPE_FLTSUB, 0xC000008C, "a Array Bounds Exceeded"},
        {SIGILL, ILL_ILLOPN, 0xC000001D, "an Illegal Instruction"},
        {SIGILL, ILL_PRVOPC, 0xC0000096, "a Privileged Instruction"},
        {SIGBUS, BUS_ADRALN, 0x80000002, "a Datatype Misalignment"},
        {SIGBUS, BUS_ADRERR, 0xC0000006, "an In Page Error"},
        {SIGBUS, BUS_OBJERR, 0xC0000006, "an In Page Error"},
        // Sent rather than raised by a fault: kill(2), abort(3).
        {SIGABRT, SI_TKILL, 6, "an Unknown exception type"},
        {SIGSEGV, SI_USER, 11, "an Unknown exception type"},
    };
    for (const Case& c : cases) {
        crashreport::Kind k = crashreport::kindOf(c.signo, c.siCode);
        EXPECT_EQ(k.code, c.code) << c.signo << "/" << c.siCode;
        EXPECT_STREQ(k.text, c.text) << c.signo << "/" << c.siCode;
    }
    // A stack overflow arrives as a plain SIGSEGV and has no row above, so its text is looked up
    // by the code alone.
    EXPECT_STREQ(crashreport::kindText(0xC00000FD), "a Stack Overflow");
    EXPECT_STREQ(crashreport::kindText(0x12345678), "an Unknown exception type");
}

TEST(CrashReportText, FileNamesAndTimeText) {
    // 2024-03-05 14:07:09.042 local time.
    const int64_t seconds = 1709647629;
    // fileName takes milliseconds and timeText whole seconds, so 1709647629 * 1000 + 42 yields the
    // 09_042 in the name. That number reads 14:07:09 with no zone offset added: the caller passes
    // time already shifted to local.
    char text[128];
    crashreport::fileName(text, sizeof text, seconds * 1000 + 42, "log");
    EXPECT_STREQ(text, "2024-03-05_14_07_09_042_ERROR.log");
    crashreport::fileName(text, sizeof text, seconds * 1000 + 42, "dmp");
    EXPECT_STREQ(text, "2024-03-05_14_07_09_042_ERROR.dmp");
    // Day before month, seconds rounded down to even.
    crashreport::timeText(text, sizeof text, seconds);
    EXPECT_STREQ(text, "2024.5.3 14:07:08");
    // 2000 divides by 400 and so has a leap day. The last second of that day, 59, is rounded down
    // to 58 and does not spill into March.
    crashreport::timeText(text, sizeof text, 951782400 + 86399);  // 2000-02-29 23:59:59
    EXPECT_STREQ(text, "2000.29.2 23:59:58");
    // Before the epoch the division into days must round down, not toward zero: -1 is day -1,
    // second 86399, not a moment of 1970-01-01.
    crashreport::timeText(text, sizeof text, -1);  // 1969-12-31 23:59:59
    EXPECT_STREQ(text, "1969.31.12 23:59:58");
}

TEST(CrashReportText, FormatterMatchesPrintf) {
    char out[128];
    char expected[128];
// A macro hands the same argument list to both formatters, so the expected text cannot drift from
// the tested call. The do-while makes each use a single statement.
#define CHECK_FORMAT(...)                                             \
    do {                                                              \
        crashreport::format(out, sizeof out, __VA_ARGS__);            \
        std::snprintf(expected, sizeof expected, __VA_ARGS__);        \
        EXPECT_STREQ(out, expected);                                  \
    } while (0)
    CHECK_FORMAT("%s caused %s (0x%08x) ", "orvo-server", "an Access Violation", 0xC0000005u);
    CHECK_FORMAT("%04llx:%08llx.", 0x33ULL, 0x55d0c3a01234ULL);
    CHECK_FORMAT("0x%016llx: %016llx ", 0x7ffc00001000ULL, 0ULL);
    CHECK_FORMAT("File Size:  %-10lld  File Time:  %s", 123456LL, "2024.5.3 14:07:08");
    CHECK_FORMAT("%d%% memory in use. %d %d", 42, -7, 0);
    CHECK_FORMAT("[%5d] [%-5d] [%05d] [%c] [%X] [%u]", -42, 42, -42, 'x', 0xabcu, 4000000000u);
    // The lowest 64-bit number has no positive counterpart, so simply negating it as a signed
    // value would overflow. It is written as a subtraction because its digits alone do not fit a
    // signed literal.
    CHECK_FORMAT("%lld %llu %zu", -9223372036854775807LL - 1, 18446744073709551615ULL, sizeof(int));
#undef CHECK_FORMAT
    // Being volatile hides the null from the compiler's format checks. The C standard leaves "%s"
    // with null undefined, so the expected text is spelled out here and not taken from snprintf.
    const char* volatile none = nullptr;
    crashreport::format(out, sizeof out, "%s", none);
    EXPECT_STREQ(out, "(null)");

    // Output is cut to the buffer, always terminated.
    char small[8];
    // The result counts the characters stored, not those wanted, as snprintf would: 8 bytes hold 7
    // characters and the terminator.
    EXPECT_EQ(crashreport::format(small, sizeof small, "%s", "0123456789"), 7u);
    EXPECT_STREQ(small, "0123456");
    // With size 0 there is no room even for the terminator, and the count is 0.
    EXPECT_EQ(crashreport::format(small, 0, "%s", "x"), 0u);
}

// The offsets are worked out at install time and read in the handler: each change of offset
// must fall on its exact second.
TEST(CrashReportText, ZoneTableFindsEachChangeToTheSecond) {
    const char* saved = std::getenv("TZ");
    // The value is copied because the setenv below may make the pointer from getenv invalid.
    // Afterwards the pointer only tells whether TZ was set at all.
    std::string savedTz = saved ? saved : "";
    // Central European rules as a POSIX string, so that no zone database is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // The table has to be rebuilt after each change of TZ; localOffsetAt answers from the table
    // last built.
    crashreport::buildZoneTable();
    // M3.5.0 is the last Sunday in March, by default at 02:00 standard time, and M10.5.0/3 the
    // last Sunday in October at 03:00 summer time. Both are 01:00 UTC.
    const int64_t springForward = 1711846800;  // 2024-03-31 01:00:00 UTC
    const int64_t fallBack = 1729990800;       // 2024-10-27 01:00:00 UTC
    EXPECT_EQ(crashreport::localOffsetAt(springForward - 1), 3600);
    EXPECT_EQ(crashreport::localOffsetAt(springForward), 7200);
    EXPECT_EQ(crashreport::localOffsetAt(fallBack - 1), 7200);
    EXPECT_EQ(crashreport::localOffsetAt(fallBack), 3600);
    // Module file times reach far back: 2000-01-01 and 2000-07-01.
    EXPECT_EQ(crashreport::localOffsetAt(946684800), 3600);
    EXPECT_EQ(crashreport::localOffsetAt(962409600), 7200);

    // POSIX counts zones west of Greenwich as positive, so -08:30 lies east of it, 30600 seconds
    // ahead of UTC.
    setenv("TZ", "XYZ-08:30", 1);
    crashreport::buildZoneTable();
    EXPECT_EQ(crashreport::localOffsetAt(springForward), 8 * 3600 + 30 * 60);

    if (saved)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored TZ at once, for the tests that run later in this
    // process.
    tzset();
}

// ---------------------------------------------------------------------------------------------
// The memory map, from lines as /proc/self/maps writes them.

TEST(CrashMemoryMap, ParsesEachKindOfLine) {
    using crashreport::kProtExec;
    using crashreport::kProtRead;
    using crashreport::kProtWrite;
    using crashreport::kShared;
    // The expected flags come from the four permission letters: r, w and x each set a bit and s
    // sets kShared, while p and a dash add nothing.
    struct Case {
        const char* line;
        uint64_t start, end, offset, inode;
        uint8_t flags;
        const char* path;
    } cases[] = {
        {"55d0c3a00000-55d0c3a21000 r-xp 00001000 fd:01 1234567                    /srv/orvo/orvo-server",
         0x55d0c3a00000, 0x55d0c3a21000, 0x1000, 1234567, kProtRead | kProtExec, "/srv/orvo/orvo-server"},
        {"7ffc0e5e1000-7ffc0e602000 rw-p 00000000 00:00 0                          [stack]", 0x7ffc0e5e1000,
         0x7ffc0e602000, 0, 0, kProtRead | kProtWrite, "[stack]"},
        // A path with blanks is kept whole.
        {"7f0000000000-7f0000001000 rw-s 00000000 00:01 42     /dev/shm/orvo (deleted)", 0x7f0000000000,
         0x7f0000001000, 0, 42, kProtRead | kProtWrite | kShared, "/dev/shm/orvo (deleted)"},
        {"7f0000002000-7f0000003000 ---p 00000000 00:00 0", 0x7f0000002000, 0x7f0000003000, 0, 0, 0, ""},
        {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]",
         0xffffffffff600000, 0xffffffffff601000, 0, 0, kProtExec, "[vsyscall]"},
    };
    // Lines that do not parse are skipped, not taken as a mapping at 0.
    const char* bad[] = {"", "garbage", "1000-zz r--p 00000000 00:00 0", "1000-2000", "1000-2000 r--p",
                         "1000 2000 r--p 00000000 00:00 0"};

    auto map = std::make_unique<crashreport::MemoryMap>();
    // The bad lines go in first: one taken by mistake would raise the size and shift the index of
    // each good mapping after it.
    for (const char* line : bad) map->addLine(line);
    for (const Case& c : cases) map->addLine(c.line);
    // The loop below indexes the map, so a wrong size has to stop the test here.
    ASSERT_EQ(map->size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const crashreport::Mapping& m = (*map)[i];
        SCOPED_TRACE(c.line);
        EXPECT_EQ(m.start, c.start);
        EXPECT_EQ(m.end, c.end);
        EXPECT_EQ(m.offset, c.offset);
        EXPECT_EQ(m.inode, c.inode);
        EXPECT_EQ(m.flags, c.flags);
        EXPECT_STREQ(map->pathOf(m), c.path);
    }
    EXPECT_TRUE(map->isPseudo((*map)[1], "[stack]"));
    // The whole name has to match; a mere beginning of it is refused.
    EXPECT_FALSE(map->isPseudo((*map)[1], "[stack"));

    // Ends are exclusive.
    EXPECT_EQ(map->find(0x7ffc0e5e1000), &(*map)[1]);
    // The mapping ends at 0x7ffc0e602000, so ...1fff is its last byte and the end itself belongs
    // to no mapping. The pointers compared are to the map's own entries.
    EXPECT_EQ(map->find(0x7ffc0e601fff), &(*map)[1]);
    EXPECT_EQ(map->find(0x7ffc0e602000), nullptr);
    EXPECT_EQ(map->find(0), nullptr);
}

TEST(CrashMemoryMap, KeepsWhatFitsAndReadsTheOwnProcess) {
    auto map = std::make_unique<crashreport::MemoryMap>();
    // The <= adds one line more than fits. The last one must be dropped, leaving the size at the
    // limit.
    for (size_t i = 0; i <= crashreport::MemoryMap::kMaxMappings; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%zx-%zx r--p 00000000 00:00 0   [anon]", i * 0x1000, i * 0x1000 + 0x1000);
        map->addLine(line);
    }
    EXPECT_EQ(map->size(), crashreport::MemoryMap::kMaxMappings);

    // Reading starts afresh; a stack variable and the code of this program are found.
    map->read();
    ASSERT_GT(map->size(), 0u);
    // Had read added to the full map instead of clearing it, the size would still be at the limit.
    ASSERT_LT(map->size(), crashreport::MemoryMap::kMaxMappings);
    int local = 0;
    const crashreport::Mapping* stack = map->find(reinterpret_cast<uintptr_t>(&local));
    ASSERT_NE(stack, nullptr);
    EXPECT_TRUE(stack->flags & crashreport::kProtWrite);
    const crashreport::Mapping* code = map->find(reinterpret_cast<uintptr_t>(&crashreport::kindText));
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->flags & crashreport::kProtExec);
    // A mapping backed by a file carries an absolute path, unlike bracketed names such as [stack].
    EXPECT_EQ(map->pathOf(*code)[0], '/');
}

// ---------------------------------------------------------------------------------------------
// Real crashes.

struct ChildResult {
    // The raw value from waitpid, to be taken apart with WIFSIGNALED and WTERMSIG; it is not an
    // exit code.
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the program with the arguments and waits (with a generous deadline) until it ends.
// With closedStderr its standard error is a pipe that nobody reads any more.
ChildResult runChild(const std::vector<std::string>& args, bool closedStderr = false) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    if (closedStderr) {
        // With the only read end closed before the fork, the child's writes to standard error meet
        // a broken pipe. /dev/null takes over the slot, where the loop below reads an immediate
        // end of file and needs no special case.
        close(errPipe[0]);
        errPipe[0] = open("/dev/null", O_RDONLY);
    }
    pid_t pid = fork();
    if (pid == 0) {
        // No core file from the system: the reporter writes its own.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char*> argv;
        // The pointers borrow from args, which lives until execv has replaced the process. A null
        // pointer must end the array.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit rather than exit, so that the forked copy neither flushes the test program's
        // buffered output a second time nor runs its exit handlers. It is reached only when execv
        // has failed.
        _exit(127);
    }
    // The parent must give up its write ends: a pipe reports its end only when no writer is left,
    // and the loop below waits for that.
    close(outPipe[1]);
    close(errPipe[1]);
    ChildResult result;
    // Both pipes are read as data arrives. Reading one to its end first could hang, with the child
    // blocked on the other once that pipe's buffer is full.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the pipes that have not reached their end. From here on the name hides the open
    // function used above.
    int open = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Waiting a second at most brings the deadline back into view even when the child stays
        // silent.
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has fd -1, which poll passes over. POLLHUP must lead to a read as
            // well, since data may still be waiting after the writer has gone; only a read without
            // data closes the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // A pipe still open means that the deadline has passed. Without the kill, the waitpid below
    // would last as long as the child hangs.
    if (open > 0) {
        ADD_FAILURE() << "the helper did not end";
        kill(pid, SIGKILL);
        for (pollfd& p : fds)
            if (p.fd >= 0) close(p.fd);
    }
    waitpid(pid, &result.status, 0);
    return result;
}

// Reads the file unchanged, CR LF pairs included. One that cannot be opened gives an empty string,
// not an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the number after the label's first occurrence. stoull stops at the first character that is
// no hexadecimal digit, so the slice of 32 only has to be long enough for 16 digits. A missing
// label is recorded as a failure and gives 0.
unsigned long long hexAfter(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "missing " << label;
        return 0;
    }
    return std::stoull(text.substr(at + label.size(), 32), nullptr, 16);
}

// A fresh folder holding a copy of the helper; removed at the end.
class CrashFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the string must be writable and holds the real
        // folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "orvo-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        helper_ = folder_ / "crash_helper";
        fs::copy_file(ORVO_CRASH_HELPER, helper_);
        fs::permissions(helper_, fs::perms::owner_all);
    }
    void TearDown() override {
        // With an error code passed in, a clean-up that fails is ignored instead of throwing out
        // of TearDown.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // An empty reportFolder leaves the argument out altogether, so the helper uses its own
    // default.
    ChildResult crash(const std::string& mode, const std::string& reportFolder = {}, bool closedStderr = false) {
        std::vector<std::string> args{helper_.string(), mode};
        if (!reportFolder.empty()) args.push_back(reportFolder);
        return runChild(args, closedStderr);
    }

    // Looks at the folder's top level only. The extension includes its dot, so callers pass ".log"
    // and not "log".
    std::vector<fs::path> filesEndingIn(const std::string& ext) {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(folder_))
            if (e.path().extension() == ext) found.push_back(e.path());
        return found;
    }

    // The helper's copy is counted too: 1 means that nothing was written, 3 that a report and a
    // core file were.
    size_t fileCount() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder_)) {
            (void)e;
            ++n;
        }
        return n;
    }

    fs::path folder_;
    fs::path helper_;
};

struct CrashCase {
    const char* mode;
    int signo;
    const char* kindLine;  // "<kind> (0x<code>)"
    const char* accessLine;  // nullptr: the report has none
    // False for abort and the two throws, whose signal is raised inside the C library, and for the
    // stack overflow, whose mode announces no address.
    bool faultInAnnouncedFunction;
    bool stackPointerReadable;  // false when the stack pointer has run into the guard page
    const char* exceptionLine;  // the uncaught C++ exception's line; nullptr: the report has none
};

// Locations are written with at least eight hexadecimal digits, so the helper's 0x12340 appears as
// 00012340. Two threads crashing together, or a refused process_vm_readv, must give the same
// result as a plain null write.
const CrashCase kCrashCases[] = {
    {"null-write", SIGSEGV, "an Access Violation (0xc0000005)",
     "Write to location 00000000 caused an access violation.\r\n", true, true, nullptr},
    {"read-unmapped", SIGSEGV, "an Access Violation (0xc0000005)",
     "Read from location 00012340 caused an access violation.\r\n", true, true, nullptr},
    {"divide", SIGFPE, "an Integer Divide by Zero (0xc0000094)", nullptr, true, true, nullptr},
    {"illegal", SIGILL, "an Illegal Instruction (0xc000001d)", nullptr, true, true, nullptr},
    {"abort", SIGABRT, "an Unknown exception type (0x00000006)", nullptr, false, true, nullptr},
    {"thread-null-write", SIGSEGV, "an Access Violation (0xc0000005)",
     "Write to location 00000000 caused an access violation.\r\n", true, true, nullptr},
    {"two-threads", SIGSEGV, "an Access Violation (0xc0000005)",
     "Write to location 00000000 caused an access violation.\r\n", true, true, nullptr},
    {"no-vm-read:null-write", SIGSEGV, "an Access Violation (0xc0000005)",
     "Write to location 00000000 caused an access violation.\r\n", true, true, nullptr},
    {"thread-stack-overflow", SIGSEGV, "a Stack Overflow (0xc00000fd)", nullptr, false, false, nullptr},
    {"throw", SIGABRT, "a Microsoft C++ Exception (0xe06d7363)", nullptr, false, true,
     "C++ exception std::runtime_error: no such row (sn 7)\r\n"},
    {"thread-throw-int", SIGABRT, "a Microsoft C++ Exception (0xe06d7363)", nullptr, false, true,
     "C++ exception int\r\n"},
};

// gtest finds this overload by the argument's type and names the case by its mode; otherwise it
// would print the struct's raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode; }

// CrashFolder already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CrashReports : public CrashFolder, public ::testing::WithParamInterface<CrashCase> {};

// The core's notes and segments, as far as the checks need them.
struct CoreFile {
    std::string bytes;
    // The pointer is good only while bytes stays unchanged, and only if bytes holds a whole ELF
    // header. The test asserts that size before it calls any other member.
    const Elf64_Ehdr* header() const { return reinterpret_cast<const Elf64_Ehdr*>(bytes.data()); }
    const Elf64_Phdr* phdr(int i) const {
        // The index is added after the cast, so it steps over whole Elf64_Phdr entries, not bytes.
        return reinterpret_cast<const Elf64_Phdr*>(bytes.data() + header()->e_phoff) + i;
    }
    // The descriptor of the first note of the type, empty when absent.
    std::string note(uint32_t type) const {
        for (int i = 0; i < header()->e_phnum; ++i) {
            const Elf64_Phdr* ph = phdr(i);
            if (ph->p_type != PT_NOTE) continue;
            size_t at = ph->p_offset, end = ph->p_offset + ph->p_filesz;
            // Ends when no whole note header is left, and reads nothing from a segment that runs
            // past the end of the file.
            while (at + sizeof(Elf64_Nhdr) <= end && end <= bytes.size()) {
                Elf64_Nhdr nh;
                // Copied out because a place inside the string need not be aligned for the struct.
                std::memcpy(&nh, bytes.data() + at, sizeof nh);
                // Name and descriptor are each padded to a multiple of 4: a name of 5 bytes,
                // "CORE" with its zero, takes (5 + 3) & ~3 = 8.
                size_t desc = at + sizeof nh + ((nh.n_namesz + 3) & ~3u);
                if (nh.n_type == type) return bytes.substr(desc, nh.n_descsz);
                at = desc + ((nh.n_descsz + 3) & ~3u);
            }
        }
        return {};
    }
    // The 8 bytes at the address, if a segment carries them.
    bool word(uint64_t address, uint64_t& value) const {
        for (int i = 0; i < header()->e_phnum; ++i) {
            const Elf64_Phdr* ph = phdr(i);
            // The limit is p_filesz, not p_memsz, because only bytes stored in the file can be
            // compared. All 8 must lie in the same segment.
            if (ph->p_type != PT_LOAD || address < ph->p_vaddr || address + 8 > ph->p_vaddr + ph->p_filesz) continue;
            // The distance into the segment is the same in memory and in the file: an address 0x10
            // past p_vaddr is read 0x10 past p_offset.
            size_t at = ph->p_offset + (address - ph->p_vaddr);
            if (at + 8 > bytes.size()) return false;
            std::memcpy(&value, bytes.data() + at, 8);
            return true;
        }
        return false;
    }
};

// Runs one mode and checks three layers: the files left behind, the report's text, and the core
// file against that text. RIP, RSP and the top stack word are read from the report and must turn
// up again in the core.
TEST_P(CrashReports, OneReportAndOneCoreFile) {
    const CrashCase& c = GetParam();
    ChildResult run = crash(c.mode);
    // The process has to die of the signal itself. An exit with some status would mean that the
    // crash was hidden from whoever waits for the process.
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(WTERMSIG(run.status), c.signo);

    auto logs = filesEndingIn(".log");
    auto dumps = filesEndingIn(".dmp");
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(dumps.size(), 1u);
    // The helper, the report and the core file: nothing else may remain, even when two threads
    // crashed.
    EXPECT_EQ(fileCount(), 3u);
    std::string stem = logs[0].stem().string();
    EXPECT_EQ(dumps[0].stem().string(), stem);
    // Both carry the process's secrets: the owner's alone.
    for (const auto& file : {logs[0], dumps[0]})
        EXPECT_EQ(std::filesystem::status(file).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << file;
    std::smatch name;
    // Groups 1 to 3, the year, month and day, are compared with the date inside the report further
    // down.
    ASSERT_TRUE(std::regex_match(stem, name, std::regex(R"((\d{4})-(\d{2})-(\d{2})_(\d{2})_(\d{2})_(\d{2})_\d{3}_ERROR)")))
        << stem;

    std::string report = readFile(logs[0]);
    SCOPED_TRACE(report.substr(0, 3000));

    // Every line ends with CR LF.
    size_t bareLf = std::string::npos;
    // Stops at the first LF that has no CR before it; npos afterwards means that there is none.
    for (size_t i = 0; i < report.size() && bareLf == std::string::npos; ++i)
        if (report[i] == '\n' && (i == 0 || report[i - 1] != '\r')) bareLf = i;
    EXPECT_EQ(bareLf, std::string::npos);

    // The first line and the sections, in order.
    std::string first = std::string("crash_helper caused ") + c.kindLine + " \r\nin module ";
    EXPECT_EQ(report.compare(0, first.size(), first), 0);
    if (c.faultInAnnouncedFunction) {
        // 17 is the length of "crash_helper at 0", the module's name and the start of the address.
        EXPECT_EQ(report.compare(first.size(), 17, "crash_helper at 0"), 0);
    }
    // stoi drops the leading zeros and the day comes before the month, so a file name with
    // 2024-03-05 calls for "2024.5.3".
    std::vector<std::string> sections = {
        "Exception handler called in toplevelfilter.\r\n",
        "Error occurred at " + std::to_string(std::stoi(name[1])) + "." + std::to_string(std::stoi(name[3])) + "." +
            std::to_string(std::stoi(name[2])) + " ",
        ", run by ",
        "Operating system:  ",
        " processor(s), type 8664.\r\n",
        "% memory in use.\r\n",
        " MBytes user address space free.\r\n",
        "\r\nContext:\r\nRDI:    0x",
        "\r\nRIP:    0x",
        "\r\nBytes at CS:EIP:\r\n",
        "\r\n\r\nStack:\r\n\r\n",
        "Module 1\r\n",
        "\r\n================\r\n",
    };
    // Each search goes on from the end of the previous match, which is what checks the order. At
    // the end, at stands just behind the closing line.
    size_t at = 0;
    for (const std::string& s : sections) {
        size_t found = report.find(s, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s;
        at = found + s.size();
    }
    EXPECT_EQ(at, report.size()) << "the closing line ends the report";
    EXPECT_NE(report.find(helper_.string() + ", run by "), std::string::npos);

    // Even seconds in the time of occurrence.
    std::smatch when;
    ASSERT_TRUE(std::regex_search(report, when, std::regex(R"(Error occurred at \d+\.\d+\.\d+ \d\d:\d\d:(\d\d)\.)")));
    EXPECT_EQ(std::stoi(when[1]) % 2, 0);

    // The access-violation line only for access violations, after the memory lines.
    size_t access = report.find("caused an access violation.");
    // The stack overflow is a SIGSEGV too, yet its case has no access line, so the signal alone
    // does not decide this.
    if (c.accessLine) {
        size_t line = report.find(c.accessLine);
        ASSERT_NE(line, std::string::npos) << c.accessLine;
        EXPECT_GT(line, report.find(" MBytes user address space free.\r\n"));
        EXPECT_LT(line, report.find("\r\nContext:\r\n"));
    } else {
        EXPECT_EQ(access, std::string::npos);
    }

    // The C++ exception's line only for an uncaught exception, where the access-violation line
    // would be.
    size_t exception = report.find("C++ exception ");
    if (c.exceptionLine) {
        size_t line = report.find(c.exceptionLine);
        ASSERT_NE(line, std::string::npos) << c.exceptionLine;
        EXPECT_GT(line, report.find(" MBytes user address space free.\r\n"));
        EXPECT_LT(line, report.find("\r\nContext:\r\n"));
    } else {
        EXPECT_EQ(exception, std::string::npos);
    }

    // Both values are kept for later: the stack dump must begin at this RSP, and the core's
    // registers must equal the two.
    unsigned long long rip = hexAfter(report, "RIP:    0x");
    unsigned long long rsp = hexAfter(report, "RSP: 0x");
    if (c.faultInAnnouncedFunction) {
        unsigned long long function = hexAfter(run.out, "crash-function 0x");
        // The announced address is where the function starts and the fault lies somewhat further
        // in, so RIP is held to a range of 0x100 bytes.
        EXPECT_GE(rip, function);
        EXPECT_LT(rip, function + 0x100);
        // The code at the fault is readable.
        size_t bytes = report.find("\r\nBytes at CS:EIP:\r\n") + 20;
        // The 20 skipped above is the heading with its line ends. Sixteen bytes of three
        // characters each, plus CR LF, make up the 50 examined.
        EXPECT_TRUE(std::regex_search(report.substr(bytes, 50), std::regex(R"(^([0-9a-f]{2} ){16}\r\n)")))
            << report.substr(bytes, 50);
    }

    // The stack dump starts at RSP, four words and their characters per line, each line followed
    // by its marker line; words equal to 0 are marked "^1".
    size_t stack = report.find("\r\n\r\nStack:\r\n\r\n") + 14;
    std::string stackText = report.substr(stack, report.find("Module 1\r\n") - stack);
    std::smatch dumpLine;
    if (c.stackPointerReadable) {
        // The \1 demands that the marker line repeat the address of the line above it. Group 2,
        // the word at RSP, is compared with the core below.
        ASSERT_TRUE(std::regex_search(
            stackText, dumpLine,
            std::regex(R"(^0x([0-9a-f]{16}): ([0-9a-f]{16}) [0-9a-f]{16} [0-9a-f]{16} [0-9a-f]{16} .{32}\r\n0x\1: )")));
        EXPECT_EQ(std::stoull(dumpLine[1], nullptr, 16), rsp);
        EXPECT_NE(stackText.find("^1               "), std::string::npos);
        // At most 0x3000 bytes are dumped, 32 to a row, and a row takes two text lines: 2 * 12288
        // / 32 = 768, with 2 to spare for the blank ones.
        EXPECT_LE(std::count(stackText.begin(), stackText.end(), '\n'), 2 * 0x3000 / 32 + 2);
        EXPECT_EQ(stackText.find("Exception encountered during stack dump."), std::string::npos);
    } else {
        // rfind from position 0 can match only at the very start, so no dump line may come before
        // the message.
        EXPECT_EQ(stackText.rfind("Exception encountered during stack dump.\r\n", 0), 0u);
    }

    // The module list names the helper itself, with the version it was installed with.
    size_t module = report.find("\r\n" + helper_.string() + "\r\nImage Base: 0x");
    // The helper's path also stands in the "run by" line; the Image Base line after it marks the
    // module's own entry.
    EXPECT_NE(module, std::string::npos);
    EXPECT_NE(report.find("   FileVer:    1.2.3.4\r\n   ProdVer:    1.2.3.4\r\n", module), std::string::npos);

    // The core file: an x86-64 ELF core whose thread status carries the crash's registers and
    // whose memory holds the crashing thread's stack.
    CoreFile core{readFile(dumps[0])};
    ASSERT_GE(core.bytes.size(), sizeof(Elf64_Ehdr));
    ASSERT_EQ(std::memcmp(core.header()->e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(core.header()->e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(core.header()->e_type, ET_CORE);
    EXPECT_EQ(core.header()->e_machine, EM_X86_64);
    std::string statusNote = core.note(NT_PRSTATUS);
    // The exact size must be certain before the copy into elf_prstatus.
    ASSERT_EQ(statusNote.size(), sizeof(elf_prstatus));
    elf_prstatus status;
    std::memcpy(&status, statusNote.data(), sizeof status);
    user_regs_struct regs;
    // pr_reg is an array of bare numbers; on x86-64 it has the layout of user_regs_struct, which
    // gives them names.
    std::memcpy(&regs, &status.pr_reg, sizeof regs);
    EXPECT_EQ(status.pr_cursig, c.signo);
    EXPECT_EQ(regs.rip, rip);
    EXPECT_EQ(regs.rsp, rsp);
    // A debugger uses the auxiliary vector to find where a position-independent program was
    // loaded. note returns an empty string for a missing entry.
    EXPECT_FALSE(core.note(NT_AUXV).empty());
    EXPECT_FALSE(core.note(NT_PRPSINFO).empty());
    // When RSP is in the guard page, the word is sought at the start of the next 4 KiB page
    // instead: an RSP of 0x7f0000000ff0 gives (RSP | 0xFFF) + 1 = 0x7f0000001000.
    uint64_t topWord = 0;
    if (c.stackPointerReadable) {
        ASSERT_TRUE(core.word(rsp, topWord)) << "the stack is in the core";
        EXPECT_EQ(topWord, std::stoull(dumpLine[2], nullptr, 16));
    } else {
        // The thread's stack above the guard page it ran into.
        EXPECT_TRUE(core.word((rsp | 0xFFF) + 1, topWord)) << "the stack is in the core";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashReports, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             // gtest accepts only letters, digits and underscores in a test name,
                             // so "no-vm-read:null-write" becomes no_vm_read_null_write.
                             std::string n = info.param.mode;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_F(CrashFolder, UnusableReportFolderLeavesNoFilesAndStillEndsTheProcess) {
    ChildResult run = crash("null-write", (folder_ / "no-such-folder").string());
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    EXPECT_EQ(fileCount(), 1u) << "only the helper itself";
    // With no file to write to, the notice has to appear on standard error.
    EXPECT_NE(run.err.find("Error creating exception report\r\n"), std::string::npos);

    // A report folder that is a file.
    run = crash("divide", helper_.string());
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGFPE);
    EXPECT_EQ(fileCount(), 1u);
}

TEST_F(CrashFolder, ClosedStandardErrorDoesNotCutTheReportShort) {
    // The reporter's notes on standard error meet a broken pipe (SIGPIPE is not ignored here).
    ChildResult run = crash("abort", {}, true);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
    // SIGABRT and not SIGPIPE: the failed writes must not end the process before the report is
    // done.
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    auto logs = filesEndingIn(".log");
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(filesEndingIn(".dmp").size(), 1u);
    std::string report = readFile(logs[0]);
    const std::string closing = "\r\n================\r\n";
    // Must come first: with a shorter report the subtraction below would wrap round and substr
    // would throw.
    ASSERT_GE(report.size(), closing.size());
    EXPECT_EQ(report.substr(report.size() - closing.size()), closing);
}

TEST_F(CrashFolder, FileNamesUseTheLocalTime) {
    // A zone 8 h 30 min east of UTC, given as a POSIX rule so that no zone database is needed.
    const int64_t offsetMs = (8 * 3600 + 30 * 60) * 1000LL;
    auto utcMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Only the child runs in the other zone, and fileName adds no offset itself, so 30,600,000 ms
    // are added here by hand.
    int64_t before = utcMs() + offsetMs;
    // env replaces itself with the helper, so the wait status is still that of the helper's own
    // crash.
    ChildResult run = runChild({"/usr/bin/env", "TZ=XYZ-08:30", helper_.string(), "null-write"});
    int64_t after = utcMs() + offsetMs;
    ASSERT_TRUE(WIFSIGNALED(run.status));
    auto logs = filesEndingIn(".log");
    ASSERT_EQ(logs.size(), 1u);

    // The name lies between the local times taken before and after the run.
    char low[64], high[64];
    crashreport::fileName(low, sizeof low, before, "log");
    crashreport::fileName(high, sizeof high, after, "log");
    std::string name = logs[0].filename().string();
    // The name's fields run from year to millisecond and have fixed widths, so comparing the names
    // as text compares the times.
    EXPECT_LE(std::string(low), name);
    EXPECT_GE(std::string(high), name);
}

// Looks for an executable gdb in the folders of PATH without running anything. Empty entries,
// which stand for the current folder, are passed over.
bool haveGdb() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/gdb").c_str(), X_OK) == 0) return true;
    return false;
}

TEST_F(CrashFolder, GdbShowsTheCrashingFrame) {
    if (!haveGdb()) GTEST_SKIP() << "gdb is not installed";
    ChildResult run = crash("null-write");
    ASSERT_TRUE(WIFSIGNALED(run.status));
    auto dumps = filesEndingIn(".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    // -nx keeps personal gdb settings out and -batch makes gdb quit after the backtrace. Standard
    // error is merged into gdb.out, so one string holds whatever gdb says.
    ChildResult gdb = runChild({"/bin/sh", "-c",
                                "exec gdb -nx -batch -ex bt '" + helper_.string() + "' '" + dumps[0].string() +
                                    "' 2>&1"});
    SCOPED_TRACE(gdb.out);
    EXPECT_NE(gdb.out.find("Program terminated with signal SIGSEGV"), std::string::npos);
    // Frame 0 must be the faulting function and not the reporter's signal handler, which shows
    // that the core holds the registers of the crash. Finding main further out shows that the
    // saved stack can be unwound.
    EXPECT_TRUE(std::regex_search(gdb.out, std::regex(R"(#0 .*crashNullWrite)")));
    EXPECT_TRUE(std::regex_search(gdb.out, std::regex(R"(#\d+ .* main )")));
}

}  // namespace
