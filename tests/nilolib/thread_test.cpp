/*
 * Drives the thread wrapper, the reentrant lock, the named mutex, the blocking queue and the tick
 * counter with real threads, and in one case with a second process. A thread's body is its Run(),
 * started through ThreadManager, asked to end with Stop() and waited for with join(). The lock
 * folder is shared by the whole process, so each named mutex test sets it before making a Mutex.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/BlockingQueue.h"
#include "base/Thread.h"

using namespace NILOLIB2;

namespace {

class LoopThread : public Thread {
public:
    std::atomic<int> passes{0};
    // waitStop(1) is both the pause between passes and the stop check, so the loop ends soon after
    // Stop(). The returned 7 comes back as exitCode().
    uint32_t Run() override {
        while (!waitStop(1)) ++passes;
        return 7;
    }
};

class OneShot : public Thread {
public:
    uint32_t Run() override { return 3; }
};

std::string tempLockDir() {
    // mkdtemp writes the unique suffix into this buffer, so it has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/orvo-locks-XXXXXX";
    return mkdtemp(name);
}

}  // namespace

TEST(Thread, StopOnANeverStartedThreadDoesNothing) {
    LoopThread t;
    t.Stop();
    t.Terminate();
    EXPECT_FALSE(t.started());
    EXPECT_EQ(t.running(), 0);
}

TEST(Thread, StopEndsTheBodyAndJoinWaitsForIt) {
    auto* t = new LoopThread;
    ThreadManager::GetInstance().start(t);
    // running() must already be 1 when start() returns, even if the body has not made a pass yet.
    EXPECT_EQ(t->running(), 1);
    while (t->passes.load() == 0) std::this_thread::yield();
    t->Stop();
    t->join();
    EXPECT_TRUE(t->finished());
    EXPECT_EQ(t->exitCode(), 7u);
    EXPECT_NE(t->threadId(), 0u);
}

TEST(Thread, TerminateOnAFinishedThreadOnlyMarksItStopped) {
    auto* t = new OneShot;
    ThreadManager::GetInstance().start(t);
    t->join();
    testing::internal::CaptureStderr();
    t->Terminate();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t->running(), 0);
}

// The depth goes 1, 2, then 1 at the first release. The second release and the inner destructor
// must do nothing, and the outer destructor brings it to 0.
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
    // The check needs another thread, as the owner could simply enter again. tryEnter makes a lock
    // still held fail the test instead of hanging it.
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
    b.unlock();
    {
        // b was unlocked above, otherwise this guard would wait forever. Only the first release()
        // unlocks and reports true.
        MutexGuard g(a);
        EXPECT_TRUE(g.release());
        EXPECT_FALSE(g.release());
    }
}

TEST(NamedMutex, NamesNeverLeaveTheLockFolder) {
    setLockDir("/tmp/orvo-locks-names");
    Mutex m("Global\\REVOVIROZIV_7777/../../etc/x");
    const std::string dir = "/tmp/orvo-locks-names/";
    ASSERT_EQ(m.path().rfind(dir, 0), 0u);
    // No further slash after the folder means the whole name became one file name, so its ".."
    // parts cannot climb out.
    EXPECT_EQ(m.path().find('/', dir.size()), std::string::npos);
}

TEST(NamedMutex, TwoProcessesExcludeEachOtherAndAKilledHolderFreesIt) {
    setLockDir(tempLockDir());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child makes its Mutex after the fork, so neither process inherits lock state from
        // the other. The byte is written only once the lock is held, which makes the parent's
        // failed tryLock certain and not a matter of timing.
        Mutex m("Mutex_shared");
        m.lock();
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        pause();  // holds the lock until killed
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    Mutex mine("Mutex_shared");
    EXPECT_FALSE(mine.tryLock());

    // SIGKILL runs no destructors, so nothing in the child unlocks. waitpid makes sure it is gone
    // before the lock is tried.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The kernel drops the dead holder's lock: a blocking lock returns at once.
    EXPECT_TRUE(mine.lock());
    mine.unlock();
    close(ready[0]);
    close(ready[1]);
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
    // close() may come before or after the taker starts to wait. Either way take() must return
    // empty.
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
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 4 still gives
    // 20.
    EXPECT_GE(static_cast<uint32_t>(b - a), 19u);
}
