#pragma once
// Thread base, thread registry and the two lock types shared by every subsystem.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvo {

/// Milliseconds of CLOCK_MONOTONIC cut to 32 bits; wraps after about 49.7 days. Any thread.
uint32_t getTick();

/// The operating system's id of the calling thread. Any thread.
uint32_t currentThreadId();

/// Runs on every thread that ThreadManager starts, before its body (the crash reporter gives each
/// thread its alternate signal stack this way); null runs nothing. Main thread, at start, before
/// threads are started.
void setThreadStartHook(void (*hook)());

/// A manual-reset event: set() wakes every waiter until reset(). Any thread. Once a waiter has
/// seen it set, set() is over: the event may then be destroyed.
class Event {
public:
    void set();
    void reset();
    /// Waits up to ms milliseconds; true when the event is set.
    bool wait(uint32_t ms);
    bool isSet() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;  // guarded by mutex_
};

/// Base of every long-running activity: the body loops until its stop event is set.
/// Threads are created on the heap, started once through ThreadManager and never deleted
/// while the process runs.
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();

    /// The thread body; its result is the thread's exit code.
    virtual uint32_t Run() = 0;
    /// Asks the body to end; does not wait. Any thread; nothing happens before the thread started.
    virtual void Stop();

    /// Waits until the body has returned (orderly stops only). Not from the thread itself.
    void join();
    /// Waits up to ms for the body to return; true when it has.
    bool joinFor(uint32_t ms);

    bool started() const { return started_.load(); }
    bool finished() const { return finished_.isSet(); }
    int running() const { return running_.load(); }
    uint32_t threadId() const { return threadId_.load(); }
    uint32_t exitCode() const { return exitCode_.load(); }

protected:
    /// Waits up to ms on the stop event; true when a stop was asked for. From the body.
    bool waitStop(uint32_t ms) { return stopEvent_.wait(ms); }
    bool stopRequested() const { return stopEvent_.isSet(); }

private:
    friend class ThreadManager;
    void entry();

    Event stopEvent_;
    Event finished_;
    std::atomic<bool> started_{false};
    std::atomic<int> running_{0};
    std::atomic<uint32_t> threadId_{0};
    std::atomic<uint32_t> exitCode_{0};
};

/// Starts every thread and keeps its object: thread objects are never deleted, and the list keeps
/// each one reachable for as long as the process runs (a body may outlive its owner's stop).
class ThreadManager {
public:
    static ThreadManager& GetInstance();
    /// Registers and starts the thread. Any thread.
    void start(Thread* thread);
    size_t count();

private:
    std::mutex lock_;
    std::vector<Thread*> threads_;  // guarded by lock_
};

/// Re-entrant lock for the calling thread.
class CriticalSection {
public:
    void enter() { mutex_.lock(); }
    void leave() { mutex_.unlock(); }
    bool tryEnter() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection& cs) : cs_(&cs) { cs_->enter(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;
    ~CriticalSectionGuard() { release(); }
    /// Leaves early; the destructor then leaves nothing.
    void release() {
        if (cs_) {
            cs_->leave();
            cs_ = nullptr;
        }
    }

private:
    CriticalSection* cs_;
};

/// Folder of the lock files behind named mutexes. Set once at start, before any named Mutex.
void setLockDir(const std::string& dir);
std::string lockDir();
/// The group that shares the lock folder with the servers of other users (mode 0770, files 0640),
/// or -1 (the default): the folder is the process user's alone (mode 0700, files 0600). Set once
/// at start, with setLockDir.
void setLockGroup(int gid);

/// Makes the lock folder if it is missing, then checks that nobody else can take it over: it must
/// be a folder (not a link), owned by this process's user (or, with a lock group, in that group),
/// and writable by no other user outside that group. Empty when usable (or when it cannot be made
/// at all: opening a lock file then fails with the reason), else the reason. Any thread.
std::string prepareLockDir();

/// Opens (creating when missing) the lock file at path in the lock folder, never through a link,
/// with the folder's file mode; makes the folder if it went away. -1 with errno on failure. Any
/// thread.
int openLockFile(const std::string& path);

/// A lock, optionally named. A named Mutex is shared by every process on the machine that uses
/// the same name: it is a flock on a file of that name in the lock folder, so the kernel frees it
/// when its holder dies and an abandoned lock is taken like a free one. Within one process two
/// threads are kept apart by an inner mutex as well, since flock does not tell threads apart.
class Mutex {
public:
    explicit Mutex(const std::string& name = {});
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    virtual ~Mutex();

    /// Waits without limit. Returns false only when the lock file could not be used; the
    /// in-process part is held even then.
    bool lock();
    /// Does not wait; false when another holder has it.
    bool tryLock();
    bool unlock();
    const std::string& name() const { return name_; }
    /// The lock file's path, empty for an unnamed mutex.
    const std::string& path() const { return path_; }

private:
    bool openFile();

    std::string name_;
    std::string path_;
    std::mutex inner_;
    int fd_ = -1;  // opened lazily by the first lock; only the holder of inner_ touches it
};

class MutexGuard {
public:
    explicit MutexGuard(Mutex& m) : m_(&m) { m_->lock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard() { release(); }
    bool release() {
        if (!m_) return false;
        bool ok = m_->unlock();
        m_ = nullptr;
        return ok;
    }

private:
    Mutex* m_;
};

}  // namespace orvo
