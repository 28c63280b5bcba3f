#include "app/Server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "admin/AdminMetrics.h"
#include "app/SettingsTable.h"
#include "app/Startup.h"
#include "app/Version.h"
#include "base/Thread.h"
#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "log/SystemInfo.h"
#include "net/Packet.h"
#include "net/TcpServer.h"
#include "rank/PeriodScheduler.h"
#include "rank/ResultJournal.h"

namespace {

const char* const kServerName = "Orvo Server";
const int kServerVersion = 11;
// "Global\\" means nothing to a lock file, but operators know the file by the name it gives
// (Global_REVOVIROZIV_<port> in LockDir), so it stays.
const char* const kInstanceMutexPrefix = "Global\\REVOVIROZIV";
const int kPacketPoolSize = 1000;
// How long an idle game-server connection is kept, and how long a new one has to register.
constexpr uint32_t kIdleTimeoutMs = 120000;
constexpr uint32_t kAcceptTimeoutMs = 60000;

// How period_reset names this server: its host and game-server port.
std::string serverIdentity(int port) {
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Server::Server(std::string iniPath)
    : settings_(std::move(iniPath)),
      resultIntake_(rankQueue_),
      queries_(connections_),
      userContext_{settings_, settings_, pool_, resultIntake_, queries_, gsSessions_},
      rankWorkers_(rankQueue_, pool_, settings_),
      registry_(pool_,
                [this] {
                    const HealthReport health = CheckHealth(pool_);
                    return ServerFigures{static_cast<int64_t>(connections_.activeCount()), rankQueue_.Pending(),
                                         health.reason};
                }),
      adminContext_{settings_, settings_, pool_, rankQueue_, gsSessions_, &registry_},
      administration_(adminContext_) {
    connections_.IdleTimeout = kIdleTimeoutMs;
    connections_.AcceptTimeout = kAcceptTimeoutMs;
}

Server::~Server() {
    stop();
    if (databaseOpener_.joinable()) databaseOpener_.join();
    // The sockets go before the loop they belong to; the loop, before the parts its handlers use.
    network_.reset();
}

bool Server::openDatabase() {
    const GameConfig& config = settings_;
    pool_.host = config.host;
    pool_.user = config.user;
    pool_.passwd = config.passwd;
    pool_.dbname = config.dbname;
    pool_.port = config.port;
    pool_.charset = config.charset;
    pool_.connectTimeout = config.ConnectTimeout > 0 ? static_cast<unsigned>(config.ConnectTimeout) : 0;
    pool_.readTimeout = config.ReadTimeout > 0 ? static_cast<unsigned>(config.ReadTimeout) : 0;
    pool_.writeTimeout = config.WriteTimeout > 0 ? static_cast<unsigned>(config.WriteTimeout) : 0;
    pool_.validateIdleMs.store(config.ValidateIdleMs > 0 ? static_cast<uint32_t>(config.ValidateIdleMs) : 0);
    Logger::GetInstance().log(2, "MySqlConnectPool init %d", config.ConnectCount);
    // Without the database the server never opens its port.
    if (pool_.initialize(config.ConnectCount)) return true;
    if (config.StartWithoutDatabase) {
        std::string why = databaseProblem(config);
        Logger::GetInstance().log(0, "the database does not answer at start (%s): serving without it (StartWithoutDatabase=1); its connections open as soon as it answers",
                                  why.empty() ? ("no connection to " + config.host + ":" + std::to_string(config.port)).c_str()
                                              : why.c_str());
        awaitDatabase_ = true;
        return true;
    }
    // Under the journal every line of standard output carries its priority.
    std::printf("%sMySqlConnectPool::initialize failed !\n", isJournalStream(1) ? "<3>" : "");
    std::fflush(stdout);
    std::string why = databaseProblem(config);
    reportStartFailure(why.empty() ? "the database connections could not be opened at " + config.host + ":" +
                                         std::to_string(config.port) + " as user '" + config.user + "'"
                                   : why);
    return false;
}

bool Server::takeInstanceLock() {
    char mutexName[128];
    std::snprintf(mutexName, sizeof mutexName, "%s_%d", kInstanceMutexPrefix, static_cast<int>(settings_.listenPort));
    instanceLock_ = std::make_unique<orvo::Mutex>(mutexName);
    errno = 0;
    instanceHeld_ = instanceLock_->tryLock();
    // tryLock leaves the errno of the failed open or flock: EWOULDBLOCK means another holder.
    instanceError_ = instanceHeld_ ? 0 : errno;
    return instanceHeld_;
}

bool Server::start() {
    started_ = true;
    GameConfig& config = settings_;
    Logger& log = Logger::GetInstance();
    const int port = config.listenPort;

    // At most nSessionPool game-server connections at once, each with its session.
    connections_.init(static_cast<uint32_t>(config.nSessionPool), gsConnectionCallback(userContext_));

    char title[512];
    std::snprintf(title, sizeof title, "%s %s [%d]", kServerName, getFileVersionText(getModulePath()).c_str(), port);
    setConsoleTitle(title);
    log.log(0, "Orvo Server Version[%d]", kServerVersion);
    log.log(0, "Use Log Thread mode %d", static_cast<int>(log.targets()));

    // One server per listen port on this machine; main takes the lock before the logs and the
    // database are touched.
    if (!instanceLock_) takeInstanceLock();
    if (!instanceHeld_) {
        if (instanceError_ == EWOULDBLOCK) {
            log.log(0, "[ Verification Mutex !!! ]");
            reportStartFailure("another server already runs on port " + std::to_string(port) + " (it holds " +
                               instanceLock_->path() + ")");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            reportStartFailure("cannot use the lock file " + instanceLock_->path() + " (LockDir " + config.LockDir +
                               "): " + std::strerror(instanceError_ ? instanceError_ : EIO));
        }
        return false;
    }
    if (!openJournal()) return false;

    // Bounded before the network starts: the first result may come as soon as it listens.
    rankQueue_.SetBound(config.nRankQueueMax);
    rankWorkers_.RowCaches().setCapacity(static_cast<size_t>(config.nRankRowCache));
    log.log(0, "Init PacketManager %d", kPacketPoolSize);
    if (!orvo::PacketManager::GetInstance().fill(kPacketPoolSize)) {
        log.log(0, "PacketManager Error!");
        reportStartFailure("the packet pool could not be filled");
        return false;
    }
    // As many network threads and ranking workers as processors.
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const uint16_t workers = static_cast<uint16_t>(processors > 0 ? processors : 1);
    if (awaitDatabase_) databaseOpener_ = std::thread([this] { awaitDatabase(); });
    // What an earlier run read and did not enter goes in before the first game server is served.
    std::vector<RankTask> recovered = journal_ ? journal_->takeRecovered() : std::vector<RankTask>{};
    if (!recovered.empty()) {
        startRankWorkers(workers);
        for (RankTask& task : recovered) rankQueue_.Push(std::make_unique<RankTask>(std::move(task)));
        enterRecovered();
    }
    if (!startNetwork(workers)) return false;

    if (!rankWorkersStarted_) startRankWorkers(workers);
    log.log(0, "Query workers, thread count[%d]", static_cast<int>(config.nQueryThreads));
    queries_.start(config.nQueryThreads);
    // The other servers of the service learn of this one; its bans and room messages reach their
    // game servers from now on.
    ServerRegistry::Identity identity;
    {
        char host[256] = "";
        ::gethostname(host, sizeof host - 1);
        identity.host = host;
    }
    identity.gsPort = static_cast<int32_t>(network_->boundPort());
    identity.page = config.AdminPassword.empty() ? "" : config.AdminListen;
    identity.version = getFileVersionText(getModulePath());
    if (std::string error; !registry_.start(identity, error))
        log.log(0, "server registry: %s; this server handles its bans and room messages alone until it is written",
                error.c_str());
    periods_ = std::make_unique<PeriodScheduler>(pool_, config, serverIdentity(port), [] { return std::time(nullptr); });
    if (periods_->enabled()) {
        log.log(0, "period resets: week %s, month %s, time zone %s, archives kept %d", config.WeekReset.c_str(),
                config.MonthReset.c_str(), config.ResetTimeZone.c_str(), static_cast<int>(config.ArchiveKeep));
        periods_->start();
    }
    // The page is announced only by a server that serves.
    administration_.start();
    return true;
}

bool Server::openJournal() {
    GameConfig& config = settings_;
    JournalSync sync = JournalSync::EverySecond;
    parseJournalSync(config.JournalSync, sync);
    if (sync == JournalSync::Off) {
        Logger::GetInstance().log(0, "result journal off (JournalSync=off): results that wait in memory are lost if the process ends without its stop");
        return true;
    }
    journal_ = std::make_unique<ResultJournal>("journal", sync);
    std::string error;
    if (!journal_->open(error)) {
        journal_.reset();
        reportStartFailure(error + " (JournalSync=" + config.JournalSync + "; the folder journal/ of the working folder must be writable)");
        return false;
    }
    Logger::GetInstance().log(0, "result journal %s: JournalSync=%s, %d results of an earlier run not yet entered",
                              journal_->folder().c_str(), config.JournalSync.c_str(), static_cast<int>(journal_->unmarked()));
    resultIntake_.setJournal(journal_.get());
    rankWorkers_.setJournal(journal_.get());
    return true;
}

void Server::startRankWorkers(uint16_t workers) {
    Logger& log = Logger::GetInstance();
    log.log(0, "Rank Server work mode %d", settings_.RankMode);
    log.log(0, "Rank Mession Pool , worker thread count[%d]", static_cast<int>(workers));
    rankWorkers_.start(workers);
    rankWorkersStarted_ = true;
}

void Server::enterRecovered() {
    Logger& log = Logger::GetInstance();
    const int32_t count = rankQueue_.Pending();
    log.log(0, "result journal: entering %d results an earlier run read and did not enter, before serving", count);
    // Without a database (StartWithoutDatabase) they wait in the queue like any other result.
    uint32_t lastLine = orvo::getTick();
    while (rankQueue_.Pending() > 0 && !waitingForDatabase()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (orvo::getTick() - lastLine >= 10000) {
            lastLine = orvo::getTick();
            log.log(0, "result journal: %d of %d results still to enter", rankQueue_.Pending(), count);
        }
    }
    if (rankQueue_.Pending() > 0) {
        log.log(0, "result journal: %d results wait for the database; serving meanwhile", rankQueue_.Pending());
    } else {
        log.log(0, "result journal: %d results entered", count);
    }
}

void Server::awaitDatabase() {
    const GameConfig& config = settings_;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(openerMutex_);
            if (openerWake_.wait_for(lk, std::chrono::seconds(1), [this] { return openerStop_; })) return;
        }
        // A connection that opens is the sign; the pool then opens its count as at start.
        MySqlConnection* probe = pool_.GetConnect();
        if (!probe) continue;
        pool_.ReleaseConnect(probe);
        if (pool_.initialize(config.ConnectCount)) {
            Logger::GetInstance().log(0, "the database answers: connection pool opened (%d connections)", config.ConnectCount);
            return;
        }
    }
}

bool Server::startNetwork(uint16_t workers) {
    GameConfig& config = settings_;
    Logger& log = Logger::GetInstance();
    const int port = config.listenPort;
    log.log(0, "start server port %d worker thread count[%d]", port, static_cast<int>(workers));
    network_ = std::make_unique<orvo::TcpServer>(connections_);
    orvo::AddressFilter allowList;
    std::string badItem;
    if (!allowList.parse(config.GsAllowList, &badItem)) {
        log.log(0, "GsAllowList: %s is not an IPv4 address or network", badItem.c_str());
        reportStartFailure("setting [SET] GsAllowList: " + badItem + " is not an IPv4 address or network");
        return false;
    }
    if (allowList.empty())
        log.log(0, "GsAllowList is empty: only loopback peers are served on port %d", port);
    network_->setAllowList(std::move(allowList));
    network_->setMaxPerAddress(config.GsMaxPerAddress > 0 ? static_cast<uint32_t>(config.GsMaxPerAddress) : 0);
    if (!network_->serviceInit(static_cast<uint16_t>(port), workers, config.listenAddress)) {
        // The operators' line for any failure to start the network, whichever step failed.
        log.log(0, "IOCP serviceRun Error!");
        std::string why = bindProblem(port);
        reportStartFailure("cannot listen on port " + std::to_string(port) + ": " +
                           (why.empty() ? std::string("the listening socket could not be set up") : why));
        return false;
    }
    if (!network_->serviceRun()) {
        log.log(0, "IOCP serviceRun Error!");
        reportStartFailure("the network threads could not be started");
        return false;
    }
    log.log(0, "listening on port %d", static_cast<int>(network_->boundPort()));
    return true;
}

void Server::stopNetwork() {
    if (!network_) return;
    network_->serviceStop();
    network_->join();
    // The sockets must go before the loop they belong to.
    connections_.closeAll();
}

bool Server::stop() {
    if (stopped_ || !started_) return ended_;
    stopped_ = true;
    if (databaseOpener_.joinable()) {
        {
            std::lock_guard<std::mutex> lk(openerMutex_);
            openerStop_ = true;
        }
        openerWake_.notify_all();
        databaseOpener_.join();
    }
    if (instanceHeld_) {
        instanceLock_->unlock();
        instanceHeld_ = false;
    }
    // The administration's broadcasts walk the sessions and take pooled packets: its page closes
    // and its running pass ends before the network, the connections and the packet pool go.
    const bool administrationEnded = administration_.stop();
    // The other servers stop counting this one at once rather than after its heartbeat ages.
    const bool registryEnded = registry_.stop();
    // A reset under way is finished: its swap and copy are each one statement.
    if (periods_) periods_->stop();

    // What the game servers sent before the stop is theirs to count as delivered, also what still
    // waits in the kernel for a connection held back by a full ranking queue: no new connection
    // comes, and every connection is read to its end (within the drain time) before it is closed.
    // The results go to the ranking queue like any other.
    const uint32_t drainMs = static_cast<uint32_t>(std::max(0, settings_.StopDrainMs));
    const uint32_t begun = orvo::getTick();
    orvo::ConnectionManager::DrainResult drained;
    const bool served = network_ != nullptr;
    if (served) {
        network_->stopAccepting();
        drained = connections_.drainInput(drainMs);
    }
    // The accepts and every network worker have ended before anything they use goes away.
    stopNetwork();

    // Every connection is closed now: the queued queries could reach no one and are dropped; the
    // running ones end meanwhile, while the ranking workers drain.
    auto left = [&begun, drainMs] {
        const uint32_t spent = orvo::getTick() - begun;
        return spent < drainMs ? drainMs - spent : 0;
    };
    queries_.close();
    // The ranking workers run what is still queued and end; they take packets, so they go before
    // the packet pool and the connection manager, like the query workers.
    size_t writtenDown = 0;
    const bool ranksEnded = rankWorkers_.stop(left(), &writtenDown);
    if (journal_) journal_->sync();
    if (served) {
        Logger::GetInstance().log(0, "stop drain: %llu frames read from the connections%s, %d results written down as not entered",
                                  static_cast<unsigned long long>(drained.frames),
                                  drained.complete ? "" : " (StopDrainMs ran out while reading)",
                                  static_cast<int>(writtenDown));
    }
    const bool queriesEnded = queries_.stop(left());
    // A worker still busy after the drain (a frozen database) may yet take packets: the packet
    // pool then stays, and so does everything the worker uses.
    ended_ = ranksEnded && queriesEnded && administrationEnded && registryEnded;
    if (ranksEnded && queriesEnded) orvo::PacketManager::GetInstance().destroy();
    connections_.shutdown();
    return ended_;
}

void Server::reload() {
    Logger& log = Logger::GetInstance();
    GameConfig& config = settings_;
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
    if (network_) network_->setAllowList(std::move(allowList));
    config.nLogKeepDays = fresh.nLogKeepDays;
    config.nLogKeepMB = fresh.nLogKeepMB;
    config.LogFileMaxMB = fresh.LogFileMaxMB;
    log.setFileMaxBytes(static_cast<uint64_t>(fresh.LogFileMaxMB) * 1024 * 1024);
    log.log(0, "SIGHUP: settings reloaded from %s: dwDebugSN=%u GsAllowList=%s nRelayRate=%d nLogKeepDays=%d nLogKeepMB=%d LogFileMaxMB=%d",
            config.iniPath.c_str(), fresh.dwDebugSN.load(), fresh.GsAllowList.empty() ? "(loopback only)" : fresh.GsAllowList.c_str(),
            fresh.nRelayRate.load(), fresh.nLogKeepDays, fresh.nLogKeepMB, fresh.LogFileMaxMB);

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
