#pragma once
// The process's address space as /proc/self/maps lists it, parsed into fixed storage so that the
// crash handler can read it without allocating.

#include <cstddef>
#include <cstdint>

namespace crashreport {

enum : uint8_t { kProtRead = 1, kProtWrite = 2, kProtExec = 4, kShared = 8 };

struct Mapping {
    uint64_t start, end, offset, inode;
    uint32_t path;      // offset into the map's path pool; 0 is the empty text
    uint8_t flags;      // kProt*, kShared
    uint64_t dumpSize;  // bytes of this mapping in the core file
};

/// About 1.5 MB: keep it in static storage (or on the heap in a test), never on a stack.
class MemoryMap {
public:
    static constexpr size_t kMaxMappings = 8192;

    /// Reads /proc/self/maps with plain open/read, replacing what the map held; on failure the
    /// map is left empty. Async-signal-safe.
    void read();
    /// Forgets every mapping.
    void clear();
    /// Adds the mapping of one line in the maps format ("start-end perms offset dev inode
    /// [path]"); a line that does not parse, or one beyond kMaxMappings, is skipped. A path that
    /// no longer fits the pool is left empty.
    void addLine(const char* line);

    size_t size() const { return count_; }
    Mapping* begin() { return maps_; }
    Mapping* end() { return maps_ + count_; }
    const Mapping* begin() const { return maps_; }
    const Mapping* end() const { return maps_ + count_; }
    Mapping& operator[](size_t i) { return maps_[i]; }
    const Mapping& operator[](size_t i) const { return maps_[i]; }

    /// The mapping's path (a file, a pseudo name such as "[stack]", or empty).
    const char* pathOf(const Mapping& m) const { return pathPool_ + m.path; }
    /// True when the mapping's path is exactly name (e.g. "[vvar]").
    bool isPseudo(const Mapping& m, const char* name) const;
    /// The mapping that holds the address, or null.
    const Mapping* find(uint64_t address) const;

private:
    Mapping maps_[kMaxMappings];
    size_t count_ = 0;
    char pathPool_[1 << 20];
    size_t pathFill_ = 1;
    char ioBuf_[1 << 16];
    char line_[4096 + 256];
};

}  // namespace crashreport
