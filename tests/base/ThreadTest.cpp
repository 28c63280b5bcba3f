/*
 * Checks threads, locks, the lock folder and the blocking queue by their real effects: a second
 * thread, a forked child or a file's mode shows whether a lock is held or a folder was accepted.
 * The lock folder and lock group are settings shared by the whole process. Tests with named
 * mutexes therefore set the folder before they construct one, and the folder test puts the group
 * back to -1 when its cases are done.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/BlockingQueue.h"
#include "base/Thread.h"

using namespace orvo;

namespace {

class LoopThread : public Thread {
public:
    std::atomic<int> passes{0};
    uint32_t Run() override {
        while (!waitStop(1)) ++passes;
        // Reached once waitStop reports the stop; a nonzero value shows that the exit code really
        // came from this body.
        return 7;
    }
};

std::string tempLockDir() {
    // mkdtemp fills in the X's in place, so each call yields a new folder and lock files of
    // earlier runs cannot interfere.
    char name[] = "/tmp/orvo-locks-XXXXXX";
    return mkdtemp(name);
}

}  // namespace

TEST(Thread, StopOnANeverStartedThreadDoesNothing) {
    LoopThread t;
    t.Stop();
    EXPECT_FALSE(t.started());
    EXPECT_EQ(t.running(), 0);
}

TEST(Thread, StopEndsTheBodyAndJoinWaitsForIt) {
    auto* t = new LoopThread;
    ThreadManager::GetInstance().start(t);
    // Holds as soon as start returns, whether or not the body has made its first pass.
    EXPECT_EQ(t->running(), 1);
    while (t->passes.load() == 0) std::this_thread::yield();
    t->Stop();
    // The exit code and the finished flag are read after the join, when the body has surely
    // returned.
    t->join();
    EXPECT_TRUE(t->finished());
    EXPECT_EQ(t->exitCode(), 7u);
    EXPECT_NE(t->threadId(), 0u);
}

// The depth goes from 2 to 1 at the first release and stays 1 at the second; the inner guard's
// destructor adds nothing and the outer one's brings it to 0.
TEST(CriticalSection, IsReentrantAndAnEarlyReleaseLeavesOnce) {
    CriticalSection cs;
    {
        CriticalSectionGuard outer(cs);
        CriticalSectionGuard inner(cs);  // same thread enters again
        inner.release();
        inner.release();
    }
    // Had the lock been left twice or not at all, another thread could not take it now.
    std::atomic<bool> taken{false};
    // The probe needs its own thread, because this one could re-enter even a lock that was still
    // held.
    std::thread other([&] {
        taken = cs.tryEnter();
        if (taken) cs.leave();
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(NamedMutex, SameNameExcludesAcrossObjectsAndUnnamedDoesNot) {
    setLockDir(tempLockDir());
    Mutex a("Mutex_5-2-1001-1-1");
    Mutex b("Mutex_5-2-1001-1-1");
    Mutex other("Mutex_5-2-1001-0-0");
    ASSERT_TRUE(a.lock());
    EXPECT_FALSE(b.tryLock());
    EXPECT_TRUE(other.tryLock());
    other.unlock();
    EXPECT_TRUE(a.unlock());
    EXPECT_TRUE(b.tryLock());
    // b must let go first, or the guard below could not take a.
    b.unlock();
    {
        MutexGuard g(a);
        EXPECT_TRUE(g.release());
        EXPECT_FALSE(g.release());
    }
}

TEST(NamedMutex, NamesNeverLeaveTheLockFolder) {
    setLockDir("/tmp/orvo-locks-names");
    // The name carries a backslash, slashes and a parent step; the path must still be the folder
    // plus one plain file name.
    Mutex m("Global\\REVOVIROZIV_7777/../../etc/x");
    const std::string dir = "/tmp/orvo-locks-names/";
    ASSERT_EQ(m.path().rfind(dir, 0), 0u);
    EXPECT_EQ(m.path().find('/', dir.size()), std::string::npos);
}

TEST(NamedMutex, TwoProcessesExcludeEachOtherAndAKilledHolderFreesIt) {
    setLockDir(tempLockDir());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Mutex m("Mutex_shared");
        m.lock();
        // The byte tells the parent that the lock is held; without it tryLock could run before the
        // child had locked.
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        pause();  // holds the lock until killed
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    Mutex mine("Mutex_shared");
    EXPECT_FALSE(mine.tryLock());

    // SIGKILL runs no destructor in the child, so no code of its own can release the lock.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The kernel drops the dead holder's lock: a blocking lock returns at once.
    EXPECT_TRUE(mine.lock());
    mine.unlock();
    close(ready[0]);
    close(ready[1]);
}

// The lock folder is made closed to other users, and one that another user could take over is
// refused with the reason; lock files are the owner's and never opened through a link.
TEST(LockFolder, MadePrivateAndRefusedWhenOthersCouldTakeItOver) {
    const std::string base = tempLockDir();
    // lstat reports a link itself, not its target, and 0 stands for a path that does not exist.
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    };
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // prepares the folder; nothing: missing
        int group;                                     // the lock group, -1 none
        const char* refusal;                           // part of the reason, empty: usable
        unsigned mode;                                 // the folder's mode afterwards when usable
    } cases[] = {
        {"missing", [](const std::string&) {}, -1, "", 0700},
        {"missing, shared with a group", [](const std::string&) {}, static_cast<int>(::getegid()), "", 0770},
        {"own and private", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, -1, "", 0700},
        {"writable by every user",
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 01777);
         },
         -1, "can be written by every user (mode 1777)", 0},
        {"group-writable without a lock group",
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 0770);
         },
         -1, "can be written by the users of group id", 0},
        {"a link to a folder",
         [&](const std::string& d) { ASSERT_EQ(::symlink(base.c_str(), d.c_str()), 0); }, -1,
         "is a symbolic link", 0},
        {"another user's",
         [](const std::string& d) {
             ::mkdir(d.c_str(), 0755);
             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         },
         -1, "belongs to user id 65534", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && !root) continue;  // chown needs root
        const std::string dir = base + "/case" + std::to_string(n++);
        c.make(dir);
        // Must precede prepareLockDir: a missing folder is made 0770 with a group and 0700
        // without.
        setLockGroup(c.group);
        setLockDir(dir + "/");  // a trailing slash looks through a link unless dropped
        std::string why = prepareLockDir();
        if (*c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        } else {
            EXPECT_EQ(why, "");
            EXPECT_EQ(modeOf(dir), c.mode);
            Mutex m("Global_REVOVIROZIV_7777");
            ASSERT_TRUE(m.tryLock());
            m.unlock();
            // The lock file follows the group too: 0640 lets its members read, 0600 keeps them
            // out.
            EXPECT_EQ(modeOf(m.path()), c.group >= 0 ? 0640u : 0600u);
        }
    }
    setLockGroup(-1);

    // A link planted under a lock file's name is not followed.
    const std::string dir = base + "/planted";
    setLockDir(dir);
    ASSERT_EQ(prepareLockDir(), "");
    const std::string target = base + "/target";
    // The target does not exist, so an open that followed the link and created the file would
    // leave it behind for the last check to find.
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/Mutex_planted").c_str()), 0);
    EXPECT_EQ(openLockFile(dir + "/Mutex_planted"), -1);
    EXPECT_EQ(errno, ELOOP);
    Mutex planted("Mutex_planted");
    EXPECT_FALSE(planted.tryLock());
    EXPECT_EQ(modeOf(target), 0u) << "nothing made through the link";
    if (std::system(("rm -rf '" + base + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << base;
}

TEST(BlockingQueue, KeepsOrderAndCloseWakesAWaitingTake) {
    BlockingQueue<int> q;
    q.push(1);
    q.push(2);
    q.push(3);
    EXPECT_EQ(*q.take(), 1);
    EXPECT_EQ(*q.tryTake(), 2);
    EXPECT_EQ(*q.take(), 3);
    EXPECT_FALSE(q.tryTake().has_value());

    std::atomic<bool> woke{false};
    // The close may come before or during this take; either way it must return empty instead of
    // waiting forever.
    std::thread taker([&] {
        auto v = q.take();
        woke = !v.has_value();
    });
    q.close();
    taker.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(q.push(4));
}

TEST(Tick, IsMonotonicMilliseconds) {
    uint32_t a = getTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t b = getTick();
    // Unsigned subtraction survives a wrap of the counter: from 4294967290 to 14 is still 20. The
    // bound leaves one millisecond of slack.
    EXPECT_GE(static_cast<uint32_t>(b - a), 19u);
}
