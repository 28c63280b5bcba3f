#include "app/GameConfig.h"

#include <grp.h>
#include <strings.h>

#include <cstdlib>
#include <limits>

#include "admin/AdminAuth.h"
#include "log/FailedStatementFile.h"
#include "log/SystemInfo.h"
#include "rank/PeriodSchedule.h"

namespace {

// The administration page listens on the game-server port plus this, so that a second server
// with its own listenPort also gets a page of its own.
constexpr int kAdminPortOffset = 3;

struct NumberRule {
    const char* section;
    const char* key;
    int64_t min;
    int64_t max;
    const char* rule;
};

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kUint32Max = std::numeric_limits<uint32_t>::max();

// Every number the server reads. Where any value has a meaning, the rule is only that it is a
// whole number that fits its field.
const NumberRule kNumberRules[] = {
    {"MYSQL", "port", 1, 65535, "a port is a whole number from 1 to 65535"},
    {"MYSQL", "ConnectCount", 0, kInt32Max, "a count is a whole number from 0 to 2147483647"},
    {"SET", "listenPort", 1, 65535, "a port is a whole number from 1 to 65535"},
    {"SET", "RankMode", kInt32Min, kInt32Max, "a whole number of 32 bits"},
    {"SET", "MuitipleRank", kInt32Min, kInt32Max, "a whole number of 32 bits (0 off, other values on)"},
    {"SET", "bUpHotMusicRank", kInt32Min, kInt32Max, "a whole number of 32 bits (0 off, other values on)"},
    {"SET", "bOutRankLog", kInt32Min, kInt32Max, "a whole number of 32 bits (0 off, other values on)"},
    {"SET", "dwDebugSN", 0, kUint32Max, "a player SN is a whole number from 0 to 4294967295"},
    {"SET", "nMaxFavorite", 0, kInt32Max, "a limit is a whole number from 0 to 2147483647"},
    {"SET", "nMaxTable", 0, kInt32Max, "a limit is a whole number from 0 to 2147483647"},
    {"MYSQL", "ValidateIdleMs", 0, kInt32Max, "a time is a whole number of milliseconds from 0 to 2147483647"},
    {"MYSQL", "ConnectTimeout", 0, kInt32Max, "a time-out is a whole number of seconds from 0 to 2147483647"},
    {"MYSQL", "ReadTimeout", 0, kInt32Max, "a time-out is a whole number of seconds from 0 to 2147483647"},
    {"MYSQL", "WriteTimeout", 0, kInt32Max, "a time-out is a whole number of seconds from 0 to 2147483647"},
    {"SET", "StopDrainMs", 0, kInt32Max, "a time is a whole number of milliseconds from 0 to 2147483647"},
    {"SET", "nRelayRate", 0, kInt32Max, "a rate is a whole number of relays a second from 0 to 2147483647"},
    {"SET", "nRankQueueMax", 0, kInt32Max, "a limit is a whole number from 0 to 2147483647"},
    {"SET", "nRankRowCache", 0, 1000000, "a count of rows is a whole number from 0 to 1000000"},
    {"SET", "nQueryThreads", 1, 256, "a count of threads is a whole number from 1 to 256"},
    {"SET", "GsMaxPerAddress", 0, kInt32Max, "a limit is a whole number from 0 (no limit) to 2147483647"},
    {"SET", "nLogKeepDays", 0, 36500, "a number of days from 0 to 36500"},
    {"SET", "nLogKeepMB", 0, 16777216, "a number of megabytes from 0 to 16777216"},
    {"PERIOD", "ArchiveKeep", 0, kInt32Max, "a count of periods is a whole number from 0 (all) to 2147483647"},
};

// Optional sign and decimal digits, nothing else; false beyond the int64 range.
bool parseWhole(const std::string& text, int64_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > (uint64_t{1} << 40)) return false;  // far beyond every rule's range
    }
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
}

bool sameLetters(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

}  // namespace

std::string SettingProblem::text() const { return "[" + section + "] " + key + "=" + value + ": " + rule; }

namespace {
std::string& givenPath() {
    static std::string path;
    return path;
}
}  // namespace

void GameConfig::usePath(const std::string& path) { givenPath() = path; }

bool GameConfig::pathGiven() { return !givenPath().empty(); }

GameConfig& GameConfig::GetInstance() {
    static GameConfig* instance = [] {
        auto* cfg = new GameConfig(pathGiven() ? givenPath() : IniFile::iniPathFor(getModulePath()));
        FailedStatementFile::GetInstance().open();
        return cfg;
    }();
    return *instance;
}

GameConfig::GameConfig(std::string path) : IniFile(std::move(path)) {}

void GameConfig::Load() {
    host = ReadString("MYSQL", "host", "127.0.0.1");
    user = ReadString("MYSQL", "user", "root");
    passwd = ReadString("MYSQL", "passwd", "vkdq");
    dbname = ReadString("MYSQL", "dbname", "pelmar");
    port = ReadInt("MYSQL", "port", 3306);
    ConnectCount = ReadInt("MYSQL", "ConnectCount", 20);

    bOutRankLog = ReadInt("SET", "bOutRankLog", 0) != 0;
    RankMode = ReadInt("SET", "RankMode", 0);
    dwDebugSN.store(static_cast<uint32_t>(ReadInt("SET", "dwDebugSN", 10000)));
    listenPort = ReadInt("SET", "listenPort", 7777);
    MuitipleRank = ReadInt("SET", "MuitipleRank", 0) != 0;
    bUpHotMusicRank = ReadInt("SET", "bUpHotMusicRank", 0) != 0;
    nMaxFavorite = ReadInt("SET", "nMaxFavorite", 100);
    nMaxTable = ReadInt("SET", "nMaxTable", 5);

    charset = ReadString("MYSQL", "charset", "gbk");
    ValidateIdleMs = ReadInt("MYSQL", "ValidateIdleMs", 500);
    ConnectTimeout = ReadInt("MYSQL", "ConnectTimeout", 5);
    ReadTimeout = ReadInt("MYSQL", "ReadTimeout", 30);
    WriteTimeout = ReadInt("MYSQL", "WriteTimeout", 30);
    StopDrainMs = ReadInt("SET", "StopDrainMs", 10000);
    LockDir = ReadString("SET", "LockDir", "/dev/shm/orvo-locks");
    LockGroup = ReadString("SET", "LockGroup", "");
    AdminListen = ReadString("SET", "AdminListen", "127.0.0.1:" + std::to_string(listenPort + kAdminPortOffset));
    AdminPassword = ReadString("SET", "AdminPassword", "");
    MetricsToken = ReadString("SET", "MetricsToken", "");
    AdminHostNames = ReadString("SET", "AdminHostNames", "");
    AdminTrustedProxy = ReadString("SET", "AdminTrustedProxy", "");
    listenAddress = ReadString("SET", "listenAddress", "");
    GsAllowList = ReadString("SET", "GsAllowList", "");
    GsMaxPerAddress = ReadInt("SET", "GsMaxPerAddress", 16);
    nRelayRate = ReadInt("SET", "nRelayRate", 1000);
    nRankQueueMax = ReadInt("SET", "nRankQueueMax", 50000);
    nQueryThreads = ReadInt("SET", "nQueryThreads", 4);
    nRankRowCache = ReadInt("SET", "nRankRowCache", 4096);
    LogCharset = ReadString("SET", "LogCharset", "GBK");
    WorkDir = ReadString("SET", "WorkDir", "");
    nLogKeepDays = ReadInt("SET", "nLogKeepDays", 30);
    nLogKeepMB = ReadInt("SET", "nLogKeepMB", 1024);
    WeekReset = ReadString("PERIOD", "WeekReset", "off");
    MonthReset = ReadString("PERIOD", "MonthReset", "off");
    ResetTimeZone = ReadString("PERIOD", "ResetTimeZone", "local");
    ArchiveKeep = ReadInt("PERIOD", "ArchiveKeep", 0);
    markLoaded();
}

std::vector<SettingProblem> GameConfig::Check() {
    std::vector<SettingProblem> problems;
    for (const NumberRule& r : kNumberRules) {
        std::optional<std::string> raw = ReadRaw(r.section, r.key);
        if (!raw || raw->empty()) continue;  // the default
        int64_t value = 0;
        if (!parseWhole(*raw, value) || value < r.min || value > r.max)
            problems.push_back({r.section, r.key, *raw, r.rule});
    }
    std::optional<std::string> listen = ReadRaw("SET", "AdminListen");
    std::string host;
    int adminPort = 0;
    if (listen && !listen->empty() && !parseListenAddress(*listen, host, adminPort)) {
        problems.push_back({"SET", "AdminListen", *listen, "address:port with a port from 1 to 65535"});
    } else if (!listen && listenPort + kAdminPortOffset > 65535 && problems.empty()) {
        problems.push_back({"SET", "listenPort", std::to_string(listenPort),
                            "above 65532 the administration page needs an AdminListen of its own"});
    }
    if (!AdminTrustedProxy.empty() && !isIpAddress(AdminTrustedProxy))
        problems.push_back({"SET", "AdminTrustedProxy", AdminTrustedProxy, "an IPv4 or IPv6 address"});
    if (!LockGroup.empty() && lockGroupId() < 0)
        problems.push_back({"SET", "LockGroup", LockGroup, "the name of a group of this machine"});
    // A cut value would still parse (a network list cut to "10.1.2.0/2" lets in a quarter of the
    // addresses), so a value that does not fit is refused. Its text is not repeated: it may be a
    // password.
    for (const LongValue& v : tooLong())
        problems.push_back({v.section, v.key, "<" + std::to_string(v.length) + " characters>",
                            "longer than the " + std::to_string(kMaxValue) + " characters a setting may have"});
    std::optional<std::string> logCharset = ReadRaw("SET", "LogCharset");
    if (logCharset && !logCharset->empty() && !sameLetters(*logCharset, "GBK") && !sameLetters(*logCharset, "UTF-8"))
        problems.push_back({"SET", "LogCharset", *logCharset, "GBK or UTF-8"});
    std::optional<PeriodRule> rule;
    if (!parseWeekReset(WeekReset, rule))
        problems.push_back({"PERIOD", "WeekReset", WeekReset, "off, or a weekday (Mon to Sun) and a time HH:MM"});
    if (!parseMonthReset(MonthReset, rule))
        problems.push_back({"PERIOD", "MonthReset", MonthReset, "off, or a day of the month from 1 to 28 and a time HH:MM"});
    ResetZone zone;
    if (!parseResetZone(ResetTimeZone, zone))
        problems.push_back({"PERIOD", "ResetTimeZone", ResetTimeZone, "local, UTC, or UTC+HH:MM / UTC-HH:MM up to 14 hours"});
    return problems;
}

int GameConfig::lockGroupId() const {
    if (LockGroup.empty()) return -1;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(LockGroup.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return -1;
    return static_cast<int>(found->gr_gid);
}

bool GameConfig::logFilesUtf8() const { return sameLetters(LogCharset, "UTF-8"); }
