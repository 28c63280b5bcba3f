#pragma once
// An in-process server on an ephemeral loopback port, game-server connections to it through the
// client library and a view of the log written since a point in time. Shared by the network and
// protocol tests.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerParts.h"
#include "log/Logger.h"
#include "net/TcpServer.h"
#include "net/Packet.h"
#include "net/ConnectionManager.h"
#include "protocol/QueryWorkers.h"
#include "protocol/User.h"
#include "tools/GsClient.h"

namespace nettest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

/// Generous: the tests never depend on how fast the machine is, only on things happening.
constexpr std::chrono::milliseconds kDeadline{20000};

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDeadline) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

/// Opens the process's logger once, in a private folder, without a console copy.
inline void openTestLog() {
    static bool opened = [] {
        char dir[] = "/tmp/orvo-nettest-XXXXXX";
        if (!::mkdtemp(dir)) return false;
        Logger::GetInstance().open(std::string(dir) + "/Qlog", -1);
        return true;
    }();
    (void)opened;
}

/// The text of every channel file written after construction.
class LogWatch {
public:
    LogWatch() {
        openTestLog();
        Logger::GetInstance().flush();
        for (int i = 0; i < Logger::kChannels; ++i) start_[i] = size(i);
    }
    std::string text() const {
        Logger::GetInstance().flush();
        std::string all;
        for (int i = 0; i < Logger::kChannels; ++i) all += channelText(i, false);
        return all;
    }
    /// The text of one channel's file written after construction.
    std::string channelText(int channel, bool flush = true) const {
        if (flush) Logger::GetInstance().flush();
        std::ifstream in(Logger::GetInstance().channelPath(channel), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_[channel]));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    /// Waits until the text appears (log lines are written by a thread of their own).
    bool waitFor(const std::string& needle) const {
        return nettest::waitFor([&] { return contains(needle); });
    }

private:
    static size_t size(int channel) {
        std::ifstream in(Logger::GetInstance().channelPath(channel), std::ios::binary | std::ios::ate);
        return in ? static_cast<size_t>(in.tellg()) : 0;
    }
    size_t start_[Logger::kChannels] = {};
};

struct ServerOptions {
    uint32_t poolSize = 50;
    uint32_t idleTimeout = 600000;
    uint32_t acceptTimeout = 600000;
    uint32_t checkPeriod = 1500;
    uint32_t sweepPeriod = 30000;
    uint16_t workers = 2;
    /// Unset: the game-server sessions of the server's own context.
    orvo::Connection::ConnectionCallback onConnection;
};

/// The network core as the server runs it, with a connection manager, query workers and a set of
/// game-server sessions of its own (so that several can run in one process): at most poolSize
/// connections, each with its User, the listening socket on a free loopback port, its accepts on
/// the event loop and the workers; stopped in the server's stop order. The Users share the
/// process's settings, database pool and ranking queue; the query workers are not started unless
/// a test starts them.
class TestServer {
public:
    explicit TestServer(const ServerOptions& o = {})
        : connections_(std::make_unique<orvo::ConnectionManager>()),
          queries_(std::make_unique<QueryWorkers>(*connections_)),
          gsSessions_(std::make_unique<GsSessions>()),
          context_{testenv::userContext().settings, testenv::userContext().rank, testenv::userContext().pool,
                   testenv::userContext().results, *queries_, *gsSessions_} {
        openTestLog();
        orvo::ConnectionManager& cm = *connections_;
        cm.IdleTimeout = o.idleTimeout;
        cm.AcceptTimeout = o.acceptTimeout;
        cm.checkPeriod = o.checkPeriod;
        cm.sweepPeriod = o.sweepPeriod;
        cm.init(o.poolSize, o.onConnection ? o.onConnection : gsConnectionCallback(context_));
        iocp_ = std::make_unique<orvo::TcpServer>(cm);
        ok_ = iocp_->serviceInit(0, o.workers) && iocp_->serviceRun();
        port_ = iocp_->boundPort();
    }
    ~TestServer() { stop(); }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        iocp_->serviceStop();
        iocp_->join();
        connections_->closeAll();
        queries_->stop(60000);  // nothing they still send reaches a connection afterwards
        iocp_.reset();
        connections_->shutdown();
    }

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    orvo::TcpServer& iocp() { return *iocp_; }
    /// The connections of the port.
    orvo::ConnectionManager& connections() { return *connections_; }
    /// The game-server sessions of those connections.
    GsSessions& sessions() { return *gsSessions_; }
    QueryWorkers& queries() { return *queries_; }

    /// Every User whose connection is open, in accept order. The Users are kept alive by the
    /// returned pointers.
    std::vector<std::shared_ptr<User>> users() {
        std::vector<std::shared_ptr<User>> out;
        sessions().forEach([&](User& u) { out.push_back(u.shared_from_this()); });
        return out;
    }
    size_t loggedIn() {
        size_t n = 0;
        for (const auto& u : users()) n += u->LoginCompleted.load() ? 1 : 0;
        return n;
    }
    /// Connections still waiting to register (under the registration deadline).
    size_t unregistered() { return users().size() - loggedIn(); }
    /// Waits until no connection is left and every packet is back in the pool.
    bool waitIdle() {
        return waitFor([&] {
            orvo::PacketManager& pm = orvo::PacketManager::GetInstance();
            return connections().activeCount() == 0 && sessions().size() == 0 && pm.freeCount() == pm.totalCount();
        });
    }

private:
    std::unique_ptr<orvo::ConnectionManager> connections_;
    std::unique_ptr<QueryWorkers> queries_;
    std::unique_ptr<GsSessions> gsSessions_;
    const UserContext context_;
    std::unique_ptr<orvo::TcpServer> iocp_;
    bool ok_ = false;
    bool stopped_ = false;
    uint16_t port_ = 0;
};

/// Connects c to the server on the loopback port; receiveBuffer as in gsclient::ConnectOptions.
inline bool connectTo(gsclient::Client& c, uint16_t port, int receiveBuffer = 0) {
    gsclient::ConnectOptions options;
    options.timeout = kDeadline;
    options.receiveBuffer = receiveBuffer;
    return c.connect("127.0.0.1", port, options);
}

/// Reads the server information and registers under number.
inline bool login(gsclient::Client& c, uint32_t number) {
    return c.awaitServerInfo(kDeadline) && c.registerGs(number);
}

/// The next frame within the limit; nothing when none came whole (closed, timed out, malformed).
inline std::optional<gsclient::Frame> next(gsclient::Client& c, std::chrono::milliseconds limit = kDeadline) {
    gsclient::Frame f;
    if (c.receive(f, limit) != gsclient::RecvStatus::Ok) return std::nullopt;
    return f;
}

/// Writes bytes as they are, a frame or not: for malformed input and frames cut in pieces.
inline bool sendBytes(gsclient::Client& c, const Bytes& bytes) { return c.sendRaw(bytes.data(), bytes.size()); }

/// Resident memory of this process in bytes.
inline size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace nettest
