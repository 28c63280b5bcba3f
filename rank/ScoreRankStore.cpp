#include "rank/ScoreRankStore.h"

#include <string>

#include "app/GameConfig.h"
#include "db/CMySqlDB.h"
#include "log/CLogFile.h"
#include "log/Logger.h"
#include "nilolib/Thread.h"
#include "rank/HotMusicCounter.h"
#include "rank/RankLockRegistry.h"
#include "rank/RankMerge.h"
#include "rank/RankStatements.h"

namespace {

constexpr uint32_t kSlowMs = 1000;

void readRow(CMySqlDB& db, int32_t rowIndex, std::vector<Trankinfo>& out) {
    for (int32_t i = 0; i < static_cast<int32_t>(kRankSlots); ++i) {
        std::string columns[kScoreSlotColumns];
        for (std::string& c : columns) c = db.readstr();
        out.push_back(ScoreSlotFromColumns(columns, rowIndex * static_cast<int32_t>(kRankSlots) + i));
    }
}

}  // namespace

int InsertScoreRank(CMySqlDB& db, const char* table, int32_t sn, const char* nick, int32_t RoomKink,
                    int32_t GameMode, uint16_t MusicCode, int64_t Score, bool MidMode, int32_t TeamMode) {
    GameConfig& config = GameConfig::GetInstance();
    Logger& logger = Logger::GetInstance();
    const bool traced = static_cast<uint32_t>(sn) == config.dwDebugSN.load();
    const bool hasNick = nick && *nick;
    const uint8_t team = TeamMode ? 1 : 0;

    db.SelectDb(kRankDatabase);
    const std::string key = ScoreKey(RoomKink, GameMode, MusicCode, team);
    if (traced) logger.log(3, "正在执行 分数榜[%s] 查询 %s", table, key.c_str());
    RankKeyLock lock(RoomKink, GameMode, MusicCode, team, 0);

    // Counted before the read, so the play stays counted even when the ranking work fails.
    if (config.bUpHotMusicRank) CountHotMusic(db, key);

    const uint32_t t0 = NILOLIB2::getTick();
    if (!db.Query("%s", ScoreReadStatement(table, key).c_str())) {
        logger.log(6, "分数榜: 查询失败");
        return -3;
    }
    const uint32_t readMs = NILOLIB2::getTick() - t0;
    if (readMs > kSlowMs) logger.log(5, "分数榜[%s] 查询 [%s] 耗时过大 %d", table, key.c_str(), static_cast<int>(readMs));

    const uint64_t rows = db.NumRows();
    if (rows == 0) {
        if (Score <= 0 || !hasNick) return -5;
        int32_t affected = db.Execute("%s", ScoreInsertStatement(table, key, sn, Score, MidMode).c_str());
        if (traced) {
            logger.log(9, "分数榜[%s] 无数据: 插入新数据[%d] 返回SN[%d] 新的排名1", key.c_str(), affected, sn);
        }
        if (affected >= 1) return 1;
        logger.log(9, "分数榜[%s]: 插入新数据 失败 分值 [%lld] ", key.c_str(), static_cast<long long>(Score));
        return -6;
    }

    std::vector<Trankinfo> stored;
    stored.reserve(rows * kRankSlots);
    for (uint64_t r = 0; r < rows; ++r) {
        if (!db.FetchRow()) return -4;
        if (traced) logger.log(3, "分数榜[%s] 查询[%s]返回数据", table, key.c_str());
        readRow(db, static_cast<int32_t>(r), stored);
    }

    if (sn == 0 || !hasNick) return 0;
    Trankinfo entry;
    entry.usersn = sn;
    CopyNick(entry.nick, nick);
    entry.score = Score;
    entry.mid = MidMode;
    MergeOutcome<Trankinfo> merged = MergePlayer(stored, entry, config.RankMode);
    if (!merged.changed) return 0;

    if (traced) logger.log(9, "分数榜[%s] [%s]: 更新数据库 缓存链表 前10名数据", table, key.c_str());
    const uint32_t t1 = NILOLIB2::getTick();
    int32_t affected = db.Execute("%s", ScoreUpdateStatement(table, key, merged.candidates).c_str());
    const uint32_t writeMs = NILOLIB2::getTick() - t1;
    if (writeMs > kSlowMs) {
        logger.log(5, "分数榜[%s] 插入[%s] 耗时过大 %d , [%d-%s]", table, key.c_str(), static_cast<int>(writeMs), sn,
                   entry.nick);
    }
    if (affected < 1) {
        const std::string& text = db.lastQuery();
        CLogFile::GetInstance().write(text.data(), text.size());
        logger.log(5, "分数榜[%s] [%s]: 更新数据库 失败!", table, key.c_str());
        return 0;
    }
    if (merged.slot == 0) return -3;
    if (traced) logger.log(9, "分数榜[%s] [%s]: 返回SN[%d] 新的排名%d", table, key.c_str(), sn, merged.slot);
    return merged.slot;
}

int QueryScoreRank(CMySqlDB& db, const char* table, int32_t sn, int32_t RoomKink, int32_t GameMode,
                   uint16_t MusicCode, int32_t TeamMode, std::vector<Trankinfo>& list) {
    GameConfig& config = GameConfig::GetInstance();
    Logger& logger = Logger::GetInstance();
    const bool traced = static_cast<uint32_t>(sn) == config.dwDebugSN.load();
    list.clear();

    db.SelectDb(kRankDatabase);
    const std::string key = ScoreKey(RoomKink, GameMode, MusicCode, TeamMode);
    if (traced) logger.log(3, "正在执行 分数榜 %s.[%s] 查询 ", table, key.c_str());

    const uint32_t t0 = NILOLIB2::getTick();
    if (!db.Query("%s", ScoreReadStatement(table, key).c_str())) {
        logger.log(6, "分数榜: 查询失败");
        return -3;
    }
    const uint32_t readMs = NILOLIB2::getTick() - t0;
    if (readMs > kSlowMs) logger.log(5, "分数榜[%s] 查询 [%s] 耗时过大 %d", table, key.c_str(), static_cast<int>(readMs));

    const uint64_t rows = db.NumRows();
    if (rows == 0) return -5;
    list.reserve(rows * kRankSlots);
    for (uint64_t r = 0; r < rows; ++r) {
        if (!db.FetchRow()) return -4;
        if (traced) logger.log(3, "分数榜  %s.[%s] 查询 返回数据 %d", table, key.c_str(), static_cast<int>(rows));
        readRow(db, static_cast<int32_t>(r), list);
        if (r == 0 && rows > 1) {
            logger.log(9, "分数榜 %s.[%s]: 查询数据库 返回数据 大于1行, 检查表结构 , keyname 应该为唯一索引", table,
                       key.c_str());
        }
    }
    SortScores(list, config.RankMode);
    return 1;
}
