#pragma once
// The ranking workers: each takes ranking tasks one at a time, borrows a database connection for
// the task and enters a result or answers an extended list query.

#include <cstdint>
#include <vector>

#include "nilolib/Thread.h"
#include "rank/RankMessionPool.h"

class CMySqlDB;
class MySqlConnectPool;

class RankSqlMessionThread : public NILOLIB2::Thread {
public:
    /// A worker of the given queue, borrowing from the given connection pool.
    explicit RankSqlMessionThread(RankMessionPool& queue = RankMessionPool::GetInstance());
    RankSqlMessionThread(RankMessionPool& queue, MySqlConnectPool& connections);

    /// Takes and runs tasks until the queue is closed and empty (or a stop is asked for between
    /// two tasks). Logs the pending count on channel 4 at most every 5 s, when it changed.
    uint32_t Run() override;

    /// Enters a couple or score result into the total table and, with MuitipleRank on, into the
    /// month and week tables. The thread that holds db.
    static void ProcessInsertTask(const RankTask& task, CMySqlDB& db);
    /// Enters results for one key (SameRankKey), in order, with one read-merge-write per table;
    /// outcomes, hot-music counts and log lines are those of ProcessInsertTask for each in turn.
    static void ProcessInsertTasks(const std::vector<const RankTask*>& tasks, CMySqlDB& db);
    /// Reads the total, month and week lists of the task's key and sends the extended list reply
    /// on the connection that asked. Nothing runs and nothing is sent when that connection has
    /// closed meanwhile, even if its session already serves another one. The thread that holds db.
    static void SendRankLists(const RankTask& task, CMySqlDB& db);

private:
    RankMessionPool& queue_;
    MySqlConnectPool& connections_;
};

/// Starts count workers on the process's queue through the thread registry. Main thread, once.
void StartRankWorkers(uint16_t count);
/// Closes the process's queue and waits until every worker started by StartRankWorkers has run
/// the tasks still queued and returned. Main thread, stop path.
void StopRankWorkers();
