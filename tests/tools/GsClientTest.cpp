// The blocking client against a small in-test server on loopback.

#include "tools/GsClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace gsclient;

namespace {

const Millis kLong{10000};  // generous: only a broken client ever waits this long

/// Accepts one connection on 127.0.0.1 and runs `serve` on it in its own thread.
class FakeServer {
public:
    explicit FakeServer(std::function<void(int fd)> serve) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 1) != 0)
            ADD_FAILURE() << "cannot listen";
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        });
    }
    ~FakeServer() {
        ::shutdown(listenFd_, SHUT_RDWR);  // wakes an accept that never got its client
        thread_.join();
        ::close(listenFd_);
    }
    uint16_t port() const { return port_; }

private:
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void writeAll(int fd, const Frame& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

Frame serverInfo(const std::string& text) { return FrameWriter(1, 7).u8(0).str(text).finish(); }

/// Sends the server information in two pieces, then echoes every byte until the client closes.
void echo(int fd) {
    Frame info = serverInfo("Debian GNU/Linux 12");
    writeAll(fd, Frame(info.begin(), info.begin() + 3));
    writeAll(fd, Frame(info.begin() + 3, info.end()));
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        writeAll(fd, Frame(buf, buf + n));
    }
}

TEST(GsClientTest, ExchangesFramesWithAServerOverLoopback) {
    FakeServer server(echo);
    Client c;
    std::string error;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), kLong, &error)) << error;

    auto info = c.awaitServerInfo(kLong);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "Debian GNU/Linux 12");

    Frame f;
    EXPECT_EQ(c.receive(f, Millis(50)), RecvStatus::Timeout);  // the echo server sends nothing unasked

    ASSERT_TRUE(c.registerGs(7));
    ASSERT_EQ(c.receive(f, kLong), RecvStatus::Ok);
    EXPECT_EQ(f, encodeRegister(7));

    // A frame sent in two pieces comes back whole.
    Frame relay = encodeValueRelay(1, 2, 3);
    ASSERT_TRUE(c.sendRaw(relay.data(), 3));
    ASSERT_TRUE(c.sendRaw(relay.data() + 3, relay.size() - 3));
    ASSERT_EQ(c.receive(f, kLong), RecvStatus::Ok);
    EXPECT_EQ(f, relay);

    // Waiting for one kind holds the frames passed over for the next receive, in order.
    ASSERT_TRUE(c.keepAlive());
    ASSERT_TRUE(c.taggedRelay(5, 1));
    ASSERT_TRUE(c.valueRelay(4, 5, 6));
    ASSERT_EQ(c.receiveKind(f, 1, 0, kLong), RecvStatus::Ok);
    EXPECT_EQ(f, encodeValueRelay(4, 5, 6));
    ASSERT_EQ(c.receive(f, kLong), RecvStatus::Ok);
    EXPECT_EQ(f, encodeKeepAlive());
    ASSERT_EQ(c.receive(f, kLong), RecvStatus::Ok);
    EXPECT_EQ(f, encodeTaggedRelay(5, 1));

    c.closeGracefully(kLong);  // the echo thread ends on the half-close, so the server joins
    EXPECT_FALSE(c.connected());
}

TEST(GsClientTest, AnswersOfTheRequestHelpersAreMatchedToTheirRequest) {
    FakeServer server([](int fd) {
        writeAll(fd, serverInfo("x"));
        uint8_t buf[256];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;  // the send-all request
        auto header = [](uint8_t op, uint32_t sn) {
            FrameWriter w(3, op);
            w.i32(4).u32(0).u32(sn);
            return w;
        };
        Frame stream;
        for (const Frame& f : {header(2, 1001).i32(1).str("x").finish(),  // another operation's answer
                               header(0, 1001).u8(2).u8(0).str("a").u16(0).u8(1).str("b").u16(0).finish(),
                               header(4, 1001).i32(2).str("a").u16(1).u16(305).finish(),
                               header(4, 1001).i32(2).str("b").u16(0).finish()})
            stream.insert(stream.end(), f.begin(), f.end());
        writeAll(fd, stream);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    Client c;
    ASSERT_TRUE(c.connect("localhost", server.port(), kLong));
    auto all = c.queryAllLists(MusicHeader{0, 0, 1001}, kLong);
    ASSERT_TRUE(all) << toString(c.lastStatus());
    EXPECT_EQ(all->summary.count, 2);
    ASSERT_EQ(all->lists.size(), 2u);
    EXPECT_EQ(all->lists[0].codes, std::vector<uint16_t>{305});
    EXPECT_TRUE(all->lists[1].codes.empty());
    // The frames passed over are still there.
    auto deleted = c.awaitMusicResult(kMusicDelete, kLong);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->result, 1);
    ASSERT_TRUE(c.awaitServerInfo(kLong));
}

TEST(GsClientTest, ReportsCloseAndMalformedStreams) {
    {
        FakeServer server([](int fd) { writeAll(fd, serverInfo("bye")); });
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server.port(), kLong));
        Frame f;
        ASSERT_EQ(c.receive(f, kLong), RecvStatus::Ok);  // frames before the close are delivered
        EXPECT_EQ(c.receive(f, kLong), RecvStatus::Closed);
    }
    {
        FakeServer server([](int fd) {
            Frame bad = {0x02, 0x00, 0x01, 0x07};
            writeAll(fd, bad);
            uint8_t b;
            ::recv(fd, &b, 1, 0);
        });
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server.port(), kLong));
        Frame f;
        EXPECT_EQ(c.receive(f, kLong), RecvStatus::Malformed);
        c.close();
    }
    {
        FakeServer server([](int) {});
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server.port(), kLong));
        EXPECT_TRUE(c.waitClosed(kLong));
    }
}

TEST(GsClientTest, ConnectFailureIsReportedWithAReason) {
    uint16_t port;
    {
        // A port that was just free and now has no listener.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::close(fd);
    }
    Client c;
    std::string error;
    EXPECT_FALSE(c.connect("127.0.0.1", port, kLong, &error));
    EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
    EXPECT_FALSE(c.connected());
    EXPECT_FALSE(c.keepAlive());
    Frame f;
    EXPECT_EQ(c.receive(f, Millis(0)), RecvStatus::Error);
}


// The source address reaches the server as the peer's; waitReadable sees bytes without taking
// them; abort makes the server's read fail with a reset.
TEST(GsClientTest, SourceAddressUnreadBytesAndAbort) {
    std::string peer;
    int readError = 0;
    ConnectOptions options;
    options.timeout = kLong;
    options.sourceAddress = "127.0.0.2";
    options.receiveBuffer = 4096;
    std::string error;
    {
        FakeServer server([&](int fd) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &len);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            peer = text;
            writeAll(fd, serverInfo("x"));
            uint8_t b;
            if (::recv(fd, &b, 1, 0) < 0) readError = errno;
        });
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server.port(), options, &error)) << error;
        ASSERT_TRUE(c.waitReadable(kLong));
        ASSERT_TRUE(c.waitReadable(kLong));  // still there: nothing was read
        c.abort();
        EXPECT_FALSE(c.connected());
    }  // the server's thread has ended
    EXPECT_EQ(peer, "127.0.0.2");
    EXPECT_EQ(readError, ECONNRESET);

    Client c;
    options.sourceAddress = "not-an-address";
    EXPECT_FALSE(c.connect("127.0.0.1", 1, options, &error));
    EXPECT_NE(error.find("bad source address"), std::string::npos) << error;
}

}  // namespace
