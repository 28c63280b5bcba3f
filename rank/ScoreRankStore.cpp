#include "rank/ScoreRankStore.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "db/MySqlConnection.h"
#include "log/Logger.h"
#include "base/Thread.h"
#include "rank/HotMusicCounter.h"
#include "rank/RankLockRegistry.h"
#include "rank/RankMerge.h"
#include "rank/RankStatements.h"
#include "rank/RankStore.h"

namespace {

bool hasNick(const ScoreResult& r) { return r.nick && *r.nick; }

// The score family for the shared store skeleton (rank/RankStore.h).
struct Score {
    using Entry = Trankinfo;
    using Result = ScoreResult;
    static constexpr const char* kName = "分数榜";
    static constexpr size_t kSlotColumns = kScoreSlotColumns;
    // These indexes also fix which columns go into a row's image, and in what order: readRow
    // appends 0, 1, 3 for each slot, and the compare is built from that image.
    static constexpr size_t kWritten[] = {0, 1, 3};  // rank_usersnN, rank_scroeN, rank_midN
    // Being false, this makes enter restart the clock just before each read, so waiting for the
    // key's lock never counts towards the slow-read line.
    static constexpr bool kReadTimedFromLock = false;

    static Entry fromColumns(const std::string (&columns)[kSlotColumns], int32_t position) {
        return ScoreSlotFromColumns(columns, position);
    }
    static std::string read(const char* table, const std::string& key) { return ScoreReadStatement(table, key); }
    static std::string insert(const char* table, const std::string& key, const Result& r) {
        return ScoreInsertStatement(table, key, r.sn, r.Score, r.MidMode);
    }
    static std::string update(const char* table, const std::string& key, const std::vector<Entry>& candidates) {
        return ScoreUpdateStatement(table, key, candidates);
    }
    static std::string compare(const std::vector<RowImage>& images) { return ScoreRowCompare(images); }
    // After a rewrite lands, enter may cache this image, and the next rewrite of the key is
    // compared against it. It therefore has to equal what readRow would build from the same row; a
    // difference would make that compare miss and cost a read.
    static RowImage written(const std::vector<Entry>& entries) { return ScoreWrittenImage(entries); }
    // Asked only when the key has no row; a refusal becomes outcome -5.
    static bool mayOpenRow(const Result& r) { return r.Score > 0 && hasNick(r); }
    // A refused result leaves the row alone and keeps outcome 0. The score is not tested here, so
    // whether a low one changes anything is up to MergePlayer.
    static bool mayMerge(const Result& r) { return r.sn != 0 && hasNick(r); }
    // stored is the row as earlier results of the same batch left it, not always the row as read:
    // with two results, the second is merged into the first one's top ten. enter turns a returned
    // slot 0 into outcome -3.
    static MergeOutcome<Entry> merge(const std::vector<Entry>& stored, const Result& r, int32_t RankMode) {
        Trankinfo entry;
        entry.usersn = r.sn;
        CopyNick(entry.nick, r.nick);
        entry.score = r.Score;
        entry.mid = r.MidMode;
        return MergePlayer(stored, entry, RankMode);
    }
    // The rewrite leaves nickname columns alone, so a reread finds the old text at each position:
    // an entry merged into slot 3 gets the nickname that slot 3 had before.
    static void keepNicks(Entry& e, const Entry& before) { std::memcpy(e.nick, before.nick, kNickSize); }
    static void clearNicks(Entry& e) { e.nick[0] = '\0'; }
    static void sort(std::vector<Entry>& list, int32_t RankMode) { SortScores(list, RankMode); }

    using Batch = rankstore::Batch<Score>;
    static bool traced(const Batch& b, const Result& r) { return static_cast<uint32_t>(r.sn) == b.debugSN; }
    static void readFailed(MySqlConnection&, RankLines& lines, size_t j, bool) { lines.add(j, 6, "分数榜: 查询失败"); }
    static void newRowLines(Batch& b, size_t j, int32_t affected) {
        const Result& r = b.results[j];
        if (traced(b, r)) {
            b.lines.add(j, 9,
                        formatString("分数榜[%s] 无数据: 插入新数据[%d] 返回SN[%d] 新的排名1", b.key.c_str(), affected, r.sn));
        }
    }
    static void newRowFailedLine(Batch& b, size_t j) {
        b.lines.add(j, 9,
                    formatString("分数榜[%s]: 插入新数据 失败 分值 [%lld] ", b.key.c_str(),
                                 static_cast<long long>(b.results[j].Score)));
    }
    static void rowsReadLines(const Batch& b, RankLines& lines, size_t j, uint64_t count) {
        if (!traced(b, b.results[j])) return;
        for (uint64_t k = 0; k < count; ++k) {
            lines.add(j, 3, formatString("分数榜[%s] 查询[%s]返回数据", b.table, b.key.c_str()));
        }
    }
    static void mergedLine(const Batch& b, RankLines& lines, size_t j) {
        if (traced(b, b.results[j])) {
            lines.add(j, 9, formatString("分数榜[%s] [%s]: 更新数据库 缓存链表 前10名数据", b.table, b.key.c_str()));
        }
    }
    static void slowWriteLine(const Batch& b, RankLines& lines, size_t j, int ms) {
        const Result& r = b.results[j];
        char nick[kNickSize];
        std::snprintf(nick, sizeof nick, "%s", r.nick ? r.nick : "");
        lines.add(j, 5, formatString("分数榜[%s] 插入[%s] 耗时过大 %d , [%d-%s]", b.table, b.key.c_str(), ms, r.sn, nick));
    }
    static void enteredLine(const Batch& b, RankLines& lines, size_t j, int slot) {
        const Result& r = b.results[j];
        if (traced(b, r)) {
            lines.add(j, 9, formatString("分数榜[%s] [%s]: 返回SN[%d] 新的排名%d", b.table, b.key.c_str(), r.sn, slot));
        }
    }
    static void queryRowLine(const char* table, const std::string& key, int rows) {
        Logger::GetInstance().log(3, "分数榜  %s.[%s] 查询 返回数据 %d", table, key.c_str(), rows);
    }
};

}  // namespace

void InsertScoreRanks(MySqlConnection& db, const RankSettings& config, const char* table, int32_t RoomKink, int32_t GameMode, uint16_t MusicCode,
                      int32_t TeamMode, const std::vector<ScoreResult>& results, std::vector<int>& outcomes,
                      RankLines& lines, RankRowCache<Trankinfo>* cache, std::vector<PlayCount>* plays) {
    outcomes.assign(results.size(), 0);
    // Every play to count waits until it is counted.
    if (plays) {
        plays->clear();
        for (const ScoreResult& r : results)
            plays->push_back(config.bUpHotMusicRank && r.countPlay ? PlayCount::Waits : PlayCount::Counted);
    }
    if (results.empty()) return;
    const uint8_t team = TeamMode ? 1 : 0;
    // Nothing runs in whichever database the connection had before.
    if (db.SelectDb(kRankDatabase) != 0) {
        for (size_t j = 0; j < results.size(); ++j) lines.markRetry(j);
        return;
    }
    const std::string key = ScoreKey(RoomKink, GameMode, MusicCode, team);
    Score::Batch batch{db, table, key, results, outcomes, lines, config.dwDebugSN.load(), config.RankMode,
                       config.bOutRankLog, cache};
    for (size_t j = 0; j < results.size(); ++j) {
        if (Score::traced(batch, results[j])) {
            lines.add(j, 3, formatString("正在执行 分数榜[%s] 查询 %s", table, key.c_str()));
        }
    }
    RankKeyLock lock(RoomKink, GameMode, MusicCode, team, 0);
    // One play per result, counted before the reads, so it stays counted even when the ranking
    // work fails.
    if (config.bUpHotMusicRank) {
        for (size_t j = 0; j < results.size(); ++j) {
            if (!results[j].countPlay) continue;
            const PlayCount counted = CountHotMusic(db, key);
            if (plays) (*plays)[j] = counted;
            if (counted == PlayCount::Waits) {
                // The results whose play was counted keep it; the rest wait with it.
                for (size_t k = 0; k < results.size(); ++k) lines.markRetry(k);
                return;
            }
        }
    }
    rankstore::enter(batch, 0, results.size(), orvo::getTick());
}

int InsertScoreRank(MySqlConnection& db, const RankSettings& config, const char* table, int32_t sn, const char* nick, int32_t RoomKink,
                    int32_t GameMode, uint16_t MusicCode, int64_t Score, bool MidMode, int32_t TeamMode) {
    std::vector<ScoreResult> one{{sn, nick ? nick : "", Score, MidMode}};
    std::vector<int> outcomes;
    RankLines lines(1);
    InsertScoreRanks(db, config, table, RoomKink, GameMode, MusicCode, TeamMode, one, outcomes, lines);
    lines.writeAll();
    return outcomes[0];
}

int QueryScoreRank(MySqlConnection& db, const RankSettings& config, const char* table, int32_t sn, int32_t RoomKink, int32_t GameMode,
                   uint16_t MusicCode, int32_t TeamMode, std::vector<Trankinfo>& list) {
    const bool traced = static_cast<uint32_t>(sn) == config.dwDebugSN.load();
    list.clear();
    db.SelectDb(kRankDatabase);
    const std::string key = ScoreKey(RoomKink, GameMode, MusicCode, TeamMode);
    if (traced) Logger::GetInstance().log(3, "正在执行 分数榜 %s.[%s] 查询 ", table, key.c_str());
    return rankstore::query<Score>(db, table, key, traced, list, config.RankMode, true);
}
