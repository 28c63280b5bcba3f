#include "app/ServerApp.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "admin/AdminContext.h"
#include "admin/AdminMetrics.h"
#include "admin/Administration.h"
#include "admin/ServerRegistry.h"
#include "app/GameConfig.h"
#include "app/SettingsTable.h"
#include "app/Startup.h"
#include "app/Version.h"
#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "log/SystemInfo.h"
#include "net/TcpServer.h"
#include "net/Packet.h"
#include "net/SessionManager.h"
#include "base/Thread.h"
#include "db/ConnectionPool.h"
#include "protocol/QueryWorkers.h"
#include "protocol/User.h"
#include "rank/PeriodScheduler.h"
#include "rank/RankQueue.h"
#include "rank/RankWorker.h"

namespace {

const char* const kServerName = "Orvo Server";
const int kServerVersion = 11;
// "Global\\" means nothing to a lock file, but operators know the file by the name it gives
// (Global_REVOVIROZIV_<port> in LockDir), so it stays.
const char* const kInstanceMutexPrefix = "Global\\REVOVIROZIV";
const int kPacketPoolSize = 1000;

std::atomic<bool> g_destroyed{false};
std::atomic<bool> g_stopped{false};
// The network core of the game-server port; main thread only.
std::unique_ptr<orvo::TcpServer> g_port;
// The single-instance guard for the listen port; main thread only.
orvo::Mutex* g_instanceMutex = nullptr;
bool g_instanceHeld = false;

// Stops the network and waits for its threads, then closes what is still connected and frees the
// event loop. Afterwards no thread of the network runs a session hook or holds a packet.
void stopNetwork() {
    if (!g_port) return;
    g_port->serviceStop();
    g_port->join();
    // The sockets must go before the loop they belong to.
    processSessions().closeActiveSessions();
    g_port.reset();
}

// The week and month resets; main thread only.
std::unique_ptr<PeriodScheduler> g_periods;

// How period_reset names this server: its host and game-server port.
std::string serverIdentity(int port) {
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(port);
}

// The ranking workers of the process's queue; never destroyed, like the queue.
RankWorkers& rankWorkers() {
    static RankWorkers* workers =
        new RankWorkers(processRankQueue(), processPool(), GameConfig::GetInstance());
    return *workers;
}

}  // namespace

ConnectionPool& processPool() {
    // Never destroyed: threads that are not joined at exit may still take connections.
    static ConnectionPool* pool = new ConnectionPool;
    return *pool;
}

RankQueue& processRankQueue() {
    // Never destroyed: the ranking workers and the network threads may still reach it while the
    // process ends.
    static RankQueue* queue = new RankQueue;
    return *queue;
}

orvo::SessionManager& processSessions() {
    // Never deleted: Destroy shuts it down, and whatever still reaches it afterwards finds it empty
    // rather than a new one.
    static orvo::SessionManager* sessions = new orvo::SessionManager;
    return *sessions;
}

QueryWorkers& processQueryWorkers() {
    // Never destroyed: the network threads may still post while the process ends.
    static QueryWorkers* workers = new QueryWorkers(processSessions());
    return *workers;
}

const UserContext& processUserContext() {
    // Never destroyed: the sessions and the query workers may still use it while the process ends.
    static const UserContext* context = new UserContext{GameConfig::GetInstance(), GameConfig::GetInstance(),
                                                        processPool(), processRankQueue(),
                                                        processQueryWorkers()};
    return *context;
}

ServerRegistry& processRegistry() {
    // Never destroyed: the administration thread, which may outlive main, reads its id.
    static ServerRegistry* registry = new ServerRegistry(processPool(), [] {
        const HealthReport health = CheckHealth(processPool());
        return ServerFigures{static_cast<int64_t>(processSessions().activeCount()), processRankQueue().Pending(),
                             health.reason};
    });
    return *registry;
}

const AdminContext& processAdminContext() {
    // Never destroyed: a pass may still be running when the process ends.
    static const AdminContext* context =
        new AdminContext{GameConfig::GetInstance(), GameConfig::GetInstance(), processPool(),
                         processRankQueue(), processSessions(), &processRegistry()};
    return *context;
}

ServerApp& ServerApp::GetInstance() {
    static ServerApp* instance = new ServerApp;
    return *instance;
}

void ServerApp::Destroy() {
    if (g_destroyed.exchange(true)) return;
    ServerApp& app = GetInstance();
    // The thread registry is never deleted: threads that outlive main still reach it.
    stopNetwork();
    processSessions().shutdown();
    if (app.onStop) app.onStop();
}

bool startServer() {
    GameConfig& config = GameConfig::GetInstance();
    Logger& log = Logger::GetInstance();
    int port = config.listenPort;

    char title[512];
    std::snprintf(title, sizeof title, "%s %s [%d]", kServerName, getFileVersionText(getModulePath()).c_str(), port);
    setConsoleTitle(title);
    log.log(0, "Orvo Server Version[%d]", kServerVersion);
    log.log(0, "Use Log Thread mode %d", static_cast<int>(log.targets()));

    // One server per listen port on this machine.
    char mutexName[128];
    std::snprintf(mutexName, sizeof mutexName, "%s_%d", kInstanceMutexPrefix, port);
    if (!g_instanceMutex) g_instanceMutex = new orvo::Mutex(mutexName);
    errno = 0;
    if (!g_instanceMutex->tryLock()) {
        // tryLock leaves the errno of the failed open or flock: EWOULDBLOCK means another holder.
        int error = errno;
        if (error == EWOULDBLOCK) {
            log.log(0, "[ Verification Mutex !!! ]");
            reportStartFailure("another server already runs on port " + std::to_string(port) + " (it holds " +
                               g_instanceMutex->path() + ")");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            reportStartFailure("cannot use the lock file " + g_instanceMutex->path() + " (LockDir " + config.LockDir +
                               "): " + std::strerror(error ? error : EIO));
        }
        return false;
    }
    g_instanceHeld = true;

    // Bounded before the network starts: the first result may come as soon as it listens.
    processRankQueue().SetBound(config.nRankQueueMax);
    processRankQueue().RowCaches().setCapacity(static_cast<size_t>(config.nRankRowCache));
    log.log(0, "Init PacketManager %d", kPacketPoolSize);
    if (!orvo::PacketManager::GetInstance().fill(kPacketPoolSize)) {
        log.log(0, "PacketManager Error!");
        reportStartFailure("the packet pool could not be filled");
        return false;
    }

    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    uint16_t workers = static_cast<uint16_t>(processors > 0 ? processors : 1);
    log.log(0, "start server port %d worker thread count[%d]", port, static_cast<int>(workers));
    g_port = std::make_unique<orvo::TcpServer>(processSessions());
    orvo::TcpServer& iocp = *g_port;
    orvo::AddressFilter allowList;
    std::string badItem;
    if (!allowList.parse(config.GsAllowList, &badItem)) {
        log.log(0, "GsAllowList: %s is not an IPv4 address or network", badItem.c_str());
        reportStartFailure("setting [SET] GsAllowList: " + badItem + " is not an IPv4 address or network");
        return false;
    }
    if (allowList.empty())
        log.log(0, "GsAllowList is empty: only loopback peers are served on port %d", port);
    iocp.setAllowList(std::move(allowList));
    iocp.setMaxPerAddress(config.GsMaxPerAddress > 0 ? static_cast<uint32_t>(config.GsMaxPerAddress) : 0);
    if (!iocp.serviceInit(static_cast<uint16_t>(port), workers, config.listenAddress)) {
        // The operators' line for any failure to start the network, whichever step failed.
        log.log(0, "IOCP serviceRun Error!");
        std::string why = bindProblem(port);
        reportStartFailure("cannot listen on port " + std::to_string(port) + ": " +
                           (why.empty() ? std::string("the listening socket could not be set up") : why));
        return false;
    }
    if (!iocp.serviceRun()) {
        log.log(0, "IOCP serviceRun Error!");
        reportStartFailure("the network threads could not be started");
        return false;
    }
    log.log(0, "listening on port %d", static_cast<int>(iocp.boundPort()));

    log.log(0, "Rank Server work mode %d", config.RankMode);
    log.log(0, "Rank Mession Pool , worker thread count[%d]", static_cast<int>(workers));
    rankWorkers().start(workers);
    log.log(0, "Query workers, thread count[%d]", static_cast<int>(config.nQueryThreads));
    processQueryWorkers().start(config.nQueryThreads);
    // The other servers of the service learn of this one; its bans and room messages reach their
    // game servers from now on.
    ServerRegistry::Identity identity;
    {
        char host[256] = "";
        ::gethostname(host, sizeof host - 1);
        identity.host = host;
    }
    identity.gsPort = static_cast<int32_t>(iocp.boundPort());
    identity.page = config.AdminPassword.empty() ? "" : config.AdminListen;
    identity.version = getFileVersionText(getModulePath());
    if (std::string error; !processRegistry().start(identity, error))
        log.log(0, "server registry: %s; this server handles its bans and room messages alone until it is written",
                error.c_str());
    g_periods = std::make_unique<PeriodScheduler>(processPool(), config, serverIdentity(port),
                                                  [] { return std::time(nullptr); });
    if (g_periods->enabled()) {
        log.log(0, "period resets: week %s, month %s, time zone %s, archives kept %d", config.WeekReset.c_str(),
                config.MonthReset.c_str(), config.ResetTimeZone.c_str(), static_cast<int>(config.ArchiveKeep));
        g_periods->start();
    }
    return true;
}

int stopServer() {
    if (g_stopped.exchange(true)) return 1;
    if (g_instanceHeld) {
        g_instanceMutex->unlock();
        g_instanceHeld = false;
    }
    // The administration's broadcasts walk the sessions and take pooled packets: its page closes
    // and its running pass ends before the network, the sessions and the packet pool go.
    stopAdministration();
    // The other servers stop counting this one at once rather than after its heartbeat ages.
    processRegistry().stop();
    // A reset under way is finished: its swap and copy are each one statement.
    if (g_periods) g_periods->stop();

    // What the game servers sent before the stop is theirs to count as delivered, also what still
    // waits in the kernel for a connection held back by a full ranking queue: no new connection
    // comes, and every connection is read to its end (within the drain time) before it is closed.
    // The results go to the ranking queue like any other.
    const uint32_t drainMs = static_cast<uint32_t>(std::max(0, GameConfig::GetInstance().StopDrainMs));
    const uint32_t begun = orvo::getTick();
    orvo::SessionManager::DrainResult drained;
    const bool served = g_port != nullptr;
    if (served) {
        g_port->stopAccepting();
        drained = processSessions().drainInput(drainMs);
    }
    // The accept thread and every worker have ended before anything they use goes away.
    stopNetwork();

    // Every connection is closed now: the queued queries could reach no one and are dropped; the
    // running ones end meanwhile, while the ranking workers drain.
    auto left = [&begun, drainMs] {
        const uint32_t spent = orvo::getTick() - begun;
        return spent < drainMs ? drainMs - spent : 0;
    };
    QueryWorkers& queries = processQueryWorkers();
    queries.close();
    // The ranking workers run what is still queued and end; they take packets, so they go before
    // the packet pool and the session manager, like the query workers.
    size_t writtenDown = 0;
    const bool ranksEnded = rankWorkers().stop(left(), &writtenDown);
    if (served) {
        Logger::GetInstance().log(0, "stop drain: %llu frames read from the connections%s, %d results written down as not entered",
                                  static_cast<unsigned long long>(drained.frames),
                                  drained.complete ? "" : " (StopDrainMs ran out while reading)",
                                  static_cast<int>(writtenDown));
    }
    const bool queriesEnded = queries.stop(left());
    // A worker still busy after the drain (a frozen database) may yet take packets: the packet
    // pool then stays.
    if (ranksEnded && queriesEnded) orvo::PacketManager::GetInstance().destroy();
    return 1;
}

void reloadSettings() {
    Logger& log = Logger::GetInstance();
    GameConfig& config = GameConfig::GetInstance();
    log.reopen();
    FailedStatementFile::GetInstance().reopen();
    log.log(0, "SIGHUP: log files reopened");
    GameConfig fresh(config.iniPath);
    fresh.Load();
    if (!fresh.fileFound()) {
        log.log(0, "SIGHUP: settings file %s %s: every setting keeps its value", config.iniPath.c_str(),
                fresh.fileError().empty() ? "not found" : ("cannot be read: " + fresh.fileError()).c_str());
        return;
    }
    for (const std::string& warning : fresh.unknownKeys()) log.log(0, "SIGHUP: %s", warning.c_str());
    std::vector<SettingProblem> problems = fresh.Check();
    orvo::AddressFilter allowList;
    std::string badItem;
    if (!allowList.parse(fresh.GsAllowList, &badItem))
        problems.push_back({"SET", "GsAllowList", fresh.GsAllowList, badItem + " is not an IPv4 address or network"});
    if (!problems.empty()) {
        for (const SettingProblem& p : problems) log.log(0, "SIGHUP: setting %s", p.text().c_str());
        log.log(0, "SIGHUP: settings file %s has errors: every setting keeps its value", config.iniPath.c_str());
        return;
    }
    config.dwDebugSN.store(fresh.dwDebugSN.load());
    config.nRelayRate.store(fresh.nRelayRate.load());
    if (g_port) g_port->setAllowList(std::move(allowList));
    config.nLogKeepDays = fresh.nLogKeepDays;
    config.nLogKeepMB = fresh.nLogKeepMB;
    log.log(0, "SIGHUP: settings reloaded from %s: dwDebugSN=%u GsAllowList=%s nRelayRate=%d nLogKeepDays=%d nLogKeepMB=%d",
            config.iniPath.c_str(), fresh.dwDebugSN.load(), fresh.GsAllowList.empty() ? "(every address)" : fresh.GsAllowList.c_str(),
            fresh.nRelayRate.load(), fresh.nLogKeepDays, fresh.nLogKeepMB);

    // Every other setting is read once at start: a changed one takes effect with the next start.
    std::string changed;
    for (const Setting& s : settingsTable()) {
        if (s.reloads || config.ReadRaw(s.section, s.key) == fresh.ReadRaw(s.section, s.key)) continue;
        changed += (changed.empty() ? "" : ", ") + std::string(s.key);
    }
    if (changed.empty()) log.log(0, "SIGHUP: no setting that needs a restart has changed");
    else log.log(0, "SIGHUP: changed, but used only after a restart: %s", changed.c_str());
    log.pruneRunFolders(config.nLogKeepDays, config.nLogKeepMB);
}

std::string getFileVersionText(const std::string&) { return ORVO_VERSION_TEXT; }

void setConsoleTitle(const std::string& title) {
    if (!::isatty(1)) return;
    std::printf("\033]0;%s\007", title.c_str());
    std::fflush(stdout);
}
