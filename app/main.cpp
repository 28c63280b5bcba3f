// Process entry: the command line, start order, the console wait loop and the stop order.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/AdminMetrics.h"
#include "admin/Administration.h"
#include "app/IniFile.h"
#include "app/GameConfig.h"
#include "app/Server.h"
#include "app/Startup.h"
#include "app/SystemdNotify.h"
#include "app/Version.h"
#include "db/ConnectionPool.h"
#include "log/FailedStatementFile.h"
#include "log/CrashReporter.h"
#include "log/Logger.h"
#include "log/SystemInfo.h"
#include "net/ConnectionManager.h"
#include "base/Thread.h"
#include "protocol/User.h"
#include "rank/RankLockRegistry.h"

namespace {

const char* const kServerName = "Orvo Server";

// Exit status: a requested stop is a success; a start that failed is not.
constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;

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

// Set by every stop request; the main thread's wait loop ends on it. Never destroyed: the signal
// watcher outlives main.
AutoResetEvent& quitEvent() {
    static AutoResetEvent* event = new AutoResetEvent;
    return *event;
}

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
            quitEvent().set();
        }
    }).detach();
}

// True when the settings file was read (or is rightly absent) and no value can only be wrong; says
// nothing.
bool settingsCorrect(GameConfig& config) {
    if (config.pathNamed && !config.fileFound() && config.fileError().empty()) return false;
    return config.fileError().empty() && config.Check().empty();
}

// The settings as read, and every value that can only be wrong; false when the server must not
// start.
bool settingsUsable(GameConfig& config, Logger& logger) {
    logger.log(0, "%s", settingsSourceText(config).c_str());
    if (config.pathNamed && !config.fileFound() && config.fileError().empty()) {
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

    // The working folder (the executable's unless the command line or WorkDir names one) is the
    // working directory for every relative path.
    std::string modulePath = getModulePath();
    std::string iniPath = cmd.configPath.empty() ? IniFile::iniPathFor(modulePath) : absolutePath(cmd.configPath);
    std::string folder = workingFolder(cmd, iniPath, modulePath);
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
        std::fprintf(stderr, "orvo-server: cannot work in %s: %s\n", folder.c_str(), std::strerror(errno));
        return cmd.action == CommandLine::Action::CheckConfig ? kCheckFileMissing : kExitStartFailed;
    }

    auto server = std::make_unique<Server>(iniPath);
    GameConfig& config = server->settings();
    config.pathNamed = !cmd.configPath.empty();
    reportStartFailuresOf(config);

    // The check reads what a start would read and leaves no log, lock or socket behind.
    if (cmd.action == CommandLine::Action::CheckConfig) return runConfigCheck(config);
    if (cmd.action == CommandLine::Action::PrintConfig) return runPrintConfig(config, cmd.printKeys);
    if (cmd.action == CommandLine::Action::ResetPeriod) return runResetPeriod(config, cmd.period);

    std::string version = getFileVersionText(modulePath);
    installCrashReporter(version, folder);
    setBuildVersion(ORVO_VERSION_TEXT);
    setConsoleTitle(std::string(kServerName) + " " + version);

    // The settings, and the port's single-instance lock before anything touches the log folder
    // or the database: a second server refused on a port leaves the running one's log folder,
    // its link current and its database alone. Only usable settings name a port and lock folder.
    config.Load();
    std::string lockFolderProblem;
    if (settingsCorrect(config)) {
        orvo::setLockDir(config.LockDir);
        orvo::setLockGroup(config.lockGroupId());
        // A lock folder that another user can reach lets that user stop this start or freeze the
        // ranking workers on a key.
        lockFolderProblem = orvo::prepareLockDir();
        if (lockFolderProblem.empty()) server->takeInstanceLock();
    }
    const bool serves = server->instanceHeld();

    // The channel log; the libraries' own messages go there as well. A start that cannot serve
    // writes its lines to a run folder of its own but leaves the link current as it is.
    Logger& logger = Logger::GetInstance();
    logger.open("Qlog", 1, serves);
    routeLibraryLogToChannels();
    // The run's first line: the version text of --version and of the package.
    logger.log(0, "%s", versionText().c_str());
    logger.log(0, "open file limit %llu", static_cast<unsigned long long>(files.rlim_cur));
    if (serves) FailedStatementFile::GetInstance().open();

    // A value that can only be wrong stops the start here.
    logger.setFilesUtf8(config.logFilesUtf8());
    setCrashCoreBySystem(config.crashCoreToSystem());
    FailedStatementFile::GetInstance().setUtf8(config.logFilesUtf8());
    if (!settingsUsable(config, logger)) {
        logger.flush();
        return kExitStartFailed;
    }
    if (!lockFolderProblem.empty()) {
        reportStartFailure("the lock folder " + orvo::lockDir() + " (LockDir) " + lockFolderProblem);
        logger.flush();
        return kExitStartFailed;
    }
    SetRankLockStripes(static_cast<uint32_t>(config.RankLockStripes));
    logger.setFileMaxBytes(static_cast<uint64_t>(config.LogFileMaxMB) * 1024 * 1024);
    if (serves) logger.pruneRunFolders(config.nLogKeepDays, config.nLogKeepMB);

    // Without the database the server never opens its port. A refused start goes straight to
    // start(), which reports the refusal.
    if (serves && !server->openDatabase()) {
        logger.flush();
        return kExitStartFailed;
    }

    // Stop requests reach the quit event from here on.
    startSignalWatcher(stopSignals);

    const bool started = server->start();
    if (started) {
        notifyReady();
        bool terminal = isatty(1);
        uint32_t elapsed = 0;
        uint32_t secondsSincePrune = 0;  // the log folder is pruned once a day as well
        while (!quitEvent().wait(1000)) {
            notifyWatchdog();
            elapsed += 1000;
            if (g_reloadAsked.exchange(false)) {
                notifyReloading();
                server->reload();
                notifyReady();
                notifyWatchdog();
            } else if (++secondsSincePrune >= 24 * 3600 || logger.takeRolled()) {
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

    notifyStopping();
    const bool ended = server->stop();
    logger.log(0, "app exit!");
    // The parts go in the reverse order of their start, unless a thread that is still held up by
    // the database uses them: then they stay.
    if (!ended) {
        static Server* stillInUse = server.release();
        (void)stillInUse;
    }
    logger.flush();
    return started ? kExitStopped : kExitStartFailed;
}
