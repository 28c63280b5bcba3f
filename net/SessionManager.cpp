#include "net/SessionManager.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "log/Logger.h"
#include "net/Session.h"

namespace orvo {

class SessionManager::SessionCollectionThread : public Thread {
public:
    explicit SessionCollectionThread(SessionManager& manager) : manager_(manager) {}

    uint32_t Run() override {
        Logger::GetInstance().log(0, "SessionManager SessionCollectionThread run...");
        uint32_t mark = getTick();
        bool idleTurn = false;
        while (!waitStop(manager_.checkPeriod.load())) {
            uint32_t now = getTick();
            if (mark > now) mark = now;
            if (now - mark > manager_.sweepPeriod.load()) {
                // Every other sweep is the idle check. The turns between were a trim of surplus
                // sessions; the pool never grows, and a freed session may still have completions
                // to run, so nothing is ever trimmed.
                if (idleTurn) manager_.checkIdleSessions();
                idleTurn = !idleTurn;
                mark = getTick();
            }
        }
        return 0;
    }

private:
    SessionManager& manager_;
};

SessionManager::~SessionManager() { shutdown(); }

void SessionManager::shutdown() {
    initialized_ = true;  // a pool torn down is never made again
    if (collector_) {
        collector_->Stop();
        collector_->join();
        // The thread object stays with the thread registry.
        collector_ = nullptr;
    }
    closeActiveSessions();
    std::vector<Session*> all;
    {
        CriticalSectionGuard g(freeLock);
        all.assign(freeList.begin(), freeList.end());
        freeList.clear();
    }
    {
        CriticalSectionGuard g(activeLock);
        all.insert(all.end(), activeList.begin(), activeList.end());
        activeList.clear();
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (Session* s : all) {
        if (!s) continue;
        s->manager_ = nullptr;
        delete s;
    }
}

void SessionManager::init(uint32_t poolSize, const Factory& factory) {
    // One pool per manager: a second init would only make sessions that nothing ever frees.
    if (initialized_) return;
    initialized_ = true;
    poolSize_ = 0;
    lowest_ = reinterpret_cast<Session*>(~uintptr_t{0});
    highest_ = nullptr;
    {
        CriticalSectionGuard g(freeLock);
        for (uint32_t i = 0; factory && i < poolSize; ++i) {
            Session* s = factory();
            if (!s) continue;
            if (!s->valid()) {
                delete s;
                continue;
            }
            s->manager_ = this;
            s->reset();
            freeList.push_back(s);
            ++poolSize_;
            lowest_ = std::min(lowest_, s);
            highest_ = std::max(highest_, s);
        }
        Logger::GetInstance().log(0, "[Session %d Min Max] Min : %p, Max : %p , UseSessionCheck %d",
                                  static_cast<int>(poolSize_), static_cast<void*>(lowest_),
                                  static_cast<void*>(highest_), UseSessionCheck ? 1 : 0);
    }
    if (UseSessionCheck && !collector_) {
        collector_ = new SessionCollectionThread(*this);
        ThreadManager::GetInstance().start(collector_);
    }
}

Session* SessionManager::getSession() {
    Session* s = nullptr;
    {
        CriticalSectionGuard g(freeLock);
        if (!freeList.empty() && freeList.front()) {
            s = freeList.front();
            freeList.pop_front();
        }
    }
    if (!s) return nullptr;
    {
        CriticalSectionGuard g(activeLock);
        activeList.push_back(s);
    }
    s->reset();
    return s;
}

void SessionManager::releaseSession(Session* session) {
    if (!session) return;
    {
        CriticalSectionGuard g(activeLock);
        auto it = std::find(activeList.begin(), activeList.end(), session);
        if (it != activeList.end()) activeList.erase(it);
    }
    CriticalSectionGuard g(freeLock);
    if (std::find(freeList.begin(), freeList.end(), session) == freeList.end()) freeList.push_back(session);
}

void SessionManager::checkIdleSessions() {
    std::vector<std::pair<Session*, uint64_t>> idle;
    {
        CriticalSectionGuard g(activeLock);
        uint32_t timeout = IdleTimeout.load();
        for (Session* s : activeList) {
            if (!s) break;
            uint32_t now = getTick();
            uint32_t last = s->lastRecvTime.load(std::memory_order_relaxed);
            if (last > now) {
                // The tick wrapped, or the value is stale.
                s->lastRecvTime.store(now, std::memory_order_relaxed);
            } else if (now - last > timeout && !s->receiveHeld()) {  // a held peer has sent, not idled
                idle.emplace_back(s, s->serial());
            }
        }
    }
    // Closing is posted after the lock is gone; a connection that ended meanwhile is left alone.
    for (auto& [s, serial] : idle) {
        if (serial != 0 && s->socket() != -1) s->postClose(serial);
    }
}

void SessionManager::closeActiveSessions() {
    std::vector<Session*> active;
    {
        CriticalSectionGuard g(activeLock);
        active = activeList;
    }
    // close() returns each session through releaseSession, which takes the list locks itself.
    for (Session* s : active)
        if (s) s->close();
}

SessionManager::DrainResult SessionManager::drainInput(uint32_t limitMs, uint32_t quietMs) {
    auto drain = std::make_shared<InputDrain>();
    std::vector<Session*> active;
    {
        CriticalSectionGuard g(activeLock);
        active = activeList;
    }
    for (Session* s : active)
        if (s) s->beginDrain(drain);

    // Bytes still in a socket's receive queue: a connection whose workers are slow to read is not
    // quiet. A descriptor closed meanwhile reports nothing, which is right for a closed connection.
    auto unreadBytes = [this] {
        CriticalSectionGuard g(activeLock);
        for (Session* s : activeList) {
            int fd = s ? s->socket() : -1;
            int n = 0;
            if (fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0) return true;
        }
        return false;
    };
    DrainResult result;
    const uint32_t begun = getTick();
    uint64_t seen = 0;
    uint32_t quietFrom = begun;
    for (;;) {
        const uint32_t now = getTick();
        const uint64_t bytes = drain->bytes.load(std::memory_order_relaxed);
        if (bytes != seen) {
            seen = bytes;
            quietFrom = now;
        }
        if (activeCount() == 0 || (now - quietFrom >= quietMs && !unreadBytes())) {
            result.complete = true;
            break;
        }
        if (now - begun >= limitMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(10, limitMs - (now - begun))));
    }
    result.bytes = drain->bytes.load(std::memory_order_relaxed);
    result.frames = drain->frames.load(std::memory_order_relaxed);
    return result;
}

uint32_t SessionManager::countFrom(uint32_t clientAddr) {
    CriticalSectionGuard g(activeLock);
    uint32_t n = 0;
    for (Session* s : activeList)
        if (s && s->clientAddr.load(std::memory_order_relaxed) == clientAddr) ++n;
    return n;
}

size_t SessionManager::activeCount() {
    CriticalSectionGuard g(activeLock);
    return activeList.size();
}

size_t SessionManager::freeCount() {
    CriticalSectionGuard g(freeLock);
    return freeList.size();
}

bool SessionManager::isOpen(const Session* s) { return s->socket() != -1; }

}  // namespace orvo
