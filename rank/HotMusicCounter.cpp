#include "rank/HotMusicCounter.h"

#include "db/CMySqlDB.h"
#include "log/Logger.h"
#include "rank/RankStatements.h"

void CountHotMusic(CMySqlDB& db, const std::string& key) {
    Logger& logger = Logger::GetInstance();
    if (!db.QueryText(HotMusicSelectStatement(key))) {
        logger.log(6, "热歌榜: 查询失败");
        return;
    }
    // The database raises the count itself, so no play is lost to a stale value read here.
    if (db.NumRows() >= 1) {
        if (db.ExecuteText(HotMusicUpdateStatement(key)) <= 0) {
            logger.log(5, "热歌榜 hot_music_rank [%s]: 更新数据库 失败!", key.c_str());
        }
    } else if (db.ExecuteText(HotMusicInsertStatement(key)) <= 0) {
        logger.log(9, "热歌榜 hot_music_rank :[%s] 插入新数据 失败  ", key.c_str());
    }
}
