#include "net/Connection.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/Logger.h"
#include "net/TcpServer.h"
#include "base/Metrics.h"
#include "net/ConnectionManager.h"

namespace orvo {

namespace {

// The errno carried by an error of the system's own categories: the standard library's and
// Asio's ("asio.system", in which Asio reports every socket error). -1 for anything else.
int errnoOf(const std::error_code& ec) {
    const std::error_category& c = ec.category();
    if (c == std::system_category() || c == std::generic_category() || c == asio::error::get_system_category())
        return ec.value();
    return -1;
}

// One row per socket error the server names. errnoValue is the system's error (kNoErrno for the
// numbers no errno maps to); number is what the server logs it as; completion is what a failed
// completion reports it as (kSameNumber: number); the texts are the receive and send log lines
// (null: nothing is logged). Several errno values may share a number: the texts are then on one
// row of that number only.
constexpr int kNoErrno = 0;
constexpr int kSameNumber = 0;

struct SocketErrorRow {
    int errnoValue;
    int number;
    int completion;
    const char* recvText;
    const char* sendText;
    bool sendShowsPacket = false;  // sendText is a format for the packet's first four bytes
};

constexpr SocketErrorRow kSocketErrors[] = {
    // The peer went away (reset, abort, broken pipe): a completion reports it as 64.
    {ECONNRESET, 10054, 64, "[receive error] WSAECONNRESET",
     "[send Error] WSAECONNRESET\n[WSAECONNRESET] - An existing connection was forcibly closed by the remote host."},
    {ECONNABORTED, 10053, 64, "[receive error] WSAECONNABORTED", "[send Error] WSAECONNABORTED"},
    {EPIPE, 10058, 64, nullptr, nullptr},
    {ESHUTDOWN, 10058, kSameNumber, "[receive error] WSAESHUTDOWN", "[send Error] WSAESHUTDOWN [%d][%d][%d][%d]", true},
    {ENOTCONN, 10057, kSameNumber, "[receive error] WSAENOTCONN", "[send Error] WSAENOTCONN"},
    {ENOBUFS, 10055, kSameNumber, nullptr, "[send Error] WSAENOBUFS [%d][%d][%d][%d]", true},
    {EWOULDBLOCK, 10035, kSameNumber, "[receive error] WSAEWOULDBLOCK", "[send Error] WSAEWOULDBLOCK"},
    {EINTR, 10004, kSameNumber, "[receive error] WSAEINTR", "[send Error] WSAEINTR"},
    {EFAULT, 10014, kSameNumber, "[receive error] WSAEFAULT", "[send Error] WSAEFAULT"},
    {EINVAL, 10022, kSameNumber, "[receive error] WSAEINVAL", "[send Error] WSAEINVAL"},
    {EMSGSIZE, 10040, kSameNumber, "[receive error] WSAEMSGSIZE", "[send Error] WSAEMSGSIZE"},
    {EOPNOTSUPP, 10045, kSameNumber, "[receive error] WSAEOPNOTSUPP", "[send Error] WSAEOPNOTSUPP"},
    {ENETDOWN, 10050, kSameNumber, "[receive error] WSAENETDOWN", "[send Error] WSAENETDOWN"},
    {ENETRESET, 10052, kSameNumber, "[receive error] WSAENETRESET", "[send Error] WSAENETRESET"},
    {ENOTSOCK, 10038, kSameNumber, nullptr, "[send Error] WSAENOTSOCK"},
    {EACCES, 10013, kSameNumber, nullptr, "[send Error] WSAEACCES"},
    {EINPROGRESS, 10036, kSameNumber, "[receive error] WSAEINPROGRESS", "[send Error] WSAEINPROGRESS"},
    // Cancelled by our own close.
    {ECANCELED, 995, kSameNumber, "[receive error] WSA_OPERATION_ABORTED", "[send Error] WSA_OPERATION_ABORTED"},
    // A connection timeout keeps its errno as its number; only a failed completion names it.
    {ETIMEDOUT, ETIMEDOUT, 121, nullptr, nullptr},
    {kNoErrno, 10093, kSameNumber, "[receive error] WSANOTINITIALISED", "[send Error] WSANOTINITIALISED"},
    // The peer's orderly close (Asio's end of file).
    {kNoErrno, 10101, kSameNumber, "[receive error] WSAEDISCON", nullptr},
};

const SocketErrorRow* rowOfErrno(int e) {
    if (e == kNoErrno) return nullptr;
    for (const SocketErrorRow& row : kSocketErrors)
        if (row.errnoValue == e) return &row;
    return nullptr;
}

// The row of number that carries the given text, or null.
const SocketErrorRow* rowWithText(int number, const char* SocketErrorRow::*text) {
    for (const SocketErrorRow& row : kSocketErrors)
        if (row.number == number && row.*text) return &row;
    return nullptr;
}

}  // namespace

int socketErrorNumber(const std::error_code& ec) {
    if (!ec) return 0;
    if (ec == asio::error::eof) return 10101;
    int e = errnoOf(ec);
    if (e < 0) return ec.value();
    const SocketErrorRow* row = rowOfErrno(e);
    return row ? row->number : e;
}

int completionErrorNumber(const std::error_code& ec) {
    const SocketErrorRow* row = rowOfErrno(errnoOf(ec));
    if (row && row->completion != kSameNumber) return row->completion;
    return socketErrorNumber(ec);
}

std::string recvErrorText(int err) {
    const SocketErrorRow* row = rowWithText(err, &SocketErrorRow::recvText);
    return row ? row->recvText : std::string();
}

std::string sendErrorText(int err, const uint8_t* first4) {
    const SocketErrorRow* row = rowWithText(err, &SocketErrorRow::sendText);
    if (!row) return {};
    if (!row->sendShowsPacket) return row->sendText;
    const uint8_t zero[4] = {0, 0, 0, 0};
    const uint8_t* b = first4 ? first4 : zero;
    char line[128];
    std::snprintf(line, sizeof line, row->sendText, static_cast<int8_t>(b[0]), static_cast<int8_t>(b[1]),
                  static_cast<int8_t>(b[2]), static_cast<int8_t>(b[3]));
    return line;
}

namespace {

// Serial numbers of connections; 0 means "none".
std::atomic<uint64_t> g_nextSerial{1};

// The id of the calling thread, asked of the system once per thread: the log channel a receive
// is handled with.
int threadIdChannel() {
    thread_local const int id = static_cast<int>(currentThreadId());
    return id;
}

// Fresh anonymous pages read as zero and take no memory until they are written, so a connection
// costs little resident before its first receives.
uint8_t* mapZeroed(size_t n) {
    if (n == 0) return nullptr;
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void logPostFailure() { Logger::GetInstance().log(7, "[IOCompletionPort::postCompletionStatus] Error %d", ENOMEM); }

}  // namespace

ConnectionPtr Connection::create(asio::io_context& io, asio::ip::tcp::socket&& socket, uint64_t serial,
                                 uint32_t recvCapacity, uint32_t peerAddress, const std::string& ip,
                                 ConnectionManager* manager) {
    return ConnectionPtr(new Connection(io, std::move(socket), serial, recvCapacity, peerAddress, ip, manager));
}

Connection::Connection(asio::io_context& io, asio::ip::tcp::socket&& socket, uint64_t serial, uint32_t recvCapacity,
                       uint32_t peerAddress, const std::string& ip, ConnectionManager* manager)
    : strand_(asio::make_strand(io)),
      socket_(std::move(socket)),
      timer_(strand_),
      serial_(serial),
      peerAddress_(peerAddress),
      acceptTime_(getTick()),
      manager_(manager),
      hasPeer_(socket_.is_open()),
      open_(socket_.is_open()) {
    std::snprintf(ip_, sizeof ip_, "%s", ip.c_str());
    // A new connection starts its idle clock at its accept.
    lastRecvTime.store(acceptTime_, std::memory_order_relaxed);
    if (hasPeer_) fd_.store(socket_.native_handle(), std::memory_order_release);
    input_.data = mapZeroed(recvCapacity);
    if (input_.data) input_.capacity = recvCapacity;
}

Connection::~Connection() {
    closeSocket();
    if (input_.data) ::munmap(input_.data, input_.capacity);
}

void Connection::establish(const ConnectionCallback& onConnection) {
    if (hasPeer_ && !connected()) return;
    if (!onConnection || onConnection(shared_from_this()))
        postRecv();
    else
        onError("IOCompletionPort", 42, 0);
}

void Connection::start(const ConnectionCallback& onConnection) {
    asio::post(strand_, [self = shared_from_this(), &onConnection] { self->establish(onConnection); });
}

void Connection::close() {
    closeSocket();
    if (closed_) return;
    closed_ = true;
    if (manager_) manager_->remove(*this);
    // The callbacks hold the application's state of this connection, which holds the connection:
    // they go now, so that neither keeps the other alive.
    CloseCallback onClose = std::move(closeCallback_);
    closeCallback_ = nullptr;
    messageCallback_ = nullptr;
    if (onClose) onClose(shared_from_this());
}

int32_t Connection::sendPacket(PacketPtr packet) {
    if (!packet) return -1;
    if (packet->length() == 0) packet->setLength(static_cast<uint16_t>(packet->cursor()));
    return queueSend(*packet, false);
}

int32_t Connection::sendPacketNow(PacketPtr packet) {
    if (!packet) return -1;
    if (packet->length() == 0) packet->setLength(static_cast<uint16_t>(packet->cursor()));
    return queueSend(*packet, true);
}

void Connection::directWriteFailed(const std::error_code& ec, const uint8_t* bytes, size_t n) {
    // As a write on the strand that fails: no send goes through any more, and the strand logs the
    // failure and closes, unless the connection has closed by then.
    sendFailed_ = true;
    std::array<uint8_t, 4> first4{};
    const bool shown = n >= 4;
    if (shown) std::memcpy(first4.data(), bytes, 4);
    asio::post(strand_, [self = shared_from_this(), ec, first4, shown] {
        if (!self->connected()) return;
        self->writeFailed(ec, 0, shown ? first4.data() : nullptr);
    });
}

bool Connection::postClose() {
    std::lock_guard<std::mutex> lk(sendLock_);
    if (!open_) return false;
    try {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->connected()) return;  // already closed
            self->ended(std::error_code(), 0);
        });
        return true;
    } catch (const std::exception&) {
        logPostFailure();
        return false;
    }
}

void Connection::onError(const char* location, int line, uint32_t key) {
    Logger::GetInstance().log(logChannel(), "Error Session - %s line %d, Ip %s, Key : %u", location, line, ip_, key);
    postClose();
}

void Connection::postRecv() {
    if (!valid()) return;
    if (!hasPeer_) {
        // Without a socket the receive is completed by deliver().
        input_.posted = static_cast<int32_t>(std::min(input_.capacity - static_cast<uint32_t>(input_.held), kRecvSlice));
        readPending_ = true;
        return;
    }
    if (!connected()) return;
    ReceiveGate* gate = std::exchange(holdAsked_, nullptr);
    if (cutting_) {
        // What the peer sent before the cut has been read: the close comes after this receive.
        if (cutUnread_ == 0) {
            postClose();
            return;
        }
    } else if (gate && !drain_ && gate->park(shared_from_this())) {
        return;
    }
    uint32_t room = input_.capacity - static_cast<uint32_t>(input_.held);
    uint32_t slice = std::min(room, kRecvSlice);
    // A peer that goes on sending cannot hold a cut connection open: only what was there is read.
    if (cutting_ && cutUnread_ < slice) slice = static_cast<uint32_t>(cutUnread_);
    input_.posted = static_cast<int32_t>(slice);
    readPending_ = true;
    socket_.async_read_some(
        asio::buffer(input_.data + input_.held, static_cast<size_t>(input_.posted)),
        asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec, size_t bytes) {
            self->received(self, ec, bytes);
        }));
}

void Connection::received(const ConnectionPtr& self, const std::error_code& ec, size_t bytes) {
    if (!connected()) return;  // a late completion of a closed connection
    readPending_ = false;
    if (!ec && bytes > 0) {
        if (drain_) drain_->bytes.fetch_add(bytes, std::memory_order_relaxed);
        if (cutting_) cutUnread_ -= std::min(cutUnread_, bytes);
    } else if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) {
        // A receive that fails: its text, then the connection's error line; the close itself
        // follows at once below, so the close that onError asks for finds nothing left.
        int err = socketErrorNumber(ec);
        std::string text = recvErrorText(err);
        if (!text.empty()) Logger::GetInstance().log(logChannel(), "%s", text.c_str());
        if (err != 10035) onError("session", 415, 0);
    }
    holdAsked_ = nullptr;
    if (!ec && bytes > 0) {
        if (messageCallback_) messageCallback_(self, static_cast<uint32_t>(bytes), threadIdChannel());
    } else {
        ended(ec, bytes);
    }
}

size_t Connection::deliver(const uint8_t* bytes, size_t n) {
    if (hasPeer_ || !readPending_ || !valid()) return 0;
    n = std::min<size_t>(n, static_cast<size_t>(input_.posted));
    if (n == 0) return 0;
    std::memcpy(input_.data + input_.held, bytes, n);
    readPending_ = false;
    holdAsked_ = nullptr;
    if (messageCallback_) messageCallback_(shared_from_this(), static_cast<uint32_t>(n), 0);
    return n;
}

int32_t Connection::send(const Packet& packet) { return queueSend(packet, false); }

uint32_t Connection::sendFrames(const uint8_t* bytes, size_t n, uint32_t frames) {
    uint32_t queued = 0;
    if (bytes && n > 0) queueFrames(bytes, n, frames, queued);
    return queued;
}

int32_t Connection::queueSend(const Packet& packet, bool writeNow) {
    if (packet.bad()) return -1;
    uint32_t queued = 0;
    return queueFrames(packet.data(), packet.length(), 1, queued, writeNow);
}

void Connection::scheduleFlush() {
    // One flush at a time: it writes everything queued meanwhile. Posting under the lock: a closed
    // connection gets nothing posted to its strand any more, so the event loop can go once every
    // connection is closed.
    if (!flushScheduled_) {
        flushScheduled_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->flush(); });
    }
}

int32_t Connection::queueFrames(const uint8_t* bytes, size_t n, uint32_t frames, uint32_t& queued, bool writeNow) {
    queued = 0;
    const uint8_t* refused = nullptr;  // the frame that did not fit
    {
        std::lock_guard<std::mutex> lk(sendLock_);
        if (!open_ || sendFailed_) return -1;
        if (writeNow && hasPeer_ && !flushScheduled_ && pending_.empty()) {
            // Nothing waits and no write is in flight, so nothing can be overtaken: the bytes go
            // out from this thread. Under the send lock, which the close takes before the
            // descriptor goes, so the descriptor is still this connection's.
            const ssize_t r = ::send(fd_.load(std::memory_order_relaxed), bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            queued = frames;
            if (r == static_cast<ssize_t>(n)) return 0;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                directWriteFailed(std::error_code(errno, asio::error::get_system_category()), bytes, n);
                return 0;  // as queued frames whose write fails on the strand
            }
            // What the socket did not take waits for the strand's flush, as any queued bytes.
            const size_t written = r > 0 ? static_cast<size_t>(r) : 0;
            pending_.insert(pending_.end(), bytes + written, bytes + n);
            scheduleFlush();
            return 0;
        }
        if (pending_.size() + n <= kMaxQueuedBytes) {
            // The bytes are copied: the packet is free again once its sender lets it go, and no
            // write ever reads a pooled packet.
            pending_.insert(pending_.end(), bytes, bytes + n);
            queued = frames;
            scheduleFlush();
            return 0;
        }
        // Not all of it fits: frame by frame, as far as they fit, as if each had been sent alone.
        size_t at = 0;
        while (frames > 1 && n - at >= 2) {
            uint16_t length;
            std::memcpy(&length, bytes + at, 2);
            if (length < 3 || length > n - at || pending_.size() + length > kMaxQueuedBytes) break;
            pending_.insert(pending_.end(), bytes + at, bytes + at + length);
            at += length;
            ++queued;
        }
        if (queued > 0) scheduleFlush();
        refused = bytes + at;
        // The peer does not read what it is sent: give up on it rather than hold its data without
        // end. The sender may be any thread: the cut runs on the strand.
        sendFailed_ = true;
        postCut();
    }
    Logger& log = Logger::GetInstance();
    log.log(logChannel(), "%s", sendErrorText(10055, refused).c_str());
    log.log(logChannel(), "Error Session - %s line %d, Ip %s, Key : %u", "Session", 254, ip_, 0u);
    return -1;
}

void Connection::flush() {
    {
        std::lock_guard<std::mutex> lk(sendLock_);
        if (!open_) return;  // closed meanwhile; its queue went with it
        if (sendFailed_ || pending_.empty()) {
            flushScheduled_ = false;
            return;
        }
        writeBuffer_.clear();
        writeBuffer_.swap(pending_);
    }
    // The write owns its buffer until it is over; sends meanwhile fill the other one.
    asio::async_write(socket_, asio::buffer(writeBuffer_),
                      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec,
                                                                               size_t bytes) {
                          self->writeDone(ec, bytes);
                      }));
}

void Connection::writeDone(const std::error_code& ec, size_t bytes) {
    if (!connected()) return;  // a closed connection
    if (ec) {
        {
            std::lock_guard<std::mutex> lk(sendLock_);
            if (open_) sendFailed_ = true;
        }
        writeFailed(ec, bytes, writeBuffer_.size() >= 4 ? writeBuffer_.data() : nullptr);
        return;
    }
    if (writeBuffer_.capacity() > kKeptSendBuffer) std::vector<uint8_t>().swap(writeBuffer_);
    if (bytes == 0) ended(ec, bytes);
    flush();
}

void Connection::writeFailed(const std::error_code& ec, size_t bytes, const uint8_t* first4) {
    if (ec != asio::error::operation_aborted) {
        int err = socketErrorNumber(ec);
        std::string text = sendErrorText(err, first4);
        if (!text.empty()) Logger::GetInstance().log(logChannel(), "%s", text.c_str());
        if (err != 10035) onError("Session", 254, 0);
    }
    ended(ec, bytes);
}

void Connection::ended(const std::error_code& ec, size_t bytes) {
    bool failed = ec && ec != asio::error::eof;
    int err = failed ? completionErrorNumber(ec) : 0;
    if (!(failed && err == 64 && bytes > 0)) close();
    if (!failed || err == 64 || err == 995) return;
    Logger::GetInstance().log(7, "[IOCompletionPort::WorkerThread] Error : %d", err);
    if (err == 121) TcpServer::memoryReport();
}

bool Connection::runAfter(uint32_t ms, std::function<void()> fn) {
    if (!connected()) return false;
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](const std::error_code& ec) {
        if (ec || !self->connected()) return;  // replaced, or the connection has closed
        fn();
    });
    return true;
}

bool Connection::closeSocket() {
    std::vector<uint8_t> unsent;
    {
        std::lock_guard<std::mutex> lk(sendLock_);
        if (!open_) return false;
        open_ = false;
        unsent.swap(pending_);
        flushScheduled_ = false;
        sendFailed_ = false;
        fd_.store(-1, std::memory_order_release);
    }
    if (ReceiveGate* gate = heldIn_.load(std::memory_order_acquire)) gate->forget(this);
    timer_.cancel();
    std::error_code ec;
    // Linger 0: the close resets the connection instead of draining it.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    return true;
}

void Connection::postCut() {
    try {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->connected()) return;  // already closed
            self->closeAfterReading();
        });
    } catch (const std::exception&) {
        logPostFailure();
    }
}

void Connection::closeAfterReading() {
    std::error_code ec;
    const size_t unread = socket_.available(ec);
    if (ec || unread == 0) {
        ended(std::error_code(), 0);
        return;
    }
    // A game server held back by a full ranking queue may have results waiting in the kernel, which
    // it counts as delivered: they are handled before the connection goes. A receive already posted
    // completes with them; a held one is posted now.
    cutting_ = true;
    cutUnread_ = unread;
    if (!readPending_) releaseHold();
}

void Connection::releaseHold() {
    ReceiveGate* gate = heldIn_.load(std::memory_order_acquire);
    // Only the one that takes the entry out posts the receive: an open() meanwhile posts its own.
    if (gate && gate->forget(this)) {
        lastRecvTime.store(getTick(), std::memory_order_relaxed);
        postRecv();
    }
}

void Connection::resumeFromGate() {
    if (!connected()) return;
    // Held, not idle: the idle check skipped it, and its clock starts again here.
    lastRecvTime.store(getTick(), std::memory_order_relaxed);
    postRecv();
}

bool Connection::beginDrain(std::shared_ptr<InputDrain> drain) {
    std::lock_guard<std::mutex> lk(sendLock_);
    if (!open_) return false;
    try {
        asio::post(strand_, [self = shared_from_this(), drain = std::move(drain)]() mutable {
            if (!self->connected()) return;
            self->drain_ = std::move(drain);
            self->releaseHold();
        });
        return true;
    } catch (const std::exception&) {
        logPostFailure();
        return false;
    }
}

void ReceiveGate::holdSender(Connection* sender) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!shut_.exchange(true)) Metrics::Get().receivePauses.add();
    }
    if (sender) sender->holdAsked_ = this;
}

bool ReceiveGate::park(const ConnectionPtr& connection) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!shut_.load()) return false;
    held_.push_back(connection);
    connection->heldIn_.store(this, std::memory_order_release);
    return true;
}

void ReceiveGate::open() {
    // The receives are posted under the lock: a close that forgets its connection waits for them,
    // so nothing is posted to a connection's strand once its close has returned.
    std::vector<ConnectionPtr> released;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        shut_.store(false);
        for (ConnectionPtr& c : held_) {
            c->heldIn_.store(nullptr, std::memory_order_release);
            try {
                asio::post(c->strand_, [c] { c->resumeFromGate(); });
            } catch (const std::exception&) {
                logPostFailure();
            }
        }
        released.swap(held_);
    }
}

bool ReceiveGate::forget(Connection* connection) {
    std::vector<ConnectionPtr> gone;  // let go outside the lock
    bool found = false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->get() == connection) {
                gone.push_back(std::move(*it));
                it = held_.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        connection->heldIn_.store(nullptr, std::memory_order_release);
    }
    return found;
}

size_t ReceiveGate::held() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return held_.size();
}

uint64_t nextConnectionSerial() { return g_nextSerial.fetch_add(1, std::memory_order_relaxed); }

}  // namespace orvo
