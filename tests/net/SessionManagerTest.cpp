// The session pool over real connections: exhaustion, login deadline, idle check, serial sends.

#include <gtest/gtest.h>

#include <memory>

#include "support/ServerParts.h"
#include "net/NetTestSupport.h"

using namespace nettest;
using gsclient::Client;
using gsclient::encodeValueRelay;
using orvo::Packet;
using orvo::PacketManager;
using orvo::PacketPtr;
using orvo::SessionManager;

namespace {

PacketPtr notice(uint8_t marker) {
    PacketPtr p = PacketManager::GetInstance().getPacket();
    p->write8(1).write8(8).write32(0).write32(marker).writeString("x");
    return p;
}

TEST(SessionPool, FullPoolRefusesUntilASessionIsFree) {
    LogWatch log;
    TestServer server;
    ASSERT_TRUE(server.ok());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(connectTo(*clients.back(), server.port()));
        ASSERT_TRUE(next(*clients.back())) << "connection " << i;
    }
    // Refused without the server information, as often as it knocks, with one line a minute.
    for (int i = 0; i < 3; ++i) {
        Client refused;
        ASSERT_TRUE(connectTo(refused, server.port()));
        gsclient::Frame f;
        EXPECT_EQ(refused.receive(f, kDeadline), gsclient::RecvStatus::Closed);
    }
    EXPECT_TRUE(log.waitFor("Empty UserPool : 127.0.0.1"));
    const std::string text = log.channelText(0);
    EXPECT_EQ(text.find("Empty UserPool"), text.rfind("Empty UserPool"));

    clients.front()->close();
    ASSERT_TRUE(waitFor([&] { return server.sessions().freeCount() == 1; }));
    Client again;
    ASSERT_TRUE(connectTo(again, server.port()));
    auto info = next(again);
    ASSERT_TRUE(info);
    EXPECT_TRUE(gsclient::decodeServerInfo(*info));
    clients.clear();
    again.close();
    EXPECT_TRUE(server.waitIdle());
    // A released session leaves the active list before it joins the free list.
    EXPECT_TRUE(waitFor([&] { return server.sessions().freeCount() == 50u; }));
}

TEST(SessionPool, SilentConnectionMeetsTheLoginDeadline) {
    LogWatch log;
    ServerOptions o;
    o.acceptTimeout = 300;
    o.checkPeriod = 50;
    TestServer server(o);
    ASSERT_TRUE(server.ok());
    Client registered;
    ASSERT_TRUE(connectTo(registered, server.port()) && login(registered, 5));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    // Logging in takes the connection off the deadline list.
    EXPECT_TRUE(waitFor([&] { return server.unregistered() == 0; }));

    Client silent;
    ASSERT_TRUE(connectTo(silent, server.port()));
    ASSERT_TRUE(next(silent));
    EXPECT_TRUE(silent.waitClosed(kDeadline));
    EXPECT_TRUE(log.waitFor("Error Session - sessionmanager LoginCompleted 0 AcceptTimeout 300 AcceptTime "));
    EXPECT_TRUE(log.contains(" line 896, Ip 127.0.0.1, Key : 0"));
    EXPECT_TRUE(waitFor([&] { return server.unregistered() == 0; }));
    server.sessions().AcceptTimeout = 600000;

    // The registered one stays, well past its deadline.
    Client other;
    ASSERT_TRUE(connectTo(other, server.port()) && login(other, 6));
    ASSERT_TRUE(registered.valueRelay(1, 2, 3));
    EXPECT_EQ(next(other), encodeValueRelay(1, 2, 3));
    gsclient::Frame none;
    EXPECT_EQ(registered.receive(none, std::chrono::milliseconds(0)), gsclient::RecvStatus::Timeout);  // still open
}

TEST(SessionPool, IdleCheckClosesQuietConnections) {
    ServerOptions o;
    o.idleTimeout = 1000;
    o.checkPeriod = 20;
    o.sweepPeriod = 40;
    TestServer server(o);
    ASSERT_TRUE(server.ok());
    Client quiet, busy;
    ASSERT_TRUE(connectTo(quiet, server.port()) && connectTo(busy, server.port()));
    ASSERT_TRUE(login(quiet, 1) && login(busy, 2));
    // busy keeps sending keep-alives until quiet has been closed.
    std::atomic<bool> done{false};
    std::thread keepAlive([&] {
        while (!done) {
            busy.keepAlive();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_TRUE(quiet.waitClosed(kDeadline));
    server.sessions().IdleTimeout = 600000;
    done = true;
    keepAlive.join();
    Client probe;
    ASSERT_TRUE(connectTo(probe, server.port()) && login(probe, 3));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));
    ASSERT_TRUE(busy.valueRelay(4, 5, 6));
    EXPECT_EQ(next(probe), encodeValueRelay(4, 5, 6));
}

// A reply tied to a connection reaches that connection only, never the next one on the session.
TEST(SessionPool, SerialSendReachesOnlyTheAskingConnection) {
    ServerOptions o;
    o.poolSize = 1;
    TestServer server(o);
    ASSERT_TRUE(server.ok());
    Client first;
    ASSERT_TRUE(connectTo(first, server.port()));
    ASSERT_TRUE(next(first));
    ASSERT_EQ(server.users().size(), 1u);
    User* user = server.users().front();
    uint64_t serial = user->serial();
    ASSERT_NE(serial, 0u);
    EXPECT_EQ(server.sessions().findBySerial(serial), user);
    EXPECT_TRUE(user->sendPacketTo(notice(1), serial));
    auto got = next(first);
    ASSERT_TRUE(got);
    auto decoded = gsclient::decodePlayerNotice(*got);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sn, 1u);

    first.close();
    ASSERT_TRUE(waitFor([&] { return server.sessions().freeCount() == 1; }));
    EXPECT_EQ(server.sessions().findBySerial(serial), nullptr);
    Client second;
    ASSERT_TRUE(connectTo(second, server.port()));
    ASSERT_TRUE(next(second));
    ASSERT_EQ(server.users().front(), user);  // the same pooled session, a new connection
    EXPECT_NE(user->serial(), serial);
    // Replies find their connection by its serial: the closed one is gone, the new one is there.
    EXPECT_EQ(server.sessions().findBySerial(serial), nullptr);
    EXPECT_EQ(server.sessions().findBySerial(user->serial()), user);
    EXPECT_FALSE(user->sendPacketTo(notice(2), serial));
    EXPECT_TRUE(user->sendPacketTo(notice(3), user->serial()));
    got = next(second);
    ASSERT_TRUE(got);
    decoded = gsclient::decodePlayerNotice(*got);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sn, 3u);
    second.close();
    EXPECT_TRUE(server.waitIdle());
}

TEST(SessionPool, ReleasingTwiceLeavesOneFreeEntry) {
    SessionManager manager;
    manager.UseSessionCheck = false;
    manager.init(2, userFactory(testenv::userContext()));
    orvo::Session* s = manager.getSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(manager.activeCount(), 1u);
    manager.releaseSession(s);
    manager.releaseSession(s);
    EXPECT_EQ(manager.activeCount(), 0u);
    EXPECT_EQ(manager.freeCount(), 2u);
    // Closing a session that has no connection only resets it.
    s->close();
    EXPECT_EQ(manager.freeCount(), 2u);
    // The pool is made once: a second init adds no sessions (none could ever be trimmed safely).
    manager.init(5, userFactory(testenv::userContext()));
    EXPECT_EQ(manager.freeCount(), 2u);
    EXPECT_EQ(manager.poolSize(), 2u);
}

}  // namespace
