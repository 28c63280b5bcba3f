#include "net/Session.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/Logger.h"
#include "net/TcpServer.h"
#include "base/Metrics.h"
#include "net/SessionLink.h"
#include "net/SessionManager.h"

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

// The session whose receive completion runs on this thread, for ReceiveGate::holdSender.
thread_local Session* t_receiving = nullptr;

// The id of the calling thread, asked of the system once per thread: the log channel a receive
// is handled with.
int threadIdChannel() {
    thread_local const int id = static_cast<int>(currentThreadId());
    return id;
}

// Fresh anonymous pages read as zero and take no memory until they are written, so a pooled
// session costs nothing resident before its first receive.
uint8_t* mapZeroed(size_t n) {
    if (n == 0) return nullptr;
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

}  // namespace

Session::Session(uint32_t capacity) : recvCapacity(capacity) {
    recvBuffer = mapZeroed(capacity);
    if (!recvBuffer) recvCapacity = 0;
}

Session::~Session() {
    closeSocket();
    if (recvBuffer) ::munmap(recvBuffer, recvCapacity);
}

void Session::reset() {
    if (recvBuffer && recvUsed > 0) std::memset(recvBuffer, 0, std::min(recvUsed, recvCapacity));
    recvUsed = 0;
    recvHeld = 0;
    recvPosted = 0;
    holdAsked_ = nullptr;
    readPending_ = false;
    drain_.reset();
    cutting_ = false;
    cutUnread_ = 0;
    setLogChannel(0);
    LoginCompleted.store(false, std::memory_order_release);
}

bool Session::recvProcess(uint32_t bytes, int) { return bytes == 0; }

void Session::close() {
    if (closeSocket()) releaseToManager();
}

bool Session::onAccept() { return true; }

int32_t Session::sendPacket(PacketPtr packet) {
    if (!packet) return -1;
    if (packet->length() == 0) packet->setLength(static_cast<uint16_t>(packet->cursor()));
    return send(*packet);
}

bool Session::sendPacketTo(PacketPtr packet, uint64_t serial) {
    if (!packet) return false;
    if (packet->length() == 0) packet->setLength(static_cast<uint16_t>(packet->cursor()));
    return serial != 0 && queueSend(*packet, serial) == 0;
}

bool Session::postClose() {
    std::lock_guard<std::mutex> lk(sendLock_);
    if (!link_) return false;
    return postCloseOf(link_);
}

bool Session::postClose(uint64_t serial) {
    std::lock_guard<std::mutex> lk(sendLock_);
    if (!link_ || link_->serial != serial) return false;
    return postCloseOf(link_);
}

void Session::onError(const char* location, int line, uint32_t key) {
    Logger::GetInstance().log(logChannel(), "Error Session - %s line %d, Ip %s, Key : %u", location, line, ipText, key);
    postClose();
}

int32_t Session::postRecv() {
    std::shared_ptr<SessionLink> link = currentLink();
    if (!link || !recvBuffer) return 0;
    ReceiveGate* gate = std::exchange(holdAsked_, nullptr);
    if (cutting_) {
        // What the peer sent before the cut has been read: the close comes after this receive.
        if (cutUnread_ == 0) {
            postCloseOf(link);
            return 0;
        }
    } else if (gate && !drain_ && gate->park(this, link)) {
        return 0;
    }
    uint32_t room = recvCapacity - static_cast<uint32_t>(recvHeld);
    uint32_t slice = std::min(room, kRecvSlice);
    // A peer that goes on sending cannot hold a cut connection open: only what was there is read.
    if (cutting_ && cutUnread_ < slice) slice = static_cast<uint32_t>(cutUnread_);
    recvPosted = static_cast<int32_t>(slice);
    readPending_ = true;
    link->socket.async_read_some(
        asio::buffer(recvBuffer + recvHeld, static_cast<size_t>(recvPosted)),
        asio::bind_executor(link->strand, [this, link](const std::error_code& ec, size_t bytes) {
            if (serial() != link->serial) return;  // a late completion of an earlier connection
            readPending_ = false;
            if (!ec && bytes > 0) {
                recvUsed = std::max(recvUsed, static_cast<uint32_t>(recvHeld + bytes));
                if (drain_) drain_->bytes.fetch_add(bytes, std::memory_order_relaxed);
                if (cutting_) cutUnread_ -= std::min(cutUnread_, bytes);
            } else if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) {
                // A receive that fails: its text, then the session's error line; the close itself
                // follows at once below, so the close that onError asks for finds nothing left.
                int err = socketErrorNumber(ec);
                std::string text = recvErrorText(err);
                if (!text.empty()) Logger::GetInstance().log(logChannel(), "%s", text.c_str());
                if (err != 10035) onError("session", 415, 0);
            }
            holdAsked_ = nullptr;
            struct Receiving {
                explicit Receiving(Session* s) { t_receiving = s; }
                ~Receiving() { t_receiving = nullptr; }
            } receiving(this);
            if (!ec && bytes > 0)
                recvProcess(static_cast<uint32_t>(bytes), threadIdChannel());
            else
                ended(ec, bytes);
        }));
    return 0;
}

int32_t Session::send(const Packet& packet) { return queueSend(packet, 0); }

uint32_t Session::sendFrames(const uint8_t* bytes, size_t n, uint32_t frames) {
    uint32_t queued = 0;
    if (bytes && n > 0) queueFrames(bytes, n, frames, 0, queued);
    return queued;
}

int32_t Session::queueSend(const Packet& packet, uint64_t serial) {
    if (packet.bad()) return -1;
    uint32_t queued = 0;
    return queueFrames(packet.data(), packet.length(), 1, serial, queued);
}

void Session::scheduleFlush() {
    // One flush at a time: it writes everything queued meanwhile. Posting under the lock: a closed
    // connection gets nothing posted to its strand any more, so the event loop can go once every
    // session is closed.
    if (!flushScheduled_) {
        flushScheduled_ = true;
        asio::post(link_->strand, [this, link = link_] { flush(link); });
    }
}

int32_t Session::queueFrames(const uint8_t* bytes, size_t n, uint32_t frames, uint64_t serial, uint32_t& queued) {
    queued = 0;
    const uint8_t* refused = nullptr;  // the frame that did not fit
    char ip[sizeof ipText];
    {
        std::lock_guard<std::mutex> lk(sendLock_);
        if (!link_ || (serial != 0 && link_->serial != serial) || sendFailed_) return -1;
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
        // end. The close is for this connection; the sender may be any thread, and once the lock
        // is gone the session may already serve another one.
        sendFailed_ = true;
        std::memcpy(ip, ipText, sizeof ip);
        postCutOf(link_);
    }
    Logger& log = Logger::GetInstance();
    log.log(logChannel(), "%s", sendErrorText(10055, refused).c_str());
    log.log(logChannel(), "Error Session - %s line %d, Ip %s, Key : %u", "Session", 254, ip, 0u);
    return -1;
}

void Session::flush(const std::shared_ptr<SessionLink>& link) {
    std::vector<uint8_t>& out = link->writeBuffer;
    {
        std::lock_guard<std::mutex> lk(sendLock_);
        if (link_ != link) return;  // closed meanwhile; its queue went with it
        if (sendFailed_ || pending_.empty()) {
            flushScheduled_ = false;
            return;
        }
        out.clear();
        out.swap(pending_);
    }
    // The write owns its buffer until it is over; sends meanwhile fill the other one.
    asio::async_write(link->socket, asio::buffer(out),
                      asio::bind_executor(link->strand, [this, link](const std::error_code& ec, size_t bytes) {
                          writeDone(link, ec, bytes);
                      }));
}

void Session::writeDone(const std::shared_ptr<SessionLink>& link, const std::error_code& ec, size_t bytes) {
    if (serial() != link->serial) return;  // a closed connection
    if (ec) {
        {
            std::lock_guard<std::mutex> lk(sendLock_);
            if (link_ == link) sendFailed_ = true;
        }
        if (ec != asio::error::operation_aborted) {
            int err = socketErrorNumber(ec);
            std::string text =
                sendErrorText(err, link->writeBuffer.size() >= 4 ? link->writeBuffer.data() : nullptr);
            if (!text.empty()) Logger::GetInstance().log(logChannel(), "%s", text.c_str());
            if (err != 10035) onError("Session", 254, 0);
        }
        ended(ec, bytes);
        return;
    }
    if (link->writeBuffer.capacity() > kKeptSendBuffer) std::vector<uint8_t>().swap(link->writeBuffer);
    if (bytes == 0) ended(ec, bytes);
    flush(link);
}

void Session::ended(const std::error_code& ec, size_t bytes) {
    bool failed = ec && ec != asio::error::eof;
    int err = failed ? completionErrorNumber(ec) : 0;
    if (!(failed && err == 64 && bytes > 0)) close();
    if (!failed || err == 64 || err == 995) return;
    Logger::GetInstance().log(7, "[IOCompletionPort::WorkerThread] Error : %d", err);
    if (err == 121) TcpServer::memoryReport();
}

bool Session::runAfter(uint32_t ms, std::function<void()> fn) {
    std::shared_ptr<SessionLink> link = currentLink();
    if (!link) return false;
    link->timer.expires_after(std::chrono::milliseconds(ms));
    link->timer.async_wait([this, link, fn = std::move(fn)](const std::error_code& ec) {
        if (ec || serial() != link->serial) return;  // replaced, or the connection has closed
        fn();
    });
    return true;
}

bool Session::closeSocket() {
    std::shared_ptr<SessionLink> link;
    std::vector<uint8_t> unsent;
    {
        std::lock_guard<std::mutex> lk(sendLock_);
        link.swap(link_);
        if (link && manager_) manager_->unlinkSerial(link->serial);
        unsent.swap(pending_);
        flushScheduled_ = false;
        sendFailed_ = false;
        serial_.store(0, std::memory_order_release);
        socket_.store(-1, std::memory_order_release);
    }
    if (!link) return false;
    if (ReceiveGate* gate = heldIn_.load(std::memory_order_acquire)) gate->forget(this);
    link->timer.cancel();
    std::error_code ec;
    // Linger 0: the close resets the connection instead of draining it.
    link->socket.set_option(asio::socket_base::linger(true, 0), ec);
    link->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    link->socket.close(ec);
    return true;
}

void Session::releaseToManager() {
    if (manager_) manager_->releaseSession(this);
}

std::shared_ptr<SessionLink> Session::currentLink() {
    std::lock_guard<std::mutex> lk(sendLock_);
    return link_;
}

void Session::attach(std::shared_ptr<SessionLink> link) {
    std::lock_guard<std::mutex> lk(sendLock_);
    socket_.store(link->socket.native_handle(), std::memory_order_release);
    serial_.store(link->serial, std::memory_order_release);
    if (manager_) manager_->linkSerial(link->serial, this);
    link_ = std::move(link);
}

void Session::postCutOf(const std::shared_ptr<SessionLink>& link) {
    try {
        asio::post(link->strand, [this, link] {
            if (serial() != link->serial) return;  // already closed, maybe serving another connection
            closeAfterReading();
        });
    } catch (const std::exception&) {
        Logger::GetInstance().log(7, "[IOCompletionPort::postCompletionStatus] Error %d", ENOMEM);
    }
}

void Session::closeAfterReading() {
    std::shared_ptr<SessionLink> link = currentLink();
    if (!link) return;
    std::error_code ec;
    const size_t unread = link->socket.available(ec);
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

void Session::releaseHold() {
    ReceiveGate* gate = heldIn_.load(std::memory_order_acquire);
    // Only the one that takes the entry out posts the receive: an open() meanwhile posts its own.
    if (gate && gate->forget(this)) {
        lastRecvTime.store(getTick(), std::memory_order_relaxed);
        postRecv();
    }
}

bool Session::beginDrain(std::shared_ptr<InputDrain> drain) {
    std::lock_guard<std::mutex> lk(sendLock_);
    if (!link_) return false;
    try {
        asio::post(link_->strand, [this, link = link_, drain = std::move(drain)]() mutable {
            if (serial() != link->serial) return;
            drain_ = std::move(drain);
            releaseHold();
        });
        return true;
    } catch (const std::exception&) {
        Logger::GetInstance().log(7, "[IOCompletionPort::postCompletionStatus] Error %d", ENOMEM);
        return false;
    }
}

bool Session::postCloseOf(std::shared_ptr<SessionLink> link) {
    try {
        asio::post(link->strand, [this, link] {
            if (serial() != link->serial) return;  // already closed, maybe serving another connection
            ended(std::error_code(), 0);
        });
        return true;
    } catch (const std::exception&) {
        Logger::GetInstance().log(7, "[IOCompletionPort::postCompletionStatus] Error %d", ENOMEM);
        return false;
    }
}

void ReceiveGate::holdSender() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!shut_.exchange(true)) Metrics::Get().receivePauses.add();
    }
    if (t_receiving) t_receiving->holdAsked_ = this;
}

bool ReceiveGate::park(Session* session, const std::shared_ptr<SessionLink>& link) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!shut_.load()) return false;
    held_.push_back({session, link});
    session->heldIn_.store(this, std::memory_order_release);
    return true;
}

void ReceiveGate::open() {
    // The receives are posted under the lock: a close that forgets its session waits for them, so
    // nothing is posted to a connection's strand once its close has returned.
    std::lock_guard<std::mutex> lk(mutex_);
    shut_.store(false);
    for (Held& h : held_) {
        h.session->heldIn_.store(nullptr, std::memory_order_release);
        try {
            auto& strand = h.link->strand;
            asio::post(strand, [session = h.session, link = h.link] {
                if (session->serial() != link->serial) return;
                // Held, not idle: the idle check skipped it, and its clock starts again here.
                session->lastRecvTime.store(getTick(), std::memory_order_relaxed);
                session->postRecv();
            });
        } catch (const std::exception&) {
            Logger::GetInstance().log(7, "[IOCompletionPort::postCompletionStatus] Error %d", ENOMEM);
        }
    }
    held_.clear();
}

bool ReceiveGate::forget(Session* session) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto gone =
        std::remove_if(held_.begin(), held_.end(), [session](const Held& h) { return h.session == session; });
    const bool found = gone != held_.end();
    held_.erase(gone, held_.end());
    session->heldIn_.store(nullptr, std::memory_order_release);
    return found;
}

size_t ReceiveGate::held() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return held_.size();
}

uint64_t nextConnectionSerial() { return g_nextSerial.fetch_add(1, std::memory_order_relaxed); }

}  // namespace orvo
