/*
 * Turns a fatal signal into two files, a text report and an ELF core, written from inside the
 * signal handler. installCrashReporter first gathers what needs the heap or the C library's locks
 * (paths, user name, time zone offsets) into globals, then registers crashSignalHandler. On a
 * crash, toplevelfilter lets one thread through to writeReports, which reads the memory map and
 * writes the text and then the core from that snapshot. The handler then raises the signal again
 * with its default action. The crash path keeps to static buffers and system calls, since the heap
 * may be damaged or locked.
 */
#include "log/CrashReporter.h"

#if !defined(__x86_64__)
#error "the crash reporter reads x86-64 registers"
#endif

#include <asm/prctl.h>
#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <typeinfo>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/Version.h"
#include "log/SystemInfo.h"

namespace crashreport {

namespace {

// Appends into a fixed buffer; never allocates.
struct Sink {
    // The buffer belongs to the caller. Bytes past cap are dropped silently, so n never exceeds
    // cap and a long text is cut rather than written beyond the end.
    char* out;
    size_t cap;
    size_t n = 0;
    void put(char c) {
        if (n < cap) out[n++] = c;
    }
    void put(const char* s, size_t len) {
        for (size_t i = 0; i < len; ++i) put(s[i]);
    }
    // A count of zero or less writes nothing, which lets formatRaw pass a negative padding when
    // the text is wider than its field.
    void fill(char c, int count) {
        for (int i = 0; i < count; ++i) put(c);
    }
};

// Formats without a trailing NUL; returns the number of bytes written (at most cap).
size_t formatRaw(char* out, size_t cap, const char* f, va_list ap) {
    // Handles the flags '-' and '0', a width, the sizes l, ll and z, and the conversions d, u, x,
    // X, s, c and %%. There is no precision and no '*', so formats used with this code must stay
    // within that set.
    Sink sink{out, cap};
    while (*f) {
        if (*f != '%') {
            sink.put(*f++);
            continue;
        }
        ++f;
        bool left = false, zero = false;
        for (;; ++f) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zero = true;
            else
                break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        // One l is read as long long too; on x86-64 both have 64 bits, so the argument is fetched
        // correctly.
        int longs = 0;
        while (*f == 'l') {
            ++longs;
            ++f;
        }
        if (*f == 'z') {
            longs = 2;
            ++f;
        }
        char conv = *f;
        if (conv) ++f;

        // Digits are produced from the end of this array backwards. The longest case, a 64-bit
        // value in decimal, needs 20 places; the sign is written separately.
        char digits[24];
        const char* text = digits;
        size_t len = 0;
        bool negative = false;
        bool numeric = true;
        switch (conv) {
            case 'd': {
                long long v = longs ? va_arg(ap, long long) : va_arg(ap, int);
                unsigned long long u = static_cast<unsigned long long>(v);
                if (v < 0) {
                    negative = true;
                    // Negating as unsigned also works for the smallest long long, whose positive
                    // value does not fit the signed type.
                    u = 0 - u;
                }
                char* p = digits + sizeof digits;
                do {
                    *--p = static_cast<char>('0' + u % 10);
                    u /= 10;
                } while (u);
                text = p;
                len = static_cast<size_t>(digits + sizeof digits - p);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long u = longs ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned int);
                unsigned base = conv == 'u' ? 10 : 16;
                const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                char* p = digits + sizeof digits;
                do {
                    *--p = set[u % base];
                    u /= base;
                } while (u);
                text = p;
                len = static_cast<size_t>(digits + sizeof digits - p);
                break;
            }
            case 's': {
                text = va_arg(ap, const char*);
                if (!text) text = "(null)";
                len = std::strlen(text);
                numeric = false;
                break;
            }
            case 'c':
                digits[0] = static_cast<char>(va_arg(ap, int));
                len = 1;
                numeric = false;
                break;
            case '%':
                digits[0] = '%';
                len = 1;
                numeric = false;
                break;
            default:  // unknown conversion: written as it stands
                // No argument is consumed here, and the continue goes on with the outer loop, past
                // the padding below.
                sink.put('%');
                if (conv) sink.put(conv);
                continue;
        }
        // The sign counts towards the width. With "%04d" and -7 there is one digit and a sign, so
        // pad is 2 and the zeros go between them: "-007".
        int pad = width - static_cast<int>(len) - (negative ? 1 : 0);
        if (left) {
            if (negative) sink.put('-');
            sink.put(text, len);
            sink.fill(' ', pad);
        } else if (zero && numeric) {
            if (negative) sink.put('-');
            sink.fill('0', pad);
            sink.put(text, len);
        } else {
            sink.fill(' ', pad);
            if (negative) sink.put('-');
            sink.put(text, len);
        }
    }
    return sink.n;
}

struct Civil {
    int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil civilFromSeconds(int64_t seconds) {
    // Division truncates towards zero, so a time before 1970 needs the correction below: -1 gives
    // day 0 and rest -1, which becomes day -1 and rest 86399, that is 23:59:59 on 1969-12-31.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts from 0000-03-01 in eras of 400 years (146097 days). Years that begin in March have
    // the leap day at their end, so month lengths need no special case. For day 0: z is 719468,
    // era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and, with the January
    // correction, year 369 + 1600 + 1 = 1970.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rest / 3600),
                 static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

// Searched from the front by kindText. The texts carry their own article because the report puts
// them straight after "caused".
const Kind kKinds[] = {
    {0x40010005, "a Control-C"},
    {0x40010008, "a Control-Break"},
    {0x80000002, "a Datatype Misalignment"},
    {0x80000003, "a Breakpoint"},
    {0xC0000005, "an Access Violation"},
    {0xC0000006, "an In Page Error"},
    {0xC0000017, "a No Memory"},
    {0xC000001D, "an Illegal Instruction"},
    {0xC0000025, "a Noncontinuable Exception"},
    {0xC0000026, "an Invalid Disposition"},
    {0xC000008C, "a Array Bounds Exceeded"},
    {0xC000008D, "a Float Denormal Operand"},
    {0xC000008E, "a Float Divide by Zero"},
    {0xC000008F, "a Float Inexact Result"},
    {0xC0000090, "a Float Invalid Operation"},
    {0xC0000091, "a Float Overflow"},
    {0xC0000092, "a Float Stack Check"},
    {0xC0000093, "a Float Underflow"},
    {0xC0000094, "an Integer Divide by Zero"},
    {0xC0000095, "an Integer Overflow"},
    {0xC0000096, "a Privileged Instruction"},
    {0xC00000FD, "a Stack Overflow"},
    {0xC0000142, "a DLL Initialization Failed"},
    {0xE06D7363, "a Microsoft C++ Exception"},
};

}  // namespace

// One byte is held back for the NUL, so the result is terminated for any cap above 0 and the
// returned length is at most cap - 1. With cap 0 nothing is written, not even the NUL.
size_t vformat(char* out, size_t cap, const char* fmt, va_list args) {
    if (cap == 0) return 0;
    size_t n = formatRaw(out, cap - 1, fmt, args);
    out[n] = '\0';
    return n;
}

size_t format(char* out, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = vformat(out, cap, fmt, ap);
    va_end(ap);
    return n;
}

const char* kindText(uint32_t code) {
    for (const Kind& k : kKinds)
        if (k.code == code) return k.text;
    return "an Unknown exception type";
}

// A positive si_code means that the kernel raised the signal for a real fault, and the signal is
// translated to a code of the table. One sent by kill or by abort keeps its own number: an abort
// gives code 6, which the table does not hold, hence "an Unknown exception type".
Kind kindOf(int signo, int siCode) {
    uint32_t code = static_cast<uint32_t>(signo);
    if (siCode > 0) {
        switch (signo) {
            case SIGSEGV:
                code = 0xC0000005;
                break;
            case SIGBUS:
                code = siCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
                break;
            case SIGILL:
                code = (siCode == ILL_PRVOPC || siCode == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
                break;
            case SIGFPE:
                switch (siCode) {
                    case FPE_INTDIV: code = 0xC0000094; break;
                    case FPE_INTOVF: code = 0xC0000095; break;
                    case FPE_FLTDIV: code = 0xC000008E; break;
                    case FPE_FLTOVF: code = 0xC0000091; break;
                    case FPE_FLTUND: code = 0xC0000093; break;
                    case FPE_FLTRES: code = 0xC000008F; break;
                    case FPE_FLTSUB: code = 0xC000008C; break;
                    default: code = 0xC0000090; break;  // FPE_FLTINV and anything newer
                }
                break;
            default:
                break;
        }
    }
    return Kind{code, kindText(code)};
}

// Takes milliseconds already shifted to local time. 1500 with "log" gives
// 1970-01-01_00_00_01_500_ERROR.log. The parts are zero-padded, so names sort by time.
size_t fileName(char* out, size_t cap, int64_t localMs, const char* ext) {
    int64_t seconds = localMs / 1000;
    int64_t ms = localMs % 1000;
    // Keeps the millisecond part within 0 to 999 for negative times: -1 becomes second -1 and 999
    // ms.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    Civil c = civilFromSeconds(seconds);
    return format(out, cap, "%04d-%02d-%02d_%02d_%02d_%02d_%03d_ERROR.%s", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, static_cast<int>(ms), ext);
}

// The order is year, day, month, so the first of February 1970 prints as 1970.1.2. Seconds are
// rounded down to an even number: 59 prints as 58.
size_t timeText(char* out, size_t cap, int64_t localSeconds) {
    Civil c = civilFromSeconds(localSeconds);
    return format(out, cap, "%d.%d.%d %02d:%02d:%02d", c.year, c.day, c.month, c.hour, c.minute, c.second & ~1);
}

}  // namespace crashreport

using crashreport::format;

namespace {

// ---------------------------------------------------------------------------------------------
// State prepared at install time. The handler only reads it.

constexpr size_t kTextSize = 1024;
constexpr size_t kPathSize = 4096;

// Fixed arrays instead of strings, so that the handler can read them without touching the heap.
// The "Unknown" defaults stand until installCrashReporter fills the fields in.
struct Installed {
    char exePath[kPathSize] = "Unknown";
    char name[256] = "Unknown";
    char reportPrefix[kPathSize] = "";  // folder of the report files, with its trailing '/'
    char user[256] = "Unknown";
    char osName[kTextSize] = "";
    char osVersion[256] = "";
    int processors = 1;
    int version[4] = {0, 0, 0, 0};  // this build's version, shown for the executable
    // Read and write end of the pipe behind safeRead's second method; both are -1 when it could
    // not be made, and safeRead then reports failure.
    int probePipe[2] = {-1, -1};
};
Installed g_installed;

// Local-time offsets: from each 'from' (UTC seconds) on, 'offset' seconds east of UTC.
struct ZoneSpan {
    // Entries are in ascending order of from, and the first one starts at INT64_MIN, so every time
    // falls into some span.
    int64_t from;
    int32_t offset;
};
constexpr size_t kMaxZoneSpans = 512;
ZoneSpan g_zone[kMaxZoneSpans];
// Stored with release after the table is filled and loaded with acquire in localOffsetAt, so a
// reader that sees the count also sees the entries it covers.
std::atomic<size_t> g_zoneCount{0};

// Claimed with an atomic exchange by the first thread that crashes and never reset: a process
// writes at most one report.
std::atomic<bool> reportWritten{false};
// Set when the writing thread is through, whether or not the files could be made; other crashing
// threads poll it.
std::atomic<bool> reportDone{false};

// Used twice at install time: these signals get the handler, and all of them are blocked while it
// runs.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// ---------------------------------------------------------------------------------------------
// Helpers for the handler: raw system calls and fixed buffers only.

void copyText(char* dst, size_t cap, const char* src) {
    // Cuts src to cap - 1 bytes and always terminates, so cap must be at least 1.
    size_t n = std::strlen(src);
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Continues after short writes and interruptions. Any other failure, a full disk for example,
// gives up silently, as a crash handler has nobody to tell.
void writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t r = ::write(fd, data, len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        data += r;
        len -= static_cast<size_t>(r);
    }
}

void debugOutput(const char* text) { writeAll(2, text, std::strlen(text)); }

// Replaces localtime_r, which may take locks and is not allowed in a signal handler. The last span
// that starts at or before the time wins; with spans from INT64_MIN (3600) and from 100 (7200),
// time 99 gives 3600 and time 100 gives 7200. Without a table the result is 0, so times come out
// in UTC.
int32_t localOffsetAt(int64_t utcSeconds) {
    size_t count = g_zoneCount.load(std::memory_order_acquire);
    int32_t offset = count ? g_zone[0].offset : 0;
    for (size_t i = 0; i < count && g_zone[i].from <= utcSeconds; ++i) offset = g_zone[i].offset;
    return offset;
}

// Writes from arbitrary memory go through the bare system call: a sanitizer's interceptor would
// take the read of foreign memory for a fault of ours.
ssize_t rawWrite(int fd, uint64_t address, size_t len) {
    return static_cast<ssize_t>(::syscall(SYS_write, fd, address, len));
}

// Reads memory that may be unmapped without touching it: process_vm_readv on the own process,
// or, where that is not allowed, a write into a pipe (EFAULT instead of a fault).
std::atomic<bool> g_vmReadUsable{true};

// Returns true only when all len bytes were copied. After false, dst may hold part of the data and
// should not be used.
bool safeRead(void* dst, uint64_t src, size_t len) {
    if (len == 0) return true;
    if (g_vmReadUsable.load(std::memory_order_relaxed)) {
        iovec local{dst, len};
        iovec remote{reinterpret_cast<void*>(src), len};
        ssize_t r = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (r == static_cast<ssize_t>(len)) return true;
        // A short count or EFAULT says that the memory is unreadable, which is an answer. Other
        // errors mean that the call itself is refused, so it is switched off for later reads and
        // the pipe takes over.
        if (r >= 0 || errno == EFAULT || errno == ESRCH) return false;
        g_vmReadUsable.store(false, std::memory_order_relaxed);
    }
    int rd = g_installed.probePipe[0], wr = g_installed.probePipe[1];
    if (rd < 0 || wr < 0) return false;
    char* out = static_cast<char*>(dst);
    while (len > 0) {
        // Each chunk is read back before the next is written, so the pipe starts empty every time
        // and a page always finds room.
        size_t chunk = len < 4096 ? len : 4096;
        ssize_t w = rawWrite(wr, src, chunk);
        if (w <= 0) return false;
        ssize_t got = 0;
        while (got < w) {
            ssize_t r = ::read(rd, out + got, static_cast<size_t>(w - got));
            if (r <= 0) return false;
            got += r;
        }
        // A short write means that the source ran into unreadable memory. The check comes after
        // the bytes were drained, so nothing is left in the pipe for the next call.
        if (static_cast<size_t>(w) != chunk) return false;
        out += w;
        src += static_cast<uint64_t>(w);
        len -= static_cast<size_t>(w);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The address space, read from /proc/self/maps with plain open/read.

enum : uint8_t { kProtRead = 1, kProtWrite = 2, kProtExec = 4, kShared = 8 };

// One line of the memory map. The range includes start and excludes end. dumpSize is filled by
// chooseCoreData and is 0 for a mapping that is described in the core without its bytes.
struct Mapping {
    uint64_t start, end, offset, inode;
    uint32_t path;     // offset into g_pathPool; 0 is the empty text
    uint8_t flags;     // kProt*, kShared
    uint64_t dumpSize;  // bytes of this mapping in the core file
};

constexpr size_t kMaxMappings = 8192;
// These tables are static because the handler can neither allocate nor place them on its small
// alternate stack. They are used by the single thread that toplevelfilter lets through and need no
// lock.
Mapping g_maps[kMaxMappings];
size_t g_mapCount = 0;
char g_pathPool[1 << 20];
// Starts at 1 because offset 0 is kept for the empty text shared by all mappings without a name.
size_t g_pathFill = 1;
char g_ioBuf[1 << 16];
char g_line[kPathSize + 256];

const char* pathOf(const Mapping& m) { return g_pathPool + m.path; }

// Moves p past the digits and stops at the first other character, which the caller checks. False
// when there was no digit at all.
bool parseHex(const char*& p, uint64_t& v) {
    const char* begin = p;
    v = 0;
    for (;; ++p) {
        char c = *p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return p != begin;
}

// Parses a line of the form "start-end rwxp offset device inode path". A malformed line is skipped
// whole, and lines beyond the table's capacity are ignored.
void parseMapsLine(const char* p) {
    if (g_mapCount >= kMaxMappings) return;
    Mapping m{};
    if (!parseHex(p, m.start) || *p++ != '-' || !parseHex(p, m.end) || *p++ != ' ') return;
    if (p[0] == 'r') m.flags |= kProtRead;
    // Each test looks at the earlier characters first, so a line that ends early is not read past
    // its NUL.
    if (p[0] && p[1] == 'w') m.flags |= kProtWrite;
    if (p[0] && p[1] && p[2] == 'x') m.flags |= kProtExec;
    if (p[0] && p[1] && p[2] && p[3] == 's') m.flags |= kShared;
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
    if (!parseHex(p, m.offset)) return;
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;  // device
    while (*p == ' ') ++p;
    while (*p >= '0' && *p <= '9') m.inode = m.inode * 10 + static_cast<uint64_t>(*p++ - '0');
    while (*p == ' ') ++p;
    // The path runs to the end of the line and may contain blanks. If the pool is full the mapping
    // is still recorded, only without a name.
    size_t len = std::strlen(p);
    if (len > 0 && g_pathFill + len + 1 <= sizeof g_pathPool) {
        m.path = static_cast<uint32_t>(g_pathFill);
        std::memcpy(g_pathPool + g_pathFill, p, len + 1);
        g_pathFill += len + 1;
    }
    g_maps[g_mapCount++] = m;
}

// Starts afresh on each call, which invalidates pointers from mappingAt and pathOf. If the file
// cannot be opened the list stays empty, and the report then has no modules and no stack words.
void readMaps() {
    g_mapCount = 0;
    g_pathFill = 1;
    g_pathPool[0] = '\0';
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Lives across reads, because a line can begin in one block and end in the next; g_line keeps
    // the first part.
    size_t lineLen = 0;
    for (;;) {
        ssize_t r = ::read(fd, g_ioBuf, sizeof g_ioBuf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            char c = g_ioBuf[i];
            if (c == '\n') {
                g_line[lineLen] = '\0';
                parseMapsLine(g_line);
                lineLen = 0;
            } else if (lineLen + 1 < sizeof g_line) {
                g_line[lineLen++] = c;
            }
        }
    }
    if (lineLen) {
        g_line[lineLen] = '\0';
        parseMapsLine(g_line);
    }
    ::close(fd);
}

// Null when nothing is mapped there. The end is exclusive, so an address equal to end belongs to
// the next mapping, if that one is adjacent.
const Mapping* mappingAt(uint64_t address) {
    for (size_t i = 0; i < g_mapCount; ++i)
        if (address >= g_maps[i].start && address < g_maps[i].end) return &g_maps[i];
    return nullptr;
}

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool isPseudo(const Mapping& m, const char* name) { return std::strcmp(pathOf(m), name) == 0; }

// ---------------------------------------------------------------------------------------------
// The text report: an 8192-byte buffer, written out when more than 7168 bytes are waiting before
// the next line is formatted.

constexpr size_t kReportBufferSize = 8192;
// Together with the two neighbouring sizes this keeps lines inside the buffer: at most 7168 bytes
// are waiting after the check and a line adds at most 1024, which makes 8192. Changing one of the
// three means checking the sum again.
constexpr size_t kReportFlushAbove = 7168;
constexpr size_t kReportLineMax = 1024;
char g_report[kReportBufferSize];
size_t g_reportFill = 0;
int g_reportFd = -1;

void flushReport() {
    if (g_reportFill) writeAll(g_reportFd, g_report, g_reportFill);
    g_reportFill = 0;
}

void reportLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Only fills the buffer; the text reaches the file at a later flush, so the report must end with
// flushReport. A line longer than kReportLineMax is cut, its CR LF included.
void reportLine(const char* fmt, ...) {
    if (g_reportFill > kReportFlushAbove) flushReport();
    va_list ap;
    va_start(ap, fmt);
    g_reportFill += crashreport::formatRaw(g_report + g_reportFill, kReportLineMax, fmt, ap);
    va_end(ap);
}

// A small composer for a line built from pieces (stack lines, the bytes at the fault).
struct LineBuilder {
    // One byte more than a report line, for the NUL. It is not initialised, so text may be read
    // only after at least one add. Further pieces are cut once it is full, since at least one byte
    // stays for the terminator.
    char text[kReportLineMax + 1];
    size_t n = 0;
    [[gnu::format(printf, 2, 3)]] void add(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        n += crashreport::vformat(text + n, sizeof text - n, fmt, ap);
        va_end(ap);
    }
};

// An uncaught C++ exception: terminate() records it here before it aborts, so that the report
// of the SIGABRT that follows names it. Written once, by the terminating thread, before the flag.
struct CxxException {
    std::atomic<bool> recorded{false};
    char type[256] = {};
    char what[512] = {};  // empty when the exception has no what()
};
CxxException g_cxx;

constexpr uint32_t kCxxExceptionCode = 0xE06D7363;

// A report line is one line: line breaks inside a text become blanks.
void copyOneLine(char* dst, size_t cap, const char* src) {
    size_t n = 0;
    for (; src && src[n] && n + 1 < cap; ++n) dst[n] = (src[n] == '\r' || src[n] == '\n') ? ' ' : src[n];
    dst[n] = '\0';
}

// Runs as ordinary code before the signal, so demangling and other allocations are still possible
// here. It leaves through abort, whose SIGABRT brings the handler in to write the report.
[[noreturn]] void terminateHandler() {
    if (std::exception_ptr current = std::current_exception(); current && !g_cxx.recorded.load()) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        int status = -1;
        char* readable = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
        // Prefers the readable name, then the mangled one, then "unknown". free accepts the null
        // pointer that a failed demangling leaves.
        copyOneLine(g_cxx.type, sizeof g_cxx.type, readable ? readable : type ? type->name() : "unknown");
        std::free(readable);
        try {
            // Throwing the exception again is the way to reach what() from an exception_ptr. One
            // that does not derive from std::exception lands in the second catch, and what stays
            // empty.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            copyOneLine(g_cxx.what, sizeof g_cxx.what, e.what());
        } catch (...) {
        }
        // Set last, so that writeReports, which tests this flag, finds both texts complete.
        g_cxx.recorded.store(true);
    }
    std::abort();
}

// What the report and the core both need, collected once in writeReports. info and uc point to
// data that the kernel passed to the handler and are valid only until it returns.
struct CrashFacts {
    int signo;
    const siginfo_t* info;
    const ucontext_t* uc;
    crashreport::Kind kind;
    int64_t utcSeconds;
    int64_t localSeconds;
    int64_t localMs;
    uint64_t rip, rsp;
};

// unsigned long long so that the values match the formatter's "ll" conversions.
unsigned long long greg(const ucontext_t* uc, int r) {
    return static_cast<unsigned long long>(uc->uc_mcontext.gregs[r]);
}

// CSGSFS packs four 16-bit selectors: CS in the lowest bits, then GS, FS and SS. Without the flag
// its top bits do not hold SS, and a fixed value is reported instead.
unsigned long long segmentSs(const ucontext_t* uc) {
    // The kernel stores SS in the top 16 bits of CSGSFS when it says so in uc_flags.
    constexpr unsigned long kSigcontextSs = 0x2;
    if (uc->uc_flags & kSigcontextSs) return (greg(uc, REG_CSGSFS) >> 48) & 0xffff;
    return 0x2b;
}

unsigned long long segmentCs(const ucontext_t* uc) { return greg(uc, REG_CSGSFS) & 0xffff; }

void writeSystemLines(const CrashFacts& f) {
    char when[64];
    crashreport::timeText(when, sizeof when, f.localSeconds);
    reportLine("Error occurred at %s.\r\n", when);
    reportLine("%s, run by %s.\r\n", g_installed.exePath, g_installed.user);
    reportLine("Operating system:  %s (%s).\r\n", g_installed.osName, g_installed.osVersion);
    reportLine("%d processor(s), type %d.\r\n", g_installed.processors, 8664);

    // Zeroed first, so a failed sysinfo gives sizes of 0 instead of stray values; the check of
    // total below then avoids a division by zero.
    struct sysinfo si {};
    ::sysinfo(&si);
    auto mib = [&](unsigned long long units) {
        // sysinfo counts in units of mem_unit bytes. The result is rounded up to whole MiB, so a
        // single byte already shows as 1.
        unsigned long long bytes = units * (si.mem_unit ? si.mem_unit : 1);
        return static_cast<long long>((bytes + 0xFFFFF) >> 20);
    };
    unsigned long long total = si.totalram, freeRam = si.freeram;
    // With 8000 units in all and 2000 free this is 6000 * 100 / 8000 = 75 percent.
    int load = total ? static_cast<int>((total - freeRam) * 100 / total) : 0;

    // The user half of the x86-64 address space with 4-level paging.
    constexpr uint64_t kUserSpace = 0x7ffffffff000ULL;
    // Mappings that end above the user half are left out, because the sum is subtracted from the
    // size of that half below.
    uint64_t mapped = 0;
    for (size_t i = 0; i < g_mapCount; ++i)
        if (g_maps[i].end <= kUserSpace) mapped += g_maps[i].end - g_maps[i].start;
    auto mibOf = [](uint64_t bytes) { return static_cast<long long>((bytes + 0xFFFFF) >> 20); };

    reportLine("%d%% memory in use.\r\n", load);
    reportLine("%lld MBytes physical memory.\r\n", mib(si.totalram));
    reportLine("%lld MBytes physical memory free.\r\n", mib(si.freeram));
    reportLine("%lld MBytes paging file.\r\n", mib(si.totalswap));
    reportLine("%lld MBytes paging file free.\r\n", mib(si.freeswap));
    reportLine("%lld MBytes user address space.\r\n", mibOf(kUserSpace));
    reportLine("%lld MBytes user address space free.\r\n", mibOf(kUserSpace - mapped));
}

void writeRegisters(const ucontext_t* uc) {
    reportLine("\r\n");
    reportLine("Context:\r\n");
    reportLine("RDI:    0x%016llx  RSI: 0x%016llx  RAX:   0x%016llx\r\n", greg(uc, REG_RDI), greg(uc, REG_RSI),
               greg(uc, REG_RAX));
    reportLine("RBX:    0x%016llx  RCX: 0x%016llx  RDX:   0x%016llx\r\n", greg(uc, REG_RBX), greg(uc, REG_RCX),
               greg(uc, REG_RDX));
    reportLine("RIP:    0x%016llx  RBP: 0x%016llx  SegCs: 0x%016llx\r\n", greg(uc, REG_RIP), greg(uc, REG_RBP),
               segmentCs(uc));
    reportLine("EFlags: 0x%016llx  RSP: 0x%016llx  SegSs: 0x%016llx\r\n", greg(uc, REG_EFL), greg(uc, REG_RSP),
               segmentSs(uc));
    reportLine("R8:     0x%016llx  R9:  0x%016llx  R10:   0x%016llx\r\n", greg(uc, REG_R8), greg(uc, REG_R9),
               greg(uc, REG_R10));
    reportLine("R11:    0x%016llx  R12: 0x%016llx  R13:   0x%016llx\r\n", greg(uc, REG_R11), greg(uc, REG_R12),
               greg(uc, REG_R13));
    reportLine("R14:    0x%016llx  R15: 0x%016llx\r\n", greg(uc, REG_R14), greg(uc, REG_R15));
}

void writeCodeBytes(uint64_t rip) {
    reportLine("\r\nBytes at CS:EIP:\r\n");
    LineBuilder line;
    for (int i = 0; i < 16; ++i) {
        unsigned char b = 0;
        if (safeRead(&b, rip + static_cast<uint64_t>(i), 1))
            line.add("%02x ", b);
        else
            line.add("?? ");
    }
    reportLine("%s", line.text);
}

// The stack's upper end: the end of the mapping that holds the stack pointer.
uint64_t stackEnd(uint64_t rsp) {
    const Mapping* m = mappingAt(rsp);
    // For an unmapped stack pointer the end equals rsp, which leaves writeStack with no words to
    // print.
    return m ? m->end : rsp;
}

// Dumps upwards from rsp, the newest frames first, four words to a line, each line followed by a
// line of marks. The limit of 0x3000 bytes is 1536 words or 384 such pairs.
void writeStack(uint64_t rsp) {
    constexpr uint64_t kMaxStackBytes = 0x3000;
    constexpr int kWordsPerLine = 4;
    // Marked range and value: nothing sets them, so words equal to 0 are marked "^1".
    constexpr uint64_t kMarkLow = 0, kMarkHigh = 0, kMarkValue = 0;

    reportLine("\r\n\r\nStack:\r\n");
    reportLine("\r\n");
    uint64_t end = stackEnd(rsp);
    uint64_t bytes = end > rsp ? end - rsp : 0;
    if (bytes > kMaxStackBytes) bytes = kMaxStackBytes;
    // Up to 7 bytes at the end that do not fill a word are left out.
    uint64_t words = bytes / 8;

    for (uint64_t w = 0; w < words; w += kWordsPerLine) {
        uint64_t address = rsp + w * 8;
        // The last line may be short: with 6 words it gets count 2, and its other two columns are
        // filled with question marks to keep the width.
        int count = static_cast<int>(words - w < kWordsPerLine ? words - w : kWordsPerLine);
        uint64_t values[kWordsPerLine] = {};
        // One unreadable row ends the whole dump; the rows printed before it stay in the report.
        if (!safeRead(values, address, static_cast<size_t>(count) * 8)) {
            reportLine("Exception encountered during stack dump.\r\n");
            return;
        }
        LineBuilder line;
        line.add("0x%016llx: ", static_cast<unsigned long long>(address));
        for (int i = 0; i < kWordsPerLine; ++i) {
            if (i < count)
                line.add("%016llx ", static_cast<unsigned long long>(values[i]));
            else
                line.add("???????????????? ");
        }
        for (int i = 0; i < count; ++i) {
            for (int b = 0; b < 8; ++b) {
                // Takes the lowest byte first, which is memory order on this little-endian
                // processor, so strings on the stack read from left to right.
                unsigned char c = static_cast<unsigned char>(values[i] >> (8 * b));
                line.add("%c", c >= 0x20 && c <= 0x7E ? c : '.');
            }
        }
        reportLine("%s\r\n", line.text);

        LineBuilder marks;
        marks.add("0x%016llx: ", static_cast<unsigned long long>(address));
        for (int i = 0; i < kWordsPerLine; ++i) {
            const char* mark = "                 ";
            if (i < count && values[i] >= kMarkLow && values[i] <= kMarkHigh)
                mark = "^1               ";
            else if (i < count && values[i] == kMarkValue)
                mark = "^2               ";
            marks.add("%s", mark);
        }
        reportLine("%s\r\n", marks.text);
    }
    reportLine("\r\n");
}

// Preferred base and size of an ELF image from its program headers, read from memory.
bool elfImage(uint64_t base, uint64_t& preferred, uint64_t& size) {
    Elf64_Ehdr eh;
    if (!safeRead(&eh, base, sizeof eh)) return false;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)) return false;
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) return false;
    // The extremes start crossed over, so an image without a PT_LOAD segment leaves high below low
    // and is refused further down.
    uint64_t low = ~0ULL, high = 0;
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!safeRead(&ph, base + eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph, sizeof ph)) return false;
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr < low) low = ph.p_vaddr;
        if (ph.p_vaddr + ph.p_memsz > high) high = ph.p_vaddr + ph.p_memsz;
    }
    if (high <= low) return false;
    // Rounds outwards to whole pages: segments from 0 up to 0x3500 give the base 0 and the size
    // 0x4000.
    low &= ~0xFFFULL;
    preferred = low;
    size = ((high + 0xFFF) & ~0xFFFULL) - low;
    return true;
}

// Lists the images that are loaded, in address order, from the snapshot that readMaps made.
void writeModules() {
    int number = 0;
    for (size_t i = 0; i < g_mapCount; ++i) {
        const Mapping& m = g_maps[i];
        const char* path = pathOf(m);
        // Keeps the readable mapping at file offset 0, the one that holds the ELF header, so the
        // other segments of the same image do not show up as further modules.
        if (m.offset != 0 || m.inode == 0 || path[0] != '/' || !(m.flags & kProtRead)) continue;
        uint64_t preferred = 0, size = 0;
        if (!elfImage(m.start, preferred, size)) continue;

        char fileTime[64] = "";
        long long fileSize = 0;
        struct stat st {};
        // Looks at the file under that path as it is now. If it was deleted or cannot be reached,
        // the size is 0 and the time is empty.
        if (::stat(path, &st) == 0) {
            fileSize = static_cast<long long>(st.st_size);
            int64_t t = static_cast<int64_t>(st.st_mtime);
            crashreport::timeText(fileTime, sizeof fileTime, t + localOffsetAt(t));
        }
        // The build's version is known for the executable alone; other modules show 0.0.0.0.
        bool isExecutable = std::strcmp(path, g_installed.exePath) == 0;
        const int* v = g_installed.version;
        int none[4] = {0, 0, 0, 0};
        if (!isExecutable) v = none;

        reportLine("Module %d\r\n", ++number);
        reportLine("%s\r\n", path);
        reportLine("Image Base: 0x%016llx\r\n", static_cast<unsigned long long>(m.start));
        reportLine("Image Base: 0x%08llx Image Size: 0x%08llx\r\n", static_cast<unsigned long long>(preferred),
                   static_cast<unsigned long long>(size));
        reportLine("Checksum:   0x%08x  Time Stamp: 0x%08x\r\n", 0u, 0u);
        reportLine("File Size:  %-10lld  File Time:  %s\r\n", fileSize, fileTime);
        reportLine("Version Information:\r\n");
        reportLine("   Company:    %s\r\n", "");
        reportLine("   Product:    %s\r\n", "");
        reportLine("   FileDesc:   %s\r\n", "");
        reportLine("   FileVer:    %d.%d.%d.%d\r\n", v[0], v[1], v[2], v[3]);
        reportLine("   ProdVer:    %d.%d.%d.%d\r\n", v[0], v[1], v[2], v[3]);
        reportLine("\r\n");
    }
}

// Writes the sections in their fixed order and flushes the last ones. The kind in f is final by
// now, so a fault recognised as a stack overflow gets no "Read from" or "Write to" line.
void writeTextReport(const CrashFacts& f) {
    const Mapping* module = mappingAt(f.rip);
    // Names the file that the instruction pointer lies in. Unmapped addresses and mappings without
    // a file path, such as the heap, count as "Unknown".
    const char* moduleName = module && pathOf(*module)[0] == '/' ? baseName(pathOf(*module)) : "Unknown";
    reportLine("%s caused %s (0x%08x) \r\nin module %s at %04llx:%08llx.\r\n\r\n", g_installed.name, f.kind.text,
               f.kind.code, moduleName, static_cast<unsigned long long>(segmentCs(f.uc)),
               static_cast<unsigned long long>(f.rip));
    reportLine("Exception handler called in %s.\r\n", "toplevelfilter");
    writeSystemLines(f);
    if (f.kind.code == kCxxExceptionCode) {
        if (g_cxx.what[0])
            reportLine("C++ exception %s: %s\r\n", g_cxx.type, g_cxx.what);
        else
            reportLine("C++ exception %s\r\n", g_cxx.type);
    }
    if (f.kind.code == 0xC0000005) {
        // Bit 1 of the page-fault error code: the access was a write.
        bool write = (greg(f.uc, REG_ERR) & 2) != 0;
        reportLine("%s location %08llx caused an access violation.\r\n", write ? "Write to" : "Read from",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f.info->si_addr)));
    }
    writeRegisters(f.uc);
    writeCodeBytes(f.rip);
    writeStack(f.rsp);
    writeModules();
    reportLine("\r\n================\r\n");
    flushReport();
}

// ---------------------------------------------------------------------------------------------
// The core file: an ELF core with the crashing thread's registers, the process's notes and its
// readable memory, written without the system's core handling.

constexpr uint64_t kCoreDataCap = 256ULL << 20;
// Size of the steps in coreCopyMemory, alignment of the memory part of the file, and unit of the
// offsets in the NT_FILE note.
constexpr uint64_t kPage = 4096;

char g_coreBuf[1 << 16];
size_t g_coreFill = 0;
int g_coreFd = -1;
// Stays set after the first failed write: later flushes discard their data, the memory copy stops
// and the file is not brought to its final size.
bool g_coreFailed = false;

// Writes at the file's own position, so headers and notes follow one another. The buffer counts as
// empty afterwards even if the write failed, which keeps corePut from looping.
void coreFlush() {
    size_t done = 0;
    while (done < g_coreFill && !g_coreFailed) {
        ssize_t r = ::write(g_coreFd, g_coreBuf + done, g_coreFill - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) g_coreFailed = true;
        else done += static_cast<size_t>(r);
    }
    g_coreFill = 0;
}

// Flushes only when the buffer is full, so the last bytes need the explicit coreFlush in
// writeCore.
void corePut(const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        if (g_coreFill == sizeof g_coreBuf) coreFlush();
        size_t n = sizeof g_coreBuf - g_coreFill;
        if (n > len) n = len;
        std::memcpy(g_coreBuf + g_coreFill, p, n);
        g_coreFill += n;
        p += n;
        len -= n;
    }
}

void corePad(size_t len) {
    static const char zeros[64] = {};
    while (len > 0) {
        size_t n = len < sizeof zeros ? len : sizeof zeros;
        corePut(zeros, n);
        len -= n;
    }
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Has to match what coreNote writes, since the size goes into the program header before any note
// is written. A 5-byte description takes 12 for the header, 8 for the name and 8 for the padded
// data, 28 in all.
size_t noteSize(size_t descLen) { return sizeof(Elf64_Nhdr) + 8 + align4(descLen); }

void coreNoteHeader(uint32_t type, size_t descLen) {
    Elf64_Nhdr nh{};
    // The header gives the length without padding, while 8 bytes are written, because names are
    // padded to 4 like the data.
    nh.n_namesz = 5;  // "CORE" and its NUL
    nh.n_descsz = static_cast<Elf64_Word>(descLen);
    nh.n_type = type;
    corePut(&nh, sizeof nh);
    corePut("CORE\0\0\0\0", 8);
}

void coreNote(uint32_t type, const void* desc, size_t len) {
    coreNoteHeader(type, len);
    corePut(desc, len);
    corePad(align4(len) - len);
}

// Which mappings carry their bytes into the core file: the crashing thread's stack first, then
// writable memory, then read-only private data, as long as the total stays under the cap. Code
// is read by the debugger from the files; only the ELF header page of an executable mapping is
// kept so that the debugger can match the image.
void chooseCoreData(uint64_t rsp) {
    const Mapping* crashStack = mappingAt(rsp);
    // After a stack overflow rsp may lie in the unreadable guard. The stack proper is then the
    // mapping that begins exactly where the guard ends.
    if (crashStack && !(crashStack->flags & kProtRead)) {
        size_t i = static_cast<size_t>(crashStack - g_maps);
        crashStack = i + 1 < g_mapCount && g_maps[i + 1].start == crashStack->end ? &g_maps[i + 1] : nullptr;
    }
    uint64_t budget = kCoreDataCap;
    // Takes a mapping whole or not at all. One that exceeds the remaining budget is passed over,
    // and smaller ones after it can still be taken.
    auto take = [&](Mapping& m, uint64_t bytes) {
        if (bytes <= budget) {
            m.dumpSize = bytes;
            budget -= bytes;
        }
    };
    for (size_t i = 0; i < g_mapCount; ++i) g_maps[i].dumpSize = 0;
    if (crashStack) take(g_maps[crashStack - g_maps], crashStack->end - crashStack->start);

    // The first round takes what no file can supply, writable memory and the vdso, plus the header
    // pages of code. The second spends what is left on read-only data.
    for (int tier = 1; tier <= 2; ++tier) {
        for (size_t i = 0; i < g_mapCount; ++i) {
            Mapping& m = g_maps[i];
            if (&m == crashStack || m.dumpSize || !(m.flags & kProtRead)) continue;
            const char* path = pathOf(m);
            bool named = path[0] == '/';
            // Kernel-provided areas that writeCore leaves out as well.
            if (isPseudo(m, "[vvar]") || isPseudo(m, "[vsyscall]") || isPseudo(m, "[vvar_vclock]")) continue;
            // Reading the mapping of a device can fail or have effects on it. /dev/zero and
            // /dev/shm are the exceptions, being ordinary memory.
            if (std::strncmp(path, "/dev/", 5) == 0 && std::strncmp(path, "/dev/zero", 9) != 0 &&
                std::strncmp(path, "/dev/shm/", 9) != 0)
                continue;
            if ((m.flags & kShared) && named && m.inode != 0 && std::strncmp(path, "/dev/", 5) != 0 &&
                std::strncmp(path, "/SYSV", 5) != 0 && std::strncmp(path, "/memfd:", 7) != 0)
                continue;  // a shared mapping of a file: the file holds it
            uint64_t size = m.end - m.start;
            bool code = (m.flags & kProtExec) && named;
            if (tier == 1) {
                if (code) {
                    if (m.offset == 0) take(m, kPage);
                } else if ((m.flags & kProtWrite) || isPseudo(m, "[vdso]")) {
                    take(m, size);
                }
            } else if (!code && !(m.flags & kProtWrite)) {
                take(m, size);
            }
        }
    }
}

// Copies memory into the file at its offset; pages that cannot be read stay zero.
void coreCopyMemory(uint64_t address, uint64_t len, uint64_t fileOffset) {
    while (len > 0 && !g_coreFailed) {
        size_t chunk = len < (1u << 20) ? static_cast<size_t>(len) : (1u << 20);
        // Lets the kernel read the memory, so an unmapped page gives EFAULT or a short count
        // instead of another fault. pwrite leaves the file position alone.
        ssize_t r = static_cast<ssize_t>(::syscall(SYS_pwrite64, g_coreFd, address, chunk, fileOffset));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EFAULT) {
            g_coreFailed = true;
            return;
        }
        // After a short write, continues where it stopped; if nothing could be copied, skips to
        // the next page boundary. From address 0x1ff0 that is a step of 16 bytes to 0x2000. The
        // skipped part is a hole in the new file, which reads as zeros.
        uint64_t step = r > 0 ? static_cast<uint64_t>(r) : kPage - (address & (kPage - 1));
        if (step > len) step = len;
        address += step;
        fileOffset += step;
        len -= step;
    }
}

char g_auxv[4096];
char g_cmdline[4096];

// Returns the bytes read, at most cap, and 0 if the file cannot be opened. No NUL is added, so
// callers must go by the length.
size_t readSmallFile(const char* path, char* buf, size_t cap) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t n = 0;
    while (n < cap) {
        ssize_t r = ::read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    ::close(fd);
    return n;
}

// The file consists of the ELF header, the program headers, the notes and, from a page boundary
// on, the memory. Headers come first but describe what follows, so sizes and offsets are computed
// beforehand. The loops that count and the loops that write must therefore pick the same mappings
// in the same order.
void writeCore(const CrashFacts& f) {
    const ucontext_t* uc = f.uc;
    chooseCoreData(f.rsp);

    // Registers in the kernel's user_regs_struct order.
    user_regs_struct regs{};
    regs.r15 = greg(uc, REG_R15);
    regs.r14 = greg(uc, REG_R14);
    regs.r13 = greg(uc, REG_R13);
    regs.r12 = greg(uc, REG_R12);
    regs.rbp = greg(uc, REG_RBP);
    regs.rbx = greg(uc, REG_RBX);
    regs.r11 = greg(uc, REG_R11);
    regs.r10 = greg(uc, REG_R10);
    regs.r9 = greg(uc, REG_R9);
    regs.r8 = greg(uc, REG_R8);
    regs.rax = greg(uc, REG_RAX);
    regs.rcx = greg(uc, REG_RCX);
    regs.rdx = greg(uc, REG_RDX);
    regs.rsi = greg(uc, REG_RSI);
    regs.rdi = greg(uc, REG_RDI);
    // All bits set tells a debugger that the thread was not inside a system call, so it does not
    // try to restart one.
    regs.orig_rax = ~0ULL;
    regs.rip = greg(uc, REG_RIP);
    regs.cs = segmentCs(uc);
    regs.eflags = greg(uc, REG_EFL);
    regs.rsp = greg(uc, REG_RSP);
    regs.ss = segmentSs(uc);
    regs.gs = (greg(uc, REG_CSGSFS) >> 16) & 0xffff;
    regs.fs = (greg(uc, REG_CSGSFS) >> 32) & 0xffff;
    // The signal context lacks the segment bases, so they are asked from the kernel. That works
    // because the handler runs on the crashing thread; the FS base leads a debugger to its
    // thread-local variables.
    unsigned long fsBase = 0, gsBase = 0;
    ::syscall(SYS_arch_prctl, ARCH_GET_FS, &fsBase);
    ::syscall(SYS_arch_prctl, ARCH_GET_GS, &gsBase);
    regs.fs_base = fsBase;
    regs.gs_base = gsBase;

    elf_prstatus status{};
    // The note declares the registers as a plain array, so the copy below relies on both having
    // the same size.
    static_assert(sizeof status.pr_reg == sizeof regs, "register layout");
    status.pr_info.si_signo = f.signo;
    status.pr_info.si_code = f.info->si_code;
    status.pr_info.si_errno = f.info->si_errno;
    status.pr_cursig = static_cast<short>(f.signo);
    // The C library's signal set is larger than this field; the copy takes its first word, which
    // covers the kernel's 64 signals.
    std::memcpy(&status.pr_sighold, &uc->uc_sigmask, sizeof status.pr_sighold);
    // In this note the field identifies the thread; the process's own number is in the NT_PRPSINFO
    // note.
    status.pr_pid = static_cast<pid_t>(::syscall(SYS_gettid));
    status.pr_ppid = ::getppid();
    status.pr_pgrp = ::getpgrp();
    status.pr_sid = ::getsid(0);
    std::memcpy(&status.pr_reg, &regs, sizeof regs);
    status.pr_fpvalid = uc->uc_mcontext.fpregs ? 1 : 0;

    elf_prpsinfo ps{};
    ps.pr_state = 0;
    ps.pr_sname = 'R';
    ps.pr_uid = ::getuid();
    ps.pr_gid = ::getgid();
    ps.pr_pid = ::getpid();
    ps.pr_ppid = ::getppid();
    ps.pr_pgrp = ::getpgrp();
    ps.pr_sid = ::getsid(0);
    copyText(ps.pr_fname, sizeof ps.pr_fname, baseName(g_installed.exePath));
    size_t argLen = readSmallFile("/proc/self/cmdline", g_cmdline, sizeof g_cmdline);
    if (argLen > sizeof ps.pr_psargs - 1) argLen = sizeof ps.pr_psargs - 1;
    // Arguments are separated by NULs, which become blanks; the one after the last argument is
    // trimmed again. "a", "b" becomes "a b".
    for (size_t i = 0; i < argLen; ++i) ps.pr_psargs[i] = g_cmdline[i] ? g_cmdline[i] : ' ';
    while (argLen > 0 && ps.pr_psargs[argLen - 1] == ' ') ps.pr_psargs[--argLen] = '\0';

    // The auxiliary vector tells a debugger where the program was loaded. If it cannot be read its
    // note is left out, both here in the size and below in the writing.
    size_t auxvLen = readSmallFile("/proc/self/auxv", g_auxv, sizeof g_auxv);

    // NT_FILE: count, page size, (start, end, page offset) per file mapping, then the names.
    uint64_t fileCount = 0;
    size_t fileNames = 0;
    // The same condition stands in both loops that write this note. If they differed, the count,
    // the length and the contents would no longer agree.
    for (size_t i = 0; i < g_mapCount; ++i) {
        if (pathOf(g_maps[i])[0] != '/' || g_maps[i].inode == 0) continue;
        ++fileCount;
        fileNames += std::strlen(pathOf(g_maps[i])) + 1;
    }
    // 16 bytes for the count and page size, and 24 for the three numbers of each mapping. Two
    // mappings named "/a" and "/b" need 16 + 48 + 6 = 70 bytes, padded to 72 in the file.
    size_t fileDesc = 16 + fileCount * 24 + fileNames;

    // Null when the kernel saved no floating-point state; the note is then missing and pr_fpvalid
    // is 0.
    const _libc_fpstate* fp = uc->uc_mcontext.fpregs;
    size_t notesLen = noteSize(sizeof status) + noteSize(sizeof ps) + noteSize(sizeof(siginfo_t)) +
                      (auxvLen ? noteSize(auxvLen) : 0) + noteSize(fileDesc) +
                      (fp ? noteSize(sizeof(user_fpregs_struct)) : 0);

    size_t loads = 0;
    for (size_t i = 0; i < g_mapCount; ++i)
        if (!isPseudo(g_maps[i], "[vvar]") && !isPseudo(g_maps[i], "[vsyscall]") &&
            !isPseudo(g_maps[i], "[vvar_vclock]"))
            ++loads;
    // One header for the notes and one for each mapping. The table holds at most 8192 mappings, so
    // the number fits the 16-bit e_phnum.
    size_t phnum = 1 + loads;

    uint64_t noteOffset = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
    // With three headers the notes start at 64 + 3 * 56 = 232. If they take 5000 bytes they end at
    // 5232, and the memory starts at 8192.
    uint64_t dataOffset = (noteOffset + notesLen + kPage - 1) & ~(kPage - 1);

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = static_cast<Elf64_Half>(phnum);
    corePut(&eh, sizeof eh);

    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = noteOffset;
    note.p_filesz = notesLen;
    note.p_align = 4;
    corePut(&note, sizeof note);

    uint64_t offset = dataOffset;
    size_t written = 0;
    for (size_t i = 0; i < g_mapCount && written < loads; ++i) {
        const Mapping& m = g_maps[i];
        if (isPseudo(m, "[vvar]") || isPseudo(m, "[vsyscall]") || isPseudo(m, "[vvar_vclock]")) continue;
        Elf64_Phdr ph{};
        ph.p_type = PT_LOAD;
        ph.p_flags = ((m.flags & kProtRead) ? PF_R : 0) | ((m.flags & kProtWrite) ? PF_W : 0) |
                     ((m.flags & kProtExec) ? PF_X : 0);
        ph.p_offset = offset;
        ph.p_vaddr = m.start;
        // May be smaller than p_memsz, or 0: the address range is then known to the debugger while
        // its contents are missing from the core.
        ph.p_filesz = m.dumpSize;
        ph.p_memsz = m.end - m.start;
        ph.p_align = kPage;
        corePut(&ph, sizeof ph);
        // Advances by the bytes that are stored, not by the mapping's size. The copy loop at the
        // end repeats this sum and so finds the same offsets.
        offset += m.dumpSize;
        ++written;
    }
    uint64_t totalSize = offset;

    coreNote(NT_PRSTATUS, &status, sizeof status);
    coreNote(NT_PRPSINFO, &ps, sizeof ps);
    coreNote(NT_SIGINFO, f.info, sizeof(siginfo_t));
    if (auxvLen) coreNote(NT_AUXV, g_auxv, auxvLen);
    // Written in pieces rather than through coreNote, since its description is never in memory as
    // one block. The padding follows after the names.
    coreNoteHeader(NT_FILE, fileDesc);
    uint64_t header[2] = {fileCount, kPage};
    corePut(header, sizeof header);
    for (size_t i = 0; i < g_mapCount; ++i) {
        const Mapping& m = g_maps[i];
        if (pathOf(m)[0] != '/' || m.inode == 0) continue;
        // The file offset is given in pages: 0x3000 becomes 3.
        uint64_t entry[3] = {m.start, m.end, m.offset / kPage};
        corePut(entry, sizeof entry);
    }
    for (size_t i = 0; i < g_mapCount; ++i) {
        const Mapping& m = g_maps[i];
        if (pathOf(m)[0] != '/' || m.inode == 0) continue;
        // The names come in the order of the entries above, each with its NUL, and that order is
        // all that links them.
        corePut(pathOf(m), std::strlen(pathOf(m)) + 1);
    }
    corePad(align4(fileDesc) - fileDesc);
    if (fp) coreNote(NT_PRFPREG, fp, sizeof(user_fpregs_struct));
    // The buffered headers and notes have to go out here, as the memory below bypasses the buffer
    // and nothing flushes it later.
    coreFlush();

    offset = dataOffset;
    written = 0;
    for (size_t i = 0; i < g_mapCount && written < loads && !g_coreFailed; ++i) {
        const Mapping& m = g_maps[i];
        if (isPseudo(m, "[vvar]") || isPseudo(m, "[vsyscall]") || isPseudo(m, "[vvar_vclock]")) continue;
        if (m.dumpSize) coreCopyMemory(m.start, m.dumpSize, offset);
        offset += m.dumpSize;
        ++written;
    }
    // Gives the file the length its headers promise, even where the last pages could not be read
    // and nothing was written at the end.
    if (!g_coreFailed) ::ftruncate(g_coreFd, static_cast<off_t>(totalSize));
}

// Collects the facts, settles the kind of crash and writes the text before the core. The text is
// small and is synced and closed first, so it survives if the core fails or the disk fills up.
void writeReports(int signo, siginfo_t* info, void* context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    CrashFacts f{};
    f.signo = signo;
    f.info = info;
    f.uc = uc;
    f.rip = greg(uc, REG_RIP);
    f.rsp = greg(uc, REG_RSP);
    f.kind = crashreport::kindOf(signo, info->si_code);
    // The abort that ends an uncaught C++ exception is reported as that exception.
    if (signo == SIGABRT && info->si_code <= 0 && g_cxx.recorded.load())
        f.kind = crashreport::Kind{kCxxExceptionCode, crashreport::kindText(kCxxExceptionCode)};

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    f.utcSeconds = now.tv_sec;
    f.localSeconds = f.utcSeconds + localOffsetAt(f.utcSeconds);
    // Local time in milliseconds. Both file names are built from this one value, so the two files
    // of a crash differ only in their extension.
    f.localMs = f.localSeconds * 1000 + now.tv_nsec / 1000000;

    // Must come before the stack check below and before both writers, which work on this snapshot.
    readMaps();

    // A fault next to the stack pointer outside any writable mapping is the stack running into
    // its guard.
    if (f.kind.code == 0xC0000005) {
        uint64_t fault = reinterpret_cast<uintptr_t>(info->si_addr);
        const Mapping* m = mappingAt(fault);
        // Near means within 64 KiB on either side of the stack pointer. A null pointer access is
        // far from the stack and stays an access violation.
        bool nearSp = fault + 0x10000 >= f.rsp && fault <= f.rsp + 0x10000;
        if (nearSp && (!m || !(m->flags & kProtWrite))) f.kind = crashreport::Kind{0xC00000FD, "a Stack Overflow"};
    }

    // Static to spare the alternate stack. The 64 extra bytes hold the file name, 33 characters
    // with a four-digit year, even after the longest prefix.
    static char path[kPathSize + 64];
    size_t prefix = format(path, sizeof path, "%s", g_installed.reportPrefix);
    crashreport::fileName(path + prefix, sizeof path - prefix, f.localMs, "log");
    g_reportFd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Without a text report no core is attempted either; the crash then ends with the message on
    // standard error.
    if (g_reportFd < 0) {
        debugOutput("Error creating exception report\r\n");
        return;
    }
    g_reportFill = 0;
    writeTextReport(f);
    ::fsync(g_reportFd);
    ::close(g_reportFd);
    g_reportFd = -1;

    crashreport::fileName(path + prefix, sizeof path - prefix, f.localMs, "dmp");
    g_coreFd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_coreFd < 0) return;
    debugOutput("writing minidump\r\n");
    g_coreFill = 0;
    g_coreFailed = false;
    writeCore(f);
    ::close(g_coreFd);
    g_coreFd = -1;
}

// Entered on the crashing thread, on its alternate stack if it has one. The signal is sent again
// to this very thread, so the process ends with the true cause as its exit status.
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

// ---------------------------------------------------------------------------------------------
// Install time.

struct AltStack {
    // Start of the whole mapping, guard page included, as munmap needs it. Stays null if the
    // thread already had an alternate stack or none could be set up; the destructor then does
    // nothing.
    void* base = nullptr;
    size_t size = 0;
    ~AltStack() {
        if (!base) return;
        // The stack is switched off before its memory goes away. In the other order a signal in
        // between would run on unmapped memory.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(base, size);
    }
};
thread_local AltStack t_altStack;

// Precomputes the offsets because the handler cannot call localtime_r. The range is about 40
// years; with two clock changes a year that makes some 80 entries, far below kMaxZoneSpans.
void buildZoneTable() {
    ::tzset();
    auto offsetAt = [](time_t t) {
        struct tm parts {};
        ::localtime_r(&t, &parts);
        return static_cast<int32_t>(parts.tm_gmtoff);
    };
    // Offsets from 30 years back (module file times) to 10 years ahead, found day by day and
    // narrowed to the second at each change.
    const int64_t day = 86400;
    int64_t now = static_cast<int64_t>(::time(nullptr));
    int64_t from = now - 30 * 366 * day, until = now + 10 * 366 * day;
    size_t count = 0;
    int32_t current = offsetAt(static_cast<time_t>(from));
    // Reaches back without limit, so times before the range get the offset of its first day.
    g_zone[count++] = ZoneSpan{INT64_MIN, current};
    for (int64_t t = from + day; t <= until && count < kMaxZoneSpans; t += day) {
        int32_t o = offsetAt(static_cast<time_t>(t));
        if (o == current) continue;
        int64_t lo = t - day, hi = t;  // offsetAt(lo) == current, offsetAt(hi) == o
        // Halves the day until both ends are one second apart, about 17 steps for 86400 seconds.
        // hi is then the first second with the new offset.
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            if (offsetAt(static_cast<time_t>(mid)) == current)
                lo = mid;
            else
                hi = mid;
        }
        g_zone[count++] = ZoneSpan{hi, o};
        current = o;
    }
    g_zoneCount.store(count, std::memory_order_release);
}

}  // namespace

// Alternate stacks belong to single threads and are not inherited by new ones, so each thread has
// to call this itself. Without one, a stack overflow leaves the handler no room to run. Calling it
// again does nothing.
void installCrashStackForThisThread() {
    if (t_altStack.base) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one already
    long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    size_t usable = 64 * 1024;
    // Processors with large register sets need a larger signal frame. A minimum of 20000 gives
    // 80000, rounded up to 81920 with 4 KiB pages; a minimum of 2048 stays at 64 KiB.
    if (minimum > 0 && static_cast<size_t>(minimum) * 4 > usable) usable = static_cast<size_t>(minimum) * 4;
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    usable = (usable + page - 1) / page * page;
    size_t total = usable + page;  // one guard page below the stack
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // On failure the thread goes on without an alternate stack, and the handler runs on its normal
    // one.
    if (base == MAP_FAILED) return;
    ::mprotect(base, page, PROT_NONE);
    stack_t ss{};
    // Stacks grow downwards, so the guard is the lowest page: an overflow of this stack faults
    // there instead of overwriting other memory.
    ss.ss_sp = static_cast<char*>(base) + page;
    ss.ss_size = usable;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(base, total);
        return;
    }
    t_altStack.base = base;
    t_altStack.size = total;
}

// Gives the system's description and the kernel release from uname. If uname fails, version is
// empty and the result false, but name is still filled in.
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

// Everything the handler reads is prepared before the handlers are registered at the end, since a
// crash can follow at once. Meant for start-up: the globals are filled without a lock.
void installCrashReporter(const std::string& reportFolder) {
    Installed& in = g_installed;
    std::string exe = getModulePath();
    copyText(in.exePath, sizeof in.exePath, exe.empty() ? "Unknown" : exe.c_str());
    std::string name = moduleBaseName();
    copyText(in.name, sizeof in.name, name.empty() ? "Unknown" : name.c_str());

    std::string folder = reportFolder;
    // Without a given folder the reports go next to the executable: "/opt/x/srv" gives "/opt/x/".
    // If that path is unknown too, the prefix stays empty and the files land in the working
    // directory.
    if (folder.empty() && !exe.empty()) folder = exe.substr(0, exe.rfind('/') + 1);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    copyText(in.reportPrefix, sizeof in.reportPrefix, folder.c_str());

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
    // Parts that the version text lacks keep their 0.
    std::sscanf(ORVO_VERSION_TEXT, "%d.%d.%d.%d", &in.version[0], &in.version[1], &in.version[2], &in.version[3]);

    buildZoneTable();

    // A repeated call keeps the existing pipe. Non-blocking ends make sure that safeRead gets an
    // error rather than hanging inside the handler.
    if (in.probePipe[0] < 0 && ::pipe2(in.probePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        in.probePipe[0] = in.probePipe[1] = -1;
    }

    installCrashStackForThisThread();
    std::set_terminate(terminateHandler);

    struct sigaction sa {};
    sa.sa_sigaction = crashSignalHandler;
    // SA_ONSTACK selects the alternate stack, which a stack overflow needs; SA_SIGINFO supplies
    // the fault address and the registers that the report is made of.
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

// The gate to the report: the first caller writes it, later ones wait. In both cases it returns,
// and crashSignalHandler then ends the process.
int toplevelfilter(int signo, siginfo_t* info, void* context) {
    if (reportWritten.exchange(true)) {
        // Another thread is writing the report; it ends the process when done. Wait for that
        // (bounded), so that this thread's own death does not cut the report short.
        timespec step{0, 50 * 1000 * 1000};
        // 6000 rounds of 50 ms make 300 seconds at most, after which the thread goes on to end the
        // process even if the report is not finished.
        for (int i = 0; i < 20 * 300 && !reportDone.load(); ++i) ::nanosleep(&step, nullptr);
        return 0;
    }
    writeReports(signo, info, context);
    reportDone.store(true);
    return 0;
}
