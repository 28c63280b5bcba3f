#pragma once
// One pooled connection object: its receive buffer, its send queue and the four hooks (reset,
// onAccept, recvProcess, close) through which the network core hands the application what happens
// on its connection.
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "net/Packet.h"

namespace orvo {

class Session;
class SessionManager;
struct SessionLink;

/// Holds the receives of the connections that feed a full queue. A producer that finds its queue
/// over its bound calls holdSender() from inside the receive that produced the item: that
/// connection's next receive is not posted while the gate is shut, so the kernel's flow control
/// pushes back on the peer. open() lets every held connection read again. Connections that fed
/// nothing read on. A held connection can still be closed; its close forgets it here.
class ReceiveGate {
public:
    ReceiveGate() = default;
    ReceiveGate(const ReceiveGate&) = delete;
    ReceiveGate& operator=(const ReceiveGate&) = delete;

    /// Shuts the gate and marks the connection whose receive is being handled on this thread (if
    /// any) to be held once that receive is over. Any thread.
    void holdSender();
    /// Opens the gate and posts the next receive of every held connection. Any thread.
    void open();
    /// True from holdSender to open. Any thread.
    bool shut() const { return shut_.load(); }
    /// Connections held now. Any thread.
    size_t held() const;

private:
    friend class Session;
    struct Held {
        Session* session;
        std::shared_ptr<SessionLink> link;
    };
    /// Keeps the session's next receive while the gate is shut; false when it is open. Strand.
    bool park(Session* session, const std::shared_ptr<SessionLink>& link);
    /// Drops the session's entry (its connection closes, or reads on regardless of the gate). True
    /// when the entry was there: its next receive is then the caller's to post, no open() posts it.
    /// Any thread.
    bool forget(Session* session);

    mutable std::mutex mutex_;
    std::vector<Held> held_;        // guarded by mutex_
    std::atomic<bool> shut_{false};  // written under mutex_; read without it by producers
};

/// What a stop reads from its connections before it closes them: shared by every session that
/// reads on for the stop, counted on their strands, read by the stopping thread. Any thread.
struct InputDrain {
    std::atomic<uint64_t> bytes{0};   ///< bytes received since the session joined the drain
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

/// Base of every pooled connection object. A session is made once, lives in the session manager's
/// pool and serves one connection after another. Each connection gets a strand of its own: the
/// receive completions, the send completions and the close of one connection never run at the same
/// time, and the hooks below (but the thread-safe ones) run only there. A session never changes
/// hands while one of its hooks runs: it returns to the pool in its own close.
///
/// Sending: any thread appends the packet's bytes to the connection's send buffer under the send
/// lock (front half); one flush at a time, on the strand, writes everything gathered meanwhile
/// (back half). No write ever reads a pooled packet, so a packet can go back to the pool as soon
/// as its sender lets it go, and one broadcast packet serves every session.
class Session : public MessageProcedure {
public:
    /// A connection whose unsent bytes would pass this is closed ("[send Error] WSAENOBUFS"): a
    /// peer that stops reading cannot make the server hold data without end.
    static constexpr size_t kMaxQueuedBytes = 2u * 1024 * 1024;
    /// Send buffers that a burst made larger than this are given back once written.
    static constexpr size_t kKeptSendBuffer = 64 * 1024;
    /// Upper size of one posted receive. The buffer is far larger; reading it in slices keeps the
    /// resident part of a session's buffer small and bounds the packets one receive can produce
    /// (and so what one burst puts into the other sessions' send queues).
    static constexpr uint32_t kRecvSlice = 16 * 1024;

    /// The receive buffer is mapped zero-filled and not touched here; valid() tells whether it
    /// could be had. A session without one must not be pooled.
    explicit Session(uint32_t recvCapacity);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    /// Closes the socket without going back to the manager, frees the receive buffer. Only when no
    /// worker can run a hook of this session any more.
    virtual ~Session();

    bool valid() const { return recvBuffer != nullptr; }

    /// Clears the session for its next connection. Only zeroes the part of the receive buffer that
    /// was used. Strand, accept strand (free session) or tests.
    virtual void reset();
    /// A receive of bytes completed into recvBuffer + recvHeld. Strand.
    virtual bool recvProcess(uint32_t bytes, int channel);
    /// Closes the connection (linger 0, reset sent) and returns the session to its manager.
    /// Strand; in place only where no hook can run (accept strand before the first I/O, teardown).
    virtual void close();
    /// Asked once per accepted connection before its first receive: the application greets its
    /// peer and arms its deadlines (runAfter) here; false refuses the connection. Strand.
    virtual bool onAccept();
    /// Fills a zero length word from the cursor and queues the packet's bytes; the packet goes back
    /// to the pool either way. Result 0 when queued, -1 for a null packet, when there is no
    /// connection, the connection is failing or the packet is bad. Any thread.
    int32_t sendPacket(PacketPtr packet);
    /// Asks a worker to close the current connection. False when there is none. Any thread.
    bool postClose();
    /// Logs "Error Session - %s line %d, Ip %s, Key : %u" on logChannel and asks a worker to close
    /// the current connection. Virtual so that a session without a socket (the fuzzer's) can tell
    /// that its input was refused. Any thread.
    virtual void onError(const char* location, int line, uint32_t key);

    /// Posts the next receive into the free space behind the held bytes, unless a gate holds the
    /// connection (ReceiveGate): then the receive is posted when the gate opens. A connection that
    /// reads for a stop (beginDrain) or before its cut (a full send queue) is never held; one whose
    /// already received bytes are all read before its cut is closed here instead. Strand.
    int32_t postRecv();
    /// Makes the connection read on for a stop: a gate no longer holds it (a held receive is posted
    /// now), and what it receives is counted in drain. False without a connection. Any thread; the
    /// change itself runs on the strand.
    bool beginDrain(std::shared_ptr<InputDrain> drain);
    /// True while a gate holds the connection's next receive. Any thread.
    bool receiveHeld() const { return heldIn_.load(std::memory_order_acquire) != nullptr; }
    /// Queues packet.length() bytes of the packet, which stays the caller's. 0 when queued, -1
    /// without a connection or for a bad packet. Any thread.
    int32_t send(const Packet& packet);
    /// Queues n bytes holding `frames` whole frames (each with its length word) in one append; the
    /// bytes stay the caller's. The outcome is that of sending the frames one by one: a connection
    /// whose queue they would take past kMaxQueuedBytes gets the frames that still fit, then fails
    /// on the first that does not ("[send Error] WSAENOBUFS"). The number of frames queued. Any
    /// thread.
    uint32_t sendFrames(const uint8_t* bytes, size_t n, uint32_t frames);
    /// sendPacket, but only while the session still serves the connection with this serial. True
    /// when queued; the packet goes back to the pool either way. Any thread.
    bool sendPacketTo(PacketPtr packet, uint64_t serial);
    /// Asks a worker to close the connection with this serial if it is still the current one.
    bool postClose(uint64_t serial);

    /// Number of the connection the session serves now; changes with every accept; 0 when free.
    /// Any thread.
    uint64_t serial() const { return serial_.load(std::memory_order_acquire); }
    /// The connection's descriptor, -1 when closed. Any thread.
    int socket() const { return socket_.load(std::memory_order_acquire); }
    const char* ip() const { return ipText; }
    /// The manager whose pool holds the session; null for a session made outside one (tests).
    SessionManager* manager() const { return manager_; }

    /// Runs fn on the connection's strand once ms have passed, unless the connection has closed
    /// by then; a later call replaces one that has not run yet. The application's deadlines (a
    /// peer that must identify itself in time) are made of it. False without a connection. Strand.
    bool runAfter(uint32_t ms, std::function<void()> fn);

    /// Time of the last completed receive (ms tick). Written on the strand, read and corrected by
    /// the idle check.
    std::atomic<uint32_t> lastRecvTime{0};
    /// The application has recognised its peer (a game server's registration). Written on the
    /// strand, read by monitoring; cleared with the session.
    std::atomic<bool> LoginCompleted{false};
    /// Time the connection was accepted (ms tick). Written on the accept strand.
    std::atomic<uint32_t> AcceptTime{0};
    /// Peer IPv4 address in network byte order. Written on the accept strand.
    std::atomic<uint32_t> clientAddr{0};

protected:
    /// Detaches and closes the current connection: linger 0, shutdown, close; drops the queued
    /// bytes (a write in flight keeps its own copy until it completes). False when there was none.
    /// Strand or where no hook can run.
    bool closeSocket();
    /// Returns the session to its manager (pool).
    void releaseToManager();
    /// Counts one handled frame for the stop this connection reads for, if any. Strand.
    void countDrainedFrame() {
        if (drain_) drain_->frames.fetch_add(1, std::memory_order_relaxed);
    }

    // Owned by the current connection's strand (and by the accept strand while the session is free).
    uint32_t recvCapacity;
    uint8_t* recvBuffer = nullptr;
    int32_t recvHeld = 0;
    int32_t recvPosted = 0;
    uint32_t recvUsed = 0;  // bytes of recvBuffer written since the last reset
    // Written on the accept strand while the session is free, read afterwards.
    char ipText[16] = {};

private:
    friend class TcpServer;
    friend class SessionManager;
    friend class ReceiveGate;

    std::shared_ptr<SessionLink> currentLink();
    void attach(std::shared_ptr<SessionLink> link);
    int32_t queueSend(const Packet& packet, uint64_t serial);
    /// Appends frames to the send buffer; see sendFrames. queued: the frames that went in.
    int32_t queueFrames(const uint8_t* bytes, size_t n, uint32_t frames, uint64_t serial, uint32_t& queued);
    /// Posts the flush when none is scheduled. Under sendLock_, with a connection.
    void scheduleFlush();
    void flush(const std::shared_ptr<SessionLink>& link);
    void writeDone(const std::shared_ptr<SessionLink>& link, const std::error_code& ec, size_t bytes);
    /// A receive or write that failed or moved no bytes, or a close request (no error, 0 bytes):
    /// closes the connection and logs what a failure needs logged. Strand.
    void ended(const std::error_code& ec, size_t bytes);
    bool postCloseOf(std::shared_ptr<SessionLink> link);
    /// Posts closeAfterReading for the connection of link. Under sendLock_.
    void postCutOf(const std::shared_ptr<SessionLink>& link);
    /// The cut of a connection whose send queue overflowed: the bytes the kernel has already
    /// received from the peer are read and handled first (the gate does not hold them back), then
    /// the connection closes. Strand.
    void closeAfterReading();
    /// Posts the next receive of a connection that a gate held, once it reads regardless of the
    /// gate. Strand.
    void releaseHold();

    SessionManager* manager_ = nullptr;  // set once by SessionManager::init

    // The current connection and its send buffer. Taken by every send from any thread, held to
    // append bytes or swap buffers; no other lock is taken under it (posting to a strand aside).
    std::mutex sendLock_;
    std::shared_ptr<SessionLink> link_;  // guarded by sendLock_
    std::vector<uint8_t> pending_;       // guarded by sendLock_; bytes waiting for the next write
    bool flushScheduled_ = false;        // guarded by sendLock_; a flush is posted or a write is in flight
    bool sendFailed_ = false;            // guarded by sendLock_; a write failed or the queue overflowed
    std::atomic<uint64_t> serial_{0};    // link_'s serial, for readers that take no lock
    std::atomic<int> socket_{-1};        // link_'s descriptor, for readers that take no lock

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
    // The gate holding the next receive; set and cleared under that gate's lock.
    std::atomic<ReceiveGate*> heldIn_{nullptr};
};

}  // namespace orvo
