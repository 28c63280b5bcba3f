#pragma once
// The open connections of one listening port: the map from connection serial to connection, the
// cap on how many are served at once, the application's connection callback, and the collection
// thread that enforces the idle time-out.
//
// Bytes in: TcpServer accepts on the event loop and, while fewer than the cap are open, makes a
// Connection and adds it here; the connection callback (the application's) then runs on the
// connection's strand, greets the peer and attaches the application's state to the connection's
// message and close callbacks, which the connection calls on its strand for every receive and at
// its close.
// Replies out: find(serial) gives the connection of that serial in constant time while it is
// open, so a reply to a closed connection is dropped, never sent to another: serials are never
// reused. A send appends to the connection's send queue under its send lock; one write at a time
// runs on the strand.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/Thread.h"
#include "net/Connection.h"

namespace orvo {

/// Lock order: the manager's lock is innermost (a connection's close takes it after its send
/// lock is gone); the walks copy the connections out and act on them after unlocking.
class ConnectionManager {
public:
    /// A manager of its own; the process makes its one at its entry and hands it on.
    ConnectionManager() = default;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;
    /// shutdown.
    ~ConnectionManager();

    /// Serves at most limit connections at once; onConnection is asked on each new connection's
    /// strand before its first receive (Connection::establish). Starts the collection thread when
    /// UseSessionCheck is set. Start-up thread, once: a further call does nothing.
    void init(uint32_t limit, Connection::ConnectionCallback onConnection);
    /// Stops the collection thread and closes the connections still open. The manager takes no
    /// connection afterwards. Only when no worker runs a handler any more (after TcpServer::join).
    void shutdown();

    /// True when limit connections are open: a new one is refused ("Empty UserPool"). Accept
    /// strand, which alone adds connections, so the answer holds until its next add.
    bool full();
    /// Adds an accepted connection (serial and peer set). False after shutdown. Accept strand.
    bool add(const ConnectionPtr& connection);
    /// Drops a connection that has closed. From Connection::close.
    void remove(const Connection& connection);
    /// The callback that add()'s connections are established with. Accept strand.
    const Connection::ConnectionCallback& connectionCallback() const { return onConnection_; }

    /// The open connection with this serial, or null once it has closed. It may close right
    /// after: its sends are then refused. Any thread.
    ConnectionPtr find(uint64_t serial);

    /// Posts a close for every connection that has received nothing for IdleTimeout. Collection thread.
    void checkIdleConnections();
    /// Closes every open connection in place. Only when no worker runs any more (stop path).
    void closeAll();

    /// What drainInput read.
    struct DrainResult {
        uint64_t frames = 0;    ///< frames the connections handled meanwhile
        uint64_t bytes = 0;     ///< bytes they received meanwhile
        bool complete = false;  ///< every connection closed or went quiet before the limit
    };
    /// Has every open connection read on through a stop (Connection::beginDrain: a full ranking
    /// queue no longer holds it back) and waits until each has closed, or until no connection has
    /// received anything for quietMs and none has unread bytes in the kernel, or until limitMs has
    /// passed. Stop thread, after the accepts have ended (TcpServer::stopAccepting) and while the
    /// workers still run.
    DrainResult drainInput(uint32_t limitMs, uint32_t quietMs = kDrainQuietMs);
    /// A stop takes a connection that received nothing for this long as read to its end.
    static constexpr uint32_t kDrainQuietMs = 200;

    /// Open connections whose peer is clientAddr (network order, as Connection::peerAddress);
    /// loopback: every peer of 127.0.0.0/8. Any thread.
    uint32_t countFrom(uint32_t clientAddr);

    /// Connections open now. Any thread.
    size_t activeCount();
    /// Connections that may still be accepted: the limit less the open ones. Any thread.
    size_t freeCount();
    /// The most connections served at once. Any thread.
    uint32_t limit() const { return limit_.load(std::memory_order_relaxed); }

    /// Time-outs in ms; main sets 120000 and 60000, tests set short ones. Any thread. The idle
    /// time-out is enforced here; AcceptTimeout, the time a connection gets to identify its peer,
    /// is read and enforced by the application (its connection callback, Connection::runAfter).
    std::atomic<uint32_t> IdleTimeout{50000};
    std::atomic<uint32_t> AcceptTimeout{5000};
    /// The connections are checked: the idle check runs, and the application arms its deadline.
    bool UseSessionCheck = true;
    /// Collection thread timing: it wakes every checkPeriod ms; the idle check runs every other
    /// sweepPeriod ms. Tests shorten them.
    std::atomic<uint32_t> checkPeriod{1500};
    std::atomic<uint32_t> sweepPeriod{30000};

private:
    class SessionCollectionThread;
    /// The open connections, copied under lock_.
    std::vector<ConnectionPtr> snapshot();

    // Innermost: nothing is taken under it.
    std::mutex lock_;
    std::unordered_map<uint64_t, ConnectionPtr> bySerial_;  // guarded by lock_
    bool closed_ = false;                                    // guarded by lock_; after shutdown

    std::atomic<uint32_t> limit_{0};
    Connection::ConnectionCallback onConnection_;  // set by init, read on the accept strand
    bool initialized_ = false;                     // start-up thread only
    SessionCollectionThread* collector_ = nullptr;
};

}  // namespace orvo
