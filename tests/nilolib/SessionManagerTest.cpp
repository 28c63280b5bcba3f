// The session pool over real connections: exhaustion, login deadline, idle check, serial sends.

#include <gtest/gtest.h>

#include "app/ServerApp.h"
#include "nilolib/NetTestSupport.h"

using namespace nettest;
using NILOLIB2::PacketManager;
using NILOLIB2::PacketPtr;
using NILOLIB2::SessionManager;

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
    std::vector<GsClient> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back(server.port());
        ASSERT_TRUE(clients.back().read()) << "connection " << i;
    }
    GsClient refused(server.port());
    EXPECT_FALSE(refused.read());  // reset without the server information
    EXPECT_TRUE(refused.closed());
    EXPECT_TRUE(log.waitFor("Empty UserPool : 127.0.0.1"));

    clients.front().close();
    ASSERT_TRUE(waitFor([&] { return server.sessions().freeCount() == 1; }));
    GsClient next(server.port());
    auto info = next.read();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[3], 7);
    clients.clear();
    next.close();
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
    GsClient registered(server.port());
    ASSERT_TRUE(registered.login(5));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    // Logging in takes the connection off the deadline list.
    EXPECT_TRUE(waitFor([&] { return server.sessions().pendingCount() == 0; }));

    GsClient silent(server.port());
    ASSERT_TRUE(silent.read());
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(log.waitFor("Error Session - sessionmanager LoginCompleted 0 AcceptTimeout 300 AcceptTime "));
    EXPECT_TRUE(log.contains(" line 896, Ip 127.0.0.1, Key : 0"));
    EXPECT_EQ(server.sessions().pendingCount(), 0u);
    server.sessions().AcceptTimeout = 600000;

    // The registered one stays, well past its deadline.
    GsClient other(server.port());
    ASSERT_TRUE(other.login(6));
    ASSERT_TRUE(registered.send(gsFrame(0, {1, 2, 3})));
    EXPECT_EQ(other.readSkippingInfo(), gsFrame(0, {1, 2, 3}));
    EXPECT_FALSE(registered.closed());
}

TEST(SessionPool, IdleCheckClosesQuietConnections) {
    ServerOptions o;
    o.idleTimeout = 1000;
    o.checkPeriod = 20;
    o.sweepPeriod = 40;
    TestServer server(o);
    ASSERT_TRUE(server.ok());
    GsClient quiet(server.port()), busy(server.port());
    ASSERT_TRUE(quiet.login(1) && busy.login(2));
    // busy keeps sending keep-alives until quiet has been closed.
    std::atomic<bool> done{false};
    std::thread keepAlive([&] {
        while (!done) {
            busy.send(gsFrame(3, {}));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_TRUE(quiet.waitClosed());
    server.sessions().IdleTimeout = 600000;
    done = true;
    keepAlive.join();
    GsClient probe(server.port());
    ASSERT_TRUE(probe.login(3));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));
    ASSERT_TRUE(busy.send(gsFrame(0, {4, 5, 6})));
    EXPECT_EQ(probe.readSkippingInfo(), gsFrame(0, {4, 5, 6}));
}

// A reply tied to a connection reaches that connection only, never the next one on the session.
TEST(SessionPool, SerialSendReachesOnlyTheAskingConnection) {
    ServerOptions o;
    o.poolSize = 1;
    TestServer server(o);
    ASSERT_TRUE(server.ok());
    GsClient first(server.port());
    ASSERT_TRUE(first.read());
    ASSERT_EQ(server.users().size(), 1u);
    User* user = server.users().front();
    uint64_t serial = user->serial();
    ASSERT_NE(serial, 0u);
    EXPECT_TRUE(user->sendPacketTo(notice(1), serial));
    auto got = first.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(get32(*got, 8), 1u);

    first.close();
    ASSERT_TRUE(waitFor([&] { return server.sessions().freeCount() == 1; }));
    GsClient second(server.port());
    ASSERT_TRUE(second.read());
    ASSERT_EQ(server.users().front(), user);  // the same pooled session, a new connection
    EXPECT_NE(user->serial(), serial);
    EXPECT_FALSE(user->sendPacketTo(notice(2), serial));
    EXPECT_TRUE(user->sendPacketTo(notice(3), user->serial()));
    got = second.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(get32(*got, 8), 3u);
    second.close();
    EXPECT_TRUE(server.waitIdle());
}

TEST(SessionPool, ReleasingTwiceLeavesOneFreeEntry) {
    SessionManager manager;
    manager.UseSessionCheck = false;
    manager.init(2, userFactory(processUserContext()));
    NILOLIB2::Session* s = manager.getSession();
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
    manager.init(5, userFactory(processUserContext()));
    EXPECT_EQ(manager.freeCount(), 2u);
    EXPECT_EQ(manager.poolSize(), 2u);
}

}  // namespace
