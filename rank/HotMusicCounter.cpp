/*
 * Runs the counting statement for one play and sorts a failure by the connection's error number,
 * which must be read before db runs another statement.
 */
#include "rank/HotMusicCounter.h"

#include "base/Metrics.h"
#include "db/MySqlConnection.h"
#include "db/SqlErrors.h"
#include "log/Logger.h"
#include "rank/RankStatements.h"

PlayCount CountHotMusic(MySqlConnection& db, const std::string& key) {
    if (db.ExecuteText(HotMusicCountStatement(key)) >= 1) return PlayCount::Counted;
    Logger::GetInstance().log(5, "热歌榜 hot_music_rank [%s]: 更新数据库 失败!", key.c_str());
    if (IsTransientSqlError(mysql_errno(db.handle()))) return PlayCount::Waits;
    orvo::Metrics::Get().playCountsFailed.add();
    return PlayCount::Failed;
}
