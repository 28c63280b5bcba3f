#pragma once
// What the process checks and says before and while it starts: the command line, the settings
// file, the database, the listening port, and how a failed start is reported.

#include <string>

class GameConfig;

struct CommandLine {
    enum class Action { Serve, Help, Version, CheckConfig, ResetPeriod, Error };
    Action action = Action::Serve;
    std::string error;  ///< for Error: what was wrong
    std::string period;  ///< for ResetPeriod: "week" or "month"
};

/// Reads the arguments: none (serve), -h/--help, -V/--version, -t/--check-config,
/// --reset-period week|month. Anything else is an Error.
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

/// A failed start: the cause on channel 0 and on standard error; the first report also says on
/// standard error where the settings came from. Main thread.
void reportStartFailure(const std::string& cause);

/// --check-config: reads and checks the settings and tries the database, reports on standard
/// output (problems on standard error) without logging or listening. 0 when all is well, else 1.
int runConfigCheck();

/// --reset-period: reads and checks the settings, resets the week or month tables now (as the
/// server does at a boundary, recorded in period_reset as a reset by hand), and prints what was
/// archived. 0 when both tables were reset, else 1 with the reason on standard error. Main thread.
int runResetPeriod(const std::string& period);
