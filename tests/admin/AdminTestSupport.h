#pragma once
// Shared pieces of the administration tests: the local MariaDB as the process's pool, the tables
// of the ban and broadcast work, connected game servers and the administration log.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/AdminLog.h"
#include "admin/Broadcaster.h"
#include "app/GameConfig.h"
#include "support/ServerParts.h"
#include "db/ConnectionPool.h"
#include "net/Packet.h"
#include "support/TestEnv.h"
#include "tools/GsProtocol.h"

namespace admintest {

/// A u8 literal as a std::string (UTF-8), for comparing with the administration log.
inline std::string u8s(const char8_t* text) { return reinterpret_cast<const char*>(text); }

using testenv::waitUntil;

/// Points the process's pool at the local MariaDB and opens it, once per test program; loads
/// the settings (no INI: every default) so that the administration thread may start its work.
inline void initProcessPool() {
    static bool done = [] {
        testenv::settings().Load();
        testenv::DbSettings s = testenv::db();
        ConnectionPool& pool = testenv::pool();
        pool.host = s.host;
        pool.user = s.user;
        pool.passwd = s.passwd;
        pool.port = s.port;
        pool.dbname = "pelmar";
        pool.charset = "gbk";
        return pool.initialize(2);
    }();
    ASSERT_TRUE(done) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
}

/// A connection of the test's own for setting up and checking rows.
inline std::unique_ptr<MySqlConnection> side() {
    testenv::DbSettings s = testenv::db();
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), nullptr, s.port, "gbk")) return nullptr;
    return db;
}

inline void cleanTables(MySqlConnection& db) {
    ASSERT_GE(db.Execute("DELETE FROM pelmar.autoblock"), 0);
    ASSERT_GE(db.Execute("DELETE FROM pelmar.broad_msg"), 0);
    ASSERT_GE(db.Execute("DELETE FROM vexoralogin.member"), 0);
}

inline std::vector<std::string> column(MySqlConnection& db, const std::string& sql) {
    std::vector<std::string> out;
    if (!db.Query("%s", sql.c_str())) return {"<failed>"};
    while (db.FetchRow()) out.push_back(db.readstr());
    return out;
}

/// The administration log's lines (UTF-8) written after mark(), as "channel|text".
class LogWatch {
public:
    LogWatch() : seq_(AdminLog::GetInstance().lastSeq()) {}
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& l : AdminLog::GetInstance().since(seq_)) out.push_back(std::to_string(l.channel) + "|" + l.text);
        return out;
    }
    void mark() { seq_ = AdminLog::GetInstance().lastSeq(); }

private:
    uint64_t seq_;
};

inline std::string line(int channel, const char8_t* text) { return std::to_string(channel) + "|" + u8s(text); }
inline std::string line(int channel, const std::string& utf8) { return std::to_string(channel) + "|" + utf8; }

/// A kick notice or room message as the game servers see it: "6 sn nick" / "8 sn msg" (GBK text).
struct Notice {
    uint8_t kind;
    uint32_t sn;
    std::string text;
    bool operator==(const Notice& o) const { return kind == o.kind && sn == o.sn && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const Notice& n) {
    return os << "{" << int(n.kind) << ", " << n.sn << ", \"" << n.text << "\"}";
}

}  // namespace admintest
