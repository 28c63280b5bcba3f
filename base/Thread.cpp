#include "base/Thread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <thread>

namespace orvo {

uint32_t getTick() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint32_t currentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

namespace {
std::atomic<void (*)()> g_threadStartHook{nullptr};
}  // namespace

void setThreadStartHook(void (*hook)()) { g_threadStartHook.store(hook); }

// Every access goes through the lock, and set() notifies while it still holds it: a waiter that
// sees the event set can only do so after set() has let go of the event, so the event's owner may
// delete it (a joined thread's finished event) as soon as wait() returns.
void Event::set() {
    std::lock_guard<std::mutex> lk(mutex_);
    set_ = true;
    cv_.notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> lk(mutex_);
    set_ = false;
}

bool Event::isSet() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return set_;
}

bool Event::wait(uint32_t ms) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (set_ || ms == 0) return set_;
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return set_; });
}

Thread::~Thread() = default;

void Thread::Stop() {
    if (started_.load()) stopEvent_.set();
}

void Thread::join() {
    if (!started_.load()) return;
    while (!finished_.wait(1000)) {
    }
}

bool Thread::joinFor(uint32_t ms) {
    if (!started_.load()) return true;
    return finished_.wait(ms);
}

void Thread::entry() {
    if (void (*hook)() = g_threadStartHook.load()) hook();
    threadId_.store(currentThreadId());
    exitCode_.store(Run());
    finished_.set();
}

ThreadManager& ThreadManager::GetInstance() {
    // Never destroyed: threads that outlive main may still reach it.
    static ThreadManager* instance = new ThreadManager;
    return *instance;
}

void ThreadManager::start(Thread* thread) {
    if (!thread) return;
    {
        std::lock_guard<std::mutex> lk(lock_);
        threads_.push_back(thread);
    }
    thread->stopEvent_.reset();
    thread->running_.store(1);
    thread->started_.store(true);
    try {
        // Detached: a body is never joined by its handle; join() waits on the finished event.
        std::thread([thread] { thread->entry(); }).detach();
    } catch (const std::system_error&) {
        thread->running_.store(0);
        thread->started_.store(false);
    }
}

size_t ThreadManager::count() {
    std::lock_guard<std::mutex> lk(lock_);
    return threads_.size();
}

namespace {
std::mutex g_lockDirMutex;
std::string g_lockDir = "/dev/shm/orvo-locks";  // guarded by g_lockDirMutex

// A lock name may come from values a peer sent; keep it one plain file name.
std::string fileNameFor(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                     c == '_' || c == '.';
        out.push_back(plain ? static_cast<char>(c) : '_');
    }
    if (out.empty() || out == "." || out == "..") out = "_" + out;
    return out;
}

std::atomic<int> g_lockGroup{-1};

// The folders leading to dir are made as any folder (0755 under the usual umask); the lock folder
// itself is made closed to every user but this one (and the lock group).
void makeDirs(const std::string& dir) {
    std::string partial;
    for (size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] == '/' && !partial.empty()) ::mkdir(partial.c_str(), 0755);
        partial.push_back(dir[i]);
    }
    const int group = g_lockGroup.load();
    if (::mkdir(dir.c_str(), 0700) == 0 && group >= 0) {
        // The group is set first: until then the folder is the owner's alone.
        if (::chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0) ::chmod(dir.c_str(), 0770);
    }
}
}  // namespace

void setLockDir(const std::string& dir) {
    std::lock_guard<std::mutex> lk(g_lockDirMutex);
    g_lockDir = dir.empty() ? std::string("/dev/shm/orvo-locks") : dir;
}

std::string lockDir() {
    std::lock_guard<std::mutex> lk(g_lockDirMutex);
    return g_lockDir;
}

void setLockGroup(int gid) { g_lockGroup.store(gid); }

std::string prepareLockDir() {
    std::string dir = lockDir();
    // "folder/" would make lstat look through a link.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    makeDirs(dir);
    struct stat st {};
    // A folder that cannot be made is no one else's either; the first lock file says why.
    if (::lstat(dir.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return "is a symbolic link, not a folder";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    const int group = g_lockGroup.load();
    const bool inGroup = group >= 0 && st.st_gid == static_cast<gid_t>(group);
    if (st.st_uid != ::geteuid() && !inGroup)
        return "belongs to user id " + std::to_string(st.st_uid) + ", not to this server's user id " +
               std::to_string(::geteuid());
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_mode & S_IWOTH) return std::string("can be written by every user (mode ") + mode + ")";
    if ((st.st_mode & S_IWGRP) && !inGroup)
        return "can be written by the users of group id " + std::to_string(st.st_gid) + " (mode " + mode +
               "), not a lock group of this server";
    return {};
}

int openLockFile(const std::string& path) {
    // flock needs no more than a read-only descriptor, so the group's servers need only read.
    const mode_t mode = g_lockGroup.load() >= 0 ? 0640 : 0600;
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENOENT) {
        makeDirs(path.substr(0, path.rfind('/')));
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    return fd;
}

Mutex::Mutex(const std::string& name) : name_(name) {
    if (!name_.empty()) path_ = lockDir() + "/" + fileNameFor(name_);
}

Mutex::~Mutex() {
    if (fd_ >= 0) ::close(fd_);
}

bool Mutex::openFile() {
    if (path_.empty() || fd_ >= 0) return true;
    fd_ = openLockFile(path_);
    return fd_ >= 0;
}

bool Mutex::lock() {
    inner_.lock();
    if (path_.empty()) return true;
    if (!openFile()) return false;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool Mutex::tryLock() {
    if (!inner_.try_lock()) return false;
    if (path_.empty()) return true;
    if (!openFile()) {
        inner_.unlock();
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        inner_.unlock();
        return false;
    }
    return true;
}

bool Mutex::unlock() {
    bool ok = true;
    if (fd_ >= 0) ok = ::flock(fd_, LOCK_UN) == 0;
    inner_.unlock();
    return ok;
}

}  // namespace orvo
