#include "rank/HeartRankStore.h"

#include <cstring>
#include <string>

#include "app/GameConfig.h"
#include "db/CMySqlDB.h"
#include "rank/RankLines.h"
#include "log/CLogFile.h"
#include "log/Logger.h"
#include "nilolib/Thread.h"
#include "rank/RankLockRegistry.h"
#include "rank/RankMerge.h"
#include "rank/RankStatements.h"

namespace {

constexpr uint32_t kSlowMs = 1000;
constexpr unsigned kDuplicateKey = 1062;
constexpr unsigned kDeadlock = 1213;  // also a lost Galera certification

std::string escapeFor(void* db, const std::string& text) { return static_cast<CMySqlDB*>(db)->Escape(text); }

// Reads one row's ten slots; image (when given) gets the literals of the columns the rewrite writes.
void readRow(CMySqlDB& db, int32_t rowIndex, std::vector<THeartrankinfo>& out, RowImage* image) {
    for (int32_t i = 0; i < static_cast<int32_t>(kRankSlots); ++i) {
        std::string columns[kHeartSlotColumns];
        bool isValue[kHeartSlotColumns];
        for (size_t c = 0; c < kHeartSlotColumns; ++c) isValue[c] = db.readstr(columns[c]);
        out.push_back(HeartSlotFromColumns(columns, rowIndex * static_cast<int32_t>(kRankSlots) + i));
        if (image) {
            for (size_t c : {0, 1, 4, 5}) image->push_back(ColumnLiteral(isValue[c], columns[c], &escapeFor, &db));
        }
    }
}

void toFailedStatementFile(const std::string& text) { CLogFile::GetInstance().write(text.data(), text.size()); }

size_t nickLength(const char* nick) { return nick ? std::strlen(nick) : 0; }

// The row or rows of a key as a read right after rewriting them to candidates would give them:
// every row holds the ten candidates, with the nickname columns the rewrite does not write.
std::vector<THeartrankinfo> asReread(const std::vector<THeartrankinfo>& before,
                                     const std::vector<THeartrankinfo>& candidates, size_t rows) {
    std::vector<THeartrankinfo> out;
    out.reserve(rows * kRankSlots);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t k = 0; k < kRankSlots; ++k) {
            THeartrankinfo e = k < candidates.size() ? candidates[k] : THeartrankinfo{};
            const size_t at = r * kRankSlots + k;
            if (at < before.size()) {
                std::memcpy(e.m_nick, before[at].m_nick, kNickSize);
                std::memcpy(e.f_nick, before[at].f_nick, kNickSize);
            } else {
                e.m_nick[0] = e.f_nick[0] = '\0';
            }
            e.position = static_cast<int32_t>(at);
            out.push_back(e);
        }
    }
    return out;
}

struct Batch {
    CMySqlDB& db;
    const char* table;
    const std::string& key;
    const std::vector<HeartResult>& results;
    std::vector<int>& outcomes;
    RankLines& lines;
    uint32_t debugSN;
    int32_t RankMode;
    bool outRankLog;

    bool traced(const HeartResult& r) const {
        return static_cast<uint32_t>(r.m_sn) == debugSN || static_cast<uint32_t>(r.f_sn) == debugSN;
    }
    bool tracedRead(const HeartResult& r) const {
        return (r.m_sn != 0 && r.f_sn != 0 && static_cast<uint32_t>(r.m_sn) == debugSN) ||
               static_cast<uint32_t>(r.f_sn) == debugSN;
    }
};

// Enters results [first, last) of the batch, in order, under the key's locks. t0 is the time
// the first read is measured from.
void enter(Batch& b, size_t first, size_t last, uint32_t t0) {
    CMySqlDB& db = b.db;
    const char* table = b.table;
    const char* key = b.key.c_str();
    size_t next = first;
    int attempts = 1;
    auto advance = [&](size_t to) {
        next = to;
        attempts = 1;
        t0 = NILOLIB2::getTick();
    };
    while (next < last) {
        const HeartResult& head = b.results[next];
        if (!db.Query("%s", HeartReadStatement(table, b.key).c_str())) {
            toFailedStatementFile(db.lastQuery());
            b.lines.add(next, 6, "心数榜: 查询失败");
            b.outcomes[next] = -3;
            b.lines.markNotEntered(next);
            advance(next + 1);
            continue;
        }
        const uint32_t readMs = NILOLIB2::getTick() - t0;
        if (readMs > kSlowMs) {
            b.lines.add(next, 5, formatString("心数榜[%s] 查询 [%s] 耗时过大 %d", table, key, static_cast<int>(readMs)));
        }

        const uint64_t rows = db.NumRows();
        if (rows == 0) {
            if (head.HeartPoint < 1 || nickLength(head.m_nick) < 2 || nickLength(head.f_nick) < 2) {
                b.outcomes[next] = -5;
                advance(next + 1);
                continue;
            }
            int32_t affected = db.Execute(
                "%s", HeartInsertStatement(table, b.key, head.m_sn, head.f_sn, head.HeartPoint, head.MidMode).c_str());
            // Another writer created the row first: read it and merge into it.
            if (affected < 0 && mysql_errno(db.handle()) == kDuplicateKey && attempts < kRankWriteAttempts) {
                ++attempts;
                continue;
            }
            if (b.outRankLog) b.lines.add(next, 6, formatString("心数榜: 插入新数据 [%s] [%d]", key, head.HeartPoint));
            if (b.traced(head)) {
                b.lines.add(next, 9,
                            formatString("心数榜[%s] 无数据: 插入新数据[%d] 返回SN[%d-%d] 新的排名1", key, affected,
                                         head.m_sn, head.f_sn));
            }
            if (affected >= 1) {
                b.outcomes[next] = 1;
            } else {
                b.lines.add(next, 9, formatString("心数榜[%s]: 插入新数据 失败!", key));
                b.outcomes[next] = -6;
                b.lines.markNotEntered(next);
            }
            advance(next + 1);
            continue;
        }

        std::vector<THeartrankinfo> stored;
        std::vector<RowImage> images(rows);
        stored.reserve(rows * kRankSlots);
        uint64_t fetched = 0;
        for (; fetched < rows; ++fetched) {
            if (!db.FetchRow()) break;
            readRow(db, static_cast<int32_t>(fetched), stored, &images[fetched]);
        }
        if (fetched < rows) {
            if (b.tracedRead(head)) {
                for (uint64_t r = 0; r < fetched; ++r) b.lines.add(next, 9, formatString("心数榜[%s]: 查询数据库 返回数据", key));
            }
            b.outcomes[next] = -4;
            b.lines.markNotEntered(next);
            advance(next + 1);
            continue;
        }

        // Every remaining result merged in order into the row as entering them one by one
        // would find it; the lines wait until the rewrite has landed.
        RankLines pending(last);
        std::vector<int> outcome(last, 0);
        std::vector<THeartrankinfo> current = stored;
        std::vector<THeartrankinfo> written;
        size_t lastChanged = last;
        for (size_t j = next; j < last; ++j) {
            const HeartResult& r = b.results[j];
            if (b.tracedRead(r)) {
                for (uint64_t k = 0; k < rows; ++k) pending.add(j, 9, formatString("心数榜[%s]: 查询数据库 返回数据", key));
            }
            if (r.m_sn == 0 || r.f_sn == 0) continue;
            THeartrankinfo entry;
            entry.m_sn = r.m_sn;
            entry.f_sn = r.f_sn;
            CopyNick(entry.m_nick, r.m_nick);
            CopyNick(entry.f_nick, r.f_nick);
            entry.HeartPoint = r.HeartPoint;
            entry.mid = r.MidMode;
            MergeOutcome<THeartrankinfo> merged = MergeCouple(current, entry, b.RankMode);
            if (!merged.changed) continue;
            if (b.traced(r)) pending.add(j, 9, formatString("心数榜[%s]: 更新数据库 缓存链表 前10名数据", key));
            outcome[j] = merged.slot == 0 ? -3 : merged.slot;
            current = asReread(current, merged.candidates, rows);
            written = std::move(merged.candidates);
            lastChanged = j;
        }
        auto commit = [&] {
            for (size_t j = next; j < last; ++j) b.outcomes[j] = outcome[j];
            b.lines.take(pending);
            advance(last);
        };
        if (lastChanged == last) {
            commit();
            continue;
        }

        const std::string rewrite = HeartUpdateStatement(table, b.key, written);
        const uint32_t t1 = NILOLIB2::getTick();
        const int32_t affected = db.Execute("%s%s", rewrite.c_str(), HeartRowCompare(images).c_str());
        const int64_t matched = affected < 0 ? -1 : db.MatchedRows();
        const unsigned err = affected < 0 ? mysql_errno(db.handle()) : 0;
        const uint32_t writeMs = NILOLIB2::getTick() - t1;
        if (matched == static_cast<int64_t>(rows)) {
            if (writeMs > kSlowMs) {
                const HeartResult& r = b.results[lastChanged];
                pending.add(lastChanged, 5,
                            formatString("心数榜[%s] 插入[%s] 耗时过大 %d , [%d-%d]", table, key,
                                         static_cast<int>(writeMs), r.m_sn, r.f_sn));
            }
            for (size_t j = next; j < last; ++j) {
                const HeartResult& r = b.results[j];
                if (outcome[j] > 0 && b.traced(r)) {
                    pending.add(j, 5, formatString("心数榜[%s]: 返回SN[%d-%d] 新的排名%d", key, r.m_sn, r.f_sn, outcome[j]));
                }
            }
            commit();
            continue;
        }
        // Someone else wrote the key since it was read (or the database chose this writer as a
        // deadlock's or a certification's loser): read, merge and write again.
        if ((matched >= 0 || err == kDeadlock) && attempts < kRankWriteAttempts) {
            ++attempts;
            continue;
        }
        if (last - next > 1) {
            // Each result then meets the failure on its own, as it would have one by one.
            for (size_t j = next; j < last; ++j) enter(b, j, j + 1, NILOLIB2::getTick());
            advance(last);
            continue;
        }
        // The row still holds an older top ten: no slot is reported, and the plain rewrite is
        // kept for the operator like every other failed ranking statement.
        if (writeMs > kSlowMs) {
            pending.add(next, 5,
                        formatString("心数榜[%s] 插入[%s] 耗时过大 %d , [%d-%d]", table, key, static_cast<int>(writeMs),
                                     head.m_sn, head.f_sn));
        }
        toFailedStatementFile(rewrite);
        pending.add(next, 5, formatString("心数榜[%s] [%s]: 更新数据库 失败!", table, key));
        outcome[next] = 0;
        b.lines.markNotEntered(next);
        commit();
    }
}

}  // namespace

void InsertHeartRanks(CMySqlDB& db, const char* table, int32_t RoomKink, int32_t GameMode, uint16_t MusicCode,
                      const std::vector<HeartResult>& results, std::vector<int>& outcomes, RankLines& lines) {
    GameConfig& config = GameConfig::GetInstance();
    outcomes.assign(results.size(), 0);
    if (results.empty()) return;
    db.SelectDb(kRankDatabase);
    const std::string key = CoupleKey(RoomKink, GameMode, MusicCode);
    Batch batch{db, table, key, results, outcomes, lines, config.dwDebugSN.load(), config.RankMode, config.bOutRankLog};
    // Measured from before the lock wait, so a long wait shows in the slow-read warning.
    const uint32_t t0 = NILOLIB2::getTick();
    RankKeyLock lock(RoomKink, GameMode, MusicCode, 1, 1);
    enter(batch, 0, results.size(), t0);
}

int InsertHeartRank(CMySqlDB& db, const char* table, int32_t m_sn, const char* m_nick, int32_t f_sn,
                    const char* f_nick, int32_t RoomKink, int32_t GameMode, uint16_t MusicCode, int32_t HeartPoint,
                    bool MidMode) {
    std::vector<HeartResult> one{{m_sn, m_nick ? m_nick : "", f_sn, f_nick ? f_nick : "", HeartPoint, MidMode}};
    std::vector<int> outcomes;
    RankLines lines(1);
    InsertHeartRanks(db, table, RoomKink, GameMode, MusicCode, one, outcomes, lines);
    lines.writeAll();
    return outcomes[0];
}

int QueryHeartRank(CMySqlDB& db, const char* table, int32_t sn, int32_t RoomKink, int32_t GameMode,
                   uint16_t MusicCode, std::vector<THeartrankinfo>& list) {
    GameConfig& config = GameConfig::GetInstance();
    Logger& logger = Logger::GetInstance();
    const bool traced = static_cast<uint32_t>(sn) == config.dwDebugSN.load();
    list.clear();

    db.SelectDb(kRankDatabase);
    const std::string key = CoupleKey(RoomKink, GameMode, MusicCode);
    if (traced) logger.log(3, "正在执行 心数榜 %s.[%s] 查询", table, key.c_str());

    const uint32_t t0 = NILOLIB2::getTick();
    if (!db.Query("%s", HeartReadStatement(table, key).c_str())) {
        logger.log(6, "心数榜: 查询失败");
        return -3;
    }
    const uint32_t readMs = NILOLIB2::getTick() - t0;
    if (readMs > kSlowMs) logger.log(5, "心数榜[%s] 查询 [%s] 耗时过大 %d", table, key.c_str(), static_cast<int>(readMs));

    const uint64_t rows = db.NumRows();
    if (rows == 0) return -5;
    list.reserve(rows * kRankSlots);
    for (uint64_t r = 0; r < rows; ++r) {
        if (!db.FetchRow()) return -4;
        if (sn != 0 && traced) {
            logger.log(9, "心数榜 %s.[%s]: 查询数据库 返回数据 %d", table, key.c_str(), static_cast<int>(rows));
        }
        readRow(db, static_cast<int32_t>(r), list, nullptr);
        if (r == 0 && rows > 1) {
            logger.log(9, "心数榜 %s.[%s]: 查询数据库 返回数据 大于1行, 检查表结构 , keyname 应该为唯一索引", table,
                       key.c_str());
        }
    }
    SortCouples(list, config.RankMode);
    return 1;
}
