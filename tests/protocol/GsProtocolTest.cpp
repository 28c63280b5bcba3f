// Category 1 end to end over loopback: server information, registration, relays, broadcasts.

#include <gtest/gtest.h>

#include "log/SystemInfo.h"
#include "net/NetTestSupport.h"
#include "protocol/GsPackets.h"

using namespace nettest;
using gsclient::Client;
using gsclient::FrameWriter;

namespace {

// A value relay reaches the others byte for byte as it was sent.
Bytes expectedValueRelay(uint32_t a, uint32_t b, uint32_t c) { return gsclient::encodeValueRelay(a, b, c); }
// A tagged relay reaches them with the sender's GS number in its first word.
Bytes expectedTaggedRelay(uint32_t gsNo, uint32_t value, uint8_t flag) {
    return FrameWriter(1, 5).u32(gsNo).u32(value).u8(flag).finish();
}

TEST(GsProtocol, ServerInformationIsTheFirstPacket) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    Client gs;
    ASSERT_TRUE(connectTo(gs, server.port()));
    auto info = next(gs);
    ASSERT_TRUE(info);
    std::string os;
    osDescription(os);
    // The text's length byte is its length modulo 256, followed by that many bytes.
    const uint8_t shown = static_cast<uint8_t>(os.size() % 256);
    EXPECT_EQ(*info, FrameWriter(1, 7).u8(0).u8(shown).bytes(os.data(), shown).finish());
}

TEST(GsProtocol, RelaysReachEveryOtherGsNumber) {
    LogWatch log;
    TestServer server;
    ASSERT_TRUE(server.ok());
    Client gs1, gs2, gs3, gs2b;
    Client fresh;  // never registers
    for (Client* c : {&gs1, &gs2, &gs3, &gs2b, &fresh}) ASSERT_TRUE(connectTo(*c, server.port()));
    ASSERT_TRUE(login(gs1, 1) && login(gs2, 2) && login(gs3, 3) && login(gs2b, 2));
    ASSERT_TRUE(next(fresh));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 4; }));
    // Registration and keep-alive are not answered: the next thing gs1 sees is a relay.
    ASSERT_TRUE(gs1.keepAlive());

    ASSERT_TRUE(gs2.valueRelay(10, 20, 30));
    EXPECT_EQ(next(gs1), expectedValueRelay(10, 20, 30));
    EXPECT_EQ(next(gs3), expectedValueRelay(10, 20, 30));
    EXPECT_EQ(next(fresh), expectedValueRelay(10, 20, 30));

    // Tagged relay: the first value is replaced by the sender's own number.
    ASSERT_TRUE(gs3.sendFrame(gsclient::encodeTaggedRelay(1234, 1, 99)));
    Bytes tagged = expectedTaggedRelay(3, 1234, 1);
    EXPECT_EQ(next(gs1), tagged);
    EXPECT_EQ(next(fresh), tagged);
    // Neither connection registered as 2 got the other's relay, nor its own: the tagged relay
    // from 3 is the next packet of both.
    EXPECT_EQ(next(gs2), tagged);
    EXPECT_EQ(next(gs2b), tagged);

    // An unregistered sender relays with number -1 and reaches the registered ones.
    ASSERT_TRUE(fresh.taggedRelay(7, 0));
    Bytes fromFresh = expectedTaggedRelay(0xFFFFFFFFu, 7, 0);
    for (Client* c : {&gs1, &gs2, &gs3, &gs2b}) EXPECT_EQ(next(*c), fromFresh);
    EXPECT_FALSE(next(gs3, std::chrono::milliseconds(0)));  // nothing else queued for gs3

    char line[64];
    std::snprintf(line, sizeof line, "%d 号 GS 连接注册 0x", 3);
    EXPECT_TRUE(log.waitFor(line));
}

// A connection that takes the place of one that registered starts unregistered: it relays as -1,
// not under the number of the connection before it, and gets that number's relays.
TEST(GsProtocol, AReusedSessionRelaysAsUnregistered) {
    ServerOptions o;
    o.poolSize = 2;
    TestServer server(o);
    ASSERT_TRUE(server.ok());
    {
        Client earlier;
        ASSERT_TRUE(connectTo(earlier, server.port()));
        ASSERT_TRUE(login(earlier, 5));
        ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    }
    // Its place is free again.
    ASSERT_TRUE(waitFor([&] { return server.connections().freeCount() == 2; }));
    Client gs5, reused;
    ASSERT_TRUE(connectTo(gs5, server.port()));
    ASSERT_TRUE(login(gs5, 5));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    ASSERT_TRUE(connectTo(reused, server.port()));
    ASSERT_TRUE(next(reused));
    ASSERT_EQ(server.connections().freeCount(), 0u);  // it holds the earlier connection's place

    ASSERT_TRUE(reused.taggedRelay(7, 0));
    EXPECT_EQ(next(gs5), expectedTaggedRelay(0xFFFFFFFFu, 7, 0));
    ASSERT_TRUE(gs5.valueRelay(1, 2, 3));
    EXPECT_EQ(next(reused), expectedValueRelay(1, 2, 3));
}

// Relays that arrive together go out together, in the order they were made, to whoever was
// another game server when each was made; a bad frame behind them does not hold them back.
TEST(GsProtocol, RelaysArrivingTogetherKeepTheirOrderAndTheNumberTheyWereMadeWith) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    Client sender, gs2, gs3;
    for (Client* c : {&sender, &gs2, &gs3}) ASSERT_TRUE(connectTo(*c, server.port()));
    ASSERT_TRUE(login(sender, 1) && login(gs2, 2) && login(gs3, 3));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 3; }));

    Bytes burst;
    for (const Bytes& f : {gsclient::encodeValueRelay(1, 0, 0), gsclient::encodeTaggedRelay(11, 1),
                           gsclient::encodeValueRelay(2, 0, 0), gsclient::encodeRegister(3),  // now 3 itself
                           gsclient::encodeValueRelay(3, 0, 0), gsclient::encodeKeepAlive(),
                           gsclient::encodeTaggedRelay(12, 0), Bytes{1, 0, 0}})  // a length word of 1
        burst.insert(burst.end(), f.begin(), f.end());
    ASSERT_TRUE(sender.sendRaw(burst.data(), burst.size()));

    const std::vector<Bytes> madeAs1 = {expectedValueRelay(1, 0, 0), expectedTaggedRelay(1, 11, 1),
                                        expectedValueRelay(2, 0, 0)};
    const std::vector<Bytes> madeAs3 = {expectedValueRelay(3, 0, 0), expectedTaggedRelay(3, 12, 0)};
    for (const Bytes& f : madeAs1) EXPECT_EQ(next(gs2), f);
    for (const Bytes& f : madeAs3) EXPECT_EQ(next(gs2), f);
    for (const Bytes& f : madeAs1) EXPECT_EQ(next(gs3), f);
    EXPECT_FALSE(next(gs3, std::chrono::milliseconds(200)));  // not the relays made as 3
    EXPECT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));  // the bad frame closed the sender
}

TEST(GsProtocol, NoticesReachRegisteredAndUnregisteredConnections) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    Client registered, fresh;
    ASSERT_TRUE(connectTo(registered, server.port()) && connectTo(fresh, server.port()));
    ASSERT_TRUE(login(registered, 4));
    ASSERT_TRUE(next(fresh));  // accepted and bound, nothing sent yet
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));

    sendToAll(server.sessions(), buildKickNotice(77, "nick"));
    Bytes kick = FrameWriter(1, 6).u32(0).u32(77).str("nick").finish();
    EXPECT_EQ(next(registered), kick);
    EXPECT_EQ(next(fresh), kick);

    std::string text(300, 'm');  // a string field holds 255 bytes at most: the text is cut to fit
    sendToAll(server.sessions(), buildRoomMessage(0x01020304, text));
    for (Client* c : {&registered, &fresh}) {
        auto p = next(*c);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->size(), 13u + 255u);
        auto notice = gsclient::decodePlayerNotice(*p);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->subOpcode, 8);
        EXPECT_EQ(notice->zero, 0u);
        EXPECT_EQ(notice->sn, 0x01020304u);
        EXPECT_EQ(notice->text, std::string(255, 'm'));
        EXPECT_TRUE(notice->complete);
    }
    registered.close();
    fresh.close();
    EXPECT_TRUE(server.waitIdle());
}

// Each input ends its own connection, with its log line, and nothing else.
// Two servers in one process, each with its own connections and sessions: relays and broadcasts stay
// with the connections of the server they were given to. Each check is followed by a packet that
// must come next, so nothing crossed over before it.
TEST(GsProtocol, TwoServersInOneProcessKeepTheirConnectionsApart) {
    TestServer a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    Client a1, a2, b1;
    ASSERT_TRUE(connectTo(a1, a.port()) && connectTo(a2, a.port()) && connectTo(b1, b.port()));
    ASSERT_TRUE(login(a1, 1) && login(a2, 2) && login(b1, 3));
    ASSERT_TRUE(waitFor([&] { return a.loggedIn() == 2 && b.loggedIn() == 1; }));

    ASSERT_TRUE(a1.valueRelay(1, 2, 3));
    EXPECT_EQ(next(a2), expectedValueRelay(1, 2, 3));
    sendToAll(b.sessions(), buildKickNotice(5, "b-only"));
    EXPECT_EQ(next(b1), FrameWriter(1, 6).u32(0).u32(5).str("b-only").finish());
    sendToAll(a.sessions(), buildKickNotice(6, "a-only"));
    Bytes aKick = FrameWriter(1, 6).u32(0).u32(6).str("a-only").finish();
    EXPECT_EQ(next(a1), aKick);
    EXPECT_EQ(next(a2), aKick);
    ASSERT_TRUE(b1.valueRelay(7, 8, 9));  // no other game server on b
    sendToAll(a.sessions(), buildKickNotice(7, "a-again"));
    EXPECT_EQ(next(a2), FrameWriter(1, 6).u32(0).u32(7).str("a-again").finish());
}

TEST(GsProtocol, UnknownOrMalformedPacketsCloseOnlyTheirConnection) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string logText;
    };
    const std::vector<Case> cases = {
        {"category 0", FrameWriter(0, 0).finish(), "Invalid packet - 0"},
        {"category 4", FrameWriter(4, 1).finish(), "Invalid packet - 4"},
        {"category 255", FrameWriter(255, 1).finish(), "Invalid packet - 255"},
        {"sub-opcode 2", FrameWriter(1, 2).finish(), "packetProc Error user : -1, 4, 0, 1, 2"},
        {"sub-opcode 4", FrameWriter(1, 4).finish(), "packetProc Error user : -1, 4, 0, 1, 4"},
        {"length 2049", FrameWriter(1, 3).bytes(Bytes(2045, 0).data(), 2045).finish(), "size : 2049"},
        {"length 1", {1, 0, 1}, "Header size Error!! [1]"},
        {"length 2", {2, 0, 1, 3}, "Header size Error!! [2]"},
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, "size : 17735"},
    };
    TestServer server;
    ASSERT_TRUE(server.ok());
    Client a, b;
    ASSERT_TRUE(connectTo(a, server.port()) && connectTo(b, server.port()));
    ASSERT_TRUE(login(a, 1) && login(b, 2));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));
    uint32_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogWatch log;
        Client victim;
        ASSERT_TRUE(connectTo(victim, server.port()));
        ASSERT_TRUE(next(victim));
        ASSERT_TRUE(sendBytes(victim, c.bytes));
        EXPECT_TRUE(victim.waitClosed(kDeadline));
        EXPECT_TRUE(log.waitFor(c.logText));
        EXPECT_TRUE(log.waitFor("Error Session - user line "));
        // The others carry on.
        ++round;
        ASSERT_TRUE(a.valueRelay(round, 0, 0));
        EXPECT_EQ(next(b), expectedValueRelay(round, 0, 0));
    }
    a.close();
    b.close();
    EXPECT_TRUE(server.waitIdle());
}

TEST(GsProtocol, FramingLimitsAndSplitPackets) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    Client sender, receiver;
    ASSERT_TRUE(connectTo(sender, server.port()) && connectTo(receiver, server.port()));
    ASSERT_TRUE(login(sender, 1) && login(receiver, 2));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));

    // The longest packet a GS may send is taken (a keep-alive padded to 2048 bytes).
    Bytes longest = FrameWriter(1, 3).bytes(Bytes(2044, 0).data(), 2044).finish();
    ASSERT_EQ(longest.size(), 2048u);
    ASSERT_TRUE(sender.sendFrame(longest));

    // A 3-byte packet reaches its handler with sub-opcode 0 and every field zero: a value relay.
    ASSERT_TRUE(sendBytes(sender, {3, 0, 1}));
    EXPECT_EQ(next(receiver), expectedValueRelay(0, 0, 0));

    // One packet in single bytes.
    Bytes relay = gsclient::encodeValueRelay(1, 2, 3);
    for (uint8_t byte : relay) {
        ASSERT_TRUE(sender.sendRaw(&byte, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate segments, not a wait
    }
    EXPECT_EQ(next(receiver), expectedValueRelay(1, 2, 3));

    // Three packets and half of a fourth in one send, the rest later.
    Bytes batch;
    for (uint32_t i = 10; i < 14; ++i) {
        Bytes f = gsclient::encodeValueRelay(i, i, i);
        batch.insert(batch.end(), f.begin(), f.end());
    }
    size_t cut = batch.size() - 7;
    ASSERT_TRUE(sender.sendRaw(batch.data(), cut));
    for (uint32_t i = 10; i < 13; ++i) EXPECT_EQ(next(receiver), expectedValueRelay(i, i, i));
    EXPECT_FALSE(next(receiver, std::chrono::milliseconds(200)));
    ASSERT_TRUE(sender.sendRaw(batch.data() + cut, batch.size() - cut));
    EXPECT_EQ(next(receiver), expectedValueRelay(13, 13, 13));
    // The sender's connection is still open: nothing came to it, not even its close.
    gsclient::Frame none;
    EXPECT_EQ(sender.receive(none, std::chrono::milliseconds(0)), gsclient::RecvStatus::Timeout);
}

}  // namespace
