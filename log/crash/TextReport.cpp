/*
 * Builds the crash report line by line in a static buffer and passes it to writeAll in chunks.
 * writeTextReport binds the descriptor, empties the buffer and runs the section writers in the
 * order the reader sees them; they all print through reportLine, so the shared buffer, fill count
 * and descriptor allow one report at a time. Code bytes, stack words and ELF headers are read
 * through safeRead, so an unmapped address costs a placeholder, a shortened dump or a skipped
 * module instead of a second fault.
 */
#include "log/crash/TextReport.h"

#include <elf.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cstdarg>
#include <cstring>

#include "log/crash/CrashTime.h"
#include "log/crash/SafeFormat.h"
#include "log/crash/SafeIo.h"

namespace crashreport {

namespace {

// One 8192-byte buffer, written out when more than 7168 bytes are waiting before the next line is
// formatted.

constexpr size_t kReportBufferSize = 8192;
// A line of full length must still fit behind a fill that just passes the check: 7168 + 1024 =
// 8192, exactly the buffer. Change these three constants together.
constexpr size_t kReportFlushAbove = 7168;
constexpr size_t kReportLineMax = 1024;
char g_report[kReportBufferSize];
size_t g_reportFill = 0;
int g_reportFd = -1;

// Also restarts the fill at 0, so the next line overwrites what was just written.
void flushReport() {
    if (g_reportFill) writeAll(g_reportFd, g_report, g_reportFill);
    g_reportFill = 0;
}

void reportLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void reportLine(const char* fmt, ...) {
    if (g_reportFill > kReportFlushAbove) flushReport();
    va_list ap;
    va_start(ap, fmt);
    g_reportFill += formatRaw(g_report + g_reportFill, kReportLineMax, fmt, ap);
    va_end(ap);
}

// A small composer for a line built from pieces (stack lines, the bytes at the fault).
struct LineBuilder {
    // Not cleared on construction, so at least one piece must be added before text is read.
    char text[kReportLineMax + 1];
    size_t n = 0;
    [[gnu::format(printf, 2, 3)]] void add(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        // Each piece starts where the last one ended and gets only the room that is left.
        n += vformat(text + n, sizeof text - n, fmt, ap);
        va_end(ap);
    }
};

void writeSystemLines(const CrashFacts& f, const ProcessFacts& process, const MemoryMap& maps) {
    char when[64];
    timeText(when, sizeof when, f.localSeconds);
    reportLine("Error occurred at %s.\r\n", when);
    reportLine("%s, run by %s.\r\n", process.exePath, process.user);
    reportLine("Operating system:  %s (%s).\r\n", process.osName, process.osVersion);
    reportLine("%d processor(s), type %d.\r\n", process.processors, 8664);

    // Zeroed first, so that a failed sysinfo call leads to zeros in the report rather than stack
    // garbage.
    struct sysinfo si {};
    ::sysinfo(&si);
    auto mib = [&](unsigned long long units) {
        unsigned long long bytes = units * (si.mem_unit ? si.mem_unit : 1);
        // Rounds up to whole MiB: 1048577 bytes print as 2, and even a single byte as 1.
        return static_cast<long long>((bytes + 0xFFFFF) >> 20);
    };
    unsigned long long total = si.totalram, freeRam = si.freeram;
    // Both counts are in the same unit, so mem_unit cancels out: 1000 total and 250 free give 75.
    // A total of 0 would divide by zero and is reported as 0 percent.
    int load = total ? static_cast<int>((total - freeRam) * 100 / total) : 0;

    // The user half of the x86-64 address space with 4-level paging.
    constexpr uint64_t kUserSpace = 0x7ffffffff000ULL;
    // Mappings that end above the user half, such as the kernel's vsyscall page, are left out
    // because they take nothing from the space being measured.
    uint64_t mapped = 0;
    for (const Mapping& m : maps)
        if (m.end <= kUserSpace) mapped += m.end - m.start;
    auto mibOf = [](uint64_t bytes) { return static_cast<long long>((bytes + 0xFFFFF) >> 20); };

    reportLine("%d%% memory in use.\r\n", load);
    reportLine("%lld MBytes physical memory.\r\n", mib(si.totalram));
    reportLine("%lld MBytes physical memory free.\r\n", mib(si.freeram));
    reportLine("%lld MBytes paging file.\r\n", mib(si.totalswap));
    reportLine("%lld MBytes paging file free.\r\n", mib(si.freeswap));
    reportLine("%lld MBytes user address space.\r\n", mibOf(kUserSpace));
    reportLine("%lld MBytes user address space free.\r\n", mibOf(kUserSpace - mapped));
}

// CS and SS have no register index of their own in the x86-64 context, hence the two helpers
// beside greg.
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
    // The line is left open here; the line breaks that begin writeStack's heading end it.
    reportLine("%s", line.text);
}

// The stack's upper end: the end of the mapping that holds the stack pointer.
uint64_t stackEnd(uint64_t rsp, const MemoryMap& maps) {
    const Mapping* m = maps.find(rsp);
    // Without a mapping the end equals rsp, so writeStack finds 0 bytes and prints only its
    // headings.
    return m ? m->end : rsp;
}

void writeStack(uint64_t rsp, const MemoryMap& maps) {
    constexpr uint64_t kMaxStackBytes = 0x3000;
    constexpr int kWordsPerLine = 4;
    // Marked range and value: nothing sets them, so words equal to 0 are marked "^1".
    constexpr uint64_t kMarkLow = 0, kMarkHigh = 0, kMarkValue = 0;

    reportLine("\r\n\r\nStack:\r\n");
    reportLine("\r\n");
    uint64_t end = stackEnd(rsp, maps);
    uint64_t bytes = end > rsp ? end - rsp : 0;
    // The cap of 0x3000 bytes is 1536 words, or 384 rows of four. Dividing by 8 then drops a tail
    // shorter than one word.
    if (bytes > kMaxStackBytes) bytes = kMaxStackBytes;
    uint64_t words = bytes / 8;

    for (uint64_t w = 0; w < words; w += kWordsPerLine) {
        uint64_t address = rsp + w * 8;
        // The last row may be short: with 10 words, the third row reads 2 and fills the other two
        // columns with question marks, so the text column stays aligned.
        int count = static_cast<int>(words - w < kWordsPerLine ? words - w : kWordsPerLine);
        uint64_t values[kWordsPerLine] = {};
        // A row is read as a whole before it is printed, so a failure ends the dump but keeps the
        // rows already reported.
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
                // Shifting from the low byte up restores memory order on this little-endian
                // machine: the word 0x434241 shows as "ABC.....". Bytes outside printable ASCII
                // become dots, which keeps control characters out of the report.
                unsigned char c = static_cast<unsigned char>(values[i] >> (8 * b));
                line.add("%c", c >= 0x20 && c <= 0x7E ? c : '.');
            }
        }
        reportLine("%s\r\n", line.text);

        // A second row under the same address prefix, so that each mark stands beneath the word it
        // belongs to.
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
    // The loop below steps by sizeof(Elf64_Phdr), so another entry size is refused; the limit of
    // 256 bounds the work when the header is garbage.
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) return false;
    uint64_t low = ~0ULL, high = 0;
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!safeRead(&ph, base + eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph, sizeof ph)) return false;
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr < low) low = ph.p_vaddr;
        // Uses the size in memory, not in the file, so zero-filled data at the end of a segment
        // counts.
        if (ph.p_vaddr + ph.p_memsz > high) high = ph.p_vaddr + ph.p_memsz;
    }
    // Also catches an image without PT_LOAD entries, where low is still the maximum and high is 0.
    if (high <= low) return false;
    low &= ~0xFFFULL;
    preferred = low;
    // Widens to whole 4 KiB pages: segments covering 0x400000 to 0x403110 give base 0x400000 and
    // size 0x4000.
    size = ((high + 0xFFF) & ~0xFFFULL) - low;
    return true;
}

void writeModules(const ProcessFacts& process, const MemoryMap& maps) {
    int number = 0;
    for (const Mapping& m : maps) {
        const char* path = maps.pathOf(m);
        // The ELF header lies at file offset 0, so an image is recognised by that mapping and its
        // later segments are passed over. Anonymous memory and names such as [vdso] drop out here,
        // other mapped files in elfImage.
        if (m.offset != 0 || m.inode == 0 || path[0] != '/' || !(m.flags & kProtRead)) continue;
        uint64_t preferred = 0, size = 0;
        if (!elfImage(m.start, preferred, size)) continue;

        char fileTime[64] = "";
        long long fileSize = 0;
        struct stat st {};
        // Describes the file now at that path. If stat fails, the module is still listed, with
        // size 0 and no time.
        if (::stat(path, &st) == 0) {
            fileSize = static_cast<long long>(st.st_size);
            int64_t t = static_cast<int64_t>(st.st_mtime);
            // The offset is taken for the file's own time, not for now, so daylight saving is
            // applied as it was then.
            timeText(fileTime, sizeof fileTime, t + localOffsetAt(t));
        }
        // Only the executable's version is known; other modules print 0.0.0.0.
        bool isExecutable = std::strcmp(path, process.exePath) == 0;
        const int* v = process.version;
        int none[4] = {0, 0, 0, 0};
        if (!isExecutable) v = none;

        reportLine("Module %d\r\n", ++number);
        reportLine("%s\r\n", path);
        // First the address where the image is loaded, then the one it was linked for, commonly 0
        // for position-independent images. Their difference relocates an address from this run to
        // one in the file.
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

}  // namespace

void writeTextReport(int fd, const CrashFacts& f, const ProcessFacts& process, const MemoryMap& maps) {
    g_reportFd = fd;
    g_reportFill = 0;
    const Mapping* module = maps.find(f.rip);
    // A jump through a null pointer, or into memory not backed by a file, gives "Unknown".
    const char* moduleName = module && maps.pathOf(*module)[0] == '/' ? baseName(maps.pathOf(*module)) : "Unknown";
    reportLine("%s caused %s (0x%08x) \r\nin module %s at %04llx:%08llx.\r\n\r\n", process.name, f.kind.text,
               f.kind.code, moduleName, static_cast<unsigned long long>(segmentCs(f.uc)),
               static_cast<unsigned long long>(f.rip));
    reportLine("Exception handler called in %s.\r\n", "toplevelfilter");
    writeSystemLines(f, process, maps);
    if (f.kind.code == kCxxExceptionCode) {
        if (f.cxxWhat[0])
            reportLine("C++ exception %s: %s\r\n", f.cxxType, f.cxxWhat);
        else
            reportLine("C++ exception %s\r\n", f.cxxType);
    }
    // Error code 6 yields "Write to", 4 yields "Read from"; an instruction fetch such as 0x14 also
    // has the write bit clear and counts as a read.
    if (f.kind.code == kAccessViolationCode) {
        // Bit 1 of the page-fault error code: the access was a write.
        bool write = (greg(f.uc, REG_ERR) & 2) != 0;
        reportLine("%s location %08llx caused an access violation.\r\n", write ? "Write to" : "Read from",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f.info->si_addr)));
    }
    writeRegisters(f.uc);
    writeCodeBytes(f.rip);
    writeStack(f.rsp, maps);
    writeModules(process, maps);
    reportLine("\r\n================\r\n");
    // reportLine flushes only above its threshold, so the tail of the report is still waiting
    // here.
    flushReport();
    g_reportFd = -1;
}

}  // namespace crashreport
