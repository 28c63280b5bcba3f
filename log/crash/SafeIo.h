#pragma once
// Input and output for the crash handler: raw system calls and fixed buffers only, so that all
// of it is async-signal-safe (except openMemoryProbe, which is for install time).

#include <cstddef>
#include <cstdint>

namespace crashreport {

/// Copies src into dst, cut to cap - 1 bytes and always terminated (cap > 0).
void copyText(char* dst, size_t cap, const char* src);

/// The part of a path after its last '/'.
const char* baseName(const char* path);

/// Writes all of data, retrying after signals; gives up silently on an error.
void writeAll(int fd, const char* data, size_t len);

/// A note on standard error, where a debugger or the service manager sees it.
void debugOutput(const char* text);

/// Reads up to cap bytes of a small file (a /proc file); returns the number read, 0 on failure.
size_t readSmallFile(const char* path, char* buf, size_t cap);

/// Makes the pipe through which safeRead reads memory where process_vm_readv is not allowed.
/// Install time; a second call keeps the first pipe.
void openMemoryProbe();

/// Copies len bytes of this process's memory at src into dst without touching it, so that an
/// unmapped address is a false result instead of a fault.
bool safeRead(void* dst, uint64_t src, size_t len);

}  // namespace crashreport
