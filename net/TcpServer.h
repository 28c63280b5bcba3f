#pragma once
// The TCP server of the network library: the listening socket, whose accepts run on the first
// event loop and hand each connection to the ConnectionManager, and the worker threads, each of
// which runs an event loop of its own. Connections are bound to the loops in turn: a connection's
// handlers run on the one thread that waits for its socket, and a send from another thread wakes
// that thread alone.
//
// Bytes in: TcpServer accepts on the event loop and, while fewer than the ConnectionManager's cap
// are open, makes a Connection (its socket, strand, receive buffer, send queue and timer) and adds
// it to the manager; the application's connection callback runs on the connection's strand before
// the first receive and attaches the application's per-connection state to the connection's
// message and close callbacks. Each completed receive calls the message callback on the strand,
// where the application (protocol/User) cuts the bytes into length-prefixed frames and dispatches
// them by category.
// Replies out: each connection has a serial of its own, never reused; ConnectionManager::find
// gives the open connection of a serial in constant time, so a reply to a closed connection is
// dropped, never sent to another. A send appends to the connection's send queue under its send
// lock; one write at a time runs on the strand.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "net/AddressFilter.h"
#include "base/Thread.h"

namespace orvo {

class ConnectionManager;

class TcpServer {
public:
    /// A server whose accepted connections go to connections, which outlives it. Destroy it only
    /// after join(), and after every connection has been closed: the sockets must not outlive the
    /// event loop.
    explicit TcpServer(ConnectionManager& connections);
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    ~TcpServer();

    /// Opens the listening socket (SO_REUSEADDR, backlog 200) and 2 x workerCount event loops (at
    /// least one). listenPort 0
    /// takes a free port (see boundPort); listenAddress is an IPv4 address, empty for every
    /// address. Start-up thread.
    bool serviceInit(uint16_t listenPort, uint16_t workerCount, const std::string& listenAddress = {});
    /// Connections from addresses the filter does not allow (with an empty filter: every address
    /// but loopback) are reset at once, before they are served; each refused address is logged
    /// once a kRefusedLogPeriod. Any thread, also while the port serves: the next connection
    /// meets the new list.
    void setAllowList(AddressFilter filter) {
        std::lock_guard<std::mutex> lk(allowLock_);
        allowList_ = std::move(filter);
    }
    /// A connection from an address that already holds this many connections is reset at once; 0 sets
    /// no limit (the default). Start-up thread, before serviceRun.
    void setMaxPerAddress(uint32_t limit) { maxPerAddress_ = limit; }
    static constexpr uint32_t kRefusedLogPeriod = 60000;
    /// Begins accepting on the first event loop and starts 2 x workerCount worker threads, one per
    /// loop. Always true.
    /// Start-up thread.
    bool serviceRun();
    /// Closes the listening socket (the connections still in its queue are reset) and waits until
    /// the last accept has ended, so that no connection is added afterwards; the workers run on,
    /// so the connections can still be read. Stop thread.
    void stopAccepting();
    /// stopAccepting without its wait, then makes every worker return. Does not wait; see join.
    /// Stop thread.
    void serviceStop();
    /// Waits until every worker has returned. After serviceStop.
    void join();

    /// The port actually listened on (the chosen one when 0 was asked for).
    uint16_t boundPort() const { return boundPort_; }
    uint16_t listenPort() const { return listenPort_; }
    size_t workerCount() const;

    /// Ten lines about physical memory, the process's address space and the commit limit, on
    /// channel 7.
    static void memoryReport();

private:
    friend class IOCPThread;
    struct Impl;

    /// Posts the next accept, or ends accepting once the stop has closed the acceptor. Accept strand.
    void acceptNext();
    /// Makes a Connection of the socket just accepted and adds it to the manager, or refuses it.
    /// Accept strand.
    void accepted();
    /// Posts the close of the acceptor, once. Stop thread.
    void endAccepting();
    /// The last accept has ended: wakes stopAccepting. Accept strand.
    void acceptEnded();
    /// Runs the event loop of this index until the stop. Worker thread.
    uint32_t workerThread(size_t index);

    /// True when a connection from address (host order) may be served: the allow-list lets it in
    /// and it holds fewer than maxPerAddress_ connections. Logs and counts a refusal. Accept
    /// strand.
    bool admit(uint32_t address, const std::string& text);

    ConnectionManager& connections_;
    std::unique_ptr<Impl> impl_;
    std::mutex allowLock_;
    AddressFilter allowList_;     // guarded by allowLock_
    uint32_t maxPerAddress_ = 0;  // set before serviceRun, then read on the accept strand only
    // Accept strand only: when each kind of refusal was last logged for an address.
    RefusalLog refusedLog_{kRefusedLogPeriod};
    RefusalLog crowdedLog_{kRefusedLogPeriod};
    RefusalLog poolEmptyLog_{kRefusedLogPeriod};
    // Accept strand only: the refusal lines of every kind and address together.
    RefusalRate refusalRate_{kRefusedLogPeriod};
    /// True when a refusal is logged now: due for key (an address, or peerKey of it) and within
    /// the overall rate; reports the lines left out before. Accept strand.
    bool refusalDue(RefusalLog& perAddress, uint32_t key);
    uint16_t listenPort_ = 0;
    uint16_t boundPort_ = 0;
    uint16_t workerCount_ = 0;
    bool stopped_ = false;        // stop thread only
    bool acceptStopped_ = false;  // stop thread only
};

/// One of the threads that run the completions.
class IOCPThread : public Thread {
public:
    IOCPThread(TcpServer& port, size_t index) : port_(port), index_(index) {}
    uint32_t Run() override;

private:
    TcpServer& port_;
    const size_t index_;  // the event loop it runs
};

}  // namespace orvo
