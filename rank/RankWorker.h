#pragma once
// The ranking workers: each takes results from the ranking queue, borrows a database connection
// and enters them. (Queries are answered by the query workers of the protocol.)
//
// One round of a worker, from the queue to the row:
//   1. Waits its turn at the back-off (rank/DatabaseBackOff.h): at once while the database gives
//      connections; after a failed try, until the hold is over.
//   2. Takes the oldest result as a lease (RankQueue::Take), and with it up to 63 more queued
//      results of the same key (SameRankKey), recorded as busy so that a stop that gives up can
//      write them down.
//   3. Borrows a connection and enters the results key by key, table by table
//      (ProcessInsertTasks: the stores of rank/HeartRankStore.h and rank/ScoreRankStore.h read the
//      row, or find it in the row caches, merge and rewrite it under the key's lock).
//   4. Lets the lease of each result that is through go: the result is finished. The results
//      that found no connection or a database that was away go back to their places in the queue
//      (RankQueue::PutBack) and the back-off starts a hold.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Thread.h"
#include "rank/DatabaseBackOff.h"
#include "rank/RankQueue.h"
#include "rank/RankRowCache.h"
#include "rank/RankSettings.h"

class MySqlConnection;
class ConnectionPool;
class ResultJournal;

/// True when both tasks are results for the same ranking key of the same family (couple results
/// with equal RoomKink, GameMode and MusicCode; score results with these and the same team key):
/// a worker enters them together, with one read and one rewrite per table.
bool SameRankKey(const RankTask& a, const RankTask& b);

/// What the workers of one queue share: the back-off and the ranking rows they wrote last.
struct RankWorkerShared {
    static constexpr size_t kDefaultRowCache = 4096;
    DatabaseBackOff backOff;
    /// Each family bounded to kDefaultRowCache rows until set otherwise (start-up thread).
    RankRowCaches rowCaches{kDefaultRowCache};
    /// Where the results that are through are marked (null: no journal). Set before the workers
    /// start.
    ResultJournal* journal = nullptr;
};

class RankWorker : public orvo::Thread {
public:
    /// A worker of the given queue, borrowing from the given connection pool; all three outlive
    /// it. shared is what it shares with the queue's other workers, kept alive by each of them (a
    /// stop that gives up leaves a worker running).
    RankWorker(RankQueue& queue, ConnectionPool& connections, const RankSettings& settings,
               std::shared_ptr<RankWorkerShared> shared);

    /// Takes and runs tasks until the queue is closed and empty, or abandoned with the back-off
    /// (or a stop is asked for between two rounds). Logs the pending count on channel 4 at most
    /// every 5 s, when it changed.
    uint32_t Run() override;

    /// Enters a couple or score result into the total table and, with MuitipleRank on, into the
    /// month and week tables. The thread that holds db.
    /// With row caches, kept rows may stand in for reads (rank/RankRowCache.h).
    static void ProcessInsertTask(const RankTask& task, MySqlConnection& db, const RankSettings& settings,
                                  RankRowCaches* caches = nullptr);
    /// Enters results for one key (SameRankKey), in order, with one read-merge-write per table;
    /// outcomes, hot-music counts and log lines are those of ProcessInsertTask for each in turn.
    /// Each task's EnteredTables, FailedTables, CountedTables and FailedPlays are brought up to
    /// date, and only the tables a task has not been through are tried. Result: per task, true
    /// when it met a database that was not available now (db/SqlErrors.h) before it was through
    /// every table: it is to wait and be tried again (nothing was written down for it). A task
    /// that is through is written down (WriteNotEntered) when a table or a play failed for good.
    /// With a journal, a result whose play a table has counted is marked so at once, so that a
    /// process that ends before the result is through does not count that play again.
    static std::vector<bool> ProcessInsertTasks(const std::vector<RankTask*>& tasks, MySqlConnection& db,
                                                const RankSettings& settings, RankRowCaches* caches = nullptr,
                                                ResultJournal* journal = nullptr);

    /// Copies of the results this worker has taken and not yet finished. Any thread.
    std::vector<RankTask> unfinished();

private:
    RankQueue& queue_;
    ConnectionPool& connections_;
    const RankSettings& settings_;
    const std::shared_ptr<RankWorkerShared> shared_;
    std::mutex busyMutex_;
    std::vector<RankTask> busy_;  // guarded by busyMutex_
};

/// The tables of a family that results are entered into: the total table, and with MuitipleRank
/// also the month and week tables.
int RankTablesInUse(const RankSettings& settings);
/// One result as the failed-statement file keeps it when it could not be entered: kind, key,
/// SNs, nicknames (escaped by escapeWord, base/Charset.h), points or score, MidMode, the local time it arrived
/// ("at"), the tables it is not entered into ("tables", comma-separated) and, for a score
/// result, the plays still to count ("plays").
std::string NotEnteredText(const RankTask& task, const RankSettings& settings);
/// Writes NotEnteredText to the failed-statement file and counts it. Any thread.
void WriteNotEntered(const RankTask& task, const RankSettings& settings);

/// The ranking workers of one queue, started and stopped together.
class RankWorkers {
public:
    /// Workers of queue, borrowing from connections; all three outlive this object.
    RankWorkers(RankQueue& queue, ConnectionPool& connections, const RankSettings& settings);
    RankWorkers(const RankWorkers&) = delete;
    RankWorkers& operator=(const RankWorkers&) = delete;

    /// The ranking rows the workers keep. Any thread; its capacity is set on the start-up thread.
    RankRowCaches& RowCaches() { return shared_->rowCaches; }
    /// The journal the workers mark the results in (null: none). Main thread, before start.
    void setJournal(ResultJournal* journal) { shared_->journal = journal; }

    /// Starts count workers through the thread registry. Main thread, once.
    void start(uint16_t count);
    /// Closes the queue and waits up to drainMs until every worker has run the tasks still queued
    /// and returned. Whatever is left then (results still queued and results a worker is still
    /// busy with, for example on a frozen database) is written to the failed-statement file, one
    /// line each, and marked through in the journal; their number is logged on channel 0; the queue and the back-off are
    /// abandoned, so that no worker takes another. True when every worker has ended.
    /// writtenDown, if given, receives the number of lines written (0 when every worker ended).
    /// Main thread, stop path.
    bool stop(uint32_t drainMs = 10000, size_t* writtenDown = nullptr);

private:
    RankQueue& queue_;
    ConnectionPool& connections_;
    const RankSettings& settings_;
    const std::shared_ptr<RankWorkerShared> shared_ = std::make_shared<RankWorkerShared>();
    std::vector<RankWorker*> workers_;  // main thread only; kept by the thread registry
};
