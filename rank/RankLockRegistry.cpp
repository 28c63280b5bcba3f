#include "rank/RankLockRegistry.h"

#include <cstdio>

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
    : sync_(RankLockRegistry::GetInstance().GetSync(RoomKink, GameMode, MusicCode, a, b)),
      mutex_(RankLockRegistry::GetInstance().GetMutex(RoomKink, GameMode, MusicCode, a, b)) {}
