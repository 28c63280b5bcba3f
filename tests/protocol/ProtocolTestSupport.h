#pragma once
// Shared pieces of the end-to-end protocol tests: the real server binary with an INI of the test's
// own, game-server connections through the client library, and a connection to the local MariaDB
// for seeding and checking tables.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/MySqlConnection.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "tools/GsClient.h"

namespace prototest {

using namespace std::chrono_literals;
using gsclient::Millis;

/// Generous: a reply that comes at all comes long before.
constexpr Millis kReplyWait{30000};

using testenv::waitUntil;

/// A connection to pelmar on the database or cluster node e. On a cluster node a read waits for
/// every write committed anywhere before it; the statement that asks for that fails harmlessly on
/// a server without replication.
inline std::unique_ptr<MySqlConnection> connectNode(const testenv::DbSettings& e) {
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(e.host.c_str(), e.user.c_str(), e.passwd.c_str(), "pelmar", e.port, "gbk")) return nullptr;
    db->Execute("SET SESSION wsrep_sync_wait = 1");
    return db;
}

inline std::unique_ptr<MySqlConnection> connectDb(const char* database = "pelmar") {
    testenv::DbSettings s = testenv::db();
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), database, s.port, "gbk")) return nullptr;
    return db;
}

/// The first column of the first row, or "<none>".
inline std::string scalar(MySqlConnection& db, const std::string& sql) {
    if (!db.Query("%s", sql.c_str()) || !db.FetchRow()) return "<none>";
    return db.readstr();
}

/// Every row of a statement, each as its columns' texts.
inline std::vector<std::vector<std::string>> rows(MySqlConnection& db, const std::string& sql, size_t columns) {
    std::vector<std::vector<std::string>> out;
    if (!db.Query("%s", sql.c_str())) return out;
    while (db.FetchRow()) {
        std::vector<std::string> row;
        for (size_t i = 0; i < columns; ++i) row.push_back(db.readstr());
        out.push_back(std::move(row));
    }
    return out;
}

/// A quoted SQL text of raw bytes, written as a hex literal so that the test's own statements
/// never depend on escaping.
inline std::string hexText(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "X'";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + "'";
}

/// The real server, started with the given settings; ready() once it accepts game servers.
class Server {
public:
    explicit Server(testenv::ServerProcess::Ini ini = {}) : process_(std::move(ini)) { process_.start(); }

    /// Waits until a game server can connect and receives the server information.
    bool ready() {
        return waitUntil([&] {
            gsclient::Client probe;
            return probe.connect("127.0.0.1", static_cast<uint16_t>(process_.port()), 1000ms) &&
                   probe.awaitServerInfo(5000ms).has_value();
        });
    }

    /// A registered game-server connection (the server information already read), or null.
    std::unique_ptr<gsclient::Client> connect(uint32_t gsNo) {
        auto gs = std::make_unique<gsclient::Client>();
        if (!gs->connect("127.0.0.1", static_cast<uint16_t>(process_.port()), 5000ms)) return nullptr;
        if (!gs->awaitServerInfo(kReplyWait) || !gs->registerGs(gsNo)) return nullptr;
        return gs;
    }

    testenv::ServerProcess& process() { return process_; }

    /// Waits until some channel's file holds text: for lines written on a worker's own channel.
    bool waitForAnyLog(const std::string& text) {
        return waitUntil([&] {
            for (int channel = 0; channel < 8; ++channel)
                if (process_.channel(channel).find(text) != std::string::npos) return true;
            return false;
        });
    }

private:
    testenv::ServerProcess process_;
};

/// What a game server connecting from a loopback source address to target sees: no connection,
/// the server information, its connection closed without a frame, or (wrongly) nothing at all.
enum class Outcome { Refused, Served, Closed, Silent };

inline Outcome connectFrom(const char* source, const char* target, int port) {
    gsclient::Client gs;
    gsclient::ConnectOptions options;
    options.timeout = kReplyWait;
    options.sourceAddress = source;
    if (!gs.connect(target, static_cast<uint16_t>(port), options)) return Outcome::Refused;
    gsclient::Frame frame;
    switch (gs.receive(frame, kReplyWait)) {
        case gsclient::RecvStatus::Ok:
        case gsclient::RecvStatus::Malformed: return Outcome::Served;
        case gsclient::RecvStatus::Timeout: return Outcome::Silent;
        case gsclient::RecvStatus::Closed:
        case gsclient::RecvStatus::Error: break;
    }
    return Outcome::Closed;
}

/// Holds the test MariaDB (the one ORVO_LOCALDB_DIR names) with SIGSTOP until thaw() or the end of
/// its scope, and lets it go on with SIGCONT whatever happens to the test.
class FrozenDatabase {
public:
    FrozenDatabase() {
        const char* dir = std::getenv("ORVO_LOCALDB_DIR");
        if (!dir) return;
        std::ifstream in(std::string(dir) + "/mysqld.pid");
        in >> pid_;
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
    }
    ~FrozenDatabase() { thaw(); }
    FrozenDatabase(const FrozenDatabase&) = delete;
    FrozenDatabase& operator=(const FrozenDatabase&) = delete;
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }
    bool frozen() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

}  // namespace prototest
