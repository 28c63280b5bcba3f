/*
 * Starts a new week or month in the ranking tables and keeps the ended rows in archive tables. For
 * each table resetPeriodTables takes a named lock, then resetTable claims the period in
 * period_reset, swaps in an empty table, copies the old rows to the archive and drops the old
 * table. The claim's unique key keeps one period from being reset twice, and rows_archived tells
 * finished resets from interrupted ones. neverReset, recordFirstBoundary and lastResetTimes use
 * the same record and need the ranking database selected.
 */
#include "rank/PeriodReset.h"

#include <mysql.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "db/MySqlConnection.h"
#include "log/Logger.h"
#include "rank/RankStatements.h"

namespace {

constexpr unsigned kDuplicateKey = 1062;
// Waited per table, so one call can spend up to 120 seconds on its two locks.
constexpr int kResetLockSeconds = 60;

const char* const kWeekTables[2] = {"couple_rank_week", "game_rank_week"};
const char* const kMonthTables[2] = {"couple_rank_month", "game_rank_month"};

// Call it before the next statement on db, which would replace the error number and text.
std::string lastError(MySqlConnection& db) { return std::to_string(mysql_errno(db.handle())) + " " + mysql_error(db.handle()); }

// A count of 0 is success, as for a CREATE or DROP that affects no rows; error is written only on
// failure.
bool run(MySqlConnection& db, const std::string& sql, std::string& error) {
    if (db.ExecuteText(sql) >= 0) return true;
    error = lastError(db);
    return false;
}

// A false result means the table is absent only when failed is false too.
bool tableExists(MySqlConnection& db, const std::string& table, bool& failed) {
    failed = !db.QueryText("SHOW TABLES LIKE '" + table + "'");
    return !failed && db.NumRows() > 0;
}

// The names of the unique indexes (the primary key among them) of a table, and the definition of
// each auto-increment column; the columns of keyname's definition that an index on it needs.
struct ArchiveShape {
    std::vector<std::string> uniqueIndexes;
    std::vector<std::pair<std::string, std::string>> autoIncrement;  // (column, COLUMN_TYPE)
    bool keynameIsText = false;                                      // TEXT or BLOB: an index needs a prefix
};

bool readShape(MySqlConnection& db, const std::string& table, ArchiveShape& shape, std::string& error) {
    const std::string t = db.Escape(table);
    // STATISTICS has one row per indexed column. Without DISTINCT a unique index over two columns
    // would come back twice, and the ALTER would try to drop it twice.
    if (!db.QueryText("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                      "AND TABLE_NAME = '" + t + "' AND NON_UNIQUE = 0")) {
        error = lastError(db);
        return false;
    }
    while (db.FetchRow()) shape.uniqueIndexes.push_back(db.readstr());
    if (!db.QueryText("SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, EXTRA FROM information_schema.COLUMNS "
                      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + t + "'")) {
        error = lastError(db);
        return false;
    }
    while (db.FetchRow()) {
        // The initializers run left to right, so the reads must keep the SELECT's column order.
        const std::string column = db.readstr(), type = db.readstr(), dataType = db.readstr(), extra = db.readstr();
        if (extra.find("auto_increment") != std::string::npos) shape.autoIncrement.emplace_back(column, type);
        if (column == "keyname") shape.keynameIsText = dataType.find("text") != std::string::npos || dataType.find("blob") != std::string::npos;
    }
    return true;
}

// The archive has the table's columns after its own key, the period's label and the reset's
// time, so that INSERT ... SELECT o.* fills it whatever the table's columns are. It is made from a
// copy of the table with every unique index and auto-increment taken away (the same key is
// archived once per period), whichever of them the table has: the packaged tables' `id` and
// `uk_keyname`, or none. A failure leaves no half-made table behind.
bool ensureArchive(MySqlConnection& db, const std::string& table, std::string& error) {
    const std::string archive = table + "_archive";
    bool failed = false;
    if (tableExists(db, archive, failed)) return true;
    if (failed) {
        error = lastError(db);
        return false;
    }
    // Built under a temporary name and renamed last, so other connections never meet a half-shaped
    // archive. A leftover of an interrupted attempt is dropped first.
    const std::string making = archive + "_new";
    if (!run(db, "DROP TABLE IF EXISTS `" + making + "`", error)) return false;
    if (!run(db, "CREATE TABLE `" + making + "` LIKE `" + table + "`", error)) return false;
    ArchiveShape shape;
    std::string alter = "ALTER TABLE `" + making + "` ";
    bool made = readShape(db, making, shape, error);
    if (made) {
        // MySQL allows one auto-increment column per table and wants it indexed, so the old one
        // must give way to archive_id in the same ALTER. An int id as primary key plus uk_keyname
        // yields MODIFY id int NOT NULL, DROP PRIMARY KEY, DROP INDEX uk_keyname, then the ADD
        // parts.
        for (const auto& [column, type] : shape.autoIncrement) alter += "MODIFY `" + column + "` " + type + " NOT NULL, ";
        for (const std::string& index : shape.uniqueIndexes)
            alter += index == "PRIMARY" ? std::string("DROP PRIMARY KEY, ") : "DROP INDEX `" + index + "`, ";
        alter += "ADD `archive_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY FIRST, "
                 "ADD `period` VARCHAR(16) NOT NULL AFTER `archive_id`, "
                 "ADD `reset_at` DATETIME NOT NULL AFTER `period`, "
                 "ADD KEY `k_period_keyname` (`period`, `keyname`" +
                 std::string(shape.keynameIsText ? "(64)" : "") + ")";
        made = run(db, alter, error) && run(db, "RENAME TABLE `" + making + "` TO `" + archive + "`", error);
    }
    if (!made) {
        // A separate string, so a failing cleanup cannot overwrite the error being returned.
        std::string ignored;
        run(db, "DROP TABLE IF EXISTS `" + making + "`", ignored);
    }
    return made;
}

// One table under the server-wide reset lock of the table.
TableReset resetTable(MySqlConnection& db, const char* table, const PeriodResetRequest& r) {
    // Neither performed nor an error means the period was already claimed. An error alone means
    // the table was not swapped. Both together mean the new period runs but the _old table still
    // needs attention.
    TableReset out;
    out.table = table;
    const std::string t = table;
    const std::string when = utcDateTime(r.at);
    const std::string server = db.Escape(r.server);
    {
        QuietErrors quietly(db);
        // The insert is test and claim in one step: of two servers with the same claim, the second
        // gets the duplicate key and leaves without an error. Looking first and inserting later
        // could let both go on.
        if (db.Execute("INSERT INTO `period_reset` (tablename, period, reset_at, server, action) "
                       "VALUES ('%s', '%s', '%s', '%s', 'reset')",
                       table, db.Escape(r.claim).c_str(), when.c_str(), server.c_str()) < 0) {
            if (mysql_errno(db.handle()) != kDuplicateKey) out.error = "cannot record the reset: " + lastError(db);
            return out;
        }
    }
    // For failures before the swap only: deleting the claim lets a later attempt at the same
    // period through. The reason is built before the DELETE runs, so it still carries the original
    // database error.
    auto takeBack = [&](const std::string& why) {
        out.error = why;
        db.Execute("DELETE FROM `period_reset` WHERE tablename = '%s' AND period = '%s'", table,
                   db.Escape(r.claim).c_str());
        return out;
    };
    std::string error;
    bool failed = false;
    // The swap needs the _old name free, and such a table may hold rows not yet archived, so the
    // reset stops instead of dropping it.
    if (tableExists(db, t + "_old", failed) || failed)
        return takeBack(failed ? lastError(db)
                               : "an earlier reset left `" + t + "_old`: copy its rows into `" + t +
                                     "_archive` and drop it");
    if (!ensureArchive(db, t, error)) return takeBack("cannot make `" + t + "_archive`: " + error);
    // LIKE copies columns and indexes but no rows. The single RENAME moves both names atomically,
    // so workers find either the full table or the empty one; two renames would leave a gap with
    // no table.
    if (!run(db, "DROP TABLE IF EXISTS `" + t + "_fresh`", error) ||
        !run(db, "CREATE TABLE `" + t + "_fresh` LIKE `" + t + "`", error) ||
        !run(db, "RENAME TABLE `" + t + "` TO `" + t + "_old`, `" + t + "_fresh` TO `" + t + "`", error)) {
        std::string ignored;
        run(db, "DROP TABLE IF EXISTS `" + t + "_fresh`", ignored);
        return takeBack("cannot swap in an empty `" + t + "`: " + error);
    }
    // From here the new period runs in the table; the ended one is in _old and is not lost.
    out.performed = true;
    // NULL lets archive_id number itself, label and time fill period and reset_at, and o.* fills
    // the rest. The archive stores label, while period_reset is keyed by claim.
    const int32_t copied = db.Execute("INSERT INTO `%s_archive` SELECT NULL, '%s', '%s', o.* FROM `%s_old` o", table,
                                      db.Escape(r.label).c_str(), when.c_str(), table);
    // The claim stays, since the new period already runs. Its rows_archived remains NULL, so
    // lastResetTimes passes over it, and the _old table stops the next reset.
    if (copied < 0) {
        out.error = "the ended period's rows stay in `" + t + "_old`: copying them into `" + t + "_archive` failed: " +
                    lastError(db);
        return out;
    }
    out.rows = copied;
    // Must follow the copy: a number here, even 0, marks the rows as archived.
    db.Execute("UPDATE `period_reset` SET rows_archived = %d WHERE tablename = '%s' AND period = '%s'",
               static_cast<int>(copied), table, db.Escape(r.claim).c_str());
    if (!run(db, "DROP TABLE `" + t + "_old`", error)) out.error = "cannot drop `" + t + "_old`: " + error;
    // With keep 2 and periods 2026-W08, W09 and W10, the inner query gives W10 and W09, the
    // minimum is W09, and W08 is deleted. With fewer periods than keep, nothing is older than the
    // minimum. The derived table is needed because MySQL refuses a subquery that reads the
    // DELETE's own table directly.
    if (r.keep > 0) {
        // Labels sort as their periods do ("2026-W09" < "2026-W10", "2026-09" < "2026-10").
        db.Execute("DELETE FROM `%s_archive` WHERE period < (SELECT MIN(period) FROM (SELECT DISTINCT period FROM "
                   "`%s_archive` ORDER BY period DESC LIMIT %d) kept)",
                   table, table, static_cast<int>(r.keep));
    }
    return out;
}

}  // namespace

const char* const* periodTablesOf(PeriodKind kind) { return kind == PeriodKind::Week ? kWeekTables : kMonthTables; }

// The slot is also the table's index in the result of lastResetTimes; check for -1 before using it
// as one.
int periodTableSlot(const std::string& table) {
    for (size_t i = 0; i < kPeriodTableCount; ++i) {
        if (table == kPeriodTables[i]) return static_cast<int>(i);
    }
    return -1;
}

bool ensurePeriodResetTable(MySqlConnection& db, std::string& error) {
    // Later statements name tables without a database and readShape asks for DATABASE(), so this
    // selection must come first.
    if (db.SelectDb(kRankDatabase) != 0) {
        error = lastError(db);
        return false;
    }
    return run(db,
               "CREATE TABLE IF NOT EXISTS `period_reset` ("
               "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT, "
               "`tablename` VARCHAR(64) NOT NULL, "
               "`period` VARCHAR(40) NOT NULL, "
               "`reset_at` DATETIME NOT NULL, "
               "`server` VARCHAR(128) NOT NULL, "
               "`action` VARCHAR(16) NOT NULL, "
               "`rows_archived` INT NULL DEFAULT NULL, "
               "PRIMARY KEY (`id`), UNIQUE KEY `uk_table_period` (`tablename`, `period`)"
               ") ENGINE=InnoDB",
               error);
}

std::vector<TableReset> resetPeriodTables(MySqlConnection& db, const PeriodResetRequest& request) {
    std::vector<TableReset> out;
    std::string error;
    const char* const* tables = periodTablesOf(request.kind);
    if (!ensurePeriodResetTable(db, error)) {
        for (int i = 0; i < 2; ++i) out.push_back({tables[i], false, 0, "cannot make period_reset: " + error});
        return out;
    }
    Logger& log = Logger::GetInstance();
    for (int i = 0; i < 2; ++i) {
        const std::string table = tables[i];
        // A reset by hand and one at a boundary of this database server never swap one table at
        // once. Where named locks are not to be had (a Galera node refuses them), the record in
        // period_reset alone keeps two resets of one period apart.
        const std::string lockName = "orvo_period_reset_" + table;
        bool locked = false;
        {
            QuietErrors quietly(db);
            // GET_LOCK answers 1 when taken; a 0 after the timeout or a NULL skips this table, and
            // the loop goes on. If the query itself fails, locked stays false and the reset relies
            // on the claim.
            if (db.Query("SELECT GET_LOCK('%s', %d)", lockName.c_str(), kResetLockSeconds)) {
                if (!db.FetchRow() || db.readstr() != "1") {
                    out.push_back({table, false, 0, "another reset of `" + table + "` is under way"});
                    continue;
                }
                locked = true;
            }
        }
        TableReset done = resetTable(db, tables[i], request);
        // A named lock belongs to its connection, so the same db must release it; each return in
        // resetTable leads back here.
        if (locked) db.Query("SELECT RELEASE_LOCK('%s')", lockName.c_str());
        if (done.performed) {
            log.log(0, "period reset %s %s: %lld rows archived into %s_archive by %s%s%s", table.c_str(),
                    request.label.c_str(), static_cast<long long>(done.rows), table.c_str(), request.server.c_str(),
                    done.error.empty() ? "" : "; ", done.error.c_str());
        } else if (!done.error.empty()) {
            log.log(0, "period reset %s %s failed: %s", table.c_str(), request.label.c_str(), done.error.c_str());
        }
        out.push_back(std::move(done));
    }
    return out;
}

// The doubled percent signs are for the formatter; the server sees '%+%'. A 'first' row counts as
// well, so the answer is false once recordFirstBoundary has stored one.
bool neverReset(MySqlConnection& db, const std::string& table, bool& failed) {
    // Resets by hand (their period carries their time) say nothing about the boundaries.
    failed = !db.Query("SELECT COUNT(*) FROM `period_reset` WHERE tablename = '%s' AND period NOT LIKE '%%+%%'",
                       db.Escape(table).c_str()) ||
             !db.FetchRow();
    return !failed && db.readstr() == "0";
}

void recordFirstBoundary(MySqlConnection& db, const std::string& table, const std::string& claim, time_t at,
                         const std::string& server) {
    // IGNORE leaves an existing claim as it is. The new row takes the claim without a reset, so
    // resetTable with the same claim stops at the duplicate key.
    db.Execute("INSERT IGNORE INTO `period_reset` (tablename, period, reset_at, server, action) "
               "VALUES ('%s', '%s', '%s', '%s', 'first')",
               db.Escape(table).c_str(), db.Escape(claim).c_str(), utcDateTime(at).c_str(), db.Escape(server).c_str());
}

std::vector<time_t> lastResetTimes(MySqlConnection& db) {
    // A slot stays 0 when its table has no finished reset, and all of them do when the query
    // fails.
    std::vector<time_t> out(kPeriodTableCount, 0);
    if (!db.Query("SELECT tablename, MAX(reset_at) FROM `period_reset` "
                  "WHERE action = 'reset' AND rows_archived IS NOT NULL GROUP BY tablename"))
        return out;
    while (db.FetchRow()) {
        std::string table = db.readstr();
        std::string at = db.readstr();
        std::tm tm{};
        const int slot = periodTableSlot(table);
        // timegm reads the fields as UTC, where mktime would apply the local zone: 1970-01-02
        // 00:00:00 gives 86400. Unknown tables and unparsable times are skipped.
        if (slot >= 0 && ::strptime(at.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) out[static_cast<size_t>(slot)] = ::timegm(&tm);
    }
    return out;
}
