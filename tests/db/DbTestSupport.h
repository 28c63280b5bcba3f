#pragma once
// Shared pieces of the database tests: the local MariaDB's settings, a recorder for the error
// callback and the scratch database orvo_test with its tables.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/MySqlConnection.h"
#include "db/ConnectionPool.h"
#include "support/TestEnv.h"

namespace dbtest {

struct Report {
    int32_t code;
    std::string text;
    std::string errorText;
};

/// Collects every report of the connections that use record() as their error callback.
class Recorder {
public:
    static Recorder& instance() {
        static Recorder r;
        return r;
    }
    static int32_t record(int32_t code, const char* text, const char* errorText) {
        Recorder& r = instance();
        std::lock_guard<std::mutex> lk(r.mutex_);
        r.reports_.push_back({code, text ? text : "", errorText ? errorText : ""});
        return 0;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mutex_);
        reports_.clear();
    }
    /// Every report but the slow-statement warning, which a loaded machine may add anywhere.
    std::vector<Report> failures() {
        std::lock_guard<std::mutex> lk(mutex_);
        std::vector<Report> out;
        for (const Report& r : reports_)
            if (r.code != 2) out.push_back(r);
        return out;
    }
    std::vector<Report> all() {
        std::lock_guard<std::mutex> lk(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::vector<Report> reports_;  // guarded by mutex_
};

inline std::unique_ptr<MySqlConnection> connect(const char* db = nullptr, const char* charset = "gbk") {
    testenv::DbSettings s = testenv::db();
    auto conn = std::make_unique<MySqlConnection>();
    conn->errorCallback = &Recorder::record;
    if (!conn->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), db, s.port, charset)) return nullptr;
    return conn;
}

/// The scratch database of these tests. `entries` holds GBK text; `sends` counts how often a statement
/// that calls mark_send() reached the server (MyISAM, so a failed statement does not undo it).
inline void createScratchSchema() {
    auto db = connect();
    ASSERT_TRUE(db) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
    const char* statements[] = {
        "CREATE DATABASE IF NOT EXISTS orvo_test CHARACTER SET gbk",
        "CREATE TABLE IF NOT EXISTS orvo_test.entries (id INT PRIMARY KEY, name VARCHAR(200) CHARACTER SET gbk NULL, "
        "n INT NOT NULL DEFAULT 0) ENGINE=InnoDB",
        "CREATE TABLE IF NOT EXISTS orvo_test.sends (id INT AUTO_INCREMENT PRIMARY KEY) ENGINE=MyISAM",
        "CREATE FUNCTION IF NOT EXISTS orvo_test.mark_send() RETURNS INT MODIFIES SQL DATA "
        "BEGIN INSERT INTO orvo_test.sends VALUES (NULL); RETURN 1; END",
        "CREATE PROCEDURE IF NOT EXISTS orvo_test.two_sets() BEGIN SELECT 1; SELECT 2; END",
    };
    for (const char* sql : statements) ASSERT_GE(db->Execute("%s", sql), 0) << sql;
}

/// Empties the scratch tables; every test that uses them calls it first.
inline void cleanScratchTables(MySqlConnection& db) {
    ASSERT_GE(db.Execute("TRUNCATE TABLE orvo_test.entries"), 0);
    ASSERT_GE(db.Execute("TRUNCATE TABLE orvo_test.sends"), 0);
}

inline std::string scalar(MySqlConnection& db, const std::string& sql) {
    if (!db.Query("%s", sql.c_str()) || !db.FetchRow()) return "<no row>";
    return db.readstr();
}

/// Configures a pool of its own for the local MariaDB and the scratch database. Its keep-alive
/// thread waits a day between rounds, so that it takes no connection a test counts.
inline void configure(ConnectionPool& pool) {
    pool.setPingInterval(24 * 3600 * 1000);
    testenv::DbSettings s = testenv::db();
    pool.host = s.host;
    pool.user = s.user;
    pool.passwd = s.passwd;
    pool.port = s.port;
    pool.dbname = "orvo_test";
    pool.charset = "gbk";
}

using testenv::waitUntil;

/// Captures what goes to spdlog's default logger as "level|message" lines while it lives.
class SpdlogCapture {
public:
    SpdlogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_pattern("%l|%v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~SpdlogCapture() { spdlog::set_default_logger(previous_); }
    SpdlogCapture(const SpdlogCapture&) = delete;
    SpdlogCapture& operator=(const SpdlogCapture&) = delete;

    std::string text() {
        spdlog::default_logger()->flush();
        return out_.str();
    }
    int count(const std::string& line) {
        std::istringstream in(text());
        int n = 0;
        for (std::string l; std::getline(in, l);) n += (l == line);
        return n;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

/// The pool's line for a connection opened on demand.
inline std::string newConnectLine() { return std::string("warning|") + "m_db 新连接"; }

}  // namespace dbtest
