#pragma once
// The MySQL connection pool: lends tested connections, opens more on demand, keeps them alive.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "db/MySqlConnection.h"
#include "base/Thread.h"

class ConnectionPingThread;

class ConnectionPool {
public:
    /// The process makes its pool at its entry and hands it on; tests and tools make their own.
    ConnectionPool() = default;
    /// Stops the keep-alive thread and closes the idle connections. Only for pools of their own,
    /// once no other thread uses them.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    /// Opens count connections and starts the keep-alive thread. Main thread, once.
    bool initialize(int32_t count);
    /// A connection now owned by the caller, or null. The most recently given back goes out
    /// first; it is tested with a query only when it has been idle longer than validateIdleMs (a
    /// statement that fails on an untested one takes the connection's reconnect-and-retry path).
    /// Never waits for other callers. Any thread.
    MySqlConnection* GetConnect();
    /// Gives a connection back; null is ignored. Any thread.
    void ReleaseConnect(MySqlConnection* db);
    /// Closes a lent connection instead of giving it back (it met a database that was not
    /// available, or could not select its database); the next hand-out opens a fresh one. Null
    /// is ignored. Any thread.
    void Discard(MySqlConnection* db);
    /// Starts the thread that keeps idle connections alive; once only. initialize calls it.
    void StartPingThread();
    /// True once initialize has finished; the administration thread waits for it.
    bool initialized() const { return initialized_.load(std::memory_order_acquire); }

    static int32_t printerror(int32_t code, const char* text, const char* errorText);

    /// The body of the keep-alive thread: every interval, the connection idle longest is tested
    /// and pinged.
    uint32_t ping(ConnectionPingThread& thread);
    /// Time between two keep-alive rounds; 30000 ms unless set before the thread starts.
    void setPingInterval(uint32_t ms) { pingIntervalMs_.store(ms); }
    /// Connections waiting in the pool. Any thread.
    size_t idleCount();
    /// Connections open, lent or idle. Any thread.
    int32_t openCount() const { return open_.load(std::memory_order_relaxed); }

    // Connection settings, written by the process entry before initialize.
    std::string host = "127.0.0.1";
    std::string user = "root";
    std::string passwd;
    std::string dbname;
    int32_t port = 3306;
    /// The character set of every connection: the one its text is in and Escape escapes for.
    std::string charset = "gbk";

    /// A connection idle for longer than this is tested before it is handed out; 0 tests every
    /// hand-out. The MYSQL setting ValidateIdleMs; written before initialize.
    std::atomic<uint32_t> validateIdleMs{500};

    /// Time-outs of every connection in seconds (MYSQL ConnectTimeout, ReadTimeout, WriteTimeout):
    /// a frozen database stalls no caller for longer. Written before initialize.
    unsigned connectTimeout = 5;
    unsigned readTimeout = 30;
    unsigned writeTimeout = 30;

    std::atomic<int32_t> connectionDelta{0};
    MySqlErrorCallback errorCallback = nullptr;

private:
    /// A new connected MySqlConnection with the pool's settings (two attempts), or null.
    MySqlConnection* openConnect();
    /// Runs the test query; on failure destroys the connection and counts it gone.
    bool passesTest(MySqlConnection*& db);

    struct Idle {
        MySqlConnection* db;
        uint32_t since;  // tick of its release
    };
    std::mutex lock;
    std::deque<Idle> idle;  // guarded by lock; the back was released last
    bool pingStarted = false;    // main thread only
    std::atomic<bool> initialized_{false};
    std::atomic<uint32_t> pingIntervalMs_{30000};
    std::atomic<int32_t> open_{0};  // connections made by openConnect and not yet destroyed
    std::atomic<bool> galeraKnown_{true};  // false once the server did not know @@wsrep_on
    static constexpr unsigned kUnknownSystemVariable = 1193;
    ConnectionPingThread* pingThread_ = nullptr;  // kept by the thread registry once started
};

/// Returns the held connection to the pool when it goes out of scope.
class ConnectGuard {
public:
    /// Holds a connection of the given pool (none when the pool has none to lend).
    explicit ConnectGuard(ConnectionPool& pool) : pool_(&pool), db_(pool.GetConnect()) {}
    ~ConnectGuard() { reset(); }
    ConnectGuard(const ConnectGuard&) = delete;
    ConnectGuard& operator=(const ConnectGuard&) = delete;
    MySqlConnection* get() const { return db_; }
    MySqlConnection* operator->() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    void reset() {
        if (db_) pool_->ReleaseConnect(db_);
        db_ = nullptr;
    }

private:
    ConnectionPool* pool_;
    MySqlConnection* db_;
};

/// The pool's error callback once initialized: channel 6 of the channel log.
int32_t logSqlError(int32_t code, const char* text, const char* errorText);
