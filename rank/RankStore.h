#pragma once
// The read–lock–merge–compare-and-set–write skeleton shared by the two ranking families. A family
// (HeartRankStore.cpp, ScoreRankStore.cpp) supplies a traits class F with its entry and result
// types, its statements, its merge and its log lines; the order of statements, retries, outcomes
// and lines is the same for both and lives here. Between calls only the optional row cache
// (rank/RankRowCache.h) keeps rows, and a kept row is used only through the compare-and-set.
//
// F provides:
//   using Entry, Result;  kSlotColumns; kWritten (the columns of a slot the rewrite writes);
//   Entry fromColumns(columns, position);  std::string read(table, key), insert(table, key,
//   result), update(table, key, candidates), compare(images);  bool mayOpenRow(result),
//   mayMerge(result);  RowImage written(entries) (the image a rewrite to entries leaves);  MergeOutcome<Entry> merge(stored, result, RankMode);  void keepNicks(entry,
//   before), clearNicks(entry);  void sort(list, RankMode);
//   and the line hooks below, each adding its lines (when they apply) for result j. readFailed's
//   writeDown says whether the failed read belongs in the failed-statement file (not when the
//   result waits for the database and is tried again).

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "db/MySqlConnection.h"
#include "db/SqlErrors.h"
#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "base/Thread.h"
#include "rank/RankInfo.h"
#include "rank/RankLines.h"
#include "rank/RankMerge.h"
#include "rank/RankRowCache.h"
#include "rank/RankStatements.h"

namespace rankstore {

inline constexpr uint32_t kSlowMs = 1000;
inline constexpr unsigned kDuplicateKey = 1062;
inline constexpr unsigned kDeadlock = 1213;  // also a lost Galera certification

inline std::string escapeFor(void* db, const std::string& text) { return static_cast<MySqlConnection*>(db)->Escape(text); }

inline void toFailedStatementFile(const std::string& text) { FailedStatementFile::GetInstance().write(text.data(), text.size()); }

/// Reads one row's ten slots; image (when given) gets the literals of the columns the rewrite writes.
template <typename F>
void readRow(MySqlConnection& db, int32_t rowIndex, std::vector<typename F::Entry>& out, RowImage* image) {
    if (image) image->reserve(kRankSlots * std::size(F::kWritten));
    for (int32_t i = 0; i < static_cast<int32_t>(kRankSlots); ++i) {
        std::string columns[F::kSlotColumns];
        bool isValue[F::kSlotColumns];
        for (size_t c = 0; c < F::kSlotColumns; ++c) isValue[c] = db.readstr(columns[c]);
        out.push_back(F::fromColumns(columns, rowIndex * static_cast<int32_t>(kRankSlots) + i));
        if (image) {
            for (size_t c : F::kWritten) image->push_back(ColumnLiteral(isValue[c], columns[c], &escapeFor, &db));
        }
    }
}

/// The row or rows of a key as a read right after rewriting them to candidates would give them:
/// every row holds the ten candidates, with the nickname columns the rewrite does not write.
template <typename F>
std::vector<typename F::Entry> asReread(const std::vector<typename F::Entry>& before,
                                        const std::vector<typename F::Entry>& candidates, size_t rows) {
    using Entry = typename F::Entry;
    std::vector<Entry> out;
    out.reserve(rows * kRankSlots);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t k = 0; k < kRankSlots; ++k) {
            Entry e = k < candidates.size() ? candidates[k] : Entry{};
            const size_t at = r * kRankSlots + k;
            if (at < before.size()) {
                F::keepNicks(e, before[at]);
            } else {
                F::clearNicks(e);
            }
            e.position = static_cast<int32_t>(at);
            out.push_back(e);
        }
    }
    return out;
}

/// One insert call: the results for one key and one table, and where their outcomes and lines go.
template <typename F>
struct Batch {
    MySqlConnection& db;
    const char* table;
    const std::string& key;
    const std::vector<typename F::Result>& results;
    std::vector<int>& outcomes;
    RankLines& lines;
    uint32_t debugSN;
    int32_t RankMode;
    bool outRankLog;
    /// Rows kept from earlier reads and rewrites of this process; null reads every time.
    RankRowCache<typename F::Entry>* cache = nullptr;
};

/// Enters results [first, last) of the batch, in order, under the key's locks (held by the
/// caller). t0 is the time the first read is measured from (F::kReadTimedFromLock: from before the
/// lock wait, and again from each result that begins a new read-merge-write; otherwise each read
/// is timed on its own).
///
/// With a row cache, the first read-merge-write may take the row kept for the key instead of
/// reading it: when the merge changes it, the compare-and-set rewrite against the kept row
/// stands in for the read (a row that changed since makes it match nothing, and the key is read
/// as usual, with no attempt counted); when the merge changes nothing, the key is read, since
/// only the database can tell that nothing changed. Results, statements that land, outcomes and
/// lines are the same as without the cache; the only difference is the read that is not sent.
template <typename F>
void enter(Batch<F>& b, size_t first, size_t last, uint32_t t0) {
    using Entry = typename F::Entry;
    using Result = typename F::Result;
    MySqlConnection& db = b.db;
    const char* table = b.table;
    const char* key = b.key.c_str();
    size_t next = first;
    int attempts = 1;
    auto advance = [&](size_t to) {
        next = to;
        attempts = 1;
        t0 = orvo::getTick();
    };
    std::optional<typename RankRowCache<Entry>::Row> kept;
    if (b.cache) kept = b.cache->take(table, b.key);
    // A statement that failed because the database is not available now: this result and every
    // later one of the batch wait and are tried again (nothing goes to the failed-statement file;
    // the connection is not used for them any more).
    auto waitsForDatabase = [&](unsigned err) {
        if (!IsTransientSqlError(err)) return false;
        for (size_t j = next; j < last; ++j) {
            b.outcomes[j] = 0;
            b.lines.markRetry(j);
        }
        next = last;
        return true;
    };
    while (next < last) {
        const Result& head = b.results[next];
        const bool fromCache = kept.has_value();
        uint64_t rows = 1;
        std::vector<Entry> stored;
        std::vector<RowImage> images(1);
        if (fromCache) {
            stored = std::move(kept->entries);
            images[0] = std::move(kept->image);
            kept.reset();
        } else {
            if (!F::kReadTimedFromLock) t0 = orvo::getTick();
            if (!db.QueryText(F::read(table, b.key))) {
                const unsigned err = mysql_errno(db.handle());
                F::readFailed(db, b.lines, next, !IsTransientSqlError(err));
                if (waitsForDatabase(err)) break;
                b.outcomes[next] = -3;
                b.lines.markNotEntered(next);
                advance(next + 1);
                continue;
            }
            const uint32_t readMs = orvo::getTick() - t0;
            if (readMs > kSlowMs) {
                b.lines.add(next, 5, formatString("%s[%s] 查询 [%s] 耗时过大 %d", F::kName, table, key, static_cast<int>(readMs)));
            }

            rows = db.NumRows();
            if (rows == 0) {
                if (!F::mayOpenRow(head)) {
                    b.outcomes[next] = -5;
                    advance(next + 1);
                    continue;
                }
                int32_t affected = db.ExecuteText(F::insert(table, b.key, head));
                // Another writer created the row first: read it and merge into it.
                if (affected < 0 && mysql_errno(db.handle()) == kDuplicateKey && attempts < kRankWriteAttempts) {
                    ++attempts;
                    continue;
                }
                if (affected < 0 && waitsForDatabase(mysql_errno(db.handle()))) break;
                F::newRowLines(b, next, affected);
                if (affected >= 1) {
                    b.outcomes[next] = 1;
                } else {
                    F::newRowFailedLine(b, next);
                    b.outcomes[next] = -6;
                    b.lines.markNotEntered(next);
                }
                advance(next + 1);
                continue;
            }

            images.resize(rows);
            stored.reserve(rows * kRankSlots);
            uint64_t fetched = 0;
            for (; fetched < rows; ++fetched) {
                if (!db.FetchRow()) break;
                readRow<F>(db, static_cast<int32_t>(fetched), stored, &images[fetched]);
            }
            if (fetched < rows) {
                F::rowsReadLines(b, b.lines, next, fetched);
                if (waitsForDatabase(mysql_errno(db.handle()))) break;
                b.outcomes[next] = -4;
                b.lines.markNotEntered(next);
                advance(next + 1);
                continue;
            }
        }

        // Every remaining result merged in order into the row as entering them one by one
        // would find it; the lines wait until the rewrite has landed.
        RankLines pending(last);
        std::vector<int> outcome(last, 0);
        std::vector<Entry> current = stored;
        std::vector<Entry> written;
        size_t lastChanged = last;
        for (size_t j = next; j < last; ++j) {
            const Result& r = b.results[j];
            F::rowsReadLines(b, pending, j, rows);
            if (!F::mayMerge(r)) continue;
            MergeOutcome<Entry> merged = F::merge(current, r, b.RankMode);
            if (!merged.changed) continue;
            F::mergedLine(b, pending, j);
            outcome[j] = merged.slot == 0 ? -3 : merged.slot;
            current = asReread<F>(current, merged.candidates, rows);
            written = std::move(merged.candidates);
            lastChanged = j;
        }
        auto commit = [&] {
            for (size_t j = next; j < last; ++j) b.outcomes[j] = outcome[j];
            b.lines.take(pending);
            advance(last);
        };
        // Nothing changed: no statement at all, once a read has shown the row as it is.
        if (lastChanged == last) {
            if (fromCache) continue;
            if (b.cache && rows == 1) b.cache->put(table, b.key, {std::move(stored), std::move(images[0])});
            commit();
            continue;
        }

        const std::string rewrite = F::update(table, b.key, written);
        const uint32_t t1 = orvo::getTick();
        const int32_t affected = db.ExecuteText(rewrite + F::compare(images));
        const int64_t matched = affected < 0 ? -1 : db.MatchedRows();
        const unsigned err = affected < 0 ? mysql_errno(db.handle()) : 0;
        const uint32_t writeMs = orvo::getTick() - t1;
        auto slowLine = [&](size_t j) {
            if (writeMs > kSlowMs) F::slowWriteLine(b, pending, j, static_cast<int>(writeMs));
        };
        if (matched == static_cast<int64_t>(rows)) {
            if (b.cache && rows == 1) b.cache->put(table, b.key, {current, F::written(current)});
            slowLine(lastChanged);
            for (size_t j = next; j < last; ++j) {
                if (outcome[j] > 0) F::enteredLine(b, pending, j, outcome[j]);
            }
            commit();
            continue;
        }
        // The kept row was not the row any more, or the rewrite failed: read the key as usual.
        if (fromCache) continue;
        // Someone else wrote the key since it was read (or the database chose this writer as a
        // deadlock's or a certification's loser): read, merge and write again.
        if ((matched >= 0 || err == kDeadlock) && attempts < kRankWriteAttempts) {
            ++attempts;
            continue;
        }
        // The merge's lines are made again when the results are tried again.
        if (matched < 0 && waitsForDatabase(err)) break;
        if (last - next > 1) {
            // Each result then meets the failure on its own, as it would have one by one.
            for (size_t j = next; j < last; ++j) enter(b, j, j + 1, orvo::getTick());
            advance(last);
            continue;
        }
        // The row still holds an older top ten: no slot is reported, and the rewrite is kept for
        // the operator with its compare, so that running it later cannot erase what other
        // writers entered since the read (the result itself is written down whole as well).
        slowLine(next);
        toFailedStatementFile(rewrite + F::compare(images));
        pending.add(next, 5, formatString("%s[%s] [%s]: 更新数据库 失败!", F::kName, table, key));
        outcome[next] = 0;
        b.lines.markNotEntered(next);
        commit();
    }
}

/// Reads every stored entry of a key's row (or rows) into list, sorted by the family's order.
/// Result: 1 read; -3 the read failed; -4 a fetch failed (list unsorted); -5 no row.
template <typename F>
int query(MySqlConnection& db, const char* table, const std::string& key, bool traced,
          std::vector<typename F::Entry>& list, int32_t RankMode, bool rowLines) {
    Logger& logger = Logger::GetInstance();
    list.clear();
    const uint32_t t0 = orvo::getTick();
    if (!db.QueryText(F::read(table, key))) {
        logger.log(6, "%s: 查询失败", F::kName);
        return -3;
    }
    const uint32_t readMs = orvo::getTick() - t0;
    if (readMs > kSlowMs) logger.log(5, "%s[%s] 查询 [%s] 耗时过大 %d", F::kName, table, key.c_str(), static_cast<int>(readMs));

    const uint64_t rows = db.NumRows();
    if (rows == 0) return -5;
    list.reserve(rows * kRankSlots);
    for (uint64_t r = 0; r < rows; ++r) {
        if (!db.FetchRow()) return -4;
        if (traced && rowLines) F::queryRowLine(table, key, static_cast<int>(rows));
        readRow<F>(db, static_cast<int32_t>(r), list, nullptr);
        if (r == 0 && rows > 1) {
            logger.log(9, "%s %s.[%s]: 查询数据库 返回数据 大于1行, 检查表结构 , keyname 应该为唯一索引", F::kName, table,
                       key.c_str());
        }
    }
    F::sort(list, RankMode);
    return 1;
}

}  // namespace rankstore
