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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/MySqlConnection.h"
#include "db/SqlErrors.h"
#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "base/Thread.h"
#include "rank/EntryOutcome.h"
#include "rank/RankInfo.h"
#include "rank/RankLines.h"
#include "rank/RankMerge.h"
#include "rank/RankRowCache.h"
#include "rank/RankStatements.h"

namespace rankstore {

inline constexpr uint32_t kSlowMs = 1000;
inline constexpr unsigned kDuplicateKey = 1062;
inline constexpr unsigned kLockWaitTimeout = 1205;
inline constexpr unsigned kDeadlock = 1213;  // also a lost Galera certification

/// Errors that say another writer of the key came first: the round is lost, not failed.
inline bool lostRace(unsigned err) { return err == kDeadlock || err == kLockWaitTimeout; }

/// While it lives, the connection's reports of lost races (a duplicate key of a new row, a deadlock
/// or a lost certification, a lock wait that timed out) are not written as errors; every other
/// report goes to the connection's callback as before. The thread that holds db.
class QuietRaces {
public:
    explicit QuietRaces(MySqlConnection& db) : db_(db), saved_(db.errorCallback), nested_(saved_ == &filter) {
        if (nested_) return;
        outer() = saved_;
        db.errorCallback = &filter;
    }
    ~QuietRaces() {
        if (!nested_) db_.errorCallback = saved_;
    }
    QuietRaces(const QuietRaces&) = delete;
    QuietRaces& operator=(const QuietRaces&) = delete;

    /// Reports a failure that looked like a lost race but is not one, past the filter.
    static void report(MySqlConnection& db, const char* text, unsigned err) {
        MySqlErrorCallback to = db.errorCallback == &filter ? outer() : db.errorCallback;
        if (to) to(static_cast<int32_t>(err), text, mysql_error(db.handle()));
    }

private:
    static MySqlErrorCallback& outer() {
        static thread_local MySqlErrorCallback callback = nullptr;
        return callback;
    }
    static int32_t filter(int32_t code, const char* text, const char* errorText) {
        const auto err = static_cast<unsigned>(code);
        if (err == kDuplicateKey || lostRace(err)) return code;
        return outer() ? outer()(code, text, errorText) : code;
    }
    MySqlConnection& db_;
    MySqlErrorCallback saved_;
    bool nested_;
};

/// Waits before the round after the given number of lost races: not at all after the first (the
/// next round queues on the row's lock), then a random time up to a limit that doubles with each
/// loss, from kRankRaceBackOffFirstUs up to kRankRaceBackOffMaxUs.
inline void raceBackOff(int losses) {
    if (losses < 2) return;
    static thread_local std::minstd_rand random(static_cast<unsigned>(std::random_device{}()));
    const int doublings = std::min(losses - 2, 16);
    const uint32_t limit = std::min<uint32_t>(kRankRaceBackOffFirstUs << doublings, kRankRaceBackOffMaxUs);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<uint32_t>(0, limit)(random)));
}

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
    std::vector<EntryOutcome>& outcomes;
    RankLines& lines;
    uint32_t debugSN;
    int32_t RankMode;
    bool outRankLog;
    /// Rows kept from earlier reads and rewrites of this process; null reads every time.
    RankRowCache<typename F::Entry>* cache = nullptr;
};

/// Enters results [first, last) of a batch, in order, under the key's locks (held by the caller),
/// with one read-merge-write round after another until every result has its outcome or the
/// database is found away.
///
/// A round: get the row (kept, read, or opened by the head result), merge every remaining result
/// into it in order, and either take it as it is (nothing changed) or rewrite it with a
/// compare-and-set. A round that loses a race (another writer opened or changed the row, another
/// writer's new row came first, or the database picked this writer as a deadlock's or a Galera
/// certification's loser) is not a failure: the round is run again, merging into what won, until
/// it lands. Each round some writer wins, so this ends. After the first lost race the rounds run
/// in a short transaction that reads the row with SELECT ... FOR UPDATE, so that writers through
/// one database node queue on the row's lock instead of racing (writers through other Galera nodes
/// are not held by that lock: their conflicts come back as lost certifications, 1213, and are lost
/// races like the others); from the second lost race on, each round first waits a random back-off
/// (rank/RankStatements.h). The compare-and-set stays what keeps the row right, locked or not.
///
/// With a row cache, the first round may take the row kept for the key instead of reading it:
/// when the merge changes it, the compare-and-set rewrite against the kept row stands in for the
/// read (a row that changed since makes it match nothing, and the key is read as usual, with no
/// attempt counted); when the merge changes nothing, the key is read, since only the database can
/// tell that nothing changed. Results, statements that land, outcomes and lines are the same as
/// without the cache; the only difference is the read that is not sent.
template <typename F>
class Entering {
public:
    using Entry = typename F::Entry;
    using Result = typename F::Result;

    /// t0 is the time the first read is measured from (F::kReadTimedFromLock: from before the lock
    /// wait, and again from each result that begins a new round; otherwise each read is timed on
    /// its own).
    Entering(Batch<F>& b, size_t first, size_t last, uint32_t t0) : b_(b), next_(first), last_(last), t0_(t0) {}

    void run() {
        if (b_.cache) kept_ = b_.cache->take(b_.table, b_.key);
        // Lost races are answers here, not errors to log.
        QuietRaces quiet(b_.db);
        while (next_ < last_ && round() == Round::Again) {
        }
    }

private:
    /// Again: the loop goes on (with the next result, or the same one once more). Waiting: the
    /// database is not available now; the rest of the batch waits and is tried again later.
    enum class Round { Again, Waiting };
    /// What getting the row came to: Got the row; Decided the head result's outcome without a
    /// merge (or lost the race to open the row); Waiting as for Round.
    enum class Fetch { Got, Decided, Waiting };

    struct Row {
        bool fromCache = false;
        uint64_t rows = 1;
        std::vector<Entry> stored;
        std::vector<RowImage> images = std::vector<RowImage>(1);
    };
    /// Every remaining result merged in order into the row as entering them one by one would find
    /// it; the lines wait until the rewrite has landed.
    struct Merged {
        RankLines lines;
        std::vector<EntryOutcome> outcomes;
        std::vector<Entry> current;
        std::vector<Entry> written;
        size_t lastChanged;
    };

    Round round() {
        raceBackOff(losses_);
        Row row;
        // Whatever the round comes to, it leaves no transaction open.
        struct EndTransaction {
            Entering& e;
            ~EndTransaction() { e.rollback(); }
        } end{*this};
        switch (getRow(row)) {
            case Fetch::Waiting: return Round::Waiting;
            case Fetch::Decided: return Round::Again;
            case Fetch::Got: break;
        }
        Merged merged = mergeRemaining(row);
        if (merged.lastChanged == last_) return keepAsItIs(row, merged);
        return rewrite(row, merged);
    }

    /// The row as kept, or as read; with no row, the head result opens it.
    Fetch getRow(Row& row) {
        if (kept_) {
            row.fromCache = true;
            row.stored = std::move(kept_->entries);
            row.images[0] = std::move(kept_->image);
            kept_.reset();
            return Fetch::Got;
        }
        MySqlConnection& db = b_.db;
        if (!F::kReadTimedFromLock) t0_ = orvo::getTick();
        // After a lost race the row is read under its lock, which queues this writer behind the
        // others of this database node.
        if (losses_ > 0 && !begin()) return Fetch::Waiting;
        if (!db.QueryText(inTransaction_ ? F::read(b_.table, b_.key) + "FOR UPDATE" : F::read(b_.table, b_.key))) {
            const unsigned err = mysql_errno(db.handle());
            if (lostRace(err)) return lose();
            F::readFailed(db, b_.lines, next_, !IsTransientSqlError(err));
            if (waitsForDatabase(err)) return Fetch::Waiting;
            decide(next_, EntryOutcome::Kind::ReadFailed);
            return Fetch::Decided;
        }
        const uint32_t readMs = orvo::getTick() - t0_;
        if (readMs > kSlowMs) {
            b_.lines.add(next_, 5,
                         formatString("%s[%s] 查询 [%s] 耗时过大 %d", F::kName, b_.table, b_.key.c_str(), static_cast<int>(readMs)));
        }
        row.rows = db.NumRows();
        // The new row is made outside the transaction: its lock on the gap would only make two
        // writers opening the key deadlock.
        if (row.rows == 0) return rollback(), openRow();
        row.images.resize(row.rows);
        row.stored.reserve(row.rows * kRankSlots);
        uint64_t fetched = 0;
        for (; fetched < row.rows; ++fetched) {
            if (!db.FetchRow()) break;
            readRow<F>(db, static_cast<int32_t>(fetched), row.stored, &row.images[fetched]);
        }
        if (fetched < row.rows) {
            F::rowsReadLines(b_, b_.lines, next_, fetched);
            if (waitsForDatabase(mysql_errno(db.handle()))) return Fetch::Waiting;
            decide(next_, EntryOutcome::Kind::FetchFailed);
            return Fetch::Decided;
        }
        return Fetch::Got;
    }

    /// The key has no row: the head result opens it, when it may.
    Fetch openRow() {
        const Result& head = b_.results[next_];
        if (!F::mayOpenRow(head)) {
            b_.outcomes[next_] = {EntryOutcome::Kind::MayNotOpenRow};
            advance(next_ + 1);
            return Fetch::Decided;
        }
        MySqlConnection& db = b_.db;
        const std::string statement = F::insert(b_.table, b_.key, head);
        const int32_t affected = db.ExecuteText(statement);
        const unsigned err = affected < 0 ? mysql_errno(db.handle()) : 0;
        // Another writer created the row first: read it and merge into it. A duplicate key that
        // a read then does not find again and again is not about the key's row (another unique
        // index of the table): it fails like any other error.
        if (err == kDuplicateKey && ++duplicatesWithoutRow_ <= kRankDuplicatesWithoutRow) return lose();
        if (lostRace(err)) return lose();
        if (err == kDuplicateKey) QuietRaces::report(db, statement.c_str(), err);
        if (affected < 0 && waitsForDatabase(err)) return Fetch::Waiting;
        F::newRowLines(b_, next_, affected);
        if (affected >= 1) {
            b_.outcomes[next_] = {EntryOutcome::Kind::RowOpened, 1};
            advance(next_ + 1);
        } else {
            F::newRowFailedLine(b_, next_);
            decide(next_, EntryOutcome::Kind::OpenFailed);
        }
        return Fetch::Decided;
    }

    Merged mergeRemaining(const Row& row) {
        Merged m{RankLines(last_), std::vector<EntryOutcome>(last_), row.stored, {}, last_};
        for (size_t j = next_; j < last_; ++j) {
            const Result& r = b_.results[j];
            F::rowsReadLines(b_, m.lines, j, row.rows);
            if (!F::mayMerge(r)) continue;
            MergeOutcome<Entry> merged = F::merge(m.current, r, b_.RankMode);
            if (!merged.changed) continue;
            F::mergedLine(b_, m.lines, j);
            m.outcomes[j] = merged.slot == 0 ? EntryOutcome{EntryOutcome::Kind::NotInRow}
                                             : EntryOutcome{EntryOutcome::Kind::Entered, merged.slot};
            m.current = asReread<F>(m.current, merged.candidates, row.rows);
            m.written = std::move(merged.candidates);
            m.lastChanged = j;
        }
        return m;
    }

    /// No result changes the row: no statement at all, once a read has shown the row as it is.
    Round keepAsItIs(Row& row, Merged& m) {
        rollback();
        if (row.fromCache) return Round::Again;
        if (b_.cache && row.rows == 1) b_.cache->put(b_.table, b_.key, {std::move(row.stored), std::move(row.images[0])});
        commit(m);
        return Round::Again;
    }

    /// The compare-and-set rewrite of the merged row, and what its answer means.
    Round rewrite(Row& row, Merged& m) {
        MySqlConnection& db = b_.db;
        const std::string statement = F::update(b_.table, b_.key, m.written) + F::compare(row.images);
        const uint32_t t1 = orvo::getTick();
        const int32_t affected = db.ExecuteText(statement);
        const int64_t matched = affected < 0 ? -1 : db.MatchedRows();
        unsigned err = affected < 0 ? mysql_errno(db.handle()) : 0;
        if (matched == static_cast<int64_t>(row.rows) && inTransaction_) {
            switch (commitTransaction()) {
                case Commit::Done: break;
                case Commit::Lost: return lose(), Round::Again;
                case Commit::Unknown:
                    // Whether the rewrite landed is not known: the results wait and are merged
                    // again later, which enters nothing twice.
                    waitsForDatabase(err = mysql_errno(db.handle()), true);
                    return Round::Waiting;
            }
        }
        rollback();
        const uint32_t writeMs = orvo::getTick() - t1;
        auto slowLine = [&](size_t j) {
            if (writeMs > kSlowMs) F::slowWriteLine(b_, m.lines, j, static_cast<int>(writeMs));
        };
        if (matched == static_cast<int64_t>(row.rows)) {
            if (b_.cache && row.rows == 1) b_.cache->put(b_.table, b_.key, {m.current, F::written(m.current)});
            slowLine(m.lastChanged);
            for (size_t j = next_; j < last_; ++j) {
                if (m.outcomes[j].kind == EntryOutcome::Kind::Entered) F::enteredLine(b_, m.lines, j, m.outcomes[j].slot);
            }
            commit(m);
            return Round::Again;
        }
        // The kept row was not the row any more, or the rewrite failed: read the key as usual.
        if (row.fromCache) return Round::Again;
        // Someone else wrote the key since it was read (or the database chose this writer as a
        // deadlock's or a certification's loser): read, merge and write again.
        if (matched >= 0 || lostRace(err)) return lose(), Round::Again;
        // The merge's lines are made again when the results are tried again.
        if (matched < 0 && waitsForDatabase(err)) return Round::Waiting;
        if (last_ - next_ > 1) {
            // Each result then meets the failure on its own, as it would have one by one.
            for (size_t j = next_; j < last_; ++j) Entering(b_, j, j + 1, orvo::getTick()).run();
            advance(last_);
            return Round::Again;
        }
        // The row still holds an older top ten: no slot is reported, and the rewrite is kept for
        // the operator with its compare, so that running it later cannot erase what other
        // writers entered since the read (the result itself is written down whole as well).
        slowLine(next_);
        toFailedStatementFile(statement);
        m.lines.add(next_, 5, formatString("%s[%s] [%s]: 更新数据库 失败!", F::kName, b_.table, b_.key.c_str()));
        m.outcomes[next_] = {EntryOutcome::Kind::RewriteFailed};
        b_.lines.markNotEntered(next_);
        commit(m);
        return Round::Again;
    }

    /// The round's outcomes and lines become the batch's, and its results are done.
    void commit(Merged& m) {
        for (size_t j = next_; j < last_; ++j) b_.outcomes[j] = m.outcomes[j];
        b_.lines.take(m.lines);
        advance(last_);
    }

    /// Result j failed for good in this table: it is not entered, and the next result goes on.
    void decide(size_t j, EntryOutcome::Kind kind) {
        b_.outcomes[j] = {kind};
        b_.lines.markNotEntered(j);
        advance(j + 1);
    }

    void advance(size_t to) {
        next_ = to;
        losses_ = 0;
        duplicatesWithoutRow_ = 0;
        t0_ = orvo::getTick();
    }

    /// The head result lost a race: the next round reads again, locked, after the back-off.
    Fetch lose() {
        rollback();
        ++losses_;
        return Fetch::Decided;
    }

    /// Starts the round's transaction. False when the database is not available now (the batch
    /// then waits); a transaction that cannot be had for another reason leaves the round to the
    /// compare-and-set alone.
    bool begin() {
        MySqlConnection& db = b_.db;
        if (db.ExecuteText("START TRANSACTION") < 0) return !waitsForDatabase(mysql_errno(db.handle()));
        inTransaction_ = true;
        transactionThread_ = mysql_thread_id(db.handle());
        return true;
    }

    enum class Commit { Done, Lost, Unknown };
    /// Commits the round's rewrite. Lost: another writer won (a lost certification, or a
    /// reconnect that took the transaction away before the rewrite); Unknown: the connection
    /// failed at the commit.
    Commit commitTransaction() {
        MySqlConnection& db = b_.db;
        inTransaction_ = false;
        // A connection that the client library opened again since the transaction began has lost
        // it, and its statements ran on their own: the next round reads what they did.
        if (mysql_thread_id(db.handle()) != transactionThread_) return Commit::Lost;
        // Sent once, not through the connection's retry: a commit sent again after a lost
        // certification commits nothing and would answer success.
        static constexpr char kCommit[] = "COMMIT";
        if (mysql_real_query(db.handle(), kCommit, sizeof kCommit - 1) == 0) return Commit::Done;
        const unsigned err = mysql_errno(db.handle());
        if (lostRace(err)) return Commit::Lost;
        return Commit::Unknown;
    }

    void rollback() {
        if (!inTransaction_) return;
        inTransaction_ = false;
        b_.db.ExecuteText("ROLLBACK");
    }

    /// A statement failed because the database is not available now: this result and every later
    /// one of the batch wait and are tried again (nothing goes to the failed-statement file; the
    /// connection is not used for them any more).
    bool waitsForDatabase(unsigned err, bool always = false) {
        if (!always && !IsTransientSqlError(err)) return false;
        for (size_t j = next_; j < last_; ++j) {
            b_.outcomes[j] = {EntryOutcome::Kind::Waits};
            b_.lines.markRetry(j);
        }
        next_ = last_;
        return true;
    }

    Batch<F>& b_;
    size_t next_;
    const size_t last_;
    uint32_t t0_;
    int losses_ = 0;  // races the head result lost
    int duplicatesWithoutRow_ = 0;
    bool inTransaction_ = false;
    unsigned long transactionThread_ = 0;
    std::optional<typename RankRowCache<Entry>::Row> kept_;
};

template <typename F>
void enter(Batch<F>& b, size_t first, size_t last, uint32_t t0) {
    Entering<F>(b, first, last, t0).run();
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
