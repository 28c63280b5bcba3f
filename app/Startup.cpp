#include "app/Startup.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "base/Charset.h"
#include "app/IniFile.h"
#include "app/GameConfig.h"
#include "app/SettingsTable.h"
#include "app/Version.h"
#include "admin/AdminMetrics.h"
#include "db/MySqlConnection.h"
#include "log/Logger.h"
#include "rank/PeriodReset.h"
#include "rank/PeriodSchedule.h"
#include "rank/RankStatements.h"

namespace {

const char* const kProgram = "orvo-server";
// Bounds the connect in both one-shot modes, in place of the ConnectTimeout setting.
constexpr unsigned kProbeTimeoutSeconds = 10;

// Standard error in the locale's character set, as the console copy of the log; to the journal
// in UTF-8 at priority err.
void toStderr(const std::string& gbkLine) {
    // Decided on the first call and kept, so a later redirection of standard error goes unnoticed.
    static const bool journal = isJournalStream(2);
    std::string line = std::string(journal ? "<3>" : "") + kProgram + ": " + gbkLine + "\n";
    if (journal || consoleWantsUtf8()) line = gbkToUtf8(line);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Hands the code back and prints nothing; the connecting functions put mysql_error into a message
// of their own instead.
int32_t ignoreError(int32_t code, const char*, const char*) { return code; }

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine cmd;
    auto fail = [&cmd](std::string why) {
        cmd.action = CommandLine::Action::Error;
        cmd.error = std::move(why);
        return cmd;
    };
    bool actionGiven = false;
    auto setAction = [&](CommandLine::Action a) {
        if (actionGiven) return false;
        actionGiven = true;
        cmd.action = a;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string* value = nullptr;
        std::string name;
        if (a == "-c" || a == "--config") value = &cmd.configPath, name = a;
        else if (a == "-w" || a == "--workdir") value = &cmd.workDir, name = a;
        else if (a.rfind("--config=", 0) == 0) cmd.configPath = a.substr(9), name = "--config";
        else if (a.rfind("--workdir=", 0) == 0) cmd.workDir = a.substr(10), name = "--workdir";
        if (value) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return fail(name + " needs a path");
            *value = argv[++i];
            continue;
        }
        if (!name.empty()) {
            if ((name == "--config" ? cmd.configPath : cmd.workDir).empty()) return fail(name + " needs a path");
            continue;
        }
        CommandLine::Action action;
        if (a == "-h" || a == "--help") action = CommandLine::Action::Help;
        else if (a == "-V" || a == "--version") action = CommandLine::Action::Version;
        else if (a == "-t" || a == "--check-config") action = CommandLine::Action::CheckConfig;
        else if (a == "--print-config") {
            // Setting names may follow: only those are printed.
            while (i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0') cmd.printKeys.push_back(argv[++i]);
            action = CommandLine::Action::PrintConfig;
        }
        else if (a == "--reset-period") {
            if (i + 1 >= argc || (std::string(argv[i + 1]) != "week" && std::string(argv[i + 1]) != "month"))
                return fail("--reset-period takes week or month");
            cmd.period = argv[++i];
            action = CommandLine::Action::ResetPeriod;
        }
        else return fail("unknown argument '" + a + "'");
        if (!setAction(action)) return fail("one of -h, -V, -t, --print-config and --reset-period at most");
    }
    return cmd;
}

// Works on the text alone: in /srv, "logs" becomes "/srv/logs", and ".." is not resolved. The
// result depends on the current folder at the time of the call. If that folder cannot be
// determined, the relative path comes back unchanged.
std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char here[4096];
    if (!::getcwd(here, sizeof here)) return path;
    return std::string(here) + "/" + path;
}

std::string workingFolder(const CommandLine& cmd, const std::string& iniPath, const std::string& modulePath) {
    std::string folder = cmd.workDir;
    if (folder.empty()) {
        IniFile ini(iniPath);
        folder = ini.ReadString("SET", "WorkDir", "");
    }
    if (folder.empty()) folder = modulePath.substr(0, modulePath.rfind('/') + 1);
    folder = absolutePath(folder);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::string usageText() {
    return "usage: orvo-server [option] [-c PATH] [-w DIR]\n"
           "\n"
           "Without an option the server runs in the foreground until SIGINT, SIGTERM or SIGQUIT.\n"
           "SIGHUP reopens the log files and reloads the settings that can change while it runs\n"
           "(dwDebugSN, GsAllowList, nRelayRate, the log pruning); it never stops the server.\n"
           "It reads its settings from the INI file beside the executable (its name with the\n"
           "extension .ini) unless -c names one, and works (logs in Qlog/, failed statements,\n"
           "crash reports) in the executable's folder unless -w or the setting WorkDir names one.\n"
           "\n"
           "options:\n"
           "  -c, --config PATH   read the settings from PATH (it must exist)\n"
           "  -w, --workdir DIR   work in DIR (before WorkDir of the settings file)\n"
           "  -t, --check-config  read and check the settings, try the database, report and exit\n"
           "  --print-config [KEY...]\n"
           "                      print every setting (or the KEYs named) as an INI with the\n"
           "                      value it would have, its default, range and effect, and exit\n"
           "  --reset-period week|month\n"
           "                      archive and empty the week or month tables now, report and exit\n"
           "  -V, --version       print the version and exit\n"
           "  -h, --help          print this text and exit\n"
           "\n"
           "exit status: 0 after a requested stop or a good check, 1 when the server cannot start\n"
           "or a setting has a wrong value, 2 for a wrong command line; the check also ends with\n"
           "3 when the settings file is missing or unreadable and 4 when the database cannot be\n"
           "reached with the settings\n";
}

std::string versionText() { return std::string(kProgram) + " " + ORVO_VERSION_TEXT; }

// A non-empty fileError tells an unreadable file from an absent one.
std::string settingsSourceText(GameConfig& config) {
    if (config.fileFound()) return "settings read from " + config.iniPath;
    if (!config.fileError().empty())
        return "settings file " + config.iniPath + " cannot be read: " + config.fileError();
    return "settings file " + config.iniPath + " not found: every key takes its default";
}

std::string databaseProblem(const GameConfig& config) {
    MySqlConnection db;
    db.errorCallback = ignoreError;
    // A database that does not answer must not hold the check up for the client's long default.
    unsigned timeout = kProbeTimeoutSeconds;
    mysql_options(db.handle(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    const char* database = config.dbname.empty() ? nullptr : config.dbname.c_str();
    if (db.Connect(config.host.c_str(), config.user.c_str(), config.passwd.c_str(), database, config.port,
                   config.charset.c_str()))
        return {};
    return "cannot connect to the database at " + config.host + ":" + std::to_string(config.port) + " as user '" +
           config.user + "': " + mysql_error(db.handle());
}

// Repeats the bind on a throwaway socket to learn the system's reason after the network core
// failed to listen. Empty means the probe succeeded, and startServer then falls back to a general
// wording.
std::string bindProblem(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string problem;
    // Listening is part of the test because Linux lets two SO_REUSEADDR sockets bind one port
    // while neither listens. The errno text is taken before close, which may overwrite it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
        problem = std::strerror(errno);
    ::close(fd);
    return problem;
}

namespace {
GameConfig* reportedSettings = nullptr;  // main thread only
}  // namespace

void reportStartFailuresOf(GameConfig& settings) { reportedSettings = &settings; }

void reportStartFailure(const std::string& cause) {
    static bool sourceShown = false;  // main thread only
    Logger::GetInstance().log(0, "%s", cause.c_str());
    toStderr(cause);
    if (!sourceShown && reportedSettings) {
        sourceShown = true;
        toStderr(settingsSourceText(*reportedSettings));
    }
}

std::vector<std::string> pageWarnings(const GameConfig& config) {
    std::vector<std::string> warnings;
    if (config.AdminPassword.empty()) return warnings;
    std::string host = config.AdminListen.substr(0, config.AdminListen.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host != "localhost" && !isLoopbackAddress(host))
        warnings.push_back("the administration page listens on " + config.AdminListen +
                           ", beyond loopback, over plain HTTP: its password and session cookie cross the network "
                           "unencrypted" +
                           (config.AdminTrustedProxy.empty()
                                ? std::string("; keep AdminListen on loopback, or serve the page through a TLS proxy "
                                              "(AdminTrustedProxy)")
                                : std::string(" between the TLS proxy and the page")));
    if (config.AdminPassword.size() < kShortPassword)
        warnings.push_back("AdminPassword has fewer than " + std::to_string(kShortPassword) + " characters (" +
                           std::to_string(config.AdminPassword.size()) + "): a short password is soon guessed");
    return warnings;
}

int runConfigCheck(GameConfig& config) {
    config.Load();
    if (config.fileFound()) std::printf("%s\n", settingsSourceText(config).c_str());
    auto verdict = [](const char* text, int status) {
        std::printf("%s\n", text);
        std::fflush(stdout);
        return status;
    };
    if (!config.fileError().empty()) {
        toStderr("settings file " + config.iniPath + " cannot be read: " + config.fileError());
        return verdict("configuration file unreadable", kCheckFileMissing);
    }
    if (!config.fileFound()) {
        toStderr("settings file " + config.iniPath + " not found");
        return verdict("configuration file missing", kCheckFileMissing);
    }
    for (const std::string& warning : config.unknownKeys()) toStderr(warning);
    std::vector<SettingProblem> problems = config.Check();
    for (const SettingProblem& p : problems) toStderr("setting " + p.text());
    if (!problems.empty()) return verdict("configuration has errors", kCheckBadValue);
    if (config.GsAllowList.empty())
        std::printf("game-server port %d: GsAllowList is empty, so only loopback peers (127.0.0.0/8) are "
                    "served; list the game servers' addresses in GsAllowList to serve others\n",
                    config.listenPort);
    for (const std::string& warning : pageWarnings(config)) toStderr("warning: " + warning);
    std::string db = databaseProblem(config);
    if (!db.empty()) {
        toStderr(db);
        return verdict("configuration OK, database unreachable", kCheckDatabaseDown);
    }
    std::printf("database %s:%d as user '%s': connected\n", config.host.c_str(), config.port, config.user.c_str());
    return verdict("configuration OK", kCheckOk);
}

int runPrintConfig(GameConfig& config, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        bool known = false;
        for (const Setting& s : settingsTable()) known = known || ::strcasecmp(s.key, key.c_str()) == 0;
        if (!known) {
            toStderr("unknown setting " + key + ", did you mean " + nearestSetting("", key) + "?");
            return 2;
        }
    }
    config.Load();
    if (!config.fileError().empty() || (config.pathNamed && !config.fileFound())) {
        toStderr("settings file " + config.iniPath + (config.fileError().empty() ? " not found" : " cannot be read: " + config.fileError()));
        return kCheckFileMissing;
    }
    std::string header = "Orvo Server settings: every key with the value this server would use, " +
                         std::string(config.fileFound() ? "read from " + config.iniPath + " where it sets one"
                                                        : "the defaults (" + config.iniPath + " not found)") +
                         ".";
    std::string value;
    std::string out = settingsIni(header, [&](const Setting& s) -> const std::string* {
        std::optional<std::string> raw = config.ReadRaw(s.section, s.key);
        if (raw && s.secret && *raw != s.defaultValue) return nullptr;
        if (raw) value = *raw;
        else if (std::string(s.key) == "AdminListen") value = config.AdminListen;
        else value = s.defaultValue;
        return &value;
    }, [&keys](const Setting& s) {
        if (keys.empty()) return true;
        for (const std::string& key : keys)
            if (::strcasecmp(s.key, key.c_str()) == 0) return true;
        return false;
    });
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int runResetPeriod(GameConfig& config, const std::string& period) {
    config.Load();
    bool ok = config.fileError().empty();
    if (!ok) toStderr("settings file " + config.iniPath + " cannot be read: " + config.fileError());
    for (const SettingProblem& p : config.Check()) {
        toStderr("setting " + p.text());
        ok = false;
    }
    if (!ok) return 1;
    const PeriodKind kind = period == "week" ? PeriodKind::Week : PeriodKind::Month;
    // The period under way is labelled as the scheduled resets label it; with those off, as
    // calendar weeks and months in the reset zone.
    std::optional<PeriodRule> rule;
    if (kind == PeriodKind::Week) {
        parseWeekReset(config.WeekReset, rule);
        if (!rule) rule = PeriodRule{1, 0};
    } else {
        parseMonthReset(config.MonthReset, rule);
        if (!rule) rule = PeriodRule{1, 0};
    }
    ResetZone zone;
    parseResetZone(config.ResetTimeZone, zone);

    MySqlConnection db;
    db.errorCallback = ignoreError;
    unsigned timeout = kProbeTimeoutSeconds;
    mysql_options(db.handle(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (!db.Connect(config.host.c_str(), config.user.c_str(), config.passwd.c_str(), kRankDatabase,
                    config.port, config.charset.c_str())) {
        toStderr("cannot connect to the database at " + config.host + ":" + std::to_string(config.port) +
                 " as user '" + config.user + "': " + mysql_error(db.handle()));
        return 1;
    }
    // The reset's line goes to channel 0 of this folder's log, beside the server's own lines.
    Logger& logger = Logger::GetInstance();
    logger.open("Qlog", -1);

    const time_t now = std::time(nullptr);
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    char stamp[32];
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    PeriodResetRequest request;
    request.kind = kind;
    request.label = currentPeriodLabel(kind, *rule, zone, now);
    request.claim = request.label + "+" + stamp;
    request.at = now;
    request.server = std::string(host) + " by hand (pid " + std::to_string(::getpid()) + ")";
    request.keep = config.ArchiveKeep;
    for (const TableReset& t : resetPeriodTables(db, request)) {
        if (t.performed) {
            std::printf("%s: %lld rows archived into %s_archive as %s\n", t.table.c_str(), static_cast<long long>(t.rows),
                        t.table.c_str(), request.label.c_str());
        }
        if (!t.error.empty()) {
            toStderr(t.table + ": " + t.error);
            ok = false;
        } else if (!t.performed) {
            toStderr(t.table + ": another reset took this one's place");
            ok = false;
        }
    }
    std::fflush(stdout);
    logger.flush();
    return ok ? 0 : 1;
}
