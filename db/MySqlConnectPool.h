#pragma once
// The MySQL connection pool: lends tested connections, opens more on demand, keeps them alive.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "db/CMySqlDB.h"
#include "nilolib/Thread.h"

class MySqlConnectPool {
public:
    /// The process's pool. Any thread.
    static MySqlConnectPool& GetInstance();

    /// Opens count connections and starts the keep-alive thread. Main thread, once.
    bool initialize(int32_t count);
    /// A tested connection now owned by the caller, or null. Never waits for other callers. Any thread.
    CMySqlDB* GetConnect();
    /// Gives a connection back; null is ignored. Any thread.
    void ReleaseConnect(CMySqlDB* db);
    void StartPingThread();
    /// True once initialize has finished; the administration thread waits for it.
    bool initialized() const { return initialized_.load(std::memory_order_acquire); }

    static int32_t printerror(int32_t code, const char* text, const char* errorText);

    // Connection settings, written by the process entry before initialize.
    std::string host = "127.0.0.1";
    std::string user = "root";
    std::string passwd = "vkdq";
    std::string dbname;
    int32_t port = 3306;
    std::string charset = "gbk";

    std::atomic<int32_t> connectCounter{0};
    MySqlErrorCallback errorCallback = nullptr;

private:
    std::mutex lock;
    std::deque<CMySqlDB*> idle;  // guarded by lock
    bool pingStarted = false;
    std::atomic<bool> initialized_{false};
};

/// Returns the held connection to the pool when it goes out of scope.
class ConnectGuard {
public:
    explicit ConnectGuard(CMySqlDB* db = MySqlConnectPool::GetInstance().GetConnect()) : db_(db) {}
    ~ConnectGuard() { reset(); }
    ConnectGuard(const ConnectGuard&) = delete;
    ConnectGuard& operator=(const ConnectGuard&) = delete;
    CMySqlDB* get() const { return db_; }
    CMySqlDB* operator->() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    void reset() {
        if (db_) MySqlConnectPool::GetInstance().ReleaseConnect(db_);
        db_ = nullptr;
    }

private:
    CMySqlDB* db_;
};

/// The pool's error callback once initialized: channel 6 of the channel log.
int32_t logSqlError(int32_t code, const char* text, const char* errorText);
