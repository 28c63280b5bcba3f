// A Connection alone, driven through its callbacks over real loopback sockets, without the
// protocol: the close callback runs once, a stale serial reaches nothing, a gate holds and resumes
// a connection's receives, and a send queue past its bound cuts the connection after reading what
// the peer had sent.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "net/Connection.h"
#include "net/ConnectionManager.h"
#include "net/NetTestSupport.h"
#include "net/Packet.h"
#include "net/TcpServer.h"

using namespace nettest;
using orvo::Connection;
using orvo::ConnectionManager;
using orvo::ConnectionPtr;

namespace {

// A plain TCP client on loopback.
class Peer {
public:
    explicit Peer(uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(); }
    bool connected() const { return connected_; }
    bool write(const std::vector<uint8_t>& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Exactly n bytes, or fewer when the connection ended or nothing came within 20 s.
    std::vector<uint8_t> read(size_t n) {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    /// True once the server has closed (end of file or reset).
    bool closedByServer() {
        uint8_t b;
        for (;;) {
            ssize_t r = ::recv(fd_, &b, 1, 0);
            if (r == 0) return true;
            if (r < 0) return errno == ECONNRESET;
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// What the test's callbacks saw of one connection.
struct Seen {
    std::mutex lock;
    std::vector<ConnectionPtr> connections;  // guarded by lock; in accept order
    std::vector<uint8_t> bytes;              // guarded by lock; everything received
    std::atomic<int> messages{0};
    std::atomic<int> closes{0};
    std::atomic<uint64_t> received{0};

    ConnectionPtr connection(size_t i) {
        std::lock_guard<std::mutex> lk(lock);
        return i < connections.size() ? connections[i] : nullptr;
    }
};

// A port whose connections run the callbacks made by wire(connection, seen).
class Port {
public:
    using Wire = std::function<void(const ConnectionPtr&, Seen&)>;
    explicit Port(Wire wire, uint32_t limit = 8) : wire_(std::move(wire)) {
        openTestLog();
        manager_.UseSessionCheck = false;
        manager_.init(limit, [this](const ConnectionPtr& c) {
            {
                std::lock_guard<std::mutex> lk(seen_.lock);
                seen_.connections.push_back(c);
            }
            wire_(c, seen_);
            return true;
        });
        server_ = std::make_unique<orvo::TcpServer>(manager_);
        ok_ = server_->serviceInit(0, 1) && server_->serviceRun();
    }
    ~Port() {
        server_->serviceStop();
        server_->join();
        {
            std::lock_guard<std::mutex> lk(seen_.lock);
            seen_.connections.clear();
        }
        manager_.closeAll();
        server_.reset();
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return server_->boundPort(); }
    ConnectionManager& manager() { return manager_; }
    Seen& seen() { return seen_; }

private:
    Wire wire_;
    Seen seen_;
    ConnectionManager manager_;
    std::unique_ptr<orvo::TcpServer> server_;
    bool ok_ = false;
};

// Takes every received byte and reads on.
void collect(const ConnectionPtr& c, Seen& seen, uint32_t bytes) {
    Connection::Input& in = c->input();
    {
        std::lock_guard<std::mutex> lk(seen.lock);
        seen.bytes.insert(seen.bytes.end(), in.data, in.data + bytes);
    }
    seen.received.fetch_add(bytes);
    seen.messages.fetch_add(1);
    c->postRecv();
}

void countCloses(const ConnectionPtr& c, Seen& seen) {
    c->setCloseCallback([&seen](const ConnectionPtr&) { seen.closes.fetch_add(1); });
}

// One frame of n bytes (length word included) filled with value.
std::vector<uint8_t> frame(uint16_t n, uint8_t value) {
    std::vector<uint8_t> f(n, value);
    std::memcpy(f.data(), &n, 2);
    return f;
}

TEST(Connection, TheCloseCallbackRunsOnceWhicheverWayTheConnectionEnds) {
    struct Case {
        const char* name;
        std::function<void(Peer&, const ConnectionPtr&)> end;
    };
    const Case cases[] = {
        {"the peer closes", [](Peer& p, const ConnectionPtr&) { p.close(); }},
        {"closes asked from several threads", [](Peer&, const ConnectionPtr& c) {
             std::vector<std::thread> askers;
             for (int i = 0; i < 4; ++i) askers.emplace_back([c] { c->postClose(); });
             c->onError("test", 1, 0);
             for (auto& t : askers) t.join();
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Port port([](const ConnectionPtr& c, Seen& seen) {
            c->setMessageCallback([&seen](const ConnectionPtr& c, uint32_t bytes, int) { collect(c, seen, bytes); });
            countCloses(c, seen);
        });
        ASSERT_TRUE(port.ok());
        Peer peer(port.port());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.write({5, 0, 1, 2, 3}));
        ASSERT_TRUE(waitFor([&] { return port.seen().received.load() == 5; }));
        ConnectionPtr c = port.seen().connection(0);
        ASSERT_TRUE(c);
        k.end(peer, c);
        ASSERT_TRUE(waitFor([&] { return port.seen().closes.load() == 1; }));
        EXPECT_TRUE(waitFor([&] { return port.manager().activeCount() == 0; }));
        // Closed for good: nothing more is asked of it, and nothing reaches the callbacks again.
        EXPECT_FALSE(c->connected());
        EXPECT_FALSE(c->postClose());
        c->close();
        EXPECT_EQ(port.seen().closes.load(), 1);
    }
}

TEST(Connection, AReplyToAClosedConnectionsSerialReachesNoOther) {
    Port port(
        [](const ConnectionPtr& c, Seen& seen) {
            c->setMessageCallback([&seen](const ConnectionPtr& c, uint32_t bytes, int) { collect(c, seen, bytes); });
            countCloses(c, seen);
        },
        1);
    ASSERT_TRUE(port.ok());
    auto first = std::make_unique<Peer>(port.port());
    ASSERT_TRUE(waitFor([&] { return port.seen().connection(0) != nullptr; }));
    ConnectionPtr old = port.seen().connection(0);
    const uint64_t oldSerial = old->serial();
    first.reset();
    ASSERT_TRUE(waitFor([&] { return port.seen().closes.load() == 1 && port.manager().freeCount() == 1; }));

    Peer second(port.port());
    ASSERT_TRUE(waitFor([&] { return port.seen().connection(1) != nullptr; }));
    ConnectionPtr now = port.seen().connection(1);
    EXPECT_NE(now->serial(), oldSerial);
    EXPECT_EQ(port.manager().find(oldSerial), nullptr);
    EXPECT_EQ(port.manager().find(now->serial()), now);
    // A reply that still holds the closed connection is refused as well.
    const std::vector<uint8_t> stale = frame(8, 0xEE);
    EXPECT_EQ(old->sendFrames(stale.data(), stale.size(), 1), 0u);
    const std::vector<uint8_t> own = frame(8, 0x11);
    ASSERT_EQ(port.manager().find(now->serial())->sendFrames(own.data(), own.size(), 1), 1u);
    EXPECT_EQ(second.read(8), own);
}

TEST(Connection, AGateHoldsTheSenderUntilItOpens) {
    orvo::ReceiveGate gate;
    Port port([&gate](const ConnectionPtr& c, Seen& seen) {
        c->setMessageCallback([&gate, &seen](const ConnectionPtr& c, uint32_t bytes, int) {
            // The first receive finds its queue full.
            if (seen.messages.load() == 0) gate.holdSender(c.get());
            collect(c, seen, bytes);
        });
        countCloses(c, seen);
    });
    ASSERT_TRUE(port.ok());
    Peer peer(port.port());
    ASSERT_TRUE(peer.write({1, 2, 3}));
    ASSERT_TRUE(waitFor([&] { return gate.held() == 1; }));
    ConnectionPtr c = port.seen().connection(0);
    EXPECT_TRUE(gate.shut());
    EXPECT_TRUE(c->receiveHeld());
    // Held: what the peer sends now stays in the kernel, unread.
    ASSERT_TRUE(peer.write({4, 5}));
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        return ::ioctl(c->socket(), FIONREAD, &n) == 0 && n >= 2 && port.seen().received.load() + n == 5;
    }));
    EXPECT_LE(port.seen().received.load(), 3u);

    gate.open();
    ASSERT_TRUE(waitFor([&] { return port.seen().received.load() == 5; }));
    EXPECT_FALSE(c->receiveHeld());
    EXPECT_EQ(gate.held(), 0u);
    {
        std::lock_guard<std::mutex> lk(port.seen().lock);
        EXPECT_EQ(port.seen().bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    }

    // A held connection that closes leaves the gate.
    gate.holdSender(nullptr);
    ASSERT_TRUE(peer.write({6}));
    ASSERT_TRUE(waitFor([&] { return port.seen().received.load() == 6; }));  // not held: it fed nothing
    c->postClose();
    ASSERT_TRUE(waitFor([&] { return port.seen().closes.load() == 1; }));
    EXPECT_EQ(gate.held(), 0u);
    gate.open();
}

// A peer that sends and stops reading: the send queue passes its bound, the connection is cut, and
// what the peer had sent before the cut, held back by a gate, is still read first.
TEST(Connection, AFullSendQueueCutsTheConnectionAfterReadingWhatCame) {
    LogWatch log;
    orvo::ReceiveGate gate;
    std::atomic<uint64_t> receivedAtClose{0};
    Port port([&](const ConnectionPtr& c, Seen& seen) {
        c->setMessageCallback([&gate, &seen](const ConnectionPtr& c, uint32_t bytes, int) {
            gate.holdSender(c.get());
            collect(c, seen, bytes);
        });
        c->setCloseCallback([&](const ConnectionPtr&) {
            receivedAtClose.store(seen.received.load());
            seen.closes.fetch_add(1);
        });
    });
    ASSERT_TRUE(port.ok());
    Peer peer(port.port(), 4096);
    ASSERT_TRUE(peer.write({9}));
    ASSERT_TRUE(waitFor([&] { return gate.held() == 1; }));
    ConnectionPtr c = port.seen().connection(0);
    const std::vector<uint8_t> waiting(40000, 7);
    ASSERT_TRUE(peer.write(waiting));
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        return ::ioctl(c->socket(), FIONREAD, &n) == 0 && n == static_cast<int>(waiting.size());
    }));

    // Frames of 2000 bytes until the queue refuses one.
    std::vector<uint8_t> batch;
    for (int i = 0; i < 100; ++i) {
        const std::vector<uint8_t> f = frame(2000, static_cast<uint8_t>(i));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    size_t sent = 0;
    uint32_t queued = 0;
    do {
        queued = c->sendFrames(batch.data(), batch.size(), 100);
        sent += queued;
    } while (queued == 100 && sent < 100000);
    EXPECT_LT(queued, 100u);
    EXPECT_EQ(c->sendFrames(batch.data(), batch.size(), 100), 0u);  // failing: nothing more goes in

    ASSERT_TRUE(waitFor([&] { return port.seen().closes.load() == 1; }));
    EXPECT_EQ(receivedAtClose.load(), 1 + waiting.size());
    EXPECT_TRUE(log.waitFor("[send Error] WSAENOBUFS [-48][7]["));
    EXPECT_TRUE(log.contains("Error Session - Session line 254, Ip 127.0.0.1, Key : 0"));
    gate.open();
}


// A reply from another thread: on an idle connection it is written at once; behind bytes still
// queued or in flight it waits its turn, so the peer reads everything in the order it was sent.
TEST(Connection, AReplyFromAnotherThreadKeepsItsPlaceBehindQueuedBytes) {
    Port port([](const ConnectionPtr& c, Seen& seen) {
        c->setMessageCallback([&seen](const ConnectionPtr& c, uint32_t bytes, int) { collect(c, seen, bytes); });
        countCloses(c, seen);
    });
    ASSERT_TRUE(port.ok());
    auto reply = [](uint8_t marker) {
        orvo::PacketPtr p = orvo::PacketManager::GetInstance().getPacket();
        p->write8(2).write8(30).write8(marker);
        return p;
    };

    Peer idle(port.port());
    ASSERT_TRUE(waitFor([&] { return port.seen().connection(0) != nullptr; }));
    ConnectionPtr first = port.seen().connection(0);
    EXPECT_EQ(first->sendPacketNow(reply(0x41)), 0);
    EXPECT_EQ(idle.read(5), (std::vector<uint8_t>{5, 0, 2, 30, 0x41}));

    // A peer that reads nothing yet: the batch fills its socket, so a write is still in flight
    // when the reply comes.
    Peer slow(port.port(), 4096);
    ASSERT_TRUE(waitFor([&] { return port.seen().connection(1) != nullptr; }));
    ConnectionPtr second = port.seen().connection(1);
    std::vector<uint8_t> batch;
    for (int i = 0; i < 100; ++i) {
        const std::vector<uint8_t> f = frame(2000, static_cast<uint8_t>(i));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    ASSERT_EQ(second->sendFrames(batch.data(), batch.size(), 100), 100u);
    EXPECT_EQ(second->sendPacketNow(reply(0x42)), 0);
    const std::vector<uint8_t> replyFrame = {5, 0, 2, 30, 0x42};
    std::vector<uint8_t> expected = batch;
    expected.insert(expected.end(), replyFrame.begin(), replyFrame.end());
    EXPECT_EQ(slow.read(expected.size()), expected);

    // A closed connection takes nothing.
    second->postClose();
    ASSERT_TRUE(waitFor([&] { return port.seen().closes.load() == 1; }));
    EXPECT_EQ(second->sendPacketNow(reply(0x43)), -1);
}

}  // namespace
