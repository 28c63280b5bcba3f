// Process entry: the command line, start order, the console wait loop and the stop order.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin/AdminMetrics.h"
#include "admin/Administration.h"
#include "app/IniFile.h"
#include "app/GameConfig.h"
#include "app/ServerApp.h"
#include "app/Startup.h"
#include "app/SystemdNotify.h"
#include "app/Version.h"
#include "db/ConnectionPool.h"
#include "log/FailedStatementFile.h"
#include "log/CrashReporter.h"
#include "log/Logger.h"
#include "log/SystemInfo.h"
#include "net/SessionManager.h"
#include "base/Thread.h"
#include "protocol/User.h"

namespace {

const char* const kServerName = "Orvo Server";

// Exit status: a requested stop is a success; a start that failed is not.
constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;

// SIGHUP asks the main thread's wait loop for a reload; it never stops the server.
std::atomic<bool> g_reloadAsked{false};

// Every stop request (Ctrl+C, Ctrl+\, kill) only signals the quit event; all shutdown work happens
// on the main thread after its wait returns. A second SIGINT or SIGTERM while that runs ends the
// process at once, after the closing line.
void startSignalWatcher(const sigset_t& set) {
    std::thread([set] {
        installCrashStackForThisThread();
        bool asked = false;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGHUP) {
                g_reloadAsked.store(true);
                continue;
            }
            if (asked && (sig == SIGINT || sig == SIGTERM)) {
                Logger::GetInstance().log(0, "app exit!");
                Logger::GetInstance().flush();
                std::_Exit(0);
            }
            asked = true;
            ServerApp::GetInstance().quitEvent.set();
        }
    }).detach();
}

// The settings as read, and every value that can only be wrong; false when the server must not
// start.
bool settingsUsable(GameConfig& config, Logger& logger) {
    logger.log(0, "%s", settingsSourceText(config).c_str());
    if (GameConfig::pathGiven() && !config.fileFound() && config.fileError().empty()) {
        reportStartFailure("settings file " + config.iniPath + " not found");
        return false;
    }
    if (!config.fileError().empty()) {
        reportStartFailure("cannot read the settings file " + config.iniPath + ": " + config.fileError());
        return false;
    }
    for (const std::string& warning : config.unknownKeys()) logger.log(0, "%s", warning.c_str());
    std::vector<SettingProblem> problems = config.Check();
    for (const SettingProblem& p : problems) reportStartFailure("setting " + p.text());
    return problems.empty();
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cmd = parseCommandLine(argc, argv);
    switch (cmd.action) {
        case CommandLine::Action::Help:
            std::fputs(usageText().c_str(), stdout);
            return 0;
        case CommandLine::Action::Version:
            std::printf("%s\n", versionText().c_str());
            return 0;
        case CommandLine::Action::Error:
            std::fprintf(stderr, "orvo-server: %s\n%s", cmd.error.c_str(), usageText().c_str());
            return kExitUsage;
        case CommandLine::Action::CheckConfig:
        case CommandLine::Action::PrintConfig:
        case CommandLine::Action::ResetPeriod:
        case CommandLine::Action::Serve:
            break;
    }

    // The stop signals are blocked before any thread exists, so every thread inherits the mask
    // and only the watcher takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Every game server, database connection and lock file takes a descriptor: the soft limit
    // goes up to the hard one before anything is opened.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    getrlimit(RLIMIT_NOFILE, &files);

    // 1. The working folder (the executable's unless the command line or WorkDir names one) is
    // the working directory for every relative path.
    std::string modulePath = getModulePath();
    if (!cmd.configPath.empty()) GameConfig::usePath(absolutePath(cmd.configPath));
    std::string iniPath = cmd.configPath.empty() ? IniFile::iniPathFor(modulePath) : absolutePath(cmd.configPath);
    std::string folder = workingFolder(cmd, iniPath, modulePath);
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
        std::fprintf(stderr, "orvo-server: cannot work in %s: %s\n", folder.c_str(), std::strerror(errno));
        return cmd.action == CommandLine::Action::CheckConfig ? kCheckFileMissing : kExitStartFailed;
    }

    // The check reads what a start would read and leaves no log, lock or socket behind.
    if (cmd.action == CommandLine::Action::CheckConfig) return runConfigCheck();
    if (cmd.action == CommandLine::Action::PrintConfig) return runPrintConfig();
    if (cmd.action == CommandLine::Action::ResetPeriod) return runResetPeriod(cmd.period);

    // 2. Crash reporter.
    std::string version = getFileVersionText(modulePath);
    installCrashReporter(version, folder);

    // 3. Administration thread; its page opens once the server serves, its database work starts
    // once the pool is ready.
    setBuildVersion(ORVO_VERSION_TEXT);
    startAdministration(processAdminContext());

    // 4. Console title.
    setConsoleTitle(std::string(kServerName) + " " + version);

    // 5. Channel log; the libraries' own messages go there as well.
    Logger& logger = Logger::GetInstance();
    logger.open();
    routeLibraryLogToChannels();
    logger.log(0, "open file limit %llu", static_cast<unsigned long long>(files.rlim_cur));

    // 6. Session time-outs: idle connections and the login deadline.
    orvo::SessionManager& sessions = processSessions();
    sessions.IdleTimeout = 120000;
    sessions.AcceptTimeout = 60000;

    // 7. Application object.
    ServerApp& app = ServerApp::GetInstance();
    app.onStart = nullptr;
    app.onStop = nullptr;
    app.initialSessions = 50;

    // 8. Settings; a value that can only be wrong stops the start here.
    GameConfig& config = GameConfig::GetInstance();
    config.Load();
    logger.setFilesUtf8(config.logFilesUtf8());
    FailedStatementFile::GetInstance().setUtf8(config.logFilesUtf8());
    if (!settingsUsable(config, logger)) {
        logger.flush();
        return kExitStartFailed;
    }
    logger.pruneRunFolders(config.nLogKeepDays, config.nLogKeepMB);
    app.initialSessions = config.nSessionPool;
    orvo::setLockDir(config.LockDir);
    orvo::setLockGroup(config.lockGroupId());
    // A lock folder that another user can reach lets that user stop this start or freeze the
    // ranking workers on a key.
    if (std::string why = orvo::prepareLockDir(); !why.empty()) {
        reportStartFailure("the lock folder " + orvo::lockDir() + " (LockDir) " + why);
        logger.flush();
        return kExitStartFailed;
    }

    // 9. Database settings.
    ConnectionPool& pool = processPool();
    pool.host = config.host;
    pool.user = config.user;
    pool.passwd = config.passwd;
    pool.dbname = config.dbname;
    pool.port = config.port;
    pool.charset = config.charset;
    pool.connectTimeout = config.ConnectTimeout > 0 ? static_cast<unsigned>(config.ConnectTimeout) : 0;
    pool.readTimeout = config.ReadTimeout > 0 ? static_cast<unsigned>(config.ReadTimeout) : 0;
    pool.writeTimeout = config.WriteTimeout > 0 ? static_cast<unsigned>(config.WriteTimeout) : 0;
    pool.validateIdleMs.store(config.ValidateIdleMs > 0 ? static_cast<uint32_t>(config.ValidateIdleMs) : 0);
    // 10.
    logger.log(2, "MySqlConnectPool init %d", config.ConnectCount);
    // 11. Without the database the server never opens its port.
    if (!pool.initialize(config.ConnectCount)) {
        // Under the journal every line of standard output carries its priority.
        std::printf("%sMySqlConnectPool::initialize failed !\n", isJournalStream(1) ? "<3>" : "");
        std::fflush(stdout);
        std::string why = databaseProblem(config);
        reportStartFailure(why.empty() ? "the database connections could not be opened at " + config.host + ":" +
                                             std::to_string(config.port) + " as user '" + config.user + "'"
                                       : why);
        logger.flush();
        return kExitStartFailed;
    }
    // 12. (initialize has started the pool's ping thread.)

    // 13. Start and stop operations and the session factory.
    app.onStart = startServer;
    app.onStop = stopServer;
    app.createSession = userFactory(processUserContext());

    // 14. Stop requests reach the quit event. 15. The quit event exists with the application object.
    startSignalWatcher(stopSignals);

    // 16. The pool of game-server sessions.
    if (app.createSession) sessions.init(static_cast<uint32_t>(app.initialSessions), app.createSession);

    // 17. Server start.
    bool started = true;
    if (app.onStart) started = app.onStart();
    // 18. A terminal has no quick-edit or mouse input modes to switch off.

    if (started) {
        // The page is announced only by a server that serves.
        openAdministrationPage();
        openMetricsListener();
        // 19. Wait loop with the running seconds counter.
        notifyReady();
        bool terminal = isatty(1);
        uint32_t elapsed = 0;
        uint32_t secondsSincePrune = 0;  // the log folder is pruned once a day as well
        while (!app.quitEvent.wait(1000)) {
            notifyWatchdog();
            elapsed += 1000;
            if (g_reloadAsked.exchange(false)) {
                notifyReloading();
                reloadSettings();
                notifyReady();
                notifyWatchdog();
            } else if (++secondsSincePrune >= 24 * 3600) {
                secondsSincePrune = 0;
                logger.pruneRunFolders(config.nLogKeepDays, config.nLogKeepMB);
            }
            if (terminal) {
                std::printf("TIME : %d/%d\r", static_cast<int>(elapsed / 1000), 4294967);
                std::fflush(stdout);
            }
        }
        if (terminal) std::printf("\n");
    }

    // 20. Server stop.
    notifyStopping();
    if (app.onStop) app.onStop();
    // 21.
    logger.log(0, "app exit!");
    // 22.
    ServerApp::Destroy();
    logger.flush();
    return started ? kExitStopped : kExitStartFailed;
}
