#include "rank/RankLockRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

std::string RankLockRegistry::SyncName(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b) {
    return lockName("Sync", RoomKink, GameMode, MusicCode, a, b);
}

std::string RankLockRegistry::MutexName(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b) {
    return lockName("Mutex", RoomKink, GameMode, MusicCode, a, b);
}

NILOLIB2::CriticalSection& RankLockRegistry::GetSync(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a,
                                                     uint8_t b) {
    NILOLIB2::CriticalSectionGuard guard(lock_);
    auto& slot = syncs_[LockKey(RoomKink, GameMode, MusicCode, a, b)];
    if (!slot) slot = std::make_unique<NILOLIB2::CriticalSection>();
    return *slot;
}

NILOLIB2::Mutex& RankLockRegistry::GetMutex(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a,
                                            uint8_t b) {
    NILOLIB2::CriticalSectionGuard guard(lock_);
    auto& slot = mutexes_[LockKey(RoomKink, GameMode, MusicCode, a, b)];
    if (!slot) slot = std::make_unique<NILOLIB2::Mutex>(MutexName(RoomKink, GameMode, MusicCode, a, b));
    return *slot;
}

size_t RankLockRegistry::syncCount() {
    NILOLIB2::CriticalSectionGuard guard(lock_);
    return syncs_.size();
}

size_t RankLockRegistry::mutexCount() {
    NILOLIB2::CriticalSectionGuard guard(lock_);
    return mutexes_.size();
}

RankKeyLock::RankKeyLock(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, uint8_t a, uint8_t b)
    : sync_(RankLockRegistry::GetInstance().GetSync(RoomKink, GameMode, MusicCode, a, b)) {
    // The names hold only digits, letters, '-' and '_', so the name is the file name, as for a
    // named Mutex of the same name.
    const std::string dir = NILOLIB2::lockDir();
    const std::string path = dir + "/" + RankLockRegistry::MutexName(RoomKink, GameMode, MusicCode, a, b);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == ENOENT) {
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd_ < 0) {
        Logger::GetInstance().log(5, "rank lock %s not taken: open failed: %s", path.c_str(), std::strerror(errno));
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        Logger::GetInstance().log(5, "rank lock %s not taken: lock failed: %s", path.c_str(), std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

RankKeyLock::~RankKeyLock() {
    // Closing the last descriptor of the file releases its lock; the explicit unlock says so.
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}
