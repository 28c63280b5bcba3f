#pragma once
// Owner of every Session: the pool, the lists of free and active sessions, the map from connection
// serial to session, and the collection thread that enforces the idle time-out.
//
// Bytes in: TcpServer accepts on the event loop and binds the connection to a free Session of the
// SessionManager's pool (the SessionLink holds its socket and strand); Session::onAccept lets the
// application greet its peer, Session::postRecv reads into the session's buffer, and each receive
// calls Session::recvProcess on the connection's strand, where the application (protocol/User)
// cuts the bytes into length-prefixed frames and dispatches them by category.
// Replies out: each connection has a serial; SessionManager::findBySerial finds the session that
// serves it in constant time, and Session::sendPacketTo queues the reply only while that session
// still serves that serial, so a reply to a closed connection is dropped, never sent to the
// connection that took its session next. A send appends to the session's buffer under its send
// lock; one write at a time runs on the strand.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/Thread.h"

namespace orvo {

class Session;

/// Lock order: activeLock and freeLock are never held together. A session's own send lock may be
/// taken under activeLock (broadcasts), never the other way round.
class SessionManager {
public:
    /// Makes one session of the application's kind (a new object, or null).
    using Factory = std::function<Session*()>;

    /// A manager of its own; the process makes its one at its entry and hands it on.
    SessionManager() = default;
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;
    /// shutdown.
    ~SessionManager();

    /// Stops the collection thread, closes the sessions still connected, then destroys them all.
    /// The manager stays empty for good: a later init makes no sessions. Only when no worker runs
    /// a session hook any more (after TcpServer::join).
    void shutdown();

    /// Makes poolSize sessions with the application's session factory and starts the collection
    /// thread when UseSessionCheck is set. A null session, or one without its receive buffer, is
    /// not pooled, so the pool may come out smaller. Start-up thread, once: a further call does
    /// nothing. Sessions are never freed before the manager goes.
    void init(uint32_t poolSize, const Factory& factory);

    /// A free session moved to the active list and reset, or null. Accept strand.
    Session* getSession();
    /// Moves the session back to the free list (once, however often it is released). From
    /// Session::close.
    void releaseSession(Session* session);

    /// Posts a close for every connection that has received nothing for IdleTimeout. Collection thread.
    void checkIdleSessions();

    /// Closes every active session in place. Only when no worker runs any more (stop path).
    void closeActiveSessions();

    /// What drainInput read.
    struct DrainResult {
        uint64_t frames = 0;    ///< frames the connections handled meanwhile
        uint64_t bytes = 0;     ///< bytes they received meanwhile
        bool complete = false;  ///< every connection closed or went quiet before the limit
    };
    /// Has every connected session read on through a stop (Session::beginDrain: a full ranking
    /// queue no longer holds it back) and waits until each has closed, or until no connection has
    /// received anything for quietMs and none has unread bytes in the kernel, or until limitMs has
    /// passed. Stop thread, after the accepts have ended (TcpServer::stopAccepting) and while the
    /// workers still run.
    DrainResult drainInput(uint32_t limitMs, uint32_t quietMs = kDrainQuietMs);
    /// A stop takes a connection that received nothing for this long as read to its end.
    static constexpr uint32_t kDrainQuietMs = 200;

    /// Calls visit(session) for every session of the active list whose socket is open, holding
    /// activeLock for the whole walk so that no session is handed out or returned meanwhile. visit
    /// may send, but must not close a session in place or take another list lock. Any thread.
    template <typename Visit>
    void forEachActive(Visit&& visit) {
        CriticalSectionGuard g(activeLock);
        for (Session* s : activeList) {
            if (!s) break;
            if (isOpen(s)) visit(s);
        }
    }

    /// The session that serves the connection with this serial, or null once that connection has
    /// closed. The session may close right after: a send through it names the serial again
    /// (Session::sendPacketTo). Pooled sessions live as long as the manager. Any thread.
    Session* findBySerial(uint64_t serial) {
        std::lock_guard<std::mutex> lk(serialLock_);
        auto it = bySerial_.find(serial);
        return it != bySerial_.end() ? it->second : nullptr;
    }

    /// Sessions of the active list whose connection came from clientAddr (network order, as
    /// Session::clientAddr). Accept strand, which sets clientAddr, so every counted value is current.
    uint32_t countFrom(uint32_t clientAddr);

    size_t activeCount();
    size_t freeCount();
    uint32_t poolSize() const { return poolSize_; }

    /// Time-outs in ms; main sets 120000 and 60000, tests set short ones. Any thread. The idle
    /// time-out is enforced here; AcceptTimeout, the time a connection gets to identify its peer,
    /// is read and enforced by the application (Session::onAccept, Session::runAfter).
    std::atomic<uint32_t> IdleTimeout{50000};
    std::atomic<uint32_t> AcceptTimeout{5000};
    /// The connections are checked: the idle check runs, and the application arms its deadline.
    bool UseSessionCheck = true;
    /// Collection thread timing: it wakes every checkPeriod ms; the idle check runs every other
    /// sweepPeriod ms. Tests shorten them.
    std::atomic<uint32_t> checkPeriod{1500};
    std::atomic<uint32_t> sweepPeriod{30000};

    /// Open to visitors of every connected session; see forEachActive.
    CriticalSection activeLock;
    std::vector<Session*> activeList;  // guarded by activeLock

private:
    friend class Session;
    class SessionCollectionThread;
    /// A session starts or stops serving the connection with this serial. From Session's attach
    /// and closeSocket, under the session's send lock.
    void linkSerial(uint64_t serial, Session* session) {
        std::lock_guard<std::mutex> lk(serialLock_);
        bySerial_[serial] = session;
    }
    void unlinkSerial(uint64_t serial) {
        std::lock_guard<std::mutex> lk(serialLock_);
        bySerial_.erase(serial);
    }

    // Innermost: taken under a session's send lock or alone, and nothing is taken under it.
    std::mutex serialLock_;
    std::unordered_map<uint64_t, Session*> bySerial_;  // guarded by serialLock_
    static bool isOpen(const Session* s);

    CriticalSection freeLock;
    std::deque<Session*> freeList;  // guarded by freeLock

    bool initialized_ = false;  // start-up thread only
    uint32_t poolSize_ = 0;
    Session* lowest_ = nullptr;
    Session* highest_ = nullptr;
    SessionCollectionThread* collector_ = nullptr;
};

}  // namespace orvo
