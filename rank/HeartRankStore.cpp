/*
 * Enters couple results into a ranking table and reads a couple key's row back. The Heart struct
 * supplies the statements, merge rules and log lines with which the shared rankstore templates
 * work. Both inserts run through InsertHeartRanks, which selects the database, builds the key,
 * takes the key lock and hands the batch to rankstore::enter. Log lines collect in RankLines for
 * the caller to write once the lock is gone.
 */
#include "rank/HeartRankStore.h"

#include <cstring>
#include <string>

#include "db/MySqlConnection.h"
#include "log/Logger.h"
#include "base/Thread.h"
#include "rank/RankLines.h"
#include "rank/RankLockRegistry.h"
#include "rank/RankMerge.h"
#include "rank/RankStatements.h"
#include "rank/RankStore.h"

namespace {

// A null nickname counts as length 0 and so fails the test in mayOpenRow instead of reaching
// strlen.
size_t nickLength(const char* nick) { return nick ? std::strlen(nick) : 0; }

// The couple family for the shared store skeleton (rank/RankStore.h).
struct Heart {
    using Entry = THeartrankinfo;
    using Result = HeartResult;
    static constexpr const char* kName = "心数榜";
    static constexpr size_t kSlotColumns = kHeartSlotColumns;
    static constexpr size_t kWritten[] = {0, 1, 4, 5};  // m_snN, f_snN, HeartPointN, midN
    static constexpr bool kReadTimedFromLock = true;

    static Entry fromColumns(const std::string (&columns)[kSlotColumns], int32_t position) {
        return HeartSlotFromColumns(columns, position);
    }
    static std::string read(const char* table, const std::string& key) { return HeartReadStatement(table, key); }
    static std::string insert(const char* table, const std::string& key, const Result& r) {
        return HeartInsertStatement(table, key, r.m_sn, r.f_sn, r.HeartPoint, r.MidMode);
    }
    static std::string update(const char* table, const std::string& key, const std::vector<Entry>& candidates) {
        return HeartUpdateStatement(table, key, candidates);
    }
    static std::string compare(const std::vector<RowImage>& images) { return HeartRowCompare(images); }
    static RowImage written(const std::vector<Entry>& entries) { return HeartWrittenImage(entries); }
    // Lengths are bytes, not characters: with HeartPoint 1, nicknames of 2 and 5 bytes pass, while
    // 1 and 5 bytes fail.
    static bool mayOpenRow(const Result& r) {
        return r.HeartPoint >= 1 && nickLength(r.m_nick) >= 2 && nickLength(r.f_nick) >= 2;
    }
    static bool mayMerge(const Result& r) { return r.m_sn != 0 && r.f_sn != 0; }
    // The result becomes an entry with its own copies of the nicknames, and stored is const, so
    // the entries read stay as they were for the later compare.
    static MergeOutcome<Entry> merge(const std::vector<Entry>& stored, const Result& r, int32_t RankMode) {
        THeartrankinfo entry;
        entry.m_sn = r.m_sn;
        entry.f_sn = r.f_sn;
        CopyNick(entry.m_nick, r.m_nick);
        CopyNick(entry.f_nick, r.f_nick);
        entry.HeartPoint = r.HeartPoint;
        entry.mid = r.MidMode;
        return MergeCouple(stored, entry, RankMode);
    }
    // Copies the full kNickSize bytes, terminator and whatever follows it included.
    static void keepNicks(Entry& e, const Entry& before) {
        std::memcpy(e.m_nick, before.m_nick, kNickSize);
        std::memcpy(e.f_nick, before.f_nick, kNickSize);
    }
    // Only the first byte is cleared: the texts read as empty while later bytes remain, so compare
    // such buffers as strings, not with memcmp.
    static void clearNicks(Entry& e) { e.m_nick[0] = e.f_nick[0] = '\0'; }
    static void sort(std::vector<Entry>& list, int32_t RankMode) { SortCouples(list, RankMode); }

    using Batch = rankstore::Batch<Heart>;
    static bool traced(const Batch& b, const Result& r) {
        return static_cast<uint32_t>(r.m_sn) == b.debugSN || static_cast<uint32_t>(r.f_sn) == b.debugSN;
    }
    // The statement comes from db.lastQuery(), so this must run before db executes another one.
    // The log line is added whether or not writeDown is set.
    static void readFailed(MySqlConnection& db, RankLines& lines, size_t j, bool writeDown) {
        if (writeDown) rankstore::toFailedStatementFile(db.lastQuery());
        lines.add(j, 6, "心数榜: 查询失败");
    }
    // The two lines are independent: channel 6 follows outRankLog and channel 9 the traced SN, so
    // a new row can give none, one or both. The rank in the text is fixed at 1 because the new row
    // holds just this result.
    static void newRowLines(Batch& b, size_t j, int32_t affected) {
        const Result& r = b.results[j];
        if (b.outRankLog) b.lines.add(j, 6, formatString("心数榜: 插入新数据 [%s] [%d]", b.key.c_str(), r.HeartPoint));
        if (traced(b, r)) {
            b.lines.add(j, 9,
                        formatString("心数榜[%s] 无数据: 插入新数据[%d] 返回SN[%d-%d] 新的排名1", b.key.c_str(), affected,
                                     r.m_sn, r.f_sn));
        }
    }
    static void newRowFailedLine(Batch& b, size_t j) {
        b.lines.add(j, 9, formatString("心数榜[%s]: 插入新数据 失败!", b.key.c_str()));
    }
    // One line per row read, when the couple is traced by its male SN (both SNs set) or its female SN.
    static void rowsReadLines(const Batch& b, RankLines& lines, size_t j, uint64_t count) {
        const Result& r = b.results[j];
        // With debugSN 7, the couple 7-0 gives no line but 0-7 does, as the female SN is tested
        // alone.
        const bool tracedRead = (r.m_sn != 0 && r.f_sn != 0 && static_cast<uint32_t>(r.m_sn) == b.debugSN) ||
                                static_cast<uint32_t>(r.f_sn) == b.debugSN;
        if (!tracedRead) return;
        for (uint64_t k = 0; k < count; ++k) lines.add(j, 9, formatString("心数榜[%s]: 查询数据库 返回数据", b.key.c_str()));
    }
    static void mergedLine(const Batch& b, RankLines& lines, size_t j) {
        if (traced(b, b.results[j])) lines.add(j, 9, formatString("心数榜[%s]: 更新数据库 缓存链表 前10名数据", b.key.c_str()));
    }
    // Added for traced and untraced couples alike; whether ms is too long is for the caller to
    // decide.
    static void slowWriteLine(const Batch& b, RankLines& lines, size_t j, int ms) {
        const Result& r = b.results[j];
        lines.add(j, 5, formatString("心数榜[%s] 插入[%s] 耗时过大 %d , [%d-%d]", b.table, b.key.c_str(), ms, r.m_sn, r.f_sn));
    }
    static void enteredLine(const Batch& b, RankLines& lines, size_t j, int slot) {
        const Result& r = b.results[j];
        if (traced(b, r)) {
            lines.add(j, 5, formatString("心数榜[%s]: 返回SN[%d-%d] 新的排名%d", b.key.c_str(), r.m_sn, r.f_sn, slot));
        }
    }
    static void queryRowLine(const char* table, const std::string& key, int rows) {
        Logger::GetInstance().log(9, "心数榜 %s.[%s]: 查询数据库 返回数据 %d", table, key.c_str(), rows);
    }
};

}  // namespace

void InsertHeartRanks(MySqlConnection& db, const RankSettings& config, const char* table, int32_t RoomKink, int32_t GameMode,
                      uint16_t MusicCode, const std::vector<HeartResult>& results, std::vector<int>& outcomes,
                      RankLines& lines, RankRowCache<THeartrankinfo>* cache) {
    // Done before the early returns, so each result has an outcome even when nothing ran;
    // InsertHeartRank relies on this when it reads outcomes[0].
    outcomes.assign(results.size(), 0);
    if (results.empty()) return;
    // Nothing runs in whichever database the connection had before.
    if (db.SelectDb(kRankDatabase) != 0) {
        // The outcomes stay 0 here, which also means an unchanged top ten; the retry mark tells
        // the two apart.
        for (size_t j = 0; j < results.size(); ++j) lines.markRetry(j);
        return;
    }
    const std::string key = CoupleKey(RoomKink, GameMode, MusicCode);
    // dwDebugSN is loaded once, so a change while the batch runs cannot trace only part of it.
    Heart::Batch batch{db, table, key, results, outcomes, lines, config.dwDebugSN.load(), config.RankMode,
                       config.bOutRankLog, cache};
    // Measured from before the lock wait, so a long wait shows in the slow-read warning.
    const uint32_t t0 = orvo::getTick();
    // Held until the function returns, across the read, merge and rewrite, so that workers sharing
    // this key take turns instead of racing each other to the rewrite.
    RankKeyLock lock(RoomKink, GameMode, MusicCode, 1, 1);
    rankstore::enter(batch, 0, results.size(), t0);
}

int InsertHeartRank(MySqlConnection& db, const RankSettings& config, const char* table, int32_t m_sn, const char* m_nick, int32_t f_sn,
                    const char* f_nick, int32_t RoomKink, int32_t GameMode, uint16_t MusicCode, int32_t HeartPoint,
                    bool MidMode) {
    // Null nicknames become empty texts. A batch of one takes the same path as a larger one, but
    // without a row cache.
    std::vector<HeartResult> one{{m_sn, m_nick ? m_nick : "", f_sn, f_nick ? f_nick : "", HeartPoint, MidMode}};
    std::vector<int> outcomes;
    RankLines lines(1);
    InsertHeartRanks(db, config, table, RoomKink, GameMode, MusicCode, one, outcomes, lines);
    // The key lock ended with InsertHeartRanks, so writing the log does not hold up workers
    // waiting for this key.
    lines.writeAll();
    return outcomes[0];
}

int QueryHeartRank(MySqlConnection& db, const RankSettings& config, const char* table, int32_t sn, int32_t RoomKink, int32_t GameMode,
                   uint16_t MusicCode, std::vector<THeartrankinfo>& list) {
    const bool traced = static_cast<uint32_t>(sn) == config.dwDebugSN.load();
    // Cleared before the read, so a failed query cannot leave entries of an earlier call in list.
    list.clear();
    db.SelectDb(kRankDatabase);
    const std::string key = CoupleKey(RoomKink, GameMode, MusicCode);
    if (traced) Logger::GetInstance().log(3, "正在执行 心数榜 %s.[%s] 查询", table, key.c_str());
    return rankstore::query<Heart>(db, table, key, traced, list, config.RankMode, sn != 0);
}
