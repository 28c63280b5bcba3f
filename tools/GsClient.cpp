/*
 * Implements a blocking TCP client that exchanges frames with the server, with a time limit on
 * each wait. Received bytes go into splitter_, which cuts them into frames; a caller waiting for
 * one particular frame puts the others into held_, where later receives find them first. The query
 * methods send a request and then wait this way for the matching reply. An empty result leaves its
 * reason in last_, except where a matching frame fails to decode. Connecting and closing both
 * reset the buffered state, so nothing carries over between connections.
 */
#include "tools/GsClient.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gsclient {

using Clock = std::chrono::steady_clock;

namespace {

// Clamped for poll: a negative timeout would wait for ever, while 0 still checks the socket once.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

/// Binds fd to the numeric address source of the given family.
bool bindSource(int fd, int family, const std::string& source, std::string& why) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric addresses are taken, so no name lookup happens here. The null service leaves
    // the port 0, and the kernel picks one.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* local = nullptr;
    int rc = ::getaddrinfo(source.c_str(), nullptr, &hints, &local);
    if (rc != 0) {
        why = "bad source address " + source + ": " + ::gai_strerror(rc);
        return false;
    }
    bool bound = ::bind(fd, local->ai_addr, local->ai_addrlen) == 0;
    // The text is built before freeaddrinfo, which might change errno.
    if (!bound) why = "cannot bind " + source + ": " + std::strerror(errno);
    ::freeaddrinfo(local);
    return bound;
}

/// Connects one resolved address within the deadline; returns the blocking socket or -1.
int connectOne(const addrinfo* ai, const ConnectOptions& o, Clock::time_point deadline, std::string& why) {
    // Non-blocking only while connecting, so that poll can bound the wait; blocking mode is
    // restored once the connection stands.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    // Must come before connect, because TCP settles the window scale in the handshake.
    if (o.receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer);
    if (!o.sourceAddress.empty() && !bindSource(fd, ai->ai_family, o.sourceAddress, why)) {
        ::close(fd);
        return -1;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do {
            rc = ::poll(&p, 1, msLeft(deadline));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            why = "timed out";
            ::close(fd);
            return -1;
        }
        // Writable only means that the attempt has ended; SO_ERROR tells how.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // A reset reported as ECONNRESET or EPIPE (after the server's FIN) came after the
        // handshake: the server accepted and closed at once. That is a connection all the same;
        // its end shows in the first receive, as when the reset comes a moment later. A refused
        // handshake is ECONNREFUSED.
        rc = err == 0 || err == ECONNRESET || err == EPIPE ? 0 : -1;
        // Puts the handshake's own error where strerror below reads it.
        errno = err;
    }
    if (rc < 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Without this, small frames could be held back until earlier ones are acknowledged, which
    // would add to measured latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stops reading must not hang a sender for ever.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

const char* toString(RecvStatus s) {
    switch (s) {
    case RecvStatus::Ok: return "ok";
    case RecvStatus::Timeout: return "timed out";
    case RecvStatus::Closed: return "connection closed by the server";
    case RecvStatus::Error: return "socket error";
    case RecvStatus::Malformed: return "malformed frame length";
    }
    return "?";
}

Client::~Client() { close(); }

bool Client::connect(const std::string& host, uint16_t port, Millis timeout, std::string* error) {
    ConnectOptions options;
    options.timeout = timeout;
    return connect(host, port, options, error);
}

// Any earlier connection is dropped first, even if the new one then fails. One deadline covers all
// resolved addresses, and time spent resolving counts against it, though getaddrinfo itself is not
// interrupted by it.
bool Client::connect(const std::string& host, uint16_t port, const ConnectOptions& options, std::string* error) {
    close();
    auto deadline = Clock::now() + options.timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        setError(error, "cannot resolve " + host + ": " + ::gai_strerror(rc));
        return false;
    }
    std::string why = "no address";
    // Takes the first address that connects; if none does, why holds the reason of the last one
    // tried.
    for (addrinfo* ai = list; ai && fd_ < 0; ai = ai->ai_next) fd_ = connectOne(ai, options, deadline, why);
    ::freeaddrinfo(list);
    if (fd_ < 0) {
        setError(error, "cannot connect to " + host + ":" + service + ": " + why);
        return false;
    }
    return true;
}

// May be called repeatedly. The splitter is replaced because half a frame left from the old
// connection would be joined to the first bytes of the next.
void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    splitter_ = FrameSplitter{};
    held_.clear();
}

void Client::abort() {
    if (fd_ >= 0) {
        // Lingering for zero seconds makes close send a reset and discard unsent data instead of
        // ending the stream in order.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close();
}

// Ends the sending side, then reads and discards until the server closes too or the time is up.
// The socket is closed in either case.
void Client::closeGracefully(Millis timeout) {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    waitClosed(timeout);
    close();
}

// Closes only the sending half; fd_ stays open, so replies can still be received.
bool Client::finishSending() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

// Bytes in the send queue that the peer's TCP has not acknowledged, including those not yet sent.
// Zero does not mean that the server's program has read them. Returns -1 without a connection or
// when the query fails.
long Client::unacknowledged() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0) return -1;
    return n;
}

// Loops because send may take only part of the data. After false, part of a frame may already be
// out, so the stream cannot be continued at a frame boundary. A send that gets no room within the
// socket's send timeout also ends in false.
bool Client::sendRaw(const void* data, size_t n) {
    if (fd_ < 0) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads past held_, which the callers look at themselves. If one recv brings three frames, the
// next two calls return from the splitter without touching the socket, even when their deadline
// has passed.
RecvStatus Client::readStream(Frame& out, Clock::time_point deadline) {
    if (fd_ < 0) return RecvStatus::Error;
    uint8_t buf[65536];
    for (;;) {
        if (auto f = splitter_.next()) {
            out = std::move(*f);
            return RecvStatus::Ok;
        }
        // Stays in effect for later calls until the splitter is replaced, as close and waitClosed
        // do.
        if (splitter_.malformed()) return RecvStatus::Malformed;
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, msLeft(deadline));
        if (rc == 0) return RecvStatus::Timeout;
        // A signal ends the wait early so that the caller can look at its own stop flag.
        if (rc < 0) return errno == EINTR ? RecvStatus::Timeout : RecvStatus::Error;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return RecvStatus::Closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == ECONNRESET || errno == EPIPE ? RecvStatus::Closed : RecvStatus::Error;
        }
        splitter_.feed(buf, static_cast<size_t>(n));
    }
}

RecvStatus Client::receive(Frame& out, Millis timeout) {
    // Held frames arrived before anything still in the stream, so giving them out first keeps the
    // order of arrival.
    if (!held_.empty()) {
        out = std::move(held_.front());
        held_.pop_front();
        return last_ = RecvStatus::Ok;
    }
    return last_ = readStream(out, Clock::now() + timeout);
}

// Frames that do not match are kept in order: if A, B and C arrive while waiting for C, then A and
// B stay in held_, also when the wait fails. The predicate must not receive on this client, since
// held_ is being walked.
RecvStatus Client::receiveWhere(Frame& out, const std::function<bool(const Frame&)>& pred, Millis timeout) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (pred(*it)) {
            out = std::move(*it);
            held_.erase(it);
            return last_ = RecvStatus::Ok;
        }
    }
    // Set once before the loop, so a steady flow of other frames cannot prolong the wait.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        Frame f;
        RecvStatus s = readStream(f, deadline);
        if (s != RecvStatus::Ok) return last_ = s;
        if (pred(f)) {
            out = std::move(f);
            return last_ = RecvStatus::Ok;
        }
        held_.push_back(std::move(f));
    }
}

RecvStatus Client::receiveKind(Frame& out, uint8_t category, uint8_t subOpcode, Millis timeout) {
    return receiveWhere(
        out, [&](const Frame& f) { return frameCategory(f) == category && frameSubOpcode(f) == subOpcode; },
        timeout);
}

// Looks at the socket alone: frames in held_ or the splitter do not count, so take those first. A
// connection closed by the server also counts as readable, and the next receive shows it.
bool Client::waitReadable(Millis timeout) {
    if (fd_ < 0) return false;
    auto deadline = Clock::now() + timeout;
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, msLeft(deadline));
    } while (rc < 0 && errno == EINTR);
    return rc == 1;
}

bool Client::waitClosed(Millis timeout) {
    // Everything not yet received is given up here; only the end of the stream matters.
    held_.clear();
    auto deadline = Clock::now() + timeout;
    for (;;) {
        Frame f;
        RecvStatus s = readStream(f, deadline);
        if (s == RecvStatus::Closed) return true;
        // A malformed length would otherwise be reported again on each pass without reading on to
        // the end.
        if (s == RecvStatus::Malformed) splitter_ = FrameSplitter{};  // keep draining
        else if (s != RecvStatus::Ok) return false;
    }
}

std::optional<ServerInfo> Client::awaitServerInfo(Millis timeout) {
    Frame f;
    // Frames that arrive ahead of the server information stay available to later receives.
    if (receiveKind(f, kCatGs, 7, timeout) != RecvStatus::Ok) return std::nullopt;
    return decodeServerInfo(f);
}

// Replies are matched by sn alone, so keep one list query per sn in flight: a late reply to an
// earlier one would be taken as the answer.
std::optional<ListReply> Client::queryList(const ListQuery& q, Millis timeout) {
    if (!listQuery(q)) {
        last_ = RecvStatus::Error;
        return std::nullopt;
    }
    Frame f;
    auto match = [&](const Frame& fr) {
        auto m = decodeListReply(fr);
        return m && m->sn == q.sn;
    };
    if (receiveWhere(f, match, timeout) != RecvStatus::Ok) return std::nullopt;
    return decodeListReply(f);
}

std::optional<ExtendedListReply> Client::queryExtendedList(const ListQuery& q, Millis timeout) {
    if (!extendedListQuery(q)) {
        last_ = RecvStatus::Error;
        return std::nullopt;
    }
    Frame f;
    auto match = [&](const Frame& fr) {
        auto m = decodeExtendedListReply(fr);
        return m && m->sn == q.sn;
    };
    if (receiveWhere(f, match, timeout) != RecvStatus::Ok) return std::nullopt;
    return decodeExtendedListReply(f);
}

// The summary says how many content frames to expect; with a count of 3 it waits for three, with 0
// it returns at once. All waits share one deadline, and if it passes midway the lists gathered so
// far are dropped.
std::optional<Client::AllLists> Client::queryAllLists(const MusicHeader& h, Millis timeout) {
    if (!musicSendAll(h)) {
        last_ = RecvStatus::Error;
        return std::nullopt;
    }
    auto deadline = Clock::now() + timeout;
    auto left = [&] { return Millis(msLeft(deadline)); };
    Frame f;
    auto summary = [&](const Frame& fr) {
        auto m = decodeMusicSummary(fr);
        return m && m->header.userSn == h.userSn;
    };
    if (receiveWhere(f, summary, left()) != RecvStatus::Ok) return std::nullopt;
    // The predicate has just decoded this same frame, so the optional holds a value.
    AllLists all{*decodeMusicSummary(f), {}};
    auto content = [&](const Frame& fr) {
        auto m = decodeMusicListContent(fr);
        return m && m->header.userSn == h.userSn;
    };
    while (all.lists.size() < all.summary.count) {
        // Content that arrived ahead of the summary is found in held_.
        if (receiveWhere(f, content, left()) != RecvStatus::Ok) return std::nullopt;
        all.lists.push_back(*decodeMusicListContent(f));
    }
    return all;
}

// Sends nothing itself; the request goes out first. Only op is compared, so an unread earlier
// result of the same op is returned before a newer one.
std::optional<MusicResult> Client::awaitMusicResult(uint8_t op, Millis timeout) {
    Frame f;
    auto match = [&](const Frame& fr) {
        auto m = decodeMusicResult(fr);
        return m && m->op == op;
    };
    if (receiveWhere(f, match, timeout) != RecvStatus::Ok) return std::nullopt;
    return decodeMusicResult(f);
}

}  // namespace gsclient
