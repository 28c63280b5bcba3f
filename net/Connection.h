#pragma once
// One accepted TCP connection: its socket, strand, receive buffer, send queue and timer, held by
// std::shared_ptr. It knows nothing of the protocol: the application gives it callbacks.
//
// Bytes in: TcpServer accepts on the event loop, makes a Connection and hands it to the
// ConnectionManager, whose connection callback (the application's) runs on the connection's strand
// before its first receive: it greets the peer, arms its deadlines (runAfter), attaches its own
// per-connection state to the message and close callbacks, or refuses. Each completed receive
// calls the message callback on the strand with the bytes behind the ones already held in the
// connection's receive buffer (protocol/User cuts them into length-prefixed frames), which posts the
// next receive when it is done. The close callback runs once, on the strand, when the connection
// closes; the callbacks are let go then, so that the application's state and the connection do
// not keep each other alive.
// Replies out: each connection has a serial of its own, never reused; ConnectionManager::find
// gives the connection of a serial in constant time while it is open, so a reply to a closed
// connection is dropped, never sent to another. A send appends to the connection's send queue
// under its send lock; one write at a time runs on the strand.

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "net/Packet.h"

namespace orvo {

class Connection;
class ConnectionManager;
using ConnectionPtr = std::shared_ptr<Connection>;
using Strand = asio::strand<asio::io_context::executor_type>;

/// A new connection serial number, never 0. Any thread.
uint64_t nextConnectionSerial();

/// Holds the receives of the connections that feed a full queue. A producer that finds its queue
/// over its bound calls holdSender(connection) from inside the receive of that connection that
/// produced the item: its next receive is not posted while the gate is shut, so the kernel's flow
/// control pushes back on the peer. open() lets every held connection read again. Connections that
/// fed nothing read on. A held connection can still be closed; its close forgets it here.
class ReceiveGate {
public:
    ReceiveGate() = default;
    ReceiveGate(const ReceiveGate&) = delete;
    ReceiveGate& operator=(const ReceiveGate&) = delete;

    /// Shuts the gate and marks sender (if any) to be held once the receive being handled is over.
    /// The strand of sender, inside its receive; without a sender any thread.
    void holdSender(Connection* sender);
    /// Opens the gate and posts the next receive of every held connection. Any thread.
    void open();
    /// True from holdSender to open. Any thread.
    bool shut() const { return shut_.load(); }
    /// Connections held now. Any thread.
    size_t held() const;

private:
    friend class Connection;
    /// Keeps the connection's next receive while the gate is shut; false when it is open. Strand.
    bool park(const ConnectionPtr& connection);
    /// Drops the connection's entry (it closes, or reads on regardless of the gate). True when the
    /// entry was there: its next receive is then the caller's to post, no open() posts it. Any
    /// thread.
    bool forget(Connection* connection);

    mutable std::mutex mutex_;
    std::vector<ConnectionPtr> held_;  // guarded by mutex_
    std::atomic<bool> shut_{false};    // written under mutex_; read without it by producers
};

/// What a stop reads from its connections before it closes them: shared by every connection that
/// reads on for the stop, counted on their strands, read by the stopping thread. Any thread.
struct InputDrain {
    std::atomic<uint64_t> bytes{0};   ///< bytes received since the connection joined the drain
    std::atomic<uint64_t> frames{0};  ///< frames handled meanwhile, as counted by countDrainedFrame
};

/// Error numbers of the socket layer as the server logs them (WSA numbers), from an
/// errno value or an Asio error. 0 for no error; unlisted errno values are passed through.
int socketErrorNumber(const std::error_code& ec);
/// The number a failed completion is reported with in "[TcpServer::WorkerThread] Error : %d":
/// 64 when the peer went away (reset, abort, broken pipe), 995 for an operation cancelled by our
/// own close, 121 for a connection timeout, otherwise socketErrorNumber.
int completionErrorNumber(const std::error_code& ec);
/// The "[receive error] ..." text for a receive error number; empty when the number has none.
std::string recvErrorText(int err);
/// The "[send Error] ..." text for a send error number; first4 are the packet's first four bytes
/// (shown for 10055 and 10058). Empty when the number has none.
std::string sendErrorText(int err, const uint8_t* first4);

/// One connection, from its accept to its close, held by shared pointers: by its manager while it
/// is open and by every pending handler, so that a late completion still finds its strand and
/// buffer. Its receive completions, send completions, timer and close run on its strand, never at
/// the same time; the callbacks run only there.
///
/// Sending: any thread appends the packet's bytes to the send queue under the send lock (front
/// half); one flush at a time, on the strand, writes everything gathered meanwhile (back half); a
/// worker thread's reply to an idle connection is written by that thread (sendPacketNow). No
/// write ever reads a pooled packet, so a packet can go back to the pool as soon as its sender lets
/// it go, and one broadcast packet serves every connection.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    /// A connection whose unsent bytes would pass this is closed ("[send Error] WSAENOBUFS"): a
    /// peer that stops reading cannot make the server hold data without end.
    static constexpr size_t kMaxQueuedBytes = 2u * 1024 * 1024;
    /// Send buffers that a burst made larger than this are given back once written.
    static constexpr size_t kKeptSendBuffer = 64 * 1024;
    /// Upper size of one posted receive. The buffer is far larger; reading it in slices keeps the
    /// resident part of a connection's buffer small and bounds the packets one receive can produce
    /// (and so what one burst puts into the other connections' send queues).
    static constexpr uint32_t kRecvSlice = 16 * 1024;
    /// Receive buffer of every connection the server accepts.
    static constexpr uint32_t kRecvCapacity = 4096000;

    /// Asked once, on the strand, before the first receive; false refuses the connection.
    using ConnectionCallback = std::function<bool(const ConnectionPtr&)>;
    /// A receive of bytes completed into the receive buffer behind the bytes held before (input()).
    /// The callback takes the whole frames it finds and posts the next receive (postRecv) unless it
    /// gives up on the connection. channel is the log channel of the receiving thread. Strand.
    using MessageCallback = std::function<void(const ConnectionPtr&, uint32_t bytes, int channel)>;
    /// The connection has closed. Once, on the strand (or where no handler can run).
    using CloseCallback = std::function<void(const ConnectionPtr&)>;

    /// The receive buffer as the message callback works on it. Strand.
    struct Input {
        uint8_t* data = nullptr;  ///< mapped zero-filled; pages are resident once written
        uint32_t capacity = 0;
        int32_t held = 0;    ///< bytes at data kept from earlier receives (a partial frame)
        int32_t posted = 0;  ///< size of the receive that completed (or is pending)
    };

    /// A connection of socket (open, or not open for a connection without a peer: the fuzz target
    /// and tests feed it with deliver()), with a receive buffer of recvCapacity mapped but not
    /// touched; valid() tells whether it could be had. peerAddress is in network byte order, ip its
    /// text. manager (or null) is told of the close. Accept strand.
    static ConnectionPtr create(asio::io_context& io, asio::ip::tcp::socket&& socket, uint64_t serial,
                                uint32_t recvCapacity, uint32_t peerAddress, const std::string& ip,
                                ConnectionManager* manager);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    /// Closes the socket (without the close callback), frees the receive buffer.
    ~Connection();

    bool valid() const { return input_.data != nullptr; }

    /// Set by the connection callback, before the first receive. Strand.
    void setMessageCallback(MessageCallback cb) { messageCallback_ = std::move(cb); }
    void setCloseCallback(CloseCallback cb) { closeCallback_ = std::move(cb); }

    /// The first steps of an accepted connection: the connection callback, then the first receive;
    /// a refusal logs "Error Session - IOCompletionPort line 42" and closes. Strand.
    void establish(const ConnectionCallback& onConnection);
    /// Posts establish to the strand. Accept strand; onConnection outlives the connection.
    void start(const ConnectionCallback& onConnection);

    /// Closes the connection (linger 0, reset sent), tells the manager and runs the close callback,
    /// once. Strand; in place only where no handler can run (accept strand before the first I/O,
    /// teardown).
    void close();
    /// Fills a zero length word from the cursor and queues the packet's bytes; the packet goes back
    /// to the pool either way. 0 when queued, -1 for a null packet, when the connection is closed
    /// or failing or the packet is bad. Any thread.
    int32_t sendPacket(PacketPtr packet);
    /// sendPacket for a thread that is not the connection's: when nothing waits to be written and
    /// no write is in flight, the bytes are written right here, without blocking, and only what
    /// the socket does not take is queued; otherwise they queue behind the others. A reply made
    /// on a worker thread thus reaches its peer without a hop to the strand. A failed write is
    /// reported and closed on the strand as any failed write. Relays keep sendFrames, whose
    /// batches gather on the strand. Any thread.
    int32_t sendPacketNow(PacketPtr packet);
    /// Queues packet.length() bytes of the packet, which stays the caller's. 0 when queued, -1
    /// when closed or for a bad packet. Any thread.
    int32_t send(const Packet& packet);
    /// Queues n bytes holding `frames` whole frames (each with its length word) in one append; the
    /// bytes stay the caller's. The outcome is that of sending the frames one by one: a connection
    /// whose queue they would take past kMaxQueuedBytes gets the frames that still fit, then fails
    /// on the first that does not ("[send Error] WSAENOBUFS"). The number of frames queued. Any
    /// thread.
    uint32_t sendFrames(const uint8_t* bytes, size_t n, uint32_t frames);
    /// Asks a worker to close the connection. False when it is closed already. Any thread.
    bool postClose();
    /// Logs "Error Session - %s line %d, Ip %s, Key : %u" on logChannel and asks a worker to close
    /// the connection. Any thread.
    void onError(const char* location, int line, uint32_t key);

    /// Posts the next receive into the free space behind the held bytes, unless a gate holds the
    /// connection (ReceiveGate): then the receive is posted when the gate opens. A connection that
    /// reads for a stop (beginDrain) or before its cut (a full send queue) is never held; one whose
    /// already received bytes are all read before its cut is closed here instead. Strand.
    void postRecv();
    /// Completes the pending receive of a connection without a socket with up to n of these bytes:
    /// the message callback runs here. The bytes taken; 0 when no receive is pending (the
    /// application gave up on the connection). The owner's thread, for a connection without a
    /// socket only.
    size_t deliver(const uint8_t* bytes, size_t n);
    /// Makes the connection read on for a stop: a gate no longer holds it (a held receive is posted
    /// now), and what it receives is counted in drain. False when closed. Any thread; the change
    /// itself runs on the strand.
    bool beginDrain(std::shared_ptr<InputDrain> drain);
    /// True while a gate holds the connection's next receive. Any thread.
    bool receiveHeld() const { return heldIn_.load(std::memory_order_acquire) != nullptr; }
    /// Counts one handled frame for the stop this connection reads for, if any. Strand.
    void countDrainedFrame() {
        if (drain_) drain_->frames.fetch_add(1, std::memory_order_relaxed);
    }

    /// Runs fn on the strand once ms have passed, unless the connection has closed by then; a later
    /// call replaces one that has not run yet. The application's deadlines are made of it. False
    /// when closed. Strand.
    bool runAfter(uint32_t ms, std::function<void()> fn);

    /// The receive buffer. Strand.
    Input& input() { return input_; }

    /// The connection's number; never 0, never reused. Any thread.
    uint64_t serial() const { return serial_; }
    /// True until the close. Any thread.
    bool connected() const { return fd_.load(std::memory_order_acquire) != -1; }
    /// The connection's descriptor, -1 once closed. Any thread.
    int socket() const { return fd_.load(std::memory_order_acquire); }
    const char* ip() const { return ip_; }
    /// Peer IPv4 address in network byte order. Any thread.
    uint32_t peerAddress() const { return peerAddress_; }
    /// Time the connection was accepted (ms tick). Any thread.
    uint32_t acceptTime() const { return acceptTime_; }
    /// The manager that serves the connection; null for one made outside a manager.
    ConnectionManager* manager() const { return manager_; }

    /// The channel the connection's own lines (send and receive errors, its error line) go to; the
    /// application sets the channel of the thread that last dispatched a frame. Any thread.
    int logChannel() const { return logChannel_.load(std::memory_order_relaxed); }
    void setLogChannel(int channel) { logChannel_.store(channel, std::memory_order_relaxed); }

    /// Time of the last completed receive (ms tick). Written on the strand, read and corrected by
    /// the idle check.
    std::atomic<uint32_t> lastRecvTime{0};

private:
    friend class ReceiveGate;
    Connection(asio::io_context& io, asio::ip::tcp::socket&& socket, uint64_t serial, uint32_t recvCapacity,
               uint32_t peerAddress, const std::string& ip, ConnectionManager* manager);

    /// writeNow: sendPacketNow's write from the calling thread when nothing waits.
    int32_t queueSend(const Packet& packet, bool writeNow);
    /// Appends frames to the send queue; see sendFrames. queued: the frames that went in.
    int32_t queueFrames(const uint8_t* bytes, size_t n, uint32_t frames, uint32_t& queued, bool writeNow = false);
    /// Posts the flush when none is scheduled. Under sendLock_, open.
    void scheduleFlush();
    void flush();
    void writeDone(const std::error_code& ec, size_t bytes);
    /// A write from sendPacketNow failed: the connection fails its sends and writeFailed runs on
    /// the strand. Under sendLock_, open; bytes and n are what it tried to write.
    void directWriteFailed(const std::error_code& ec, const uint8_t* bytes, size_t n);
    /// Logs a failed write (first4: its first bytes, or null) and ends the connection. Strand.
    void writeFailed(const std::error_code& ec, size_t bytes, const uint8_t* first4);
    /// A receive completed; self is this connection, held by the completion. Strand.
    void received(const ConnectionPtr& self, const std::error_code& ec, size_t bytes);
    /// A receive or write that failed or moved no bytes, or a close request (no error, 0 bytes):
    /// closes the connection and logs what a failure needs logged. Strand.
    void ended(const std::error_code& ec, size_t bytes);
    /// Detaches and closes the socket: linger 0, shutdown, close; drops the queued bytes (a write
    /// in flight keeps its own buffer until it completes). False when it was closed already.
    bool closeSocket();
    /// Posts closeAfterReading. Under sendLock_.
    void postCut();
    /// The cut of a connection whose send queue overflowed: the bytes the kernel has already
    /// received from the peer are read and handled first (the gate does not hold them back), then
    /// the connection closes. Strand.
    void closeAfterReading();
    /// Posts the next receive of a connection that a gate held, once it reads regardless of the
    /// gate. Strand.
    void releaseHold();
    /// The next receive after a gate let the connection go. Strand.
    void resumeFromGate();

    Strand strand_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;  // runAfter; strand
    const uint64_t serial_;
    const uint32_t peerAddress_;
    const uint32_t acceptTime_;
    char ip_[16] = {};
    ConnectionManager* const manager_;
    const bool hasPeer_;  // made with an open socket

    MessageCallback messageCallback_;  // strand
    CloseCallback closeCallback_;      // strand
    Input input_;                      // strand
    std::vector<uint8_t> writeBuffer_;  // strand; the bytes of the write in flight

    // The send queue. Taken by every send from any thread, held to append bytes or swap buffers; no
    // other lock is taken under it (posting to the strand aside).
    std::mutex sendLock_;
    bool open_;                      // guarded by sendLock_; until closeSocket
    std::vector<uint8_t> pending_;   // guarded by sendLock_; bytes waiting for the next write
    bool flushScheduled_ = false;    // guarded by sendLock_; a flush is posted or a write is in flight
    bool sendFailed_ = false;        // guarded by sendLock_; a write failed or the queue overflowed
    std::atomic<int> fd_{-1};        // the descriptor while open_, for readers that take no lock
    std::atomic<int> logChannel_{0};

    // The gate that asked to hold this connection during the receive being handled. Strand.
    ReceiveGate* holdAsked_ = nullptr;
    // A receive is posted and has not completed. Strand.
    bool readPending_ = false;
    // The stop this connection reads for; null outside a stop. Strand.
    std::shared_ptr<InputDrain> drain_;
    // The connection is being cut: cutUnread_ bytes the kernel held at the cut are still to be
    // read before it closes. Strand.
    bool cutting_ = false;
    size_t cutUnread_ = 0;
    // The close callback has run. Strand.
    bool closed_ = false;
    // The gate holding the next receive; set and cleared under that gate's lock.
    std::atomic<ReceiveGate*> heldIn_{nullptr};
};

}  // namespace orvo
