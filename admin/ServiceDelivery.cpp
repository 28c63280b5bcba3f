#include "admin/ServiceDelivery.h"

#include <mysql.h>

#include <cstdlib>
#include <vector>

#include "admin/AdminLog.h"
#include "admin/ServerRegistry.h"
#include "db/MySqlConnection.h"
#include "db/ConnectionPool.h"
#include "log/Logger.h"
#include "rank/RankStatements.h"

namespace {

// Closed jobs and their delivery rows are kept this long, for the operator to look into.
constexpr int kKeepClosedSeconds = 24 * 3600;
// Ticks between two clean-ups of old jobs.
constexpr uint32_t kCleanupTicks = 600;

const char* kindName(SharedItem::Kind kind) { return kind == SharedItem::Kind::Ban ? "ban" : "msg"; }

int64_t toInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

struct Job {
    uint64_t id = 0;
    SharedItem item;
};

Job readJob(MySqlConnection& db) {
    Job job;
    job.id = static_cast<uint64_t>(std::strtoull(db.readstr().c_str(), nullptr, 10));
    job.item.kind = db.readstr() == "ban" ? SharedItem::Kind::Ban : SharedItem::Kind::RoomMessage;
    job.item.usersn = static_cast<int32_t>(toInt(db.readstr()));
    job.item.payload = db.readstr();
    job.item.blockMember = db.readstr() == "1";
    return job;
}

}  // namespace

ServiceDelivery::ServiceDelivery(ConnectionPool& pool, const ServerRegistry& registry)
    : pool_(pool), registry_(registry) {}

bool ServiceDelivery::share(AdminActions& dlg, const SharedItem& item) {
    if (!registry_.joined()) return false;
    const std::string& me = registry_.id();
    {
        ConnectGuard db(pool_);
        if (!db) return false;
        db->SelectDb(kRankDatabase);
        if (!db->Query("SELECT COUNT(*) FROM `server_registry` r WHERE %s AND r.server_id <> '%s'",
                       liveServerCondition("r").c_str(), me.c_str()) ||
            !db->FetchRow())
            return false;
        const bool alone = toInt(db->readstr()) == 0;
        const std::string payload = db->Escape(item.payload);
        if (alone) {
            // A job still open for the row (its other servers went away meanwhile) is finished by
            // the ticks, which know what this server has sent of it already.
            if (!db->Query("SELECT COUNT(*) FROM `broadcast_job` WHERE kind = '%s' AND item = MD5(CONCAT(%d, ':', "
                           "'%s')) AND open IN (1, 2)",
                           kindName(item.kind), item.usersn, payload.c_str()) ||
                !db->FetchRow() || toInt(db->readstr()) == 0)
                return false;
        }

        // Only a row that is still pending makes a job: a list read before another server
        // marked the row brings nothing back. Nor does a row whose job is being closed: it was
        // sent, and the server closing the job marks it.
        const std::string pending =
            (item.kind == SharedItem::Kind::Ban
                 ? "SELECT 1 FROM `autoblock` WHERE block = 0 AND usersn = " + std::to_string(item.usersn) +
                       " AND usernick = '" + payload + "'"
                 : "SELECT 1 FROM `broad_msg` WHERE bup = 0 AND usersn = " + std::to_string(item.usersn) +
                       " AND msg = '" + payload + "'") +
            " AND NOT EXISTS (SELECT 1 FROM `broadcast_job` c WHERE c.kind = '" + kindName(item.kind) +
            "' AND c.item = MD5(CONCAT(" + std::to_string(item.usersn) + ", ':', '" + payload + "')) AND c.open = 2)";
        int32_t recorded = 0;
        if (!alone) {
            QuietErrors quietly(*db.get());
            recorded = db->Execute(
                "INSERT IGNORE INTO `broadcast_job` (kind, item, usersn, payload, block_member, open, picked_by, "
                "picked_at) SELECT '%s', MD5(CONCAT(%d, ':', '%s')), %d, '%s', %d, 1, '%s', UTC_TIMESTAMP() FROM DUAL "
                "WHERE EXISTS (%s)",
                kindName(item.kind), item.usersn, payload.c_str(), item.usersn, payload.c_str(),
                item.blockMember ? 1 : 0, me.c_str(), pending.c_str());
        }
        if (recorded == 1) {
            const auto job = static_cast<unsigned long long>(mysql_insert_id(db->handle()));
            // Every server live now owes the row to its game servers; this one always does.
            const int32_t servers = db->Execute(
                "INSERT IGNORE INTO `broadcast_delivery` (job_id, server_id) SELECT %llu, r.server_id FROM "
                "`server_registry` r WHERE %s OR r.server_id = '%s'",
                job, liveServerCondition("r").c_str(), me.c_str());
            ADMIN_LOG(5, "%s SN %d: job %llu for %d servers", kindName(item.kind), item.usersn, job,
                      static_cast<int>(servers));
        }
    }
    deliverOwn(dlg);
    return true;
}

void ServiceDelivery::tick(AdminActions& dlg) {
    if (!registry_.joined()) return;
    deliverOwn(dlg);
    closeDone(dlg);
    if (++ticks_ % kCleanupTicks != 0) return;
    ConnectGuard db(pool_);
    if (!db) return;
    db->SelectDb(kRankDatabase);
    db->Execute("DELETE FROM `broadcast_job` WHERE open IS NULL AND done_at < UTC_TIMESTAMP() - INTERVAL %d SECOND",
                kKeepClosedSeconds);
    db->Execute("DELETE d FROM `broadcast_delivery` d LEFT JOIN `broadcast_job` j ON j.id = d.job_id "
                "WHERE j.id IS NULL");
}

void ServiceDelivery::deliverOwn(AdminActions& dlg) {
    const std::string& me = registry_.id();
    std::vector<Job> claimed;
    {
        ConnectGuard db(pool_);
        if (!db) return;
        db->SelectDb(kRankDatabase);
        if (!db->Query("SELECT j.id, j.kind, j.usersn, j.payload, j.block_member FROM `broadcast_delivery` d "
                       "JOIN `broadcast_job` j ON j.id = d.job_id "
                       "WHERE d.server_id = '%s' AND d.sent IS NULL AND j.open = 1 ORDER BY j.id",
                       me.c_str()))
            return;
        std::vector<Job> owed;
        while (db->FetchRow()) owed.push_back(readJob(*db.get()));
        // The claim comes before the sending: a server that stops between the two has sent
        // nothing and sends nothing later, but never sends twice.
        for (Job& job : owed) {
            if (db->Execute("UPDATE `broadcast_delivery` SET sent = UTC_TIMESTAMP() WHERE job_id = %llu AND "
                            "server_id = '%s' AND sent IS NULL",
                            static_cast<unsigned long long>(job.id), me.c_str()) == 1)
                claimed.push_back(std::move(job));
        }
    }
    for (const Job& job : claimed) {
        if (job.item.kind == SharedItem::Kind::Ban) dlg.SendBan(job.item.usersn, job.item.payload);
        else dlg.SendRoomMessage(job.item.usersn, job.item.payload);
    }
}

void ServiceDelivery::closeDone(AdminActions& dlg) {
    struct Open {
        Job job;
        int64_t age = 0;
        int64_t deliveries = 0;
        int64_t owedByLive = 0;
        std::string owing;
        bool pickerLive = false;
        bool closing = false;  // a server began closing it and did not finish
    };
    std::vector<Open> open;
    std::vector<Open> done;
    {
        ConnectGuard db(pool_);
        if (!db) return;
        db->SelectDb(kRankDatabase);
        const std::string live = liveServerCondition("r");
        const std::string sql =
            "SELECT j.id, j.kind, j.usersn, j.payload, j.block_member, "
            "TIMESTAMPDIFF(SECOND, j.picked_at, UTC_TIMESTAMP()), COUNT(d.server_id), "
            "COALESCE(SUM(d.sent IS NULL AND " + live + "), 0), "
            "COALESCE(GROUP_CONCAT(CASE WHEN d.sent IS NULL AND d.server_id IS NOT NULL THEN CONCAT(d.server_id, ' ', "
            "COALESCE(r.host, '?'), ':', COALESCE(r.gs_port, 0)) END ORDER BY d.server_id SEPARATOR ', '), ''), "
            "EXISTS (SELECT 1 FROM `server_registry` p WHERE p.server_id = j.picked_by AND " +
            liveServerCondition("p") +
            "), j.open = 2 FROM `broadcast_job` j LEFT JOIN `broadcast_delivery` d ON d.job_id = j.id "
            "LEFT JOIN `server_registry` r ON r.server_id = d.server_id WHERE j.open = 1 OR (j.open = 2 AND "
            "j.done_at < UTC_TIMESTAMP() - INTERVAL " + std::to_string(kClosingRetrySeconds) + " SECOND) "
            "GROUP BY j.id, j.kind, j.usersn, j.payload, j.block_member, j.picked_at, j.picked_by, j.open, j.done_at "
            "ORDER BY j.id";
        if (!db->QueryText(sql)) return;
        while (db->FetchRow()) {
            Open o;
            o.job = readJob(*db.get());
            o.age = toInt(db->readstr());
            o.deliveries = toInt(db->readstr());
            o.owedByLive = toInt(db->readstr());
            o.owing = db->readstr();
            o.pickerLive = db->readstr() == "1";
            o.closing = db->readstr() == "1";
            open.push_back(std::move(o));
        }
        for (Open& o : open) {
            if (o.closing) {
                // Its closer stopped (or its database failed) between closing the job and marking
                // the row: one server marks it now.
                if (db->Execute("UPDATE `broadcast_job` SET done_at = UTC_TIMESTAMP() WHERE id = %llu AND open = 2 "
                                "AND done_at < UTC_TIMESTAMP() - INTERVAL %d SECOND",
                                static_cast<unsigned long long>(o.job.id), kClosingRetrySeconds) == 1)
                    done.push_back(std::move(o));
                continue;
            }
            if (o.deliveries == 0) {
                // Its server stopped between recording the job and its deliveries: the row was
                // sent nowhere, so it is left to be picked up again.
                if ((!o.pickerLive && o.age > ServerRegistry::kGoneSeconds) || o.age > kDeliveryLimitSeconds)
                    db->Execute("DELETE FROM `broadcast_job` WHERE id = %llu AND open = 1",
                                static_cast<unsigned long long>(o.job.id));
                continue;
            }
            if (o.owedByLive > 0 && o.age <= kDeliveryLimitSeconds) continue;
            // One server closes the job, whichever comes first: it is closing (open = 2) until the
            // row is marked, and a pass that finds the row still pending meanwhile makes no new job.
            if (db->Execute("UPDATE `broadcast_job` SET open = 2, done_at = UTC_TIMESTAMP() WHERE id = %llu AND "
                            "open = 1",
                            static_cast<unsigned long long>(o.job.id)) == 1)
                done.push_back(std::move(o));
        }
    }
    for (const Open& o : done) {
        const SharedItem& item = o.job.item;
        const bool marked = item.kind == SharedItem::Kind::Ban ? dlg.MarkBan(item.usersn, item.payload, item.blockMember)
                                                               : dlg.MarkRoomMessage(item.usersn);
        if (marked) {
            ConnectGuard db(pool_);
            if (db) {
                db->SelectDb(kRankDatabase);
                db->Execute("UPDATE `broadcast_job` SET open = NULL, done_at = UTC_TIMESTAMP() WHERE id = %llu AND "
                            "open = 2",
                            static_cast<unsigned long long>(o.job.id));
            }
        }
        if (!o.owing.empty())
            Logger::GetInstance().log(0, "%s SN %d marked handled without the game servers of: %s",
                                      item.kind == SharedItem::Kind::Ban ? "ban" : "room message", item.usersn,
                                      o.owing.c_str());
    }
}
