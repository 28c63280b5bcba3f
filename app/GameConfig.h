#pragma once
// The server's settings, read once at start from the INI file the command line names, else the
// one beside the executable.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/AdminSettings.h"
#include "app/IniFile.h"
#include "protocol/ProtocolSettings.h"
#include "rank/RankSettings.h"

/// One setting whose value can only be wrong, with the rule it breaks.
struct SettingProblem {
    std::string section;
    std::string key;
    std::string value;
    std::string rule;
    /// "[SECTION] key=value: rule"
    std::string text() const;
};

/// The settings of every layer are parts of this one object: Load fills them all, and each layer
/// is handed its own part.
class GameConfig : public IniFile, public RankSettings, public ProtocolSettings, public AdminSettings {
public:
    /// Settings for the given INI file, with every field empty or zero until Load.
    explicit GameConfig(std::string path);

    /// True when the command line named the file (--config): then it must exist.
    bool pathNamed = false;

    /// Reads every key. Main thread, once, before the network and the workers start.
    void Load();

    /// The values that can only be wrong: a port outside 1-65535, a negative count or limit, a
    /// number that is not a whole number, an AdminListen that is not address:port, a LogCharset
    /// other than GBK or UTF-8, a value longer than 255 characters. Absent keys
    /// and empty numbers took their defaults and are fine. Empty when every value is usable. After
    /// Load.
    std::vector<SettingProblem> Check();

    std::string host;
    std::string user;
    std::string passwd;
    std::string dbname;
    int32_t port = 0;
    int32_t listenPort = 0;

    // Settings of this server beyond the classic set; each default keeps the classic behaviour.
    std::string charset;        ///< MYSQL charset: character set of every database connection
    /// MYSQL ValidateIdleMs: a pooled connection idle longer than this is tested before use; 0
    /// (or less) tests every hand-out.
    int32_t ValidateIdleMs = 500;
    int32_t ConnectTimeout = 5;  ///< MYSQL ConnectTimeout: seconds to open a database connection
    int32_t ReadTimeout = 30;    ///< MYSQL ReadTimeout: seconds one network read of a statement may take
    int32_t WriteTimeout = 30;   ///< MYSQL WriteTimeout: seconds one network write of a statement may take
    /// SET StopDrainMs: how long a stop lets the ranking workers enter the queued results; what is
    /// left then goes to the failed-statement file.
    int32_t StopDrainMs = 10000;
    std::string LockDir;        ///< SET LockDir: folder of the named-lock files
    /// SET LockGroup: a group whose members' servers share the lock folder (mode 0770); empty:
    /// the folder is this server's user's alone (mode 0700)
    std::string LockGroup;
    /// SET RankLockStripes: lock files the ranking keys share in LockDir; 0 one file per key
    int32_t RankLockStripes = 1024;
    std::string listenAddress;  ///< SET listenAddress: IPv4 address of the game-server port; empty all
    /// SET GsAllowList: IPv4 addresses and networks game servers may come from; empty: loopback only
    std::string GsAllowList;
    /// SET GsMaxPerAddress: sessions one peer address may hold at once; 0 no limit
    int32_t GsMaxPerAddress = 16;
    /// SET nRankQueueMax: ranking tasks that may be pending before the connections that send
    /// results are no longer read; 0 no bound
    int32_t nRankQueueMax = 50000;
    /// SET nRankRowCache: ranking rows per family kept for the compare-and-set rewrite instead of
    /// a read; 0 reads every key before each rewrite
    int32_t nRankRowCache = 4096;
    int32_t nQueryThreads = 4;  ///< SET nQueryThreads: threads that answer the list queries and music lists
    /// SET nSessionPool: game-server connections the server holds at once (sessions made at start)
    int32_t nSessionPool = 50;
    std::string JournalSync;    ///< SET JournalSync: always, everysec or off (the result journal)
    bool StartWithoutDatabase = false;  ///< SET StartWithoutDatabase: serve while the database is away
    std::string WorkDir;        ///< SET WorkDir: the working folder (logs, failed statements, crash reports)
    /// SET nLogKeepDays: run folders of the channel log whose last line is older are removed; 0 keeps them
    int32_t nLogKeepDays = 30;
    /// SET nLogKeepMB: the run folders together stay below this many megabytes, the oldest removed first; 0 no bound
    int32_t nLogKeepMB = 1024;
    /// SET LogFileMaxMB: a channel file this large rolls over to a new one within the run; 0 never
    int32_t LogFileMaxMB = 256;
    std::string LogCharset;     ///< SET LogCharset: GBK (the default) or UTF-8, the character set
                                ///< of the channel log and failed-statement files

    /// One warning line for each key of the file that the server does not know, naming the
    /// nearest known key: "unknown setting [SET] MultipleRank, did you mean [SET] MuitipleRank?".
    /// After Load.
    std::vector<std::string> unknownKeys();

    /// The group id LockGroup names, or -1 when it is empty or names no group. After Load.
    int lockGroupId() const;

    /// True when LogCharset asks for UTF-8 log files. After Load.
    bool logFilesUtf8() const;

    std::string CrashCore;      ///< SET CrashCore: own (the default) or system
    /// True when CrashCore leaves the core of a crash to the system. After Load.
    bool crashCoreToSystem() const;

private:
    // A key's value with the default of the settings table.
    std::string text(const char* section, const char* key);
    int32_t number(const char* section, const char* key);
};
