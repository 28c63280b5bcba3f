/*
 * Fills a fixed table of address ranges from the kernel's text listing. read clears the table,
 * gathers the bytes into one line at a time and hands each to addLine, which parses it and appends
 * an entry; paths go into a shared pool and are referred to by offset. find and isPseudo work on
 * the stored entries. A new read or clear resets them, so a pointer from find must not be kept
 * across it.
 */
#include "log/crash/MemoryMap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crashreport {

namespace {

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

}  // namespace

void MemoryMap::clear() {
    count_ = 0;
    // Offset 0 holds a lone NUL, so an entry whose path stays 0 reads as the empty text.
    pathFill_ = 1;
    pathPool_[0] = '\0';
}

void MemoryMap::addLine(const char* p) {
    if (count_ >= kMaxMappings) return;
    Mapping m{};
    if (!parseHex(p, m.start) || *p++ != '-' || !parseHex(p, m.end) || *p++ != ' ') return;
    if (p[0] == 'r') m.flags |= kProtRead;
    // The tests run left to right, so a line that ends early is not read beyond its NUL.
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
    size_t len = std::strlen(p);
    // A path of 4 characters stored at offset 1 takes 5 bytes with its NUL, so the next one starts
    // at 6.
    if (len > 0 && pathFill_ + len + 1 <= sizeof pathPool_) {
        m.path = static_cast<uint32_t>(pathFill_);
        std::memcpy(pathPool_ + pathFill_, p, len + 1);
        pathFill_ += len + 1;
    }
    maps_[count_++] = m;
}

void MemoryMap::read() {
    clear();
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t lineLen = 0;
    for (;;) {
        ssize_t r = ::read(fd, ioBuf_, sizeof ioBuf_);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            char c = ioBuf_[i];
            if (c == '\n') {
                line_[lineLen] = '\0';
                addLine(line_);
                lineLen = 0;
            } else if (lineLen + 1 < sizeof line_) {
                line_[lineLen++] = c;
            }
        }
    }
    // Takes a last line that ended without a line break.
    if (lineLen) {
        line_[lineLen] = '\0';
        addLine(line_);
    }
    ::close(fd);
}

const Mapping* MemoryMap::find(uint64_t address) const {
    for (size_t i = 0; i < count_; ++i)
        if (address >= maps_[i].start && address < maps_[i].end) return &maps_[i];
    return nullptr;
}

bool MemoryMap::isPseudo(const Mapping& m, const char* name) const { return std::strcmp(pathOf(m), name) == 0; }

}  // namespace crashreport
