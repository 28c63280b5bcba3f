#include "rank/ScoreRankStore.h"

#include <cstdio>
#include <cstring>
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
constexpr unsigned kDuplicateKey = 1062;
constexpr unsigned kDeadlock = 1213;  // also a lost Galera certification

std::string escapeFor(void* db, const std::string& text) { return static_cast<CMySqlDB*>(db)->Escape(text); }

void readRow(CMySqlDB& db, int32_t rowIndex, std::vector<Trankinfo>& out, RowImage* image) {
    for (int32_t i = 0; i < static_cast<int32_t>(kRankSlots); ++i) {
        std::string columns[kScoreSlotColumns];
        bool isValue[kScoreSlotColumns];
        for (size_t c = 0; c < kScoreSlotColumns; ++c) isValue[c] = db.readstr(columns[c]);
        out.push_back(ScoreSlotFromColumns(columns, rowIndex * static_cast<int32_t>(kRankSlots) + i));
        if (image) {
            for (size_t c : {0, 1, 3}) image->push_back(ColumnLiteral(isValue[c], columns[c], &escapeFor, &db));
        }
    }
}

std::vector<Trankinfo> asReread(const std::vector<Trankinfo>& before, const std::vector<Trankinfo>& candidates,
                                size_t rows) {
    std::vector<Trankinfo> out;
    out.reserve(rows * kRankSlots);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t k = 0; k < kRankSlots; ++k) {
            Trankinfo e = k < candidates.size() ? candidates[k] : Trankinfo{};
            const size_t at = r * kRankSlots + k;
            if (at < before.size()) {
                std::memcpy(e.nick, before[at].nick, kNickSize);
            } else {
                e.nick[0] = '\0';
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
    const std::vector<ScoreResult>& results;
    std::vector<int>& outcomes;
    RankLines& lines;
    uint32_t debugSN;
    int32_t RankMode;

    bool traced(const ScoreResult& r) const { return static_cast<uint32_t>(r.sn) == debugSN; }
};

bool hasNick(const ScoreResult& r) { return r.nick && *r.nick; }

void enter(Batch& b, size_t first, size_t last) {
    CMySqlDB& db = b.db;
    const char* table = b.table;
    const char* key = b.key.c_str();
    size_t next = first;
    int attempts = 1;
    auto advance = [&](size_t to) {
        next = to;
        attempts = 1;
    };
    while (next < last) {
        const ScoreResult& head = b.results[next];
        const uint32_t t0 = NILOLIB2::getTick();
        if (!db.Query("%s", ScoreReadStatement(table, b.key).c_str())) {
            b.lines.add(next, 6, "分数榜: 查询失败");
            b.outcomes[next] = -3;
            b.lines.markNotEntered(next);
            advance(next + 1);
            continue;
        }
        const uint32_t readMs = NILOLIB2::getTick() - t0;
        if (readMs > kSlowMs) {
            b.lines.add(next, 5, formatString("分数榜[%s] 查询 [%s] 耗时过大 %d", table, key, static_cast<int>(readMs)));
        }

        const uint64_t rows = db.NumRows();
        if (rows == 0) {
            if (head.Score <= 0 || !hasNick(head)) {
                b.outcomes[next] = -5;
                advance(next + 1);
                continue;
            }
            int32_t affected =
                db.Execute("%s", ScoreInsertStatement(table, b.key, head.sn, head.Score, head.MidMode).c_str());
            if (affected < 0 && mysql_errno(db.handle()) == kDuplicateKey && attempts < kRankWriteAttempts) {
                ++attempts;
                continue;
            }
            if (b.traced(head)) {
                b.lines.add(next, 9,
                            formatString("分数榜[%s] 无数据: 插入新数据[%d] 返回SN[%d] 新的排名1", key, affected, head.sn));
            }
            if (affected >= 1) {
                b.outcomes[next] = 1;
            } else {
                b.lines.add(next, 9,
                            formatString("分数榜[%s]: 插入新数据 失败 分值 [%lld] ", key, static_cast<long long>(head.Score)));
                b.outcomes[next] = -6;
                b.lines.markNotEntered(next);
            }
            advance(next + 1);
            continue;
        }

        std::vector<Trankinfo> stored;
        std::vector<RowImage> images(rows);
        stored.reserve(rows * kRankSlots);
        uint64_t fetched = 0;
        for (; fetched < rows; ++fetched) {
            if (!db.FetchRow()) break;
            readRow(db, static_cast<int32_t>(fetched), stored, &images[fetched]);
        }
        if (fetched < rows) {
            if (b.traced(head)) {
                for (uint64_t r = 0; r < fetched; ++r) {
                    b.lines.add(next, 3, formatString("分数榜[%s] 查询[%s]返回数据", table, key));
                }
            }
            b.outcomes[next] = -4;
            b.lines.markNotEntered(next);
            advance(next + 1);
            continue;
        }

        RankLines pending(last);
        std::vector<int> outcome(last, 0);
        std::vector<Trankinfo> current = stored;
        std::vector<Trankinfo> written;
        size_t lastChanged = last;
        for (size_t j = next; j < last; ++j) {
            const ScoreResult& r = b.results[j];
            if (b.traced(r)) {
                for (uint64_t k = 0; k < rows; ++k) pending.add(j, 3, formatString("分数榜[%s] 查询[%s]返回数据", table, key));
            }
            if (r.sn == 0 || !hasNick(r)) continue;
            Trankinfo entry;
            entry.usersn = r.sn;
            CopyNick(entry.nick, r.nick);
            entry.score = r.Score;
            entry.mid = r.MidMode;
            MergeOutcome<Trankinfo> merged = MergePlayer(current, entry, b.RankMode);
            if (!merged.changed) continue;
            if (b.traced(r)) {
                pending.add(j, 9, formatString("分数榜[%s] [%s]: 更新数据库 缓存链表 前10名数据", table, key));
            }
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

        const std::string rewrite = ScoreUpdateStatement(table, b.key, written);
        const uint32_t t1 = NILOLIB2::getTick();
        const int32_t affected = db.Execute("%s%s", rewrite.c_str(), ScoreRowCompare(images).c_str());
        const int64_t matched = affected < 0 ? -1 : db.MatchedRows();
        const unsigned err = affected < 0 ? mysql_errno(db.handle()) : 0;
        const uint32_t writeMs = NILOLIB2::getTick() - t1;
        auto slowLine = [&](size_t j) {
            if (writeMs <= kSlowMs) return;
            const ScoreResult& r = b.results[j];
            char nick[kNickSize];
            std::snprintf(nick, sizeof nick, "%s", r.nick ? r.nick : "");
            pending.add(j, 5,
                        formatString("分数榜[%s] 插入[%s] 耗时过大 %d , [%d-%s]", table, key, static_cast<int>(writeMs),
                                     r.sn, nick));
        };
        if (matched == static_cast<int64_t>(rows)) {
            slowLine(lastChanged);
            for (size_t j = next; j < last; ++j) {
                const ScoreResult& r = b.results[j];
                if (outcome[j] > 0 && b.traced(r)) {
                    pending.add(j, 9,
                                formatString("分数榜[%s] [%s]: 返回SN[%d] 新的排名%d", table, key, r.sn, outcome[j]));
                }
            }
            commit();
            continue;
        }
        if ((matched >= 0 || err == kDeadlock) && attempts < kRankWriteAttempts) {
            ++attempts;
            continue;
        }
        if (last - next > 1) {
            for (size_t j = next; j < last; ++j) enter(b, j, j + 1);
            advance(last);
            continue;
        }
        slowLine(next);
        CLogFile::GetInstance().write(rewrite.data(), rewrite.size());
        pending.add(next, 5, formatString("分数榜[%s] [%s]: 更新数据库 失败!", table, key));
        outcome[next] = 0;
        b.lines.markNotEntered(next);
        commit();
    }
}

}  // namespace

void InsertScoreRanks(CMySqlDB& db, const char* table, int32_t RoomKink, int32_t GameMode, uint16_t MusicCode,
                      int32_t TeamMode, const std::vector<ScoreResult>& results, std::vector<int>& outcomes,
                      RankLines& lines) {
    GameConfig& config = GameConfig::GetInstance();
    outcomes.assign(results.size(), 0);
    if (results.empty()) return;
    const uint8_t team = TeamMode ? 1 : 0;
    db.SelectDb(kRankDatabase);
    const std::string key = ScoreKey(RoomKink, GameMode, MusicCode, team);
    Batch batch{db, table, key, results, outcomes, lines, config.dwDebugSN.load(), config.RankMode};
    for (size_t j = 0; j < results.size(); ++j) {
        if (batch.traced(results[j])) lines.add(j, 3, formatString("正在执行 分数榜[%s] 查询 %s", table, key.c_str()));
    }
    RankKeyLock lock(RoomKink, GameMode, MusicCode, team, 0);
    // One play per result, counted before the reads, so it stays counted even when the ranking
    // work fails.
    if (config.bUpHotMusicRank) {
        for (size_t j = 0; j < results.size(); ++j) CountHotMusic(db, key);
    }
    enter(batch, 0, results.size());
}

int InsertScoreRank(CMySqlDB& db, const char* table, int32_t sn, const char* nick, int32_t RoomKink,
                    int32_t GameMode, uint16_t MusicCode, int64_t Score, bool MidMode, int32_t TeamMode) {
    std::vector<ScoreResult> one{{sn, nick ? nick : "", Score, MidMode}};
    std::vector<int> outcomes;
    RankLines lines(1);
    InsertScoreRanks(db, table, RoomKink, GameMode, MusicCode, TeamMode, one, outcomes, lines);
    lines.writeAll();
    return outcomes[0];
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
        readRow(db, static_cast<int32_t>(r), list, nullptr);
        if (r == 0 && rows > 1) {
            logger.log(9, "分数榜 %s.[%s]: 查询数据库 返回数据 大于1行, 检查表结构 , keyname 应该为唯一索引", table,
                       key.c_str());
        }
    }
    SortScores(list, config.RankMode);
    return 1;
}
