// The connection cap (nSessionPool) over real connections: exhaustion, login deadline, idle check,
// serial sends.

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
using orvo::ConnectionManager;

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
    ASSERT_TRUE(waitFor([&] { return server.connections().freeCount() == 1; }));
    Client again;
    ASSERT_TRUE(connectTo(again, server.port()));
    auto info = next(again);
    ASSERT_TRUE(info);
    EXPECT_TRUE(gsclient::decodeServerInfo(*info));
    clients.clear();
    again.close();
    EXPECT_TRUE(server.waitIdle());
    EXPECT_TRUE(waitFor([&] { return server.connections().freeCount() == 50u; }));
}

TEST(SessionPool, SilentConnectionMeetsTheLoginDeadline) {
    LogWatch log;
    ServerOptions o;
    // The registered connection is accepted under a deadline no slow machine misses; the short
    // one is set for the silent connection only (a connection keeps the deadline of its accept).
    o.acceptTimeout = 600000;
    o.checkPeriod = 50;
    TestServer server(o);
    ASSERT_TRUE(server.ok());
    Client registered;
    ASSERT_TRUE(connectTo(registered, server.port()) && login(registered, 5));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    // Logging in takes the connection off the deadline list.
    EXPECT_TRUE(waitFor([&] { return server.unregistered() == 0; }));
    server.connections().AcceptTimeout = 300;

    Client silent;
    ASSERT_TRUE(connectTo(silent, server.port()));
    ASSERT_TRUE(next(silent));
    EXPECT_TRUE(silent.waitClosed(kDeadline));
    EXPECT_TRUE(log.waitFor("Error Session - sessionmanager LoginCompleted 0 AcceptTimeout 300 AcceptTime "));
    EXPECT_TRUE(log.contains(" line 896, Ip 127.0.0.1, Key : 0"));
    EXPECT_TRUE(waitFor([&] { return server.unregistered() == 0; }));
    server.connections().AcceptTimeout = 600000;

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
    // Both log in before the idle time-out is short, and busy keeps sending keep-alives from then
    // until quiet has been closed, so that only quiet can be idle however slow the machine.
    server.connections().IdleTimeout = 600000;
    Client quiet, busy;
    ASSERT_TRUE(connectTo(quiet, server.port()) && connectTo(busy, server.port()));
    ASSERT_TRUE(login(quiet, 1) && login(busy, 2));
    std::atomic<bool> done{false};
    std::thread keepAlive([&] {
        while (!done) {
            busy.keepAlive();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    server.connections().IdleTimeout = 1000;
    EXPECT_TRUE(quiet.waitClosed(kDeadline));
    server.connections().IdleTimeout = 600000;
    done = true;
    keepAlive.join();
    Client probe;
    ASSERT_TRUE(connectTo(probe, server.port()) && login(probe, 3));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 2; }));
    ASSERT_TRUE(busy.valueRelay(4, 5, 6));
    EXPECT_EQ(next(probe), encodeValueRelay(4, 5, 6));
}

// A reply tied to a connection reaches that connection only, never the next one the server takes.
TEST(SessionPool, SerialSendReachesOnlyTheAskingConnection) {
    ServerOptions o;
    o.poolSize = 1;
    TestServer server(o);
    ASSERT_TRUE(server.ok());
    ConnectionManager& connections = server.connections();
    Client first;
    ASSERT_TRUE(connectTo(first, server.port()));
    ASSERT_TRUE(next(first));
    ASSERT_EQ(server.users().size(), 1u);
    const uint64_t serial = server.users().front()->connection().serial();
    ASSERT_NE(serial, 0u);
    EXPECT_EQ(connections.find(serial).get(), &server.users().front()->connection());
    EXPECT_TRUE(User::sendToConnection(connections, serial, notice(1)));
    auto got = next(first);
    ASSERT_TRUE(got);
    auto decoded = gsclient::decodePlayerNotice(*got);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sn, 1u);

    first.close();
    ASSERT_TRUE(waitFor([&] { return connections.freeCount() == 1; }));
    EXPECT_EQ(connections.find(serial), nullptr);
    Client second;
    ASSERT_TRUE(connectTo(second, server.port()));
    ASSERT_TRUE(next(second));
    ASSERT_TRUE(waitFor([&] { return server.users().size() == 1; }));
    const uint64_t now = server.users().front()->connection().serial();
    EXPECT_NE(now, serial);
    // Replies find their connection by its serial: the closed one is gone, the new one is there.
    EXPECT_EQ(connections.find(serial), nullptr);
    EXPECT_EQ(connections.find(now).get(), &server.users().front()->connection());
    EXPECT_FALSE(User::sendToConnection(connections, serial, notice(2)));
    EXPECT_TRUE(User::sendToConnection(connections, now, notice(3)));
    got = next(second);
    ASSERT_TRUE(got);
    decoded = gsclient::decodePlayerNotice(*got);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sn, 3u);
    second.close();
    EXPECT_TRUE(server.waitIdle());
}

TEST(SessionPool, AClosedConnectionFreesItsPlaceOnce) {
    asio::io_context io;
    ConnectionManager manager;
    manager.UseSessionCheck = false;
    manager.init(2, nullptr);
    auto connection = orvo::Connection::create(io, asio::ip::tcp::socket(io), orvo::nextConnectionSerial(),
                                               orvo::Connection::kRecvSlice, 0, "127.0.0.1", &manager);
    ASSERT_TRUE(connection->valid());
    ASSERT_TRUE(manager.add(connection));
    EXPECT_EQ(manager.activeCount(), 1u);
    EXPECT_EQ(manager.freeCount(), 1u);
    connection->close();
    connection->close();
    EXPECT_EQ(manager.activeCount(), 0u);
    EXPECT_EQ(manager.freeCount(), 2u);
    // The cap is set once: a second init changes nothing.
    manager.init(5, nullptr);
    EXPECT_EQ(manager.freeCount(), 2u);
    EXPECT_EQ(manager.limit(), 2u);
}

}  // namespace
