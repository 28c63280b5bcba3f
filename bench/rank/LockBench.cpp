// One ranking key's two locks taken and released (RankKeyLock: the key's CriticalSection and its
// lock file, kept open between acquisitions), against the same with the lock file opened, locked,
// unlocked and closed on every acquisition, cycling over 1 key (hot), 1,000 keys (spread) and
// 5,000 keys (more than the kept files). The lock files go to a folder of their own in /dev/shm,
// where the server keeps them by default.
//
//   build/release/bench/rank/rank_lock_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/Thread.h"
#include "rank/RankLockRegistry.h"

namespace {

void BM_RankKeyLock(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    int i = 0;
    for (auto _ : state) {
        RankKeyLock lock(950, 1, i++ % keys, 1, 1);
        benchmark::DoNotOptimize(lock.fileHeld());
    }
    state.SetItemsProcessed(state.iterations());
}

// The lock as it was taken before lock files were kept: open, lock, unlock, close each time.
void BM_LockFileEachTime(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::string dir = orvo::lockDir();
    int i = 0;
    for (auto _ : state) {
        const int music = i++ % keys;
        orvo::CriticalSectionGuard sync(RankLockRegistry::GetInstance().GetSync(951, 1, music, 1, 1));
        const std::string path = dir + "/" + RankLockRegistry::MutexName(951, 1, music, 1, 1);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            state.SkipWithError("lock file");
            break;
        }
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RankKeyLock)->Arg(1)->Arg(1000)->Arg(5000);
BENCHMARK(BM_LockFileEachTime)->Arg(1)->Arg(1000)->Arg(5000);

}  // namespace

int main(int argc, char** argv) {
    // As the server does at start: the open-file limit up to the hard limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    char dir[] = "/dev/shm/orvo-lock-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    orvo::setLockDir(dir);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
