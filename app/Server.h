#pragma once
// The server: one object that owns its settings and every part that serves the game servers, as
// members in the order they start, and takes them down in the reverse order.
//
//   settings -> database pool -> ranking queue -> connections -> query workers -> game-server sessions
//   -> ranking workers -> registry of the service -> administration -> instance lock
//   -> network (the game-server port) -> period resets
//
// A result travels: connection -> its session (protocol/User) -> ranking queue -> ranking worker -> row.
// A list query travels: connection -> its session -> query workers -> database -> the connection
// of the query's serial (ConnectionManager::find).
// Only the channel log, the failed-statement file and the metrics are process-wide.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "admin/AdminContext.h"
#include "admin/Administration.h"
#include "admin/ServerRegistry.h"
#include "app/GameConfig.h"
#include "db/ConnectionPool.h"
#include "net/ConnectionManager.h"
#include "protocol/QueryWorkers.h"
#include "protocol/ResultIntake.h"
#include "protocol/User.h"
#include "rank/RankQueue.h"
#include "rank/RankWorker.h"

namespace orvo {
class Mutex;
class TcpServer;
}
class PeriodScheduler;
class ResultJournal;

class Server {
public:
    /// The server of the settings file at iniPath; nothing is read, opened or started yet.
    explicit Server(std::string iniPath);
    /// Stops what still runs, then destroys the parts in the reverse order of their start. Only
    /// when stop() said every thread has ended: a thread still in the database holds the parts.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    GameConfig& settings() { return settings_; }

    /// Hands the database settings to the pool and opens its connections (and its ping thread);
    /// false when no connection opens, reported on channel 0 and standard error. With
    /// StartWithoutDatabase a database that does not answer is logged on channel 0 instead, the
    /// answer is true, and start() opens the pool as soon as the database answers. Main thread,
    /// after the settings are loaded and checked.
    bool openDatabase();
    /// True while the pool waits for a database that did not answer at start.
    bool waitingForDatabase() const { return awaitDatabase_ && !pool_.initialized(); }

    /// Takes the single-instance guard of the port (the lock file Global_REVOVIROZIV_<port> in
    /// LockDir); true when this process holds it now. Taken before anything touches the log
    /// folder or the database, so that a refused second server leaves the running one's alone;
    /// start() reports the refusal. Main thread, after the settings are loaded and the lock
    /// folder is set.
    bool takeInstanceLock();
    bool instanceHeld() const { return instanceHeld_; }

    /// Starts serving: the single-instance guard of the port (refused: false), the result journal
    /// (what it holds unmarked from an earlier run is entered before the port opens), the packet
    /// pool, the game-server sessions and port, the ranking and query workers, the registry row and
    /// the period resets;
    /// then the administration page and the metrics listener. False stops the process (reported).
    /// Main thread, once, after openDatabase.
    bool start();

    /// SIGHUP: reopens the channel files, reads the settings file again and applies what can
    /// change while the server runs (dwDebugSN, GsAllowList, nRelayRate, nLogKeepDays,
    /// nLogKeepMB, LogFileMaxMB), then prunes the log folder. Logs on channel 0 what it reloaded and which
    /// changed settings need a restart; a settings file with errors changes nothing. Main thread.
    void reload();

    /// Takes the server down once: the page, the registry row, the period resets, the game-server
    /// port (what the game servers sent is read to its end first), the ranking workers (they
    /// enter what is queued within StopDrainMs) and the query workers. True when every thread
    /// the server started has ended, so that it may be destroyed. Main thread; later calls
    /// return the first answer.
    bool stop();

    ConnectionPool& pool() { return pool_; }
    RankQueue& rankQueue() { return rankQueue_; }
    orvo::ConnectionManager& connections() { return connections_; }
    GsSessions& sessions() { return gsSessions_; }

private:
    bool startNetwork(uint16_t workers);
    void stopNetwork();
    bool openJournal();
    void startRankWorkers(uint16_t workers);
    void enterRecovered();
    void awaitDatabase();

    GameConfig settings_;
    ConnectionPool pool_;
    // Before the parts that append to it and mark it: it goes after them.
    std::unique_ptr<ResultJournal> journal_;
    RankQueue rankQueue_;
    ResultIntake resultIntake_;
    orvo::ConnectionManager connections_;
    QueryWorkers queries_;
    GsSessions gsSessions_;
    const UserContext userContext_;
    RankWorkers rankWorkers_;
    ServerRegistry registry_;
    const AdminContext adminContext_;
    Administration administration_;
    std::unique_ptr<orvo::Mutex> instanceLock_;
    bool instanceHeld_ = false;
    int instanceError_ = 0;  // errno of the refused lock
    std::unique_ptr<orvo::TcpServer> network_;
    std::unique_ptr<PeriodScheduler> periods_;

    bool started_ = false;
    bool stopped_ = false;
    bool ended_ = true;
    bool rankWorkersStarted_ = false;

    // StartWithoutDatabase: the thread that opens the pool once the database answers.
    bool awaitDatabase_ = false;
    std::thread databaseOpener_;
    std::mutex openerMutex_;
    std::condition_variable openerWake_;
    bool openerStop_ = false;  // guarded by openerMutex_
};

/// The build's version text "%d.%d.%d.%d"; the path is accepted for the classic signature.
std::string getFileVersionText(const std::string& path);

/// Sets the console title (an OSC 0 sequence) when standard output is a terminal.
void setConsoleTitle(const std::string& title);
