#pragma once
// The ranking workers: each takes ranking tasks one at a time, borrows a database connection for
// the task and enters the result. (Queries are answered by the query workers of the protocol.)

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/Thread.h"
#include "rank/RankQueue.h"
#include "rank/RankSettings.h"

class MySqlConnection;
class ConnectionPool;

class RankWorker : public orvo::Thread {
public:
    /// A worker of the given queue, borrowing from the given connection pool; all three outlive it.
    RankWorker(RankQueue& queue, ConnectionPool& connections, const RankSettings& settings);

    /// Takes and runs tasks until the queue is closed and empty (or a stop is asked for between
    /// two tasks). Logs the pending count on channel 4 at most every 5 s, when it changed.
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
    static std::vector<bool> ProcessInsertTasks(const std::vector<RankTask*>& tasks, MySqlConnection& db,
                                                const RankSettings& settings, RankRowCaches* caches = nullptr);

    /// Copies of the results this worker has taken and not yet finished. Any thread.
    std::vector<RankTask> unfinished();

private:
    RankQueue& queue_;
    ConnectionPool& connections_;
    const RankSettings& settings_;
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

    /// Starts count workers through the thread registry. Main thread, once.
    void start(uint16_t count);
    /// Closes the queue and waits up to drainMs until every worker has run the tasks still queued
    /// and returned. Whatever is left then (results still queued and results a worker is still
    /// busy with, for example on a frozen database) is written to the failed-statement file, one
    /// line each, and their number is logged on channel 0. True when every worker has ended.
    /// writtenDown, if given, receives the number of lines written (0 when every worker ended).
    /// Main thread, stop path.
    bool stop(uint32_t drainMs = 10000, size_t* writtenDown = nullptr);

private:
    RankQueue& queue_;
    ConnectionPool& connections_;
    const RankSettings& settings_;
    std::vector<RankWorker*> workers_;  // main thread only; kept by the thread registry
};
