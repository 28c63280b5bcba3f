#include "log/crash/CoreFile.h"

#include <asm/prctl.h>
#include <elf.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/crash/SafeIo.h"

namespace crashreport {

namespace {

constexpr uint64_t kCoreDataCap = 256ULL << 20;
constexpr uint64_t kPage = 4096;

char g_coreBuf[1 << 16];
size_t g_coreFill = 0;
int g_coreFd = -1;
bool g_coreFailed = false;

// Short writes continue from where they stopped, and a result of 0 counts as failure so that the
// loop ends. The fill level is reset even after a failure: corePut relies on getting room back, or
// it would loop forever on a full buffer.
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

// Flushes only when the buffer is full, so the last bytes wait for an explicit coreFlush.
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

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Must equal what coreNote emits, since file offsets are computed before any note is written. The
// 8 is the name "CORE" with its NUL, 5 bytes, padded to a multiple of 4. A descriptor of 10 bytes
// takes 12 + 8 + 12 = 32.
size_t noteSize(size_t descLen) { return sizeof(Elf64_Nhdr) + 8 + align4(descLen); }

// Separate from coreNote because the NT_FILE descriptor is written in pieces; whoever calls this
// directly must also add the padding. The size in the header excludes that padding.
void coreNoteHeader(uint32_t type, size_t descLen) {
    Elf64_Nhdr nh{};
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

// The kernel's pseudo mappings that the core file leaves out entirely.
bool kernelOnly(const MemoryMap& maps, const Mapping& m) {
    // The loops in writeCore that count, describe and copy segments all apply this test; if one of
    // them differed, headers and data would no longer line up.
    return maps.isPseudo(m, "[vvar]") || maps.isPseudo(m, "[vsyscall]") || maps.isPseudo(m, "[vvar_vclock]");
}

// A mapping of a file, listed in the NT_FILE note.
bool fileBacked(const MemoryMap& maps, const Mapping& m) { return maps.pathOf(m)[0] == '/' && m.inode != 0; }

// Which mappings carry their bytes into the core file: the crashing thread's stack first, then
// writable memory, then read-only private data, as long as the total stays under the cap. Code
// is read by the debugger from the files; only the ELF header page of an executable mapping is
// kept so that the debugger can match the image.
void chooseCoreData(uint64_t rsp, MemoryMap& maps) {
    const Mapping* crashStack = maps.find(rsp);
    // After a stack overflow rsp can point into the unreadable guard area below the stack. The
    // mapping that starts exactly where that area ends is then taken as the stack; if there is a
    // gap, no mapping gets priority.
    if (crashStack && !(crashStack->flags & kProtRead)) {
        size_t i = static_cast<size_t>(crashStack - maps.begin());
        crashStack = i + 1 < maps.size() && maps[i + 1].start == crashStack->end ? &maps[i + 1] : nullptr;
    }
    uint64_t budget = kCoreDataCap;
    auto take = [&](Mapping& m, uint64_t bytes) {
        // A mapping is taken whole or not at all. With 56 MiB left, one of 60 MiB is passed over,
        // yet a later one of 40 MiB still fits.
        if (bytes <= budget) {
            m.dumpSize = bytes;
            budget -= bytes;
        }
    };
    for (size_t i = 0; i < maps.size(); ++i) maps[i].dumpSize = 0;
    if (crashStack) take(maps[static_cast<size_t>(crashStack - maps.begin())], crashStack->end - crashStack->start);

    for (int tier = 1; tier <= 2; ++tier) {
        for (size_t i = 0; i < maps.size(); ++i) {
            Mapping& m = maps[i];
            // A nonzero dumpSize means the mapping is already charged to the budget; without this
            // test the second tier would take [vdso] again.
            if (&m == crashStack || m.dumpSize || !(m.flags & kProtRead)) continue;
            const char* path = maps.pathOf(m);
            bool named = path[0] == '/';
            if (kernelOnly(maps, m)) continue;
            // Device mappings are left out, except /dev/zero and /dev/shm, which stand for
            // ordinary memory.
            if (std::strncmp(path, "/dev/", 5) == 0 && std::strncmp(path, "/dev/zero", 9) != 0 &&
                std::strncmp(path, "/dev/shm/", 9) != 0)
                continue;
            // SysV segments and memfd mappings have a path-like name but no file on disk to read
            // later, so they are not skipped here.
            if ((m.flags & kShared) && named && m.inode != 0 && std::strncmp(path, "/dev/", 5) != 0 &&
                std::strncmp(path, "/SYSV", 5) != 0 && std::strncmp(path, "/memfd:", 7) != 0)
                continue;  // a shared mapping of a file: the file holds it
            uint64_t size = m.end - m.start;
            // Executable memory without a file path does not count as code, as no file could
            // supply its bytes; it is saved in full if the budget allows.
            bool code = (m.flags & kProtExec) && named;
            if (tier == 1) {
                if (code) {
                    // The ELF header sits at file offset 0, so code mapped from any other offset
                    // carries no bytes.
                    if (m.offset == 0) take(m, kPage);
                } else if ((m.flags & kProtWrite) || maps.isPseudo(m, "[vdso]")) {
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
    // The kernel reads the memory on behalf of pwrite, so an unreadable page yields EFAULT here
    // instead of another fault signal in this process.
    while (len > 0 && !g_coreFailed) {
        size_t chunk = len < (1u << 20) ? static_cast<size_t>(len) : (1u << 20);
        ssize_t r = static_cast<ssize_t>(::syscall(SYS_pwrite64, g_coreFd, address, chunk, fileOffset));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EFAULT) {
            g_coreFailed = true;
            return;
        }
        // After EFAULT, go on at the next page boundary: from an address ending in 0x234 the step
        // is 0x1000 - 0x234 = 0xdcc. The file offset moves by the same amount, which keeps later
        // pages in their places.
        uint64_t step = r > 0 ? static_cast<uint64_t>(r) : kPage - (address & (kPage - 1));
        if (step > len) step = len;
        address += step;
        fileOffset += step;
        len -= step;
    }
}

// Static, so that these buffers take no room on the stack the handler runs on.
char g_auxv[4096];
char g_cmdline[4096];

// The crashing thread: its signal, mask, ids and registers (in the kernel's user_regs_struct
// order).
elf_prstatus threadStatus(const CrashFacts& f) {
    const ucontext_t* uc = f.uc;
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
    // All ones means the thread was not inside a system call, so a debugger does not try to
    // restart one.
    regs.orig_rax = ~0ULL;
    regs.rip = greg(uc, REG_RIP);
    regs.cs = segmentCs(uc);
    regs.eflags = greg(uc, REG_EFL);
    regs.rsp = greg(uc, REG_RSP);
    regs.ss = segmentSs(uc);
    // REG_CSGSFS packs 16-bit selectors: cs in bits 0 to 15, gs in 16 to 31, fs in 32 to 47.
    regs.gs = (greg(uc, REG_CSGSFS) >> 16) & 0xffff;
    regs.fs = (greg(uc, REG_CSGSFS) >> 32) & 0xffff;
    // The signal context does not hold the segment bases, which a debugger needs to find
    // thread-local variables. These calls, like gettid below, answer for the calling thread, so
    // this must run on the crashing thread itself.
    unsigned long fsBase = 0, gsBase = 0;
    ::syscall(SYS_arch_prctl, ARCH_GET_FS, &fsBase);
    ::syscall(SYS_arch_prctl, ARCH_GET_GS, &gsBase);
    regs.fs_base = fsBase;
    regs.gs_base = gsBase;

    elf_prstatus status{};
    static_assert(sizeof status.pr_reg == sizeof regs, "register layout");
    status.pr_info.si_signo = f.signo;
    status.pr_info.si_code = f.info->si_code;
    status.pr_info.si_errno = f.info->si_errno;
    status.pr_cursig = static_cast<short>(f.signo);
    // The libc signal set is larger than the kernel's; only its leading bytes, as many as
    // pr_sighold holds, are copied.
    std::memcpy(&status.pr_sighold, &uc->uc_sigmask, sizeof status.pr_sighold);
    status.pr_pid = static_cast<pid_t>(::syscall(SYS_gettid));
    status.pr_ppid = ::getppid();
    status.pr_pgrp = ::getpgrp();
    status.pr_sid = ::getsid(0);
    std::memcpy(&status.pr_reg, &regs, sizeof regs);
    // Tests the same pointer that decides in writeCore whether an NT_PRFPREG note follows.
    status.pr_fpvalid = uc->uc_mcontext.fpregs ? 1 : 0;
    return status;
}

// The process: ids, the executable's name and the command line.
elf_prpsinfo processInfo(const ProcessFacts& process) {
    elf_prpsinfo ps{};
    ps.pr_state = 0;
    ps.pr_sname = 'R';
    ps.pr_uid = ::getuid();
    ps.pr_gid = ::getgid();
    ps.pr_pid = ::getpid();
    ps.pr_ppid = ::getppid();
    ps.pr_pgrp = ::getpgrp();
    ps.pr_sid = ::getsid(0);
    copyText(ps.pr_fname, sizeof ps.pr_fname, baseName(process.exePath));
    size_t argLen = readSmallFile("/proc/self/cmdline", g_cmdline, sizeof g_cmdline);
    if (argLen > sizeof ps.pr_psargs - 1) argLen = sizeof ps.pr_psargs - 1;
    // Arguments are separated by NULs, which would end the text after the first one: "srv\0-p\0"
    // becomes "srv -p" once the trailing space is removed. The limit above leaves the last byte as
    // terminator.
    for (size_t i = 0; i < argLen; ++i) ps.pr_psargs[i] = g_cmdline[i] ? g_cmdline[i] : ' ';
    while (argLen > 0 && ps.pr_psargs[argLen - 1] == ' ') ps.pr_psargs[--argLen] = '\0';
    return ps;
}

}  // namespace

void writeCore(int fd, const CrashFacts& f, const ProcessFacts& process, MemoryMap& maps) {
    g_coreFd = fd;
    g_coreFill = 0;
    g_coreFailed = false;
    chooseCoreData(f.rsp, maps);

    elf_prstatus status = threadStatus(f);
    elf_prpsinfo ps = processInfo(process);

    size_t auxvLen = readSmallFile("/proc/self/auxv", g_auxv, sizeof g_auxv);

    // NT_FILE: count, page size, (start, end, page offset) per file mapping, then the names.
    uint64_t fileCount = 0;
    size_t fileNames = 0;
    for (size_t i = 0; i < maps.size(); ++i) {
        if (!fileBacked(maps, maps[i])) continue;
        ++fileCount;
        fileNames += std::strlen(maps.pathOf(maps[i])) + 1;
    }
    size_t fileDesc = 16 + fileCount * 24 + fileNames;

    const _libc_fpstate* fp = f.uc->uc_mcontext.fpregs;
    size_t notesLen = noteSize(sizeof status) + noteSize(sizeof ps) + noteSize(sizeof(siginfo_t)) +
                      (auxvLen ? noteSize(auxvLen) : 0) + noteSize(fileDesc) +
                      (fp ? noteSize(sizeof(user_fpregs_struct)) : 0);

    size_t loads = 0;
    for (size_t i = 0; i < maps.size(); ++i)
        if (!kernelOnly(maps, maps[i])) ++loads;
    size_t phnum = 1 + loads;

    uint64_t noteOffset = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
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
    for (size_t i = 0; i < maps.size() && written < loads; ++i) {
        const Mapping& m = maps[i];
        if (kernelOnly(maps, m)) continue;
        Elf64_Phdr ph{};
        ph.p_type = PT_LOAD;
        ph.p_flags = ((m.flags & kProtRead) ? PF_R : 0) | ((m.flags & kProtWrite) ? PF_W : 0) |
                     ((m.flags & kProtExec) ? PF_X : 0);
        ph.p_offset = offset;
        ph.p_vaddr = m.start;
        ph.p_filesz = m.dumpSize;
        ph.p_memsz = m.end - m.start;
        ph.p_align = kPage;
        corePut(&ph, sizeof ph);
        offset += m.dumpSize;
        ++written;
    }
    uint64_t totalSize = offset;

    coreNote(NT_PRSTATUS, &status, sizeof status);
    coreNote(NT_PRPSINFO, &ps, sizeof ps);
    coreNote(NT_SIGINFO, f.info, sizeof(siginfo_t));
    if (auxvLen) coreNote(NT_AUXV, g_auxv, auxvLen);
    coreNoteHeader(NT_FILE, fileDesc);
    uint64_t header[2] = {fileCount, kPage};
    corePut(header, sizeof header);
    for (size_t i = 0; i < maps.size(); ++i) {
        const Mapping& m = maps[i];
        if (!fileBacked(maps, m)) continue;
        uint64_t entry[3] = {m.start, m.end, m.offset / kPage};
        corePut(entry, sizeof entry);
    }
    for (size_t i = 0; i < maps.size(); ++i) {
        const Mapping& m = maps[i];
        if (!fileBacked(maps, m)) continue;
        corePut(maps.pathOf(m), std::strlen(maps.pathOf(m)) + 1);
    }
    corePad(align4(fileDesc) - fileDesc);
    if (fp) coreNote(NT_PRFPREG, fp, sizeof(user_fpregs_struct));
    coreFlush();

    offset = dataOffset;
    written = 0;
    for (size_t i = 0; i < maps.size() && written < loads && !g_coreFailed; ++i) {
        const Mapping& m = maps[i];
        if (kernelOnly(maps, m)) continue;
        if (m.dumpSize) coreCopyMemory(m.start, m.dumpSize, offset);
        offset += m.dumpSize;
        ++written;
    }
    // A core that cannot be brought to its full size is still read up to its last written byte.
    if (!g_coreFailed && ::ftruncate(g_coreFd, static_cast<off_t>(totalSize)) != 0) g_coreFailed = true;
    g_coreFd = -1;
}

}  // namespace crashreport
