#pragma once
// The servers of one service in the shared database: each server keeps a row of server_registry
// with its figures and a heartbeat that the database's clock stamps, so that the machines' clocks
// need not agree. A row whose heartbeat is older than kGoneSeconds, or that its server closed on
// its way out, counts as gone.
//
// Every write is a single-row statement under the primary key, so the registry needs no named
// locks and works alike on one MariaDB and on the nodes of a Galera cluster.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MySqlConnection;
class ConnectionPool;

/// What a server reports of itself with each heartbeat.
struct ServerFigures {
    int64_t gameServers = 0;  ///< connected game servers
    int64_t queueDepth = 0;   ///< ranking tasks pending
    std::string health;       ///< "ok", or why not
};

/// One row of server_registry as the page shows it.
struct RegisteredServer {
    std::string id;
    std::string host;
    int32_t gsPort = 0;
    std::string page;
    std::string version;
    std::string started;    ///< UTC, "YYYY-MM-DD HH:MM:SS"
    std::string heartbeat;  ///< UTC
    int64_t heartbeatAge = 0;  ///< seconds since the last heartbeat, by the database's clock
    int64_t gameServers = 0;
    int64_t queueDepth = 0;
    std::string health;
    bool live = false;
    bool stopped = false;  ///< its server closed the row on its way out
};

/// The SQL condition that a row of server_registry aliased r counts as live.
std::string liveServerCondition(const char* alias = "r");

class ServerRegistry {
public:
    static constexpr uint32_t kHeartbeatMs = 3000;
    /// Longest wait of stop for the heartbeat thread and the stopped mark.
    static constexpr uint32_t kStopWaitMs = 2000;
    static constexpr int kGoneSeconds = 15;
    /// Rows gone longer than this are still listed (as gone) on the page.
    static constexpr int kListedGoneSeconds = 3600;
    /// Rows gone longer than this are deleted.
    static constexpr int kForgetSeconds = 7 * 24 * 3600;

    struct Identity {
        std::string host;
        int32_t gsPort = 0;
        std::string page;  ///< the administration page's address; empty when it is off
        std::string version;
    };

    /// pool outlives the object, and so does the object the heartbeat thread, which a stop may
    /// leave behind; figures is called on the heartbeat thread.
    ServerRegistry(ConnectionPool& pool, std::function<ServerFigures()> figures);
    ~ServerRegistry();
    ServerRegistry(const ServerRegistry&) = delete;
    ServerRegistry& operator=(const ServerRegistry&) = delete;

    /// This server's id, made at construction: unique per start. Any thread.
    const std::string& id() const { return id_; }

    /// Makes the tables when missing, writes this server's row and starts the heartbeat thread.
    /// False with error when the first write failed (the thread then still tries). Main thread.
    bool start(Identity identity, std::string& error);
    /// Ends the heartbeat thread, which marks the row as stopped so that the other servers stop
    /// counting this one at once; waits for that up to kStopWaitMs. True when the thread has
    /// ended (false: it is still held up by the database, and left to end on its own). Main thread.
    bool stop();
    /// True once this server's row was written. Any thread.
    bool joined() const;

    /// Creates server_registry, broadcast_job and broadcast_delivery when missing.
    static bool ensureTables(MySqlConnection& db, std::string& error);
    /// The live servers and those gone within kListedGoneSeconds, by start. failed tells a
    /// statement that failed. The thread that holds db.
    static std::vector<RegisteredServer> list(MySqlConnection& db, bool& failed);

private:
    bool beat(bool first);
    void run();

    ConnectionPool& pool_;
    Identity identity_;  // set by start before the thread runs; then read only
    const std::string id_;
    std::function<ServerFigures()> figures_;

    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    bool joined_ = false;    // guarded by mutex_
    bool finished_ = false;  // guarded by mutex_: the thread has written its stopped mark
    // Whether a failure to make the tables was logged; start, then the heartbeat thread only.
    bool tablesReported_ = false;
};
