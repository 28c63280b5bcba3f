#pragma once
// The roll-over of the week and month ranking tables: each table's rows go to <table>_archive
// under the label of the period that ends, and the table starts empty.
//
// The table is swapped, not emptied: a fresh empty copy is made beside it and one RENAME TABLE
// puts it in the table's place, so every statement of a ranking writer lands wholly either in the
// ended period (then archived) or in the new one. A writer that read a row before the swap and
// rewrites it after finds no row to match in the new table: its compare-and-set matches nothing,
// and it reads the key again, so neither its read nor a row kept in memory brings an old period's
// entries into the new one.
//
// The tables may have exactly the described columns (keyname, the slot columns, lasttime, with or
// without an index on keyname) or the packaged schema's `id` and `uk_keyname` besides: the archive
// is made from the table's own definition with its unique keys and auto-increment taken away. A
// reset that fails leaves no table of its own making behind.
//
// Which server performs a reset is decided by the database: each reset is first recorded in
// period_reset, whose key (tablename, period) lets one insert win; whoever loses skips.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "rank/PeriodSchedule.h"

class MySqlConnection;

/// The period tables, in the order of their /metrics slots: the week tables, then the month ones.
inline constexpr size_t kPeriodTableCount = 4;
inline constexpr const char* kPeriodTables[kPeriodTableCount] = {"couple_rank_week", "game_rank_week",
                                                                 "couple_rank_month", "game_rank_month"};
/// The two tables (couple, score) of a kind.
const char* const* periodTablesOf(PeriodKind kind);
/// The slot of a table in kPeriodTables, or -1.
int periodTableSlot(const std::string& table);

/// One reset to perform.
struct PeriodResetRequest {
    PeriodKind kind = PeriodKind::Week;
    std::string label;  ///< the archived rows' period ("2026-W51")
    /// The reset's key in period_reset: the label for a reset at a boundary; a reset by hand adds
    /// its time, so that the boundary's own reset still follows.
    std::string claim;
    time_t at = 0;       ///< the reset's time, as the archive and period_reset record it
    std::string server;  ///< who performs it, as period_reset records it
    int32_t keep = 0;    ///< archived periods kept per table; 0 all
};

/// What became of one table.
struct TableReset {
    std::string table;
    bool performed = false;  ///< false and no error: another server had recorded this reset
    int64_t rows = 0;        ///< rows archived
    std::string error;       ///< why the reset failed (nothing was lost: see resetPeriodTables)
};

/// Creates period_reset when it is missing. False with error when that failed.
bool ensurePeriodResetTable(MySqlConnection& db, std::string& error);

/// Resets both tables of the kind. A table whose reset another server recorded is skipped. When
/// the swap fails the record is taken back, so the reset is tried again; when the copy into the
/// archive fails after the swap, the ended period's rows stay in <table>_old for the operator.
/// Logs each reset on channel 0. The thread that holds db.
std::vector<TableReset> resetPeriodTables(MySqlConnection& db, const PeriodResetRequest& request);

/// True when period_reset has no record of a boundary of table yet (resets by hand do not count).
bool neverReset(MySqlConnection& db, const std::string& table, bool& failed);

/// Records, without archiving, that the period ending under claim was under way when the resets
/// were turned on, so that the first reset is that of the next boundary (another server may
/// record it first; either is fine).
void recordFirstBoundary(MySqlConnection& db, const std::string& table, const std::string& claim, time_t at,
                         const std::string& server);

/// The time of the last reset of each period table (0 none), from period_reset.
std::vector<time_t> lastResetTimes(MySqlConnection& db);
