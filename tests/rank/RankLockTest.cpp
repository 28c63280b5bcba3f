#include "rank/RankLockRegistry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "log/Logger.h"

namespace {

using orvo::CriticalSection;
using orvo::Mutex;
using ranktest::Child;

std::string g_lockDir;

bool otherThreadCanTake(CriticalSection& cs, Mutex& m) {
    return std::async(std::launch::async, [&] {
               if (!cs.tryEnter()) return false;
               bool ok = m.tryLock();
               if (ok) m.unlock();
               cs.leave();
               return ok;
           }).get();
}

TEST(RankLockRegistry, NamesAndObjectsPerKey) {
    RankLockRegistry& reg = RankLockRegistry::GetInstance();
    EXPECT_EQ(RankLockRegistry::MutexName(5, 2, 1001, 0, 0), "Mutex_5-2-1001-0-0");
    EXPECT_EQ(RankLockRegistry::MutexName(-1, 255, 65535, 1, 0), "Mutex_-1-255-65535-1-0");

    size_t syncs = reg.syncCount();
    // One couple key used for its total, month and week tables: the same object each time.
    CriticalSection* cs = &reg.GetSync(7, 1, 300, 1, 1);
    for (int table = 0; table < 3; ++table) EXPECT_EQ(&reg.GetSync(7, 1, 300, 1, 1), cs);
    EXPECT_EQ(reg.syncCount(), syncs + 1);
    Mutex m(RankLockRegistry::LockFileName(7, 1, 300, 1, 1));
    EXPECT_EQ(m.path(), g_lockDir + "/RankStripe_796");
    // The score key of the same song is another object.
    EXPECT_NE(&reg.GetSync(7, 1, 300, 1, 0), cs);
}

TEST(RankLockRegistry, ConcurrentFirstUseGivesOneObject) {
    RankLockRegistry& reg = RankLockRegistry::GetInstance();
    std::atomic<bool> go{false};
    auto ask = [&] {
        while (!go.load()) std::this_thread::yield();
        return &reg.GetSync(8, 8, 8, 0, 0);
    };
    auto a = std::async(std::launch::async, ask);
    auto b = std::async(std::launch::async, ask);
    go = true;
    EXPECT_EQ(a.get(), b.get());
}

int holdThenLeave(int mode) {
    RankKeyLock lock(9, 9, 9, 1, 1);
    if (mode == 1) return 1;
    if (mode == 2) throw std::runtime_error("merge failed");
    return 0;
}

TEST(RankKeyLock, HeldWhileInScopeAndReleasedOnEveryPath) {
    RankLockRegistry& reg = RankLockRegistry::GetInstance();
    CriticalSection& cs = reg.GetSync(9, 9, 9, 1, 1);
    Mutex m(RankLockRegistry::LockFileName(9, 9, 9, 1, 1));  // the key's lock file, held from outside
    {
        RankKeyLock lock(9, 9, 9, 1, 1);
        EXPECT_FALSE(otherThreadCanTake(cs, m));
        // A score result for the same song takes its own locks without waiting.
        EXPECT_TRUE(std::async(std::launch::async, [] { RankKeyLock score(9, 9, 9, 1, 0); return true; }).get());
    }
    EXPECT_TRUE(otherThreadCanTake(cs, m));
    EXPECT_EQ(holdThenLeave(1), 1);
    EXPECT_TRUE(otherThreadCanTake(cs, m));
    EXPECT_THROW(holdThenLeave(2), std::runtime_error);
    EXPECT_TRUE(otherThreadCanTake(cs, m));
}

TEST(RankKeyLock, SameKeyRunsOneAfterAnother) {
    // Each holder bumps the counter twice with a yield between; interleaving would show as an odd
    // value seen inside the lock.
    std::atomic<int> counter{0};
    std::atomic<bool> torn{false};
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            RankKeyLock lock(10, 1, 1, 1, 1);
            if (counter.fetch_add(1) % 2 != 0) torn = true;
            std::this_thread::yield();
            counter.fetch_add(1);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(counter.load(), 800);
}

TEST(RankKeyLock, ALockHeldByAKilledProcessIsTakenLikeAFreeOne) {
    Mutex m(RankLockRegistry::LockFileName(11, 2, 3, 1, 1));
    Child child = ranktest::spawnSelf({"hold", g_lockDir});
    ASSERT_GT(child.pid, 0);
    char c = 0;
    ASSERT_TRUE(ranktest::readByte(child.fromChild, c));
    ASSERT_EQ(c, 'L');
    EXPECT_FALSE(m.tryLock()) << "the child holds the key's named mutex";

    ::kill(child.pid, SIGKILL);
    int status = ranktest::waitChild(child);
    EXPECT_TRUE(WIFSIGNALED(status));

    bool taken = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!taken && std::chrono::steady_clock::now() < until) {
        taken = m.tryLock();
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(taken);
    m.unlock();
    // And through the ordinary, waiting path.
    { RankKeyLock lock(11, 2, 3, 1, 1); }
}

// Every distinct key leaves nothing behind once nobody holds it: the table holds the keys in use
// (and the ones GetSync handed out for good), however many keys the process has seen.
TEST(RankLockRegistry, KeysNobodyHoldsAreFreed) {
    RankLockRegistry& reg = RankLockRegistry::GetInstance();
    const size_t before = reg.syncCount();
    size_t most = 0;
    for (int32_t music = 0; music < 1000000; ++music) {
        reg.enterSync(20, 1, music, 1, 1);
        most = std::max(most, reg.syncCount());
        reg.leaveSync(20, 1, music, 1, 1);
    }
    EXPECT_EQ(most, before + 1);
    EXPECT_EQ(reg.syncCount(), before);

    // The whole lock, file included, on fewer keys; a key held on one thread while others wait
    // for it keeps its lock until the last of them leaves.
    for (int32_t music = 0; music < 2000; ++music) RankKeyLock lock(21, 1, music, 1, 1);
    EXPECT_EQ(reg.syncCount(), before);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                RankKeyLock lock(22, 1, 1, 1, 1);
                if (inside.fetch_add(1) != 0) overlap = true;
                inside.fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(reg.syncCount(), before);
}

// A lock file held by something else than a server (or a server that hangs) stops no worker for
// good: after the wait the key is entered without it, and channel 5 says so.
TEST(RankKeyLock, AFileHeldElsewhereIsGivenUpAfterTheWait) {
    const std::string logs = g_lockDir + "/logs";
    Logger::GetInstance().open(logs, -1);
    const std::string path = g_lockDir + "/" + RankLockRegistry::LockFileName(23, 1, 7, 1, 1);
    int other = orvo::openLockFile(path);  // a descriptor of its own: flock tells them apart
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    SetRankLockFileWait(std::chrono::milliseconds(50));
    {
        RankKeyLock lock(23, 1, 7, 1, 1);
        EXPECT_FALSE(lock.fileHeld());
        // The in-process part still holds the key.
        EXPECT_FALSE(std::async(std::launch::async, [] {
                         RankLockRegistry& reg = RankLockRegistry::GetInstance();
                         bool entered = reg.GetSync(23, 1, 7, 1, 1).tryEnter();
                         if (entered) reg.GetSync(23, 1, 7, 1, 1).leave();
                         return entered;
                     }).get());
    }
    ::close(other);  // released: the next holder takes the file
    {
        RankKeyLock lock(23, 1, 7, 1, 1);
        EXPECT_TRUE(lock.fileHeld());
    }
    SetRankLockFileWait(std::chrono::milliseconds(5000));
    Logger::GetInstance().flush();
    std::ifstream in(Logger::GetInstance().channelPath(5));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("rank lock " + path + " not taken: held by another process for 50 ms"), std::string::npos)
        << text;
}

// The stripe of a key is fixed: the same file in every process and every version, so that two
// servers of different versions sharing a lock folder still exclude each other per key.
TEST(RankLockStripes, TheHashAndTheFileNamesAreFixed) {
    EXPECT_EQ(RankLockHash(""), 2166136261u);  // FNV-1a, 32 bits
    EXPECT_EQ(RankLockHash("a"), 0xE40C292Cu);
    struct Case {
        int32_t RoomKink, GameMode, MusicCode;
        uint8_t a, b;
        const char* file;
    } cases[] = {{5, 2, 1001, 0, 0, "RankStripe_640"}, {7, 1, 300, 1, 1, "RankStripe_796"},
                 {23, 1, 7, 1, 1, "RankStripe_1020"}, {9, 9, 9, 1, 0, "RankStripe_771"}};
    for (const Case& c : cases)
        EXPECT_EQ(RankLockRegistry::LockFileName(c.RoomKink, c.GameMode, c.MusicCode, c.a, c.b), c.file) << c.file;
    SetRankLockStripes(0);  // one file per key, named by its lock name
    EXPECT_EQ(RankLockRegistry::LockFileName(5, 2, 1001, 0, 0), "Mutex_5-2-1001-0-0");
    SetRankLockStripes(1024);
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Two keys that share a stripe at the default count.
std::pair<int32_t, int32_t> twoMusicCodesOfOneStripe(int32_t RoomKink) {
    const std::string first = RankLockRegistry::LockFileName(RoomKink, 1, 0, 1, 1);
    for (int32_t music = 1;; ++music)
        if (RankLockRegistry::LockFileName(RoomKink, 1, music, 1, 1) == first) return {0, music};
}

// However many keys are entered, the lock folder holds at most the stripe files.
TEST(RankLockStripes, TwentyThousandKeysLeaveAtMostTheStripeFiles) {
    const std::string dir = g_lockDir + "/many";
    std::filesystem::create_directories(dir);
    orvo::setLockDir(dir);
    for (int32_t music = 0; music < 20000; ++music) {
        RankKeyLock lock(40, 1, music, 1, 1);
        ASSERT_TRUE(lock.fileHeld()) << music;
    }
    const auto names = filesIn(dir);
    orvo::setLockDir(g_lockDir);
    EXPECT_LE(names.size(), 1024u);
    EXPECT_GE(names.size(), 1000u);  // 20,000 keys reach nearly every stripe
    for (const auto& name : names) EXPECT_EQ(name.rfind("RankStripe_", 0), 0u) << name;
}

// Keys of one stripe: one thread may hold both (nested, no self-deadlock); two threads holding
// one each run one after the other, without giving the file up.
TEST(RankLockStripes, KeysOfOneStripeExcludeEachOtherWithoutDeadlock) {
    const auto [a, b] = twoMusicCodesOfOneStripe(41);
    {
        RankKeyLock outer(41, 1, a, 1, 1);
        RankKeyLock inner(41, 1, b, 1, 1);
        EXPECT_TRUE(outer.fileHeld());
        EXPECT_TRUE(inner.fileHeld());
    }
    SetRankLockFileWait(std::chrono::milliseconds(50));  // a give-up would show as fileHeld false
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false}, gaveUp{false};
    auto work = [&](int32_t music) {
        for (int i = 0; i < 300; ++i) {
            RankKeyLock lock(41, 1, music, 1, 1);
            if (!lock.fileHeld()) gaveUp = true;
            if (inside.fetch_add(1) != 0) overlap = true;
            std::this_thread::yield();
            inside.fetch_sub(1);
        }
    };
    std::thread first(work, a), second(work, b);
    first.join();
    second.join();
    SetRankLockFileWait(std::chrono::milliseconds(5000));
    EXPECT_FALSE(overlap.load());
    EXPECT_FALSE(gaveUp.load());
}

// Across processes a key is still excluded: a child holding a key through its stripe keeps this
// process from the key (and from the other keys of the stripe), not from keys of other stripes.
TEST(RankLockStripes, AKeyHeldByAnotherProcessIsExcluded) {
    Child child = ranktest::spawnSelf({"holdkey", g_lockDir});
    ASSERT_GT(child.pid, 0);
    char c = 0;
    ASSERT_TRUE(ranktest::readByte(child.fromChild, c));
    ASSERT_EQ(c, 'L');
    const auto [held, sameStripe] = twoMusicCodesOfOneStripe(42);
    ASSERT_EQ(held, 0);
    SetRankLockFileWait(std::chrono::milliseconds(50));
    int32_t otherStripe = 1;
    while (RankLockRegistry::LockFileName(42, 1, otherStripe, 1, 1) == RankLockRegistry::LockFileName(42, 1, 0, 1, 1))
        ++otherStripe;
    {
        RankKeyLock lock(42, 1, held, 1, 1);
        EXPECT_FALSE(lock.fileHeld());
    }
    {
        RankKeyLock lock(42, 1, sameStripe, 1, 1);
        EXPECT_FALSE(lock.fileHeld());
    }
    {
        RankKeyLock lock(42, 1, otherStripe, 1, 1);
        EXPECT_TRUE(lock.fileHeld());
    }
    ::kill(child.pid, SIGKILL);
    ranktest::waitChild(child);
    SetRankLockFileWait(std::chrono::milliseconds(5000));
    RankKeyLock lock(42, 1, held, 1, 1);
    EXPECT_TRUE(lock.fileHeld());
}

// Child role: holds key 42-1-0 (couple) through RankKeyLock, reports 'L' and waits to be killed.
int holdKeyChild(const char* lockDir) {
    orvo::setLockDir(lockDir);
    RankKeyLock lock(42, 1, 0, 1, 1);
    if (!lock.fileHeld()) return 2;
    if (::write(1, "L", 1) != 1) return 3;
    char c;
    while (ranktest::readByte(0, c)) {
    }
    return 0;
}

// Child role: takes the named mutex of key 11-2-3 (couple), reports 'L' and waits to be killed.
int holdChild(const char* lockDir) {
    orvo::setLockDir(lockDir);
    Mutex m(RankLockRegistry::LockFileName(11, 2, 3, 1, 1));
    if (!m.lock()) return 2;
    if (::write(1, "L", 1) != 1) return 3;
    char c;
    while (ranktest::readByte(0, c)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], ranktest::kChildFlag) == 0 && std::strcmp(argv[2], "hold") == 0) {
        return holdChild(argv[3]);
    }
    if (argc >= 4 && std::strcmp(argv[1], ranktest::kChildFlag) == 0 && std::strcmp(argv[2], "holdkey") == 0) {
        return holdKeyChild(argv[3]);
    }
    char dir[] = "/tmp/orvo-rank-locks-XXXXXX";
    if (!::mkdtemp(dir)) return 2;
    g_lockDir = dir;
    orvo::setLockDir(g_lockDir);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(g_lockDir, ignored);
    return rc;
}
