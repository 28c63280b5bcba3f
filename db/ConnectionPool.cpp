#include "db/ConnectionPool.h"

#include "base/Metrics.h"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "db/SqlErrors.h"
#include "base/Charset.h"
#include "log/Logger.h"

/// The keep-alive thread: its body is ConnectionPool::ping.
class ConnectionPingThread : public orvo::Thread {
public:
    explicit ConnectionPingThread(ConnectionPool& pool) : pool_(pool) {}
    uint32_t Run() override { return pool_.ping(*this); }
    /// Waits up to ms on the stop event; true when a stop was asked for. From the body.
    bool wait(uint32_t ms) { return waitStop(ms); }

private:
    ConnectionPool& pool_;
};

ConnectionPool::~ConnectionPool() {
    if (pingThread_) {
        // The thread object stays with the registry; its body no longer touches this pool.
        pingThread_->Stop();
        pingThread_->join();
    }
    std::lock_guard<std::mutex> lk(lock);
    for (const Idle& entry : idle) delete entry.db;
    idle.clear();
}

MySqlConnection* ConnectionPool::openConnect() {
    auto* db = new MySqlConnection;
    db->errorCallback = errorCallback ? errorCallback : &ConnectionPool::printerror;
    db->setTimeouts(connectTimeout, readTimeout, writeTimeout);
    const char* database = dbname.empty() ? nullptr : dbname.c_str();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (db->Connect(host.c_str(), user.c_str(), passwd.c_str(), database, port, charset.c_str())) {
            open_.fetch_add(1, std::memory_order_relaxed);
            return db;
        }
    }
    delete db;
    return nullptr;
}

bool ConnectionPool::initialize(int32_t count) {
    errorCallback = &logSqlError;
    if (count < 0) {
        Logger::GetInstance().log(0, "MySqlConnectPool::initialize ConnectCount %d is not a valid count: no connection opened",
                                  count);
        count = 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        MySqlConnection* db = openConnect();
        if (!db) {
            showMessageBox("MySqlConnectPool::initialize failed !", "SqlPool");
            return false;
        }
        spdlog::info("MySqlConnectPool::initialize [{}/{}] ok !", i, count);
        ReleaseConnect(db);
    }
    if (count > 0) orvo::Metrics::Get().databaseUp.store(true, std::memory_order_relaxed);
    StartPingThread();
    initialized_.store(true, std::memory_order_release);
    return true;
}

bool ConnectionPool::passesTest(MySqlConnection*& db) {
    // The row itself does not matter: a broken connection gives none. A Galera node outside the
    // primary component answers it all the same, but refuses every statement on a table: with
    // Galera on, its readiness is asked as well. A server that does not know @@wsrep_on gets the
    // plain test from then on.
    const bool askGalera = galeraKnown_.load(std::memory_order_relaxed);
    if (db->Query(askGalera ? "select now(), @@wsrep_on" : "select now()") && db->NumRows() > 0 && db->FetchRow()) {
        db->readstr();
        const bool galera = askGalera && db->readstr() == "1";
        db->FreeResult();
        if (!galera || ClusterNodeReady(db->handle())) return true;
    } else if (askGalera && mysql_errno(db->handle()) == kUnknownSystemVariable) {
        galeraKnown_.store(false, std::memory_order_relaxed);
        if (db->Query("select now()") && db->NumRows() > 0 && db->FetchRow()) return true;
    }
    Discard(db);
    db = nullptr;
    return false;
}

void ConnectionPool::Discard(MySqlConnection* db) {
    if (!db) return;
    connectionDelta.fetch_sub(1);
    open_.fetch_sub(1, std::memory_order_relaxed);
    delete db;
}

MySqlConnection* ConnectionPool::GetConnect() {
    MySqlConnection* db = nullptr;
    uint32_t idleMs = 0;
    {
        // Last in, first out: the connection used a moment ago is warm on both ends, and the ones
        // at the front stay idle for the keep-alive pass.
        std::lock_guard<std::mutex> lk(lock);
        if (!idle.empty()) {
            db = idle.back().db;
            idleMs = orvo::getTick() - idle.back().since;
            idle.pop_back();
        }
    }
    if (db) {
        const uint32_t window = validateIdleMs.load(std::memory_order_relaxed);
        if (window != 0 && idleMs <= window) return db;
        if (passesTest(db)) return db;
    }
    spdlog::warn("m_db 新连接");
    db = openConnect();
    if (!db) return nullptr;
    connectionDelta.fetch_add(1);
    return db;
}

void ConnectionPool::ReleaseConnect(MySqlConnection* db) {
    if (!db) return;
    db->FreeResult();
    std::lock_guard<std::mutex> lk(lock);
    idle.push_back({db, orvo::getTick()});
}

size_t ConnectionPool::idleCount() {
    std::lock_guard<std::mutex> lk(lock);
    return idle.size();
}

void ConnectionPool::StartPingThread() {
    if (pingStarted) return;
    pingStarted = true;
    pingThread_ = new ConnectionPingThread(*this);
    orvo::ThreadManager::GetInstance().start(pingThread_);
}

uint32_t ConnectionPool::ping(ConnectionPingThread& thread) {
    while (!thread.wait(pingIntervalMs_.load())) {
        // The connection idle longest: the hand-out reaches it last.
        MySqlConnection* db = nullptr;
        {
            std::lock_guard<std::mutex> lk(lock);
            if (!idle.empty()) {
                db = idle.front().db;
                idle.pop_front();
            }
        }
        if (!db || !passesTest(db)) db = GetConnect();
        if (!db) {
            orvo::Metrics::Get().databaseUp.store(false, std::memory_order_relaxed);
            continue;
        }
        int rc = mysql_ping(db->handle());
        orvo::Metrics::Get().databaseUp.store(rc == 0, std::memory_order_relaxed);
        if (rc == 0) {
            ReleaseConnect(db);
        } else {
            open_.fetch_sub(1, std::memory_order_relaxed);
            delete db;
            std::printf("MySqlConnectPool::ping error %d \n", rc);
        }
    }
    return 0;
}

int32_t ConnectionPool::printerror(int32_t code, const char* text, const char* errorText) {
    spdlog::error("query: {} failed \r\nerrorcode: {} \r\nerror:{}\r\n", text ? text : "", code,
                  errorText ? errorText : "");
    return code;
}

int32_t logSqlError(int32_t code, const char* text, const char* errorText) {
    // The format's line breaks are its own; the texts (a statement, the server's error about it)
    // may carry a player's text, escaped here as the logger escapes other lines.
    Logger::GetInstance().log(6, "%s \r\n CODE: %d \r\nERROR:%s", escapeControls(text ? text : "").c_str(), code,
                              escapeControls(errorText ? errorText : "").c_str());
    return code;
}
