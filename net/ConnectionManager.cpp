#include "net/ConnectionManager.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "log/Logger.h"

namespace orvo {

class ConnectionManager::SessionCollectionThread : public Thread {
public:
    explicit SessionCollectionThread(ConnectionManager& manager) : manager_(manager) {}

    uint32_t Run() override {
        Logger::GetInstance().log(0, "SessionManager SessionCollectionThread run...");
        uint32_t mark = getTick();
        bool idleTurn = false;
        while (!waitStop(manager_.checkPeriod.load())) {
            uint32_t now = getTick();
            if (mark > now) mark = now;
            if (now - mark > manager_.sweepPeriod.load()) {
                // Every other sweep is the idle check; the turns between check nothing (they were
                // a trim of surplus pooled objects, and connections are not pooled).
                if (idleTurn) manager_.checkIdleConnections();
                idleTurn = !idleTurn;
                mark = getTick();
            }
        }
        return 0;
    }

private:
    ConnectionManager& manager_;
};

ConnectionManager::~ConnectionManager() { shutdown(); }

void ConnectionManager::init(uint32_t limit, Connection::ConnectionCallback onConnection) {
    if (initialized_) return;
    initialized_ = true;
    limit_.store(limit, std::memory_order_relaxed);
    onConnection_ = std::move(onConnection);
    // The line of the pooled sessions' address range; connections are made at their accept, so
    // there is no range to show.
    Logger::GetInstance().log(0, "[Session %d Min Max] Min : %p, Max : %p , UseSessionCheck %d", static_cast<int>(limit),
                              static_cast<void*>(nullptr), static_cast<void*>(nullptr), UseSessionCheck ? 1 : 0);
    if (UseSessionCheck && !collector_) {
        collector_ = new SessionCollectionThread(*this);
        ThreadManager::GetInstance().start(collector_);
    }
}

void ConnectionManager::shutdown() {
    initialized_ = true;  // a manager shut down takes nothing again
    if (collector_) {
        collector_->Stop();
        collector_->join();
        // The thread object stays with the thread registry.
        collector_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        closed_ = true;
    }
    closeAll();
}

bool ConnectionManager::full() {
    std::lock_guard<std::mutex> lk(lock_);
    return closed_ || bySerial_.size() >= limit_.load(std::memory_order_relaxed);
}

bool ConnectionManager::add(const ConnectionPtr& connection) {
    std::lock_guard<std::mutex> lk(lock_);
    if (closed_) return false;
    bySerial_.emplace(connection->serial(), connection);
    return true;
}

void ConnectionManager::remove(const Connection& connection) {
    ConnectionPtr gone;  // the connection may go with its entry: outside the lock
    std::lock_guard<std::mutex> lk(lock_);
    auto it = bySerial_.find(connection.serial());
    if (it == bySerial_.end()) return;
    gone = std::move(it->second);
    bySerial_.erase(it);
}

ConnectionPtr ConnectionManager::find(uint64_t serial) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = bySerial_.find(serial);
    return it != bySerial_.end() ? it->second : nullptr;
}

std::vector<ConnectionPtr> ConnectionManager::snapshot() {
    std::vector<ConnectionPtr> all;
    std::lock_guard<std::mutex> lk(lock_);
    all.reserve(bySerial_.size());
    for (auto& [serial, c] : bySerial_) all.push_back(c);
    return all;
}

void ConnectionManager::checkIdleConnections() {
    const uint32_t timeout = IdleTimeout.load();
    // Closing is posted after the lock is gone; a connection that ended meanwhile is left alone.
    for (const ConnectionPtr& c : snapshot()) {
        uint32_t now = getTick();
        uint32_t last = c->lastRecvTime.load(std::memory_order_relaxed);
        if (last > now) {
            // The tick wrapped, or the value is stale.
            c->lastRecvTime.store(now, std::memory_order_relaxed);
        } else if (now - last > timeout && !c->receiveHeld()) {  // a held peer has sent, not idled
            c->postClose();
        }
    }
}

void ConnectionManager::closeAll() {
    // close() drops each connection's entry through remove(), which takes the lock itself.
    for (const ConnectionPtr& c : snapshot()) c->close();
}

ConnectionManager::DrainResult ConnectionManager::drainInput(uint32_t limitMs, uint32_t quietMs) {
    auto drain = std::make_shared<InputDrain>();
    for (const ConnectionPtr& c : snapshot()) c->beginDrain(drain);

    // Bytes still in a socket's receive queue: a connection whose workers are slow to read is not
    // quiet. A descriptor closed meanwhile reports nothing, which is right for a closed connection.
    auto unreadBytes = [this] {
        std::lock_guard<std::mutex> lk(lock_);
        for (auto& [serial, c] : bySerial_) {
            int fd = c->socket();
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

uint32_t ConnectionManager::countFrom(uint32_t clientAddr) {
    std::lock_guard<std::mutex> lk(lock_);
    uint32_t n = 0;
    // The first byte of a network-order address is its first octet.
    auto firstOctet = [](uint32_t networkOrder) { return reinterpret_cast<const uint8_t*>(&networkOrder)[0]; };
    if (firstOctet(clientAddr) == 127) {
        for (auto& [serial, c] : bySerial_)
            if (firstOctet(c->peerAddress()) == 127) ++n;
        return n;
    }
    for (auto& [serial, c] : bySerial_)
        if (c->peerAddress() == clientAddr) ++n;
    return n;
}

size_t ConnectionManager::activeCount() {
    std::lock_guard<std::mutex> lk(lock_);
    return bySerial_.size();
}

size_t ConnectionManager::freeCount() {
    std::lock_guard<std::mutex> lk(lock_);
    const size_t limit = limit_.load(std::memory_order_relaxed);
    return bySerial_.size() < limit ? limit - bySerial_.size() : 0;
}

}  // namespace orvo
