#include "admin/ServerRegistry.h"

#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

#include "db/MySqlConnection.h"
#include "db/ConnectionPool.h"
#include "log/Logger.h"
#include "rank/RankStatements.h"

namespace {

// 16 random bytes in hex: ids of two starts never meet, on one machine or many.
std::string makeServerId() {
    std::random_device random;
    std::string id;
    char part[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        id += part;
    }
    return id;
}

int64_t toInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

bool runStatement(MySqlConnection& db, const char* sql, std::string& error) {
    if (db.ExecuteText(sql) >= 0) return true;
    error = std::to_string(mysql_errno(db.handle())) + " " + mysql_error(db.handle());
    return false;
}

}  // namespace

std::string liveServerCondition(const char* alias) {
    const std::string a = alias;
    return "(" + a + ".stopped IS NULL AND " + a + ".heartbeat >= UTC_TIMESTAMP() - INTERVAL " +
           std::to_string(ServerRegistry::kGoneSeconds) + " SECOND)";
}

ServerRegistry::ServerRegistry(ConnectionPool& pool, std::function<ServerFigures()> figures)
    : pool_(pool), id_(makeServerId()), figures_(std::move(figures)) {}

ServerRegistry::~ServerRegistry() { stop(); }

bool ServerRegistry::ensureTables(MySqlConnection& db, std::string& error) {
    if (db.SelectDb(kRankDatabase) != 0) {
        error = std::to_string(mysql_errno(db.handle())) + " " + mysql_error(db.handle());
        return false;
    }
    return runStatement(db,
               "CREATE TABLE IF NOT EXISTS `server_registry` ("
               "`server_id` VARCHAR(40) NOT NULL, "
               "`host` VARCHAR(255) NOT NULL DEFAULT '', "
               "`gs_port` INT NOT NULL DEFAULT 0, "
               "`page` VARCHAR(255) NOT NULL DEFAULT '', "
               "`version` VARCHAR(32) NOT NULL DEFAULT '', "
               "`started` DATETIME NOT NULL, "
               "`heartbeat` DATETIME NOT NULL, "
               "`stopped` DATETIME NULL DEFAULT NULL, "
               "`game_servers` INT NOT NULL DEFAULT 0, "
               "`queue_depth` INT NOT NULL DEFAULT 0, "
               "`health` VARCHAR(255) NOT NULL DEFAULT '', "
               "PRIMARY KEY (`server_id`), KEY `ix_heartbeat` (`heartbeat`)"
               ") ENGINE=InnoDB",
               error) &&
           runStatement(db,
               "CREATE TABLE IF NOT EXISTS `broadcast_job` ("
               "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
               "`kind` VARCHAR(8) NOT NULL, "
               "`item` CHAR(32) NOT NULL, "
               "`usersn` INT NOT NULL DEFAULT 0, "
               "`payload` VARCHAR(255) NOT NULL DEFAULT '', "
               "`block_member` TINYINT NOT NULL DEFAULT 0, "
               "`open` TINYINT NULL DEFAULT 1, "
               "`picked_by` VARCHAR(40) NOT NULL, "
               "`picked_at` DATETIME NOT NULL, "
               "`done_at` DATETIME NULL DEFAULT NULL, "
               "PRIMARY KEY (`id`), UNIQUE KEY `uk_open_item` (`kind`, `item`, `open`)"
               ") ENGINE=InnoDB DEFAULT CHARSET=gbk",
               error) &&
           runStatement(db,
               "CREATE TABLE IF NOT EXISTS `broadcast_delivery` ("
               "`job_id` BIGINT UNSIGNED NOT NULL, "
               "`server_id` VARCHAR(40) NOT NULL, "
               "`sent` DATETIME NULL DEFAULT NULL, "
               "PRIMARY KEY (`job_id`, `server_id`), KEY `ix_server` (`server_id`, `sent`)"
               ") ENGINE=InnoDB",
               error);
}

bool ServerRegistry::beat(bool first) {
    ServerFigures f = figures_ ? figures_() : ServerFigures{};
    ConnectGuard db(pool_);
    if (!db) return false;
    std::string error;
    if (first && !ensureTables(*db.get(), error)) {
        // Said once: the heartbeat tries again every few seconds.
        if (!tablesReported_) Logger::GetInstance().log(0, "server registry: cannot make its tables: %s", error.c_str());
        tablesReported_ = true;
        return false;
    }
    db->SelectDb(kRankDatabase);
    const int32_t written = db->Execute(
        "INSERT INTO `server_registry` (server_id, host, gs_port, page, version, started, heartbeat, game_servers, "
        "queue_depth, health) VALUES ('%s', '%s', %d, '%s', '%s', UTC_TIMESTAMP(), UTC_TIMESTAMP(), %lld, %lld, '%s') "
        "ON DUPLICATE KEY UPDATE heartbeat = UTC_TIMESTAMP(), game_servers = VALUES(game_servers), "
        "queue_depth = VALUES(queue_depth), health = VALUES(health)",
        id_.c_str(), db->Escape(identity_.host).c_str(), static_cast<int>(identity_.gsPort),
        db->Escape(identity_.page).c_str(), db->Escape(identity_.version).c_str(),
        static_cast<long long>(f.gameServers), static_cast<long long>(f.queueDepth), db->Escape(f.health).c_str());
    if (written < 0) return false;
    if (first) {
        db->Execute("DELETE FROM `server_registry` WHERE heartbeat < UTC_TIMESTAMP() - INTERVAL %d SECOND",
                    kForgetSeconds);
    }
    return true;
}

bool ServerRegistry::start(Identity identity, std::string& error) {
    if (thread_.joinable()) return joined();
    identity_ = std::move(identity);
    const bool written = beat(true);
    {
        std::lock_guard<std::mutex> lk(mutex_);
        joined_ = written;
        stopping_ = false;
    }
    if (written) {
        Logger::GetInstance().log(0, "server registry: this server is %s (%s:%d)", id_.c_str(),
                                  identity_.host.c_str(), static_cast<int>(identity_.gsPort));
    } else {
        error = "its row could not be written";
    }
    thread_ = std::thread([this] { run(); });
    return written;
}

void ServerRegistry::run() {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!wake_.wait_for(lk, std::chrono::milliseconds(kHeartbeatMs), [this] { return stopping_; })) {
        const bool first = !joined_;
        lk.unlock();
        const bool written = beat(first);
        lk.lock();
        if (written && !joined_) {
            joined_ = true;
            Logger::GetInstance().log(0, "server registry: this server is %s (%s:%d)", id_.c_str(),
                                      identity_.host.c_str(), static_cast<int>(identity_.gsPort));
        }
    }
    lk.unlock();
    {
        ConnectGuard db(pool_);
        if (db) {
            db->SelectDb(kRankDatabase);
            db->Execute("UPDATE `server_registry` SET stopped = UTC_TIMESTAMP() WHERE server_id = '%s'", id_.c_str());
        }
    }
    lk.lock();
    finished_ = true;
    wake_.notify_all();
}

bool ServerRegistry::stop() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (!thread_.joinable()) return finished_ || !stopping_;
    stopping_ = true;
    wake_.notify_all();
    // A database that does not answer holds the last heartbeat or the stopped mark up to its read
    // time-out: the stop does not wait for that. The row then goes as its heartbeat ages.
    if (wake_.wait_for(lk, std::chrono::milliseconds(kStopWaitMs), [this] { return finished_; })) {
        lk.unlock();
        thread_.join();
        return true;
    }
    thread_.detach();
    return false;
}

bool ServerRegistry::joined() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return joined_;
}

std::vector<RegisteredServer> ServerRegistry::list(MySqlConnection& db, bool& failed) {
    std::vector<RegisteredServer> out;
    db.SelectDb(kRankDatabase);
    const std::string sql =
        "SELECT server_id, host, gs_port, page, version, started, heartbeat, "
        "TIMESTAMPDIFF(SECOND, heartbeat, UTC_TIMESTAMP()), game_servers, queue_depth, health, " +
        liveServerCondition("r") + ", stopped IS NOT NULL FROM `server_registry` r WHERE heartbeat >= UTC_TIMESTAMP() - INTERVAL " +
        std::to_string(kListedGoneSeconds) + " SECOND ORDER BY started, server_id";
    failed = !db.QueryText(sql);
    if (failed) return out;
    while (db.FetchRow()) {
        RegisteredServer s;
        s.id = db.readstr();
        s.host = db.readstr();
        s.gsPort = static_cast<int32_t>(toInt(db.readstr()));
        s.page = db.readstr();
        s.version = db.readstr();
        s.started = db.readstr();
        s.heartbeat = db.readstr();
        s.heartbeatAge = toInt(db.readstr());
        s.gameServers = toInt(db.readstr());
        s.queueDepth = toInt(db.readstr());
        s.health = db.readstr();
        s.live = db.readstr() == "1";
        s.stopped = db.readstr() == "1";
        out.push_back(std::move(s));
    }
    return out;
}
