#include "rank/HeartRankStore.h"

#include <cstring>
#include <string>

#include "app/GameConfig.h"
#include "db/CMySqlDB.h"
#include "log/CLogFile.h"
#include "log/Logger.h"
#include "nilolib/Thread.h"
#include "rank/RankLockRegistry.h"
#include "rank/RankMerge.h"
#include "rank/RankStatements.h"

namespace {

constexpr uint32_t kSlowMs = 1000;

void readRow(CMySqlDB& db, int32_t rowIndex, std::vector<THeartrankinfo>& out) {
    for (int32_t i = 0; i < static_cast<int32_t>(kRankSlots); ++i) {
        std::string columns[kHeartSlotColumns];
        for (std::string& c : columns) c = db.readstr();
        out.push_back(HeartSlotFromColumns(columns, rowIndex * static_cast<int32_t>(kRankSlots) + i));
    }
}

void toFailedStatementFile(const CMySqlDB& db) {
    const std::string& text = db.lastQuery();
    CLogFile::GetInstance().write(text.data(), text.size());
}

size_t nickLength(const char* nick) { return nick ? std::strlen(nick) : 0; }

}  // namespace

int InsertHeartRank(CMySqlDB& db, const char* table, int32_t m_sn, const char* m_nick, int32_t f_sn,
                    const char* f_nick, int32_t RoomKink, int32_t GameMode, uint16_t MusicCode, int32_t HeartPoint,
                    bool MidMode) {
    GameConfig& config = GameConfig::GetInstance();
    Logger& logger = Logger::GetInstance();
    const uint32_t debugSN = config.dwDebugSN.load();
    const bool traced = static_cast<uint32_t>(m_sn) == debugSN || static_cast<uint32_t>(f_sn) == debugSN;

    db.SelectDb(kRankDatabase);
    const std::string key = CoupleKey(RoomKink, GameMode, MusicCode);
    // Measured from before the lock wait, so a long wait shows in the slow-read warning.
    const uint32_t t0 = NILOLIB2::getTick();
    RankKeyLock lock(RoomKink, GameMode, MusicCode, 1, 1);

    if (!db.Query("%s", HeartReadStatement(table, key).c_str())) {
        toFailedStatementFile(db);
        logger.log(6, "心数榜: 查询失败");
        return -3;
    }
    const uint32_t readMs = NILOLIB2::getTick() - t0;
    if (readMs > kSlowMs) logger.log(5, "心数榜[%s] 查询 [%s] 耗时过大 %d", table, key.c_str(), static_cast<int>(readMs));

    const uint64_t rows = db.NumRows();
    if (rows == 0) {
        if (HeartPoint < 1 || nickLength(m_nick) < 2 || nickLength(f_nick) < 2) return -5;
        if (config.bOutRankLog) logger.log(6, "心数榜: 插入新数据 [%s] [%d]", key.c_str(), HeartPoint);
        int32_t affected =
            db.Execute("%s", HeartInsertStatement(table, key, m_sn, f_sn, HeartPoint, MidMode).c_str());
        if (traced) {
            logger.log(9, "心数榜[%s] 无数据: 插入新数据[%d] 返回SN[%d-%d] 新的排名1", key.c_str(), affected, m_sn,
                       f_sn);
        }
        if (affected >= 1) return 1;
        logger.log(9, "心数榜[%s]: 插入新数据 失败!", key.c_str());
        return -6;
    }

    std::vector<THeartrankinfo> stored;
    stored.reserve(rows * kRankSlots);
    for (uint64_t r = 0; r < rows; ++r) {
        if (!db.FetchRow()) return -4;
        if ((m_sn != 0 && f_sn != 0 && static_cast<uint32_t>(m_sn) == debugSN) ||
            static_cast<uint32_t>(f_sn) == debugSN) {
            logger.log(9, "心数榜[%s]: 查询数据库 返回数据", key.c_str());
        }
        readRow(db, static_cast<int32_t>(r), stored);
    }

    if (m_sn == 0 || f_sn == 0) return 0;
    THeartrankinfo entry;
    entry.m_sn = m_sn;
    entry.f_sn = f_sn;
    CopyNick(entry.m_nick, m_nick);
    CopyNick(entry.f_nick, f_nick);
    entry.HeartPoint = HeartPoint;
    entry.mid = MidMode;
    MergeOutcome<THeartrankinfo> merged = MergeCouple(stored, entry, config.RankMode);
    if (!merged.changed) return 0;

    if (traced) logger.log(9, "心数榜[%s]: 更新数据库 缓存链表 前10名数据", key.c_str());
    const uint32_t t1 = NILOLIB2::getTick();
    int32_t affected = db.Execute("%s", HeartUpdateStatement(table, key, merged.candidates).c_str());
    const uint32_t writeMs = NILOLIB2::getTick() - t1;
    if (writeMs > kSlowMs) {
        logger.log(5, "心数榜[%s] 插入[%s] 耗时过大 %d , [%d-%d]", table, key.c_str(), static_cast<int>(writeMs), m_sn,
                   f_sn);
    }
    // A rewrite that did not land must not be reported as a slot: the row still holds the old
    // top ten. It is kept for the operator like every other failed ranking statement.
    if (affected < 1) {
        toFailedStatementFile(db);
        logger.log(5, "心数榜[%s] [%s]: 更新数据库 失败!", table, key.c_str());
        return 0;
    }
    if (merged.slot == 0) return -3;
    if (traced) logger.log(5, "心数榜[%s]: 返回SN[%d-%d] 新的排名%d", key.c_str(), m_sn, f_sn, merged.slot);
    return merged.slot;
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
        readRow(db, static_cast<int32_t>(r), list);
        if (r == 0 && rows > 1) {
            logger.log(9, "心数榜 %s.[%s]: 查询数据库 返回数据 大于1行, 检查表结构 , keyname 应该为唯一索引", table,
                       key.c_str());
        }
    }
    SortCouples(list, config.RankMode);
    return 1;
}
