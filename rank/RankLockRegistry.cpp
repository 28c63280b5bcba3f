#include "rank/RankLockRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "log/Logger.h"

RankLockRegistry& RankLockRegistry::GetInstance() {
    // Never destroyed: ranking workers may still hold a key's lock while static objects go.
    static RankLockRegistry* instance = new RankLockRegistry;
    return *instance;
}

namespace {
std::string lockName(const char* prefix, int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a,
                     uint8_t b) {
    char name[96];
    std::snprintf(name, sizeof name, "%s_%d-%d-%d-%d-%d", prefix, RoomKink, GameMode, MusicCode, a, b);
    return name;
}
}  // namespace

std::string RankLockRegistry::MutexName(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b) {
    return lockName("Mutex", RoomKink, GameMode, MusicCode, a, b);
}

namespace {
std::atomic<uint32_t> g_stripes{1024};
}

uint32_t RankLockStripes() { return g_stripes.load(std::memory_order_relaxed); }

void SetRankLockStripes(uint32_t stripes) { g_stripes.store(stripes, std::memory_order_relaxed); }

uint32_t RankLockHash(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::string RankLockRegistry::LockFileName(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a,
                                           uint8_t b) {
    std::string name = MutexName(RoomKink, GameMode, MusicCode, a, b);
    const uint32_t stripes = RankLockStripes();
    if (stripes == 0) return name;
    return "RankStripe_" + std::to_string(RankLockHash(name) % stripes);
}

orvo::CriticalSection& RankLockRegistry::GetSync(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a,
                                                     uint8_t b) {
    orvo::CriticalSectionGuard guard(lock_);
    auto& slot = syncs_[LockKey(RoomKink, GameMode, MusicCode, a, b)];
    if (!slot) slot = std::make_unique<Sync>();
    slot->pinned = true;
    return slot->cs;
}

void RankLockRegistry::enterSync(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b) {
    Sync* sync = nullptr;
    {
        orvo::CriticalSectionGuard guard(lock_);
        auto& slot = syncs_[LockKey(RoomKink, GameMode, MusicCode, a, b)];
        if (!slot) slot = std::make_unique<Sync>();
        ++slot->users;  // counted before waiting, so the holder's leave never frees it under us
        sync = slot.get();
    }
    sync->cs.enter();
}

void RankLockRegistry::leaveSync(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b) {
    orvo::CriticalSectionGuard guard(lock_);
    auto it = syncs_.find(LockKey(RoomKink, GameMode, MusicCode, a, b));
    if (it == syncs_.end()) return;
    it->second->cs.leave();
    if (--it->second->users == 0 && !it->second->pinned) syncs_.erase(it);
}

size_t RankLockRegistry::syncCount() {
    orvo::CriticalSectionGuard guard(lock_);
    return syncs_.size();
}

namespace {
std::atomic<int64_t> g_fileWaitMs{5000};
}

std::chrono::milliseconds RankLockFileWait() { return std::chrono::milliseconds(g_fileWaitMs.load()); }

void SetRankLockFileWait(std::chrono::milliseconds wait) { g_fileWaitMs.store(wait.count()); }

size_t RankLockFilesKept() {
    static const size_t kept = [] {
        constexpr size_t kFewest = 16, kMost = 1024;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
        return std::clamp(static_cast<size_t>(limit.rlim_cur / 4), kFewest, kMost);
    }();
    return kept;
}

namespace {

// The lock files kept open between acquisitions, by path (a change of LockDir makes new paths;
// the old ones age out). Only a released, unlocked file is kept, and one path is held by one
// thread at a time (HeldLockFiles), so a path is kept at most once.
class KeptLockFiles {
public:
    static KeptLockFiles& instance() {
        // Never destroyed, like the registry: a worker may release a key while statics go.
        static KeptLockFiles* kept = new KeptLockFiles;
        return *kept;
    }

    // The kept descriptor of path, now the caller's, or -1.
    int take(const std::string& path) {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = byPath_.find(path);
        if (it == byPath_.end()) return -1;
        const int fd = it->second->fd;
        order_.erase(it->second);
        byPath_.erase(it);
        return fd;
    }

    // Keeps fd (unlocked) for path as the most recently used; closes the least recently used kept
    // file beyond the bound.
    void keep(const std::string& path, int fd) {
        int evicted = -1;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (byPath_.count(path) != 0) {
                evicted = fd;  // cannot happen while one thread holds a key; never keep two
            } else {
                order_.push_front(Kept{path, fd});
                byPath_.emplace(order_.front().path, order_.begin());
                if (order_.size() > RankLockFilesKept()) {
                    evicted = order_.back().fd;
                    byPath_.erase(order_.back().path);
                    order_.pop_back();
                }
            }
        }
        if (evicted >= 0) ::close(evicted);
    }

private:
    struct Kept {
        std::string path;
        int fd;
    };
    std::mutex mutex_;
    std::list<Kept> order_;  // most recently kept first; guarded by mutex_
    std::unordered_map<std::string_view, std::list<Kept>::iterator> byPath_;  // views into order_; guarded by mutex_
};

// The lock files held by this process's threads, by path: a stripe file is held for at most one
// thread at a time (several descriptors of one process would exclude each other through flock
// and wait out RankLockFileWait), and again by the thread that holds it without waiting. Lock
// order: a thread waits here only for a thread of this process, which holds no other stripe.
class HeldLockFiles {
public:
    static HeldLockFiles& instance() {
        static HeldLockFiles* held = new HeldLockFiles;
        return *held;
    }

    // True when the calling thread now holds path first and must lock its file; false when it
    // already held it: fd is then the outer hold's descriptor (-1 when that one has no lock).
    bool enter(const std::string& path, int& fd) {
        const auto me = std::this_thread::get_id();
        std::unique_lock<std::mutex> lk(mutex_);
        for (;;) {
            auto it = holds_.find(path);
            if (it == holds_.end()) {
                holds_.emplace(path, Hold{me, 1, -1});
                return true;
            }
            if (it->second.owner == me) {
                ++it->second.depth;
                fd = it->second.fd;
                return false;
            }
            freed_.wait(lk);
        }
    }

    // The outer hold's descriptor, locked (or -1), for nested holds.
    void setFd(const std::string& path, int fd) {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = holds_.find(path);
        if (it != holds_.end()) it->second.fd = fd;
    }

    // Ends one hold; the last one unlocks the file and keeps its descriptor before another thread
    // may take the path.
    void leave(const std::string& path) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            auto it = holds_.find(path);
            if (it == holds_.end() || --it->second.depth > 0) return;
            if (const int fd = it->second.fd; fd >= 0) {
                if (::flock(fd, LOCK_UN) == 0)
                    KeptLockFiles::instance().keep(path, fd);
                else
                    ::close(fd);  // closing the last descriptor of the file releases its lock in any case
            }
            holds_.erase(it);
        }
        freed_.notify_all();
    }

private:
    struct Hold {
        std::thread::id owner;
        int depth;
        int fd;
    };
    std::mutex mutex_;
    std::condition_variable freed_;
    std::unordered_map<std::string, Hold> holds_;  // guarded by mutex_
};

}  // namespace

RankKeyLock::RankKeyLock(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b)
    : RoomKink_(RoomKink), GameMode_(GameMode), MusicCode_(MusicCode), a_(a), b_(b) {
    RankLockRegistry::GetInstance().enterSync(RoomKink, GameMode, MusicCode, a, b);
    // The names hold only digits, letters, '-' and '_', so the name is the file name, as for a
    // named Mutex of the same name. Keys of one stripe share the file.
    const std::string dir = orvo::lockDir();
    path_ = dir + "/" + RankLockRegistry::LockFileName(RoomKink, GameMode, MusicCode, a, b);
    if (!HeldLockFiles::instance().enter(path_, fd_)) return;
    fd_ = KeptLockFiles::instance().take(path_);
    if (fd_ < 0) fd_ = orvo::openLockFile(path_);
    if (fd_ < 0) {
        Logger::GetInstance().log(5, "rank lock %s not taken: open failed: %s", path_.c_str(), std::strerror(errno));
        return;
    }
    // Another process may hold the file for long, or for good if it is not a server at all; the
    // wait is polled so that it has an end.
    const auto wait = RankLockFileWait();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
            continue;
        }
        if (errno == EWOULDBLOCK)
            Logger::GetInstance().log(5, "rank lock %s not taken: held by another process for %lld ms; entered "
                                         "under the in-process lock and the compare-and-set",
                                      path_.c_str(), static_cast<long long>(wait.count()));
        else
            Logger::GetInstance().log(5, "rank lock %s not taken: lock failed: %s", path_.c_str(),
                                      std::strerror(errno));
        KeptLockFiles::instance().keep(path_, fd_);
        fd_ = -1;
        return;
    }
    HeldLockFiles::instance().setFd(path_, fd_);
}

RankKeyLock::~RankKeyLock() {
    HeldLockFiles::instance().leave(path_);
    RankLockRegistry::GetInstance().leaveSync(RoomKink_, GameMode_, MusicCode_, a_, b_);
}
