#pragma once
// Per-key ranking locks: an in-process CriticalSection and a machine-wide named Mutex for each
// ranking key, so that the read-merge-write of one key never interleaves with another, whether
// the other runs on another ranking worker or in another server process on this machine.
//
// Lock order: the key's CriticalSection, then (briefly, inside leaveSync) the registry lock, then
// the key's lock file. The registry lock is never held while waiting for a key's lock,
// and an insert holds the locks of exactly one key.
//
// Lock files: the keys share a fixed set of stripe files (RankLockStripes, 1,024 unless set), so
// the lock folder holds that many files however many keys the tables have. A key's stripe is the
// 32-bit FNV-1a hash of its Mutex name (offset basis 2166136261, prime 16777619, over the name's
// bytes) modulo the stripe count: every process and every version that shares a lock folder, with
// the same count, finds the same file for a key. Two keys of one stripe exclude each other too;
// inside the process the stripe is re-entrant per thread, so a thread holding one key can still
// take another key of its stripe. A count of 0 keeps one file per key, named by MutexName.
//
// A key's CriticalSection lives while a thread holds or waits for it: the table holds the keys in
// use, not every key the process has seen.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "base/Thread.h"

class RankLockRegistry {
public:
    /// The process's registry; made on first use and never destroyed. One per process on purpose,
    /// as the lock folder is one per machine: every ranking worker, queue and tool of the process
    /// must find the same lock for a key, whoever built them. Any thread.
    static RankLockRegistry& GetInstance();

    /// "Mutex_RoomKink-GameMode-MusicCode-a-b", the key's lock name; a and b are 8-bit values. The
    /// stripe hash is taken over it. Any thread.
    static std::string MutexName(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b);

    /// The file name of the key's lock in the lock folder: "RankStripe_<n>" of its stripe, or
    /// MutexName when RankLockStripes is 0. A tool or test that holds a key from outside opens an
    /// orvo::Mutex of this name. Any thread.
    static std::string LockFileName(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b);

    /// The key's CriticalSection, made on first use of its name; once handed out here it lives
    /// until the process ends. For tools and tests; the inserts use enterSync. Any thread.
    orvo::CriticalSection& GetSync(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b);

    /// Enters the key's CriticalSection (waiting for its holder), making it if the key has none.
    /// The key counts as in use from the call until the matching leaveSync. Any thread.
    void enterSync(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b);
    /// Leaves the key's CriticalSection entered by enterSync on this thread; when no thread holds
    /// or waits for it any more (and GetSync never handed it out) it is freed. Any thread.
    void leaveSync(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b);

    /// Keys with a CriticalSection now: the ones in use plus the ones GetSync handed out.
    size_t syncCount();

private:
    // The five numbers a name is built from; keying by them is keying by the name, without
    // formatting it on every lookup.
    using LockKey = std::tuple<int32_t, int32_t, int32_t, uint8_t, uint8_t>;

    struct Sync {
        orvo::CriticalSection cs;
        size_t users = 0;     // threads between enterSync and leaveSync; guarded by lock_
        bool pinned = false;  // handed out by GetSync, kept for good; guarded by lock_
    };

    orvo::CriticalSection lock_;
    std::map<LockKey, std::unique_ptr<Sync>> syncs_;  // guarded by lock_
};

/// Lock files RankKeyLock keeps open, unlocked, between acquisitions: the most recently released
/// ones, at most this many (the least recently used is closed first). A key being held keeps its
/// file open besides, so the process never holds more than this plus one per ranking worker. The
/// bound is fixed at first use: a quarter of the open-file limit then, between 16 and 1,024 (the
/// server raises its limit at start, before any result). Any thread.
size_t RankLockFilesKept();

/// The number of stripe files the keys share (0: one file per key); 1,024 unless set. Every server
/// that shares a lock folder must use the same count. Any thread.
uint32_t RankLockStripes();
/// Sets that count; at start, before the first result, or in tests. Any thread.
void SetRankLockStripes(uint32_t stripes);
/// FNV-1a (32 bits) of text: the stripe hash. Any thread.
uint32_t RankLockHash(const std::string& text);

/// How long RankKeyLock waits for a key's lock file that another process holds; 5 s unless set.
/// Any thread.
std::chrono::milliseconds RankLockFileWait();
/// Sets that time; at start, or in tests. Any thread.
void SetRankLockFileWait(std::chrono::milliseconds wait);

/// Holds one key's two locks: enters its CriticalSection, then locks the key's lock file, its
/// stripe's (waiting without end for another thread of this process that holds the stripe, and
/// taking it at once when this thread already holds it; a lock
/// left by a dead process is taken like a free one). A lock file another process holds beyond
/// RankLockFileWait is given up with a line on channel 5: the key is then held by the
/// CriticalSection alone, and the compare-and-set of the rewrite keeps the other writer's rows. The file is taken from the
/// kept files or opened; on release it is unlocked and kept (see RankLockFilesKept), so a key
/// entered often pays no open and close, and the process keeps no descriptor per key for life. A
/// lock file that cannot be opened or locked is logged on channel 5 and the key is held by the
/// CriticalSection alone. The destructor unlocks the file, then leaves the CriticalSection.
/// Belongs to one thread.
class RankKeyLock {
public:
    /// Couple keys use a = 1, b = 1; score keys a = TeamMode (0 or 1), b = 0.
    RankKeyLock(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b);
    RankKeyLock(const RankKeyLock&) = delete;
    RankKeyLock& operator=(const RankKeyLock&) = delete;
    ~RankKeyLock();

    /// True when the lock file is held (false only after a logged failure).
    bool fileHeld() const { return fd_ >= 0; }

private:
    const int32_t RoomKink_, GameMode_, MusicCode_;
    const uint8_t a_, b_;
    std::string path_;
    int fd_ = -1;
};
