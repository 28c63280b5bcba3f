/*
 * Does file input and output through direct system calls, and copies memory that may not be
 * readable. safeRead first asks the kernel to copy from the own process; if that call is refused,
 * it sends the bytes through a pipe, where a bad address fails the write instead of raising a
 * signal. The pipe exists only after openMemoryProbe, which therefore has to run before the
 * fallback is needed.
 */
#include "log/crash/SafeIo.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace crashreport {

namespace {

// Memory is read with process_vm_readv on the own process or, where that is not allowed, by a
// write into this pipe (EFAULT instead of a fault).
int g_probePipe[2] = {-1, -1};
std::atomic<bool> g_vmReadUsable{true};

// Writes from arbitrary memory go through the bare system call: a sanitizer's interceptor would
// take the read of foreign memory for a fault of ours.
ssize_t rawWrite(int fd, uint64_t address, size_t len) {
    return static_cast<ssize_t>(::syscall(SYS_write, fd, address, len));
}

}  // namespace

void copyText(char* dst, size_t cap, const char* src) {
    size_t n = std::strlen(src);
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t r = ::write(fd, data, len);
        if (r < 0 && errno == EINTR) continue;
        // The rest is dropped and the caller is not told, so a full disk leaves a short file.
        if (r <= 0) return;
        data += r;
        len -= static_cast<size_t>(r);
    }
}

void debugOutput(const char* text) { writeAll(2, text, std::strlen(text)); }

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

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
    // buf gets no NUL, and 0 stands for an empty file as well as for one that could not be opened.
    return n;
}

void openMemoryProbe() {
    if (g_probePipe[0] < 0 && ::pipe2(g_probePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_probePipe[0] = g_probePipe[1] = -1;
    }
}

bool safeRead(void* dst, uint64_t src, size_t len) {
    if (len == 0) return true;
    if (g_vmReadUsable.load(std::memory_order_relaxed)) {
        iovec local{dst, len};
        iovec remote{reinterpret_cast<void*>(src), len};
        ssize_t r = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (r == static_cast<ssize_t>(len)) return true;
        // A short copy or EFAULT concerns this address range, so the pipe is not tried. Other
        // errors mean that the call itself is unusable, and it is turned off for later reads too.
        if (r >= 0 || errno == EFAULT || errno == ESRCH) return false;
        g_vmReadUsable.store(false, std::memory_order_relaxed);
    }
    int rd = g_probePipe[0], wr = g_probePipe[1];
    if (rd < 0 || wr < 0) return false;
    char* out = static_cast<char*>(dst);
    while (len > 0) {
        size_t chunk = len < 4096 ? len : 4096;
        ssize_t w = rawWrite(wr, src, chunk);
        if (w <= 0) return false;
        // Drains what was written before the next chunk, so that the pipe has room and holds no
        // stale bytes: 10000 bytes go as 4096, 4096 and 1808.
        ssize_t got = 0;
        while (got < w) {
            ssize_t r = ::read(rd, out + got, static_cast<size_t>(w - got));
            if (r <= 0) return false;
            got += r;
        }
        if (static_cast<size_t>(w) != chunk) return false;
        out += w;
        src += static_cast<uint64_t>(w);
        len -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace crashreport
