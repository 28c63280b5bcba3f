// Category 1 end to end over loopback: server information, registration, relays, broadcasts.

#include <gtest/gtest.h>

#include "log/SystemInfo.h"
#include "nilolib/NetTestSupport.h"
#include "protocol/GsPackets.h"

using namespace nettest;

namespace {

Bytes expectedValueRelay(uint32_t a, uint32_t b, uint32_t c) { return gsFrame(0, {a, b, c}); }

TEST(GsProtocol, ServerInformationIsTheFirstPacket) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    GsClient gs(server.port());
    ASSERT_TRUE(gs.connected());
    auto info = gs.read();
    ASSERT_TRUE(info);
    std::string os;
    osDescription(os);
    Bytes expected = frame({1, 7, 0, static_cast<uint8_t>(os.size() % 256)});
    expected.insert(expected.end(), os.begin(), os.begin() + static_cast<long>(os.size() % 256));
    uint16_t n = static_cast<uint16_t>(expected.size());
    std::memcpy(expected.data(), &n, 2);
    EXPECT_EQ(*info, expected);
}

TEST(GsProtocol, RelaysReachEveryOtherGsNumber) {
    LogWatch log;
    TestServer server;
    ASSERT_TRUE(server.ok());
    GsClient gs1(server.port()), gs2(server.port()), gs3(server.port()), gs2b(server.port());
    GsClient fresh(server.port());  // never registers
    ASSERT_TRUE(gs1.login(1) && gs2.login(2) && gs3.login(3) && gs2b.login(2));
    ASSERT_TRUE(fresh.read());
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 4; }));
    // Registration and keep-alive are not answered: the next thing gs1 sees is a relay.
    ASSERT_TRUE(gs1.send(gsFrame(3, {})));

    ASSERT_TRUE(gs2.send(gsFrame(0, {10, 20, 30})));
    EXPECT_EQ(gs1.read(), expectedValueRelay(10, 20, 30));
    EXPECT_EQ(gs3.read(), expectedValueRelay(10, 20, 30));
    EXPECT_EQ(fresh.read(), expectedValueRelay(10, 20, 30));

    // Tagged relay: the first value is replaced by the sender's own number.
    ASSERT_TRUE(gs3.send(gsFrame(5, {99, 1234}, 1)));
    Bytes tagged = gsFrame(5, {3, 1234}, 1);
    EXPECT_EQ(gs1.read(), tagged);
    EXPECT_EQ(fresh.read(), tagged);
    // Neither connection registered as 2 got the other's relay, nor its own: the tagged relay
    // from 3 is the next packet of both.
    EXPECT_EQ(gs2.read(), tagged);
    EXPECT_EQ(gs2b.read(), tagged);

    // An unregistered sender relays with number -1 and reaches the registered ones.
    ASSERT_TRUE(fresh.send(gsFrame(5, {0, 7}, 0)));
    Bytes fromFresh = gsFrame(5, {0xFFFFFFFFu, 7}, 0);
    for (GsClient* c : {&gs1, &gs2, &gs3, &gs2b}) EXPECT_EQ(c->read(), fromFresh);
    EXPECT_FALSE(gs3.read(std::chrono::milliseconds(0)));  // nothing else queued for gs3

    char line[64];
    std::snprintf(line, sizeof line, "%d 号 GS 连接注册 0x", 3);
    EXPECT_TRUE(log.waitFor(line));
}

TEST(GsProtocol, NoticesReachRegisteredAndUnregisteredConnections) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    GsClient registered(server.port()), fresh(server.port());
    ASSERT_TRUE(registered.login(4));
    ASSERT_TRUE(fresh.read());  // accepted and bound, nothing sent yet
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));

    sendToAll(buildKickNotice(77, "nick"));
    Bytes kick = frame({1, 6, 0, 0, 0, 0, 77, 0, 0, 0, 4, 'n', 'i', 'c', 'k'});
    EXPECT_EQ(registered.read(), kick);
    EXPECT_EQ(fresh.read(), kick);

    std::string text(300, 'm');  // a string field carries the low eight bits of its length
    sendToAll(buildRoomMessage(0x01020304, text));
    for (GsClient* c : {&registered, &fresh}) {
        auto p = c->read();
        ASSERT_TRUE(p);
        ASSERT_EQ(p->size(), 13u + 44u);
        EXPECT_EQ((*p)[3], 8);
        EXPECT_EQ(get32(*p, 4), 0u);
        EXPECT_EQ(get32(*p, 8), 0x01020304u);
        EXPECT_EQ((*p)[12], 44);
    }
    registered.close();
    fresh.close();
    EXPECT_TRUE(server.waitIdle());
}

// Each input ends its own connection, with its log line, and nothing else.
TEST(GsProtocol, UnknownOrMalformedPacketsCloseOnlyTheirConnection) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string logText;
    };
    Bytes longFrame(2049, 0);
    longFrame[0] = 0x01;
    longFrame[1] = 0x08;  // 2049
    longFrame[2] = 1;
    longFrame[3] = 3;
    const std::vector<Case> cases = {
        {"category 0", frame({0, 0}), "Invalid packet - 0"},
        {"category 4", frame({4, 1}), "Invalid packet - 4"},
        {"category 255", frame({255, 1}), "Invalid packet - 255"},
        {"sub-opcode 2", frame({1, 2}), "packetProc Error user : -1, 4, 0, 1, 2"},
        {"sub-opcode 4", frame({1, 4}), "packetProc Error user : -1, 4, 0, 1, 4"},
        {"length 2049", longFrame, "size : 2049"},
        {"length 1", {1, 0, 1}, "Header size Error!! [1]"},
        {"length 2", {2, 0, 1, 3}, "Header size Error!! [2]"},
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, "size : 17735"},
    };
    TestServer server;
    ASSERT_TRUE(server.ok());
    GsClient a(server.port()), b(server.port());
    ASSERT_TRUE(a.login(1) && b.login(2));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));
    uint32_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogWatch log;
        GsClient victim(server.port());
        ASSERT_TRUE(victim.read());
        ASSERT_TRUE(victim.send(c.bytes));
        EXPECT_TRUE(victim.waitClosed());
        EXPECT_TRUE(log.waitFor(c.logText));
        EXPECT_TRUE(log.waitFor("Error Session - user line "));
        // The others carry on.
        ++round;
        ASSERT_TRUE(a.send(gsFrame(0, {round, 0, 0})));
        EXPECT_EQ(b.read(), expectedValueRelay(round, 0, 0));
    }
    a.close();
    b.close();
    EXPECT_TRUE(server.waitIdle());
}

TEST(GsProtocol, FramingLimitsAndSplitPackets) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    GsClient sender(server.port()), receiver(server.port());
    ASSERT_TRUE(sender.login(1) && receiver.login(2));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));

    // The longest packet a GS may send is taken (a keep-alive padded to 2048 bytes).
    Bytes longest(2048, 0);
    longest[0] = 0x00;
    longest[1] = 0x08;
    longest[2] = 1;
    longest[3] = 3;
    ASSERT_TRUE(sender.send(longest));

    // A 3-byte packet reaches its handler with sub-opcode 0 and every field zero: a value relay.
    ASSERT_TRUE(sender.send({3, 0, 1}));
    EXPECT_EQ(receiver.read(), expectedValueRelay(0, 0, 0));

    // One packet in single bytes.
    Bytes relay = gsFrame(0, {1, 2, 3});
    for (uint8_t byte : relay) {
        ASSERT_TRUE(sender.sendRaw(&byte, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate segments, not a wait
    }
    EXPECT_EQ(receiver.read(), expectedValueRelay(1, 2, 3));

    // Three packets and half of a fourth in one send, the rest later.
    Bytes batch;
    for (uint32_t i = 10; i < 14; ++i) {
        Bytes f = gsFrame(0, {i, i, i});
        batch.insert(batch.end(), f.begin(), f.end());
    }
    size_t cut = batch.size() - 7;
    ASSERT_TRUE(sender.sendRaw(batch.data(), cut));
    for (uint32_t i = 10; i < 13; ++i) EXPECT_EQ(receiver.read(), expectedValueRelay(i, i, i));
    EXPECT_FALSE(receiver.read(std::chrono::milliseconds(200)));
    ASSERT_TRUE(sender.sendRaw(batch.data() + cut, batch.size() - cut));
    EXPECT_EQ(receiver.read(), expectedValueRelay(13, 13, 13));
    EXPECT_FALSE(sender.closed());
}

}  // namespace
