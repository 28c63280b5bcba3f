// Hostile or broken peers: each one costs its own connection and nothing else, and every packet
// comes back to the pool.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>

#include "net/NetTestSupport.h"
#include "protocol/GsPackets.h"

using namespace nettest;
using gsclient::Client;
using gsclient::encodeValueRelay;

namespace {

// A fixture that keeps two registered clients, a and b, as witnesses while a test lets a third
// peer misbehave. A test then has the witnesses relay to each other, and at its end closes
// everything and checks that the server holds nothing any more. The clients and the server share
// one process, which is why the server's pools can be read directly.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(connectTo(a, server.port()) && connectTo(b, server.port()));
        ASSERT_TRUE(login(a, 1) && login(b, 2));
        // The tests start from exactly two registrations as the server counts them; later waits
        // for 3, or for 2 again, build on this.
        ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));
    }
    // The next value relay, passing over the notices still on their way.
    static std::optional<Bytes> nextRelay(Client& c) {
        // Sub-opcode 0 marks a value relay. When nothing arrives, the empty result is returned as
        // well, so a lost relay fails the caller's comparison instead of looping on.
        for (;;) {
            auto p = next(c);
            if (!p || gsclient::frameSubOpcode(*p) == 0) return p;
        }
    }
    // The two well-behaved game servers still talk to each other.
    void expectOthersWork() {
        // A new round number makes each exchange unique, so a relay left over from an earlier call
        // cannot pass for this one. The first call expects (1, 1, 1) at b and then (1, 2, 2) at a.
        ++round;
        ASSERT_TRUE(a.valueRelay(round, 1, 1));
        EXPECT_EQ(nextRelay(b), encodeValueRelay(round, 1, 1));
        ASSERT_TRUE(b.valueRelay(round, 2, 2));
        EXPECT_EQ(nextRelay(a), encodeValueRelay(round, 2, 2));
    }
    // Ends a test: a and b hold sessions themselves, so they have to go before the server can
    // become idle.
    void closeAllAndExpectNothingLeft() {
        a.close();
        b.close();
        EXPECT_TRUE(server.waitIdle()) << "active " << server.connections().activeCount() << ", packets "
                                       << orvo::PacketManager::GetInstance().freeCount() << "/"
                                       << orvo::PacketManager::GetInstance().totalCount();
        EXPECT_EQ(server.connections().freeCount(), 50u);
    }

    // Declared before the clients, so it is destroyed after them.
    TestServer server;
    Client a, b;
    uint32_t round = 0;
};

TEST_F(BadInput, RandomBytesCloseTheirConnection) {
    // A fixed seed gives the same bytes on every run, so a failing trial can be repeated.
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 20; ++trial) {
        Client noisy;
        ASSERT_TRUE(connectTo(noisy, server.port()));
        ASSERT_TRUE(next(noisy));
        Bytes junk(4096);
        for (auto& byte : junk) byte = static_cast<uint8_t>(rng());
        junk[0] = 0xFF;  // a length word far above the limit
        sendBytes(noisy, junk);
        EXPECT_TRUE(noisy.waitClosed(kDeadline)) << "trial " << trial;
    }
    expectOthersWork();
    closeAllAndExpectNothingLeft();
}

TEST_F(BadInput, HalfPacketThenCloseFreesTheSession) {
    for (int trial = 0; trial < 10; ++trial) {
        Client half;
        ASSERT_TRUE(connectTo(half, server.port()));
        ASSERT_TRUE(next(half));
        Bytes relay = encodeValueRelay(1, 2, 3);
        // The server is left holding an incomplete frame whose rest never comes.
        ASSERT_TRUE(half.sendRaw(relay.data(), relay.size() / 2));
    }  // each closes here
    // The two left are a and b. Closes reach the server with a delay, hence the wait.
    ASSERT_TRUE(waitFor([&] { return server.connections().activeCount() == 2; }));
    expectOthersWork();
    closeAllAndExpectNothingLeft();
}

TEST_F(BadInput, FloodIsServedAndLeavesNothingBehind) {
    // A flood of keep-alives and relays in large writes; a and b read everything meant for them.
    constexpr uint32_t kRelays = 20000;
    Client flooder;
    ASSERT_TRUE(connectTo(flooder, server.port()));
    ASSERT_TRUE(login(flooder, 3));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 3; }));
    // Counts only relays carrying the marker 0xF100D, so other frames don't distort the figure. It
    // gives up when nothing more arrives, and a lost relay then shows as a count below kRelays.
    auto countRelays = [](Client& c, std::atomic<uint32_t>& n) {
        while (n < kRelays) {
            auto p = next(c);
            if (!p) break;
            auto relay = gsclient::decodeValueRelay(*p);
            if (relay && relay->b == 0xF100D) ++n;
        }
    };
    std::atomic<uint32_t> atA{0}, atB{0};
    // Both readers run before the first burst goes out, since a peer that doesn't read gets cut
    // off.
    std::thread readA([&] { countRelays(a, atA); });
    std::thread readB([&] { countRelays(b, atB); });
    Bytes burst;
    for (uint32_t i = 0; i < kRelays; ++i) {
        Bytes keepAlive = gsclient::encodeKeepAlive();
        Bytes relay = encodeValueRelay(i, 0xF100D, 0);
        burst.insert(burst.end(), keepAlive.begin(), keepAlive.end());
        burst.insert(burst.end(), relay.begin(), relay.end());
        // Sends whenever more than 60000 bytes have gathered; the second condition sends the
        // remainder after the last relay.
        if (burst.size() > 60000 || i + 1 == kRelays) {
            // Not a fatal assertion: returning here would destroy threads that are still joinable,
            // which terminates the process.
            EXPECT_TRUE(flooder.sendFrame(burst));
            burst.clear();
        }
    }
    readA.join();
    readB.join();
    EXPECT_EQ(atA.load(), kRelays);
    EXPECT_EQ(atB.load(), kRelays);
    flooder.close();
    expectOthersWork();
    closeAllAndExpectNothingLeft();
}

TEST_F(BadInput, PeerThatStopsReadingIsCutOff) {
    // What fills the deaf peer's queue: room messages of about 250 bytes to everyone, or bursts of
    // relays from a game server, which reach it many frames at once.
    std::string text(240, 'x');
    Bytes relays;
    for (uint32_t i = 0; i < 1000; ++i) {
        Bytes f = encodeValueRelay(i, 0, 0);
        relays.insert(relays.end(), f.begin(), f.end());
    }
    struct Case {
        const char* name;
        std::function<void()> flood;
        const char* line;  // the refused frame's first four bytes
    };
    const Case cases[] = {
        {"room messages", [&] { for (int i = 0; i < 500; ++i) sendToAll(server.sessions(), buildRoomMessage(1, text)); },
         "[send Error] WSAENOBUFS ["},
        {"relays", [&] { for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.sendRaw(relays.data(), relays.size())); },
         "[send Error] WSAENOBUFS [16][0][1][0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogWatch log;
        Client deaf;  // registers, then never reads again
        ASSERT_TRUE(connectTo(deaf, server.port(), 4096));
        ASSERT_TRUE(login(deaf, 3));
        ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 3; }));
        std::atomic<bool> stop{false};
        // a and b receive floods too and must keep reading, or they would be cut off like the deaf
        // peer. The 50 ms limit lets the loop notice stop soon.
        std::thread readA([&] {
            while (!stop) next(a, std::chrono::milliseconds(50));
        });
        std::thread readB([&] {
            while (!stop) next(b, std::chrono::milliseconds(50));
        });
        // Repeats the flood until the refusal is logged, as how much fits into the buffers before
        // that isn't known beforehand.
        bool cut = waitFor([&] {
            c.flood();
            return log.contains(c.line);
        }, std::chrono::milliseconds(120000));
        // The threads are joined before anything is asserted, and nothing else reads from a or b
        // until then.
        stop = true;
        readA.join();
        readB.join();
        EXPECT_TRUE(cut);
        EXPECT_TRUE(log.waitFor("Error Session - Session line 254"));
        // Back to two registrations, so the next case can register number 3 again.
        EXPECT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));
        // b still has flood relays on their way: a marker relay behind them shows where they end.
        ASSERT_TRUE(a.valueRelay(0xFFFFFFFFu, 0, 0));
        // The flood numbers its relays 0 to 999, so 0xFFFFFFFF cannot be one of them. Only b needs
        // this: the relay flood comes from a, and a relay goes to the others.
        for (;;) {
            auto p = next(b);
            ASSERT_TRUE(p);
            if (*p == encodeValueRelay(0xFFFFFFFFu, 0, 0)) break;
        }
        expectOthersWork();
        deaf.close();
    }
    closeAllAndExpectNothingLeft();
}

TEST(Resident, FiftyBusyGameServersStaySmall) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitizer shadow memory hides the server's own figure";
#endif
    // Taken before the server exists, so the growth covers the server together with its 50
    // clients.
    size_t before = residentBytes();
    TestServer server;
    ASSERT_TRUE(server.ok());
    std::vector<std::unique_ptr<Client>> gs;
    for (uint32_t i = 0; i < 50; ++i) {
        gs.push_back(std::make_unique<Client>());
        ASSERT_TRUE(connectTo(*gs.back(), server.port()));
        ASSERT_TRUE(login(*gs.back(), i + 1));
    }
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 50; }));
    // Each sends relays; each receives the others'.
    for (int wave = 0; wave < 20; ++wave) {
        // One wave is 50 relays to 49 receivers each, 2450 frames, all read before the next wave
        // begins; 20 waves make 49000.
        for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(gs[i]->valueRelay(i, static_cast<uint32_t>(wave), 0));
        for (uint32_t i = 0; i < 50; ++i)
            for (int k = 0; k < 49; ++k) ASSERT_TRUE(next(*gs[i]));
    }
    size_t grown = residentBytes() - before;
    RecordProperty("resident_growth_kb", static_cast<int>(grown / 1024));
    EXPECT_LT(grown, 100u * 1024 * 1024);
}

}  // namespace
