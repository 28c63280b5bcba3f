#include "app/Startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "base/Charset.h"
#include "app/GameConfig.h"
#include "app/Version.h"
#include "db/CMySqlDB.h"
#include "log/Logger.h"
#include "rank/PeriodReset.h"
#include "rank/PeriodSchedule.h"
#include "rank/RankStatements.h"

namespace {

const char* const kProgram = "orvo-server";
constexpr unsigned kProbeTimeoutSeconds = 10;

// Standard error in the locale's character set, as the console copy of the log.
void toStderr(const std::string& gbkLine) {
    std::string line = std::string(kProgram) + ": " + gbkLine + "\n";
    if (consoleWantsUtf8()) line = gbkToUtf8(line);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

int32_t ignoreError(int32_t code, const char*, const char*) { return code; }

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine cmd;
    if (argc >= 2 && std::string(argv[1]) == "--reset-period") {
        if (argc != 3 || (std::string(argv[2]) != "week" && std::string(argv[2]) != "month")) {
            cmd.action = CommandLine::Action::Error;
            cmd.error = "--reset-period takes week or month";
            return cmd;
        }
        cmd.action = CommandLine::Action::ResetPeriod;
        cmd.period = argv[2];
        return cmd;
    }
    if (argc > 2) {
        cmd.action = CommandLine::Action::Error;
        cmd.error = "one option at most";
        return cmd;
    }
    if (argc < 2) return cmd;
    std::string a = argv[1];
    if (a == "-h" || a == "--help") cmd.action = CommandLine::Action::Help;
    else if (a == "-V" || a == "--version") cmd.action = CommandLine::Action::Version;
    else if (a == "-t" || a == "--check-config") cmd.action = CommandLine::Action::CheckConfig;
    else {
        cmd.action = CommandLine::Action::Error;
        cmd.error = "unknown argument '" + a + "'";
    }
    return cmd;
}

std::string usageText() {
    return "usage: orvo-server [option]\n"
           "\n"
           "Without an option the server runs in the foreground until SIGINT, SIGTERM, SIGHUP or\n"
           "SIGQUIT. It reads its settings from the INI file beside the executable (its name with\n"
           "the extension .ini) and works in the executable's folder.\n"
           "\n"
           "options:\n"
           "  -t, --check-config  read and check the settings, try the database, report and exit\n"
           "  --reset-period week|month\n"
           "                      archive and empty the week or month tables now, report and exit\n"
           "  -V, --version       print the version and exit\n"
           "  -h, --help          print this text and exit\n"
           "\n"
           "exit status: 0 after a requested stop or a good check, 1 when the server cannot start\n"
           "or the check fails, 2 for a wrong command line\n";
}

std::string versionText() { return std::string(kProgram) + " " + ORVO_VERSION_TEXT; }

std::string settingsSourceText(GameConfig& config) {
    if (config.fileFound()) return "settings read from " + config.iniPath;
    if (!config.fileError().empty())
        return "settings file " + config.iniPath + " cannot be read: " + config.fileError();
    return "settings file " + config.iniPath + " not found: every key takes its default";
}

std::string databaseProblem(const GameConfig& config) {
    CMySqlDB db;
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
        problem = std::strerror(errno);
    ::close(fd);
    return problem;
}

void reportStartFailure(const std::string& cause) {
    static bool sourceShown = false;  // main thread only
    Logger::GetInstance().log(0, "%s", cause.c_str());
    toStderr(cause);
    if (!sourceShown) {
        sourceShown = true;
        toStderr(settingsSourceText(GameConfig::GetInstance()));
    }
}

int runConfigCheck() {
    GameConfig& config = GameConfig::GetInstance();
    config.Load();
    std::printf("%s\n", settingsSourceText(config).c_str());
    bool ok = config.fileError().empty();
    if (!ok) toStderr("settings file " + config.iniPath + " cannot be read: " + config.fileError());
    std::vector<SettingProblem> problems = config.Check();
    for (const SettingProblem& p : problems) toStderr("setting " + p.text());
    if (!problems.empty()) ok = false;
    if (ok) {
        std::string db = databaseProblem(config);
        if (db.empty()) {
            std::printf("database %s:%d as user '%s': connected\n", config.host.c_str(), config.port,
                        config.user.c_str());
        } else {
            toStderr(db);
            ok = false;
        }
    }
    std::printf("%s\n", ok ? "configuration OK" : "configuration has errors");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int runResetPeriod(const std::string& period) {
    GameConfig& config = GameConfig::GetInstance();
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

    CMySqlDB db;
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
