#pragma once
// The application object: the quit event, the start and stop operations and the session factory.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace orvo {
class Session;
class SessionManager;
}
class ConnectionPool;
class QueryWorkers;
class RankQueue;
struct AdminContext;
struct UserContext;

/// Auto-reset event: one wait consumes one set(). Any thread.
class AutoResetEvent {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            set_ = true;
        }
        cv_.notify_one();
    }
    /// True when the event was set within ms milliseconds; the event is then reset.
    bool wait(uint32_t ms) {
        std::unique_lock<std::mutex> lk(mutex_);
        bool got = cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return set_; });
        set_ = false;
        return got;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;  // guarded by mutex_
};

class ServerApp {
public:
    static ServerApp& GetInstance();
    /// Tears the application down at the end of main, once: the network server if still present,
    /// the session manager with its sessions, then onStop (a no-op by then). The object itself
    /// stays allocated, since a thread that outlives main may still signal the quit event.
    static void Destroy();

    int32_t initialSessions = 50;
    AutoResetEvent quitEvent;
    bool (*onStart)() = nullptr;
    int (*onStop)() = nullptr;
    std::function<orvo::Session*()> createSession;

private:
    ServerApp() = default;
};

/// The process's database pool, ranking queue, session manager and query workers (whose replies
/// go to its sessions): made on first use, never deleted; the session manager is shut down by
/// ServerApp::Destroy. Nothing below the application reaches them but through what it is given.
/// Any thread.
ConnectionPool& processPool();
RankQueue& processRankQueue();
orvo::SessionManager& processSessions();
QueryWorkers& processQueryWorkers();

/// What the game-server connections and the administration work with in this process: the
/// process's settings (GameConfig), database pool, ranking queue, query workers and session
/// manager. Made on first use. Any thread.
const UserContext& processUserContext();
const AdminContext& processAdminContext();

/// Brings up the network core (single-instance guard, packet pool, listening socket, accept thread
/// and workers), the ranking workers and the query workers; false stops the process. Main thread.
bool startServer();
/// Takes the server down once and returns 1; later calls return 1 at once. Main thread.
int stopServer();

/// SIGHUP: reopens the channel files, reads the settings file again and applies what can change
/// while the server runs (dwDebugSN, GsAllowList, nRelayRate, nLogKeepDays, nLogKeepMB), then
/// prunes the log folder. Logs on channel 0 what it reloaded and which changed settings need a
/// restart; a settings file with errors changes nothing. Never stops the server. Main thread,
/// after startServer.
void reloadSettings();

/// The build's version text "%d.%d.%d.%d"; the path is accepted for the classic signature.
std::string getFileVersionText(const std::string& path);

/// Sets the console title (an OSC 0 sequence) when standard output is a terminal.
void setConsoleTitle(const std::string& title);
