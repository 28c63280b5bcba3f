#pragma once
// What the process checks and says before and while it starts: the command line, the settings
// file, the database, the listening port, and how a failed start is reported.

#include <cstddef>
#include <string>
#include <vector>

class GameConfig;

struct CommandLine {
    enum class Action { Serve, Help, Version, CheckConfig, PrintConfig, ResetPeriod, Error };
    Action action = Action::Serve;
    std::string error;       ///< for Error: what was wrong
    std::string configPath;  ///< -c/--config: the settings file; empty: the INI beside the executable
    std::string workDir;     ///< -w/--workdir: the working folder; empty: WorkDir, else the executable's folder
    std::string period;      ///< for ResetPeriod: "week" or "month"
    std::vector<std::string> printKeys;  ///< for PrintConfig: the settings to print; empty: all
};

/// Exit status of --check-config: each kind of problem has its own.
enum CheckStatus : int {
    kCheckOk = 0,
    kCheckBadValue = 1,       ///< a setting has a value that can only be wrong
    kCheckFileMissing = 3,    ///< the settings file does not exist or cannot be read
    kCheckDatabaseDown = 4,   ///< the settings are usable but no database connection opens
};

/// Reads the arguments: at most one of -h/--help, -V/--version, -t/--check-config,
/// --print-config, --reset-period week|month, with -c/--config PATH and -w/--workdir DIR in any order. Anything
/// else is an Error.
CommandLine parseCommandLine(int argc, const char* const* argv);

/// The usage text of --help.
std::string usageText();

/// "orvo-server <version>".
std::string versionText();

/// Where the settings came from: "settings read from <path>" or "settings file <path> not found:
/// every key takes its default".
std::string settingsSourceText(GameConfig& config);

/// Why no connection opens with the configured database settings (host, port, user and the
/// client library's error, never the password), or empty when one opens. Any thread.
std::string databaseProblem(const GameConfig& config);

/// The system's error text for listening on port of every address, as the game-server socket
/// does (empty when the port can be bound now).
std::string bindProblem(int port);

/// The working folder of this run: the command line's, else the WorkDir setting of the settings
/// file, else the executable's folder; relative paths are taken from the folder the process was
/// started in. Ends with '/'. Before the first chdir.
std::string workingFolder(const CommandLine& cmd, const std::string& iniPath, const std::string& modulePath);

/// path made absolute against the current folder (unchanged when already absolute or empty).
std::string absolutePath(const std::string& path);

// isJournalStream(fd), the journal's stream check, is in log/Logger.h.

/// A failed start: the cause on channel 0 and on standard error; the first report also says on
/// standard error where the settings named by reportStartFailuresOf came from. Main thread.
void reportStartFailure(const std::string& cause);
/// The settings whose source the first reportStartFailure names. Main thread, before the start.
void reportStartFailuresOf(GameConfig& settings);

/// AdminPassword lengths below this are warned of by --check-config.
constexpr size_t kShortPassword = 12;
/// What --check-config warns of about the page, without refusing the settings: a page listening
/// beyond loopback over plain HTTP, and a short AdminPassword. Empty without a page. After Load.
std::vector<std::string> pageWarnings(const GameConfig& config);

/// --check-config: reads and checks the settings and tries the database, reports on standard
/// output (problems on standard error) without logging or listening. A CheckStatus.
int runConfigCheck(GameConfig& config);

/// --print-config: every setting as a complete INI on standard output, with the value the server
/// would use (the settings file's, else the default) and each key's default, range and effect
/// as comments; passwords and tokens set in the file are not shown. 0, or kCheckFileMissing when
/// a file named by --config is missing or unreadable.
/// With keys, only those settings (names compared without regard to case); an unknown name is
/// reported with the nearest known one, and the status is then 2.
int runPrintConfig(GameConfig& config, const std::vector<std::string>& keys = {});

/// --reset-period: reads and checks the settings, resets the week or month tables now (as the
/// server does at a boundary, recorded in period_reset as a reset by hand), and prints what was
/// archived. 0 when both tables were reset, else 1 with the reason on standard error. Main thread.
int runResetPeriod(GameConfig& config, const std::string& period);
