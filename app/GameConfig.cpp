/*
 * Fills the server's settings from the INI file, falling back on the defaults of the settings
 * table, and then judges the values. Load comes first and copies the keys into typed fields. Check
 * and the small query methods work on those fields, and Check goes back to the raw text of the
 * file where the typed field no longer shows what was written. Check only collects problems: it
 * changes no field, so acting on the list is up to the caller.
 */
#include "app/GameConfig.h"

#include <grp.h>
#include <strings.h>

#include <cstdlib>
#include <limits>

#include "admin/AdminAuth.h"
#include "app/SettingsTable.h"
#include "log/FailedStatementFile.h"
#include "log/SystemInfo.h"
#include "rank/PeriodSchedule.h"
#include "rank/ResultJournal.h"

namespace {

// The administration page listens on the game-server port plus this, so that a second server
// with its own listenPort also gets a page of its own.
constexpr int kAdminPortOffset = 3;

// Optional sign and decimal digits, nothing else; false beyond the int64 range.
bool parseWhole(const std::string& text, int64_t& out) {
    // i moves past the sign, if there is one, before the digits are read: "-12" sets negative and
    // leaves "12", while "+12" leaves the flag false.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Catches an empty text and a sign with nothing after it.
    if (i == text.size()) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // The test runs after each digit, so value is at most 2^40 before the next multiplication
        // by 10 and can't overflow, however many digits follow. It also keeps the casts and the
        // negation below within int64. out is left untouched whenever the result is false.
        if (value > (uint64_t{1} << 40)) return false;  // far beyond every rule's range
    }
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
}

// Compares the whole text without regard to case: "utf-8" equals "UTF-8", "UTF8" does not.
bool sameLetters(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// The value goes into the line as it stands, so one that must not be shown has to be replaced
// before the problem is built, as Check does for values that are too long.
std::string SettingProblem::text() const { return "[" + section + "] " + key + "=" + value + ": " + rule; }

GameConfig::GameConfig(std::string path) : IniFile(std::move(path)) {}

std::string GameConfig::text(const char* section, const char* key) {
    return ReadString(section, key, settingDefault(section, key));
}

// The table keeps defaults as text, so the default is converted here before ReadInt gets it.
int32_t GameConfig::number(const char* section, const char* key) {
    return ReadInt(section, key, static_cast<int32_t>(std::strtoll(settingDefault(section, key), nullptr, 10)));
}

std::vector<std::string> GameConfig::unknownKeys() {
    std::vector<std::string> lines;
    // Walks the keys found in the file, not the table, so a setting the file leaves out gives no
    // line.
    for (const KeyName& k : keys())
        if (!findSetting(k.section, k.key))
            lines.push_back("unknown setting [" + k.section + "] " + k.key + ", did you mean " +
                            nearestSetting(k.section, k.key) + "?");
    return lines;
}

// Order matters in one place: listenPort has to be read before AdminListen, whose default is built
// from it.
void GameConfig::Load() {
    host = text("MYSQL", "host");
    user = text("MYSQL", "user");
    passwd = text("MYSQL", "passwd");
    dbname = text("MYSQL", "dbname");
    port = number("MYSQL", "port");
    ConnectCount = number("MYSQL", "ConnectCount");

    bOutRankLog = number("SET", "bOutRankLog") != 0;
    RankMode = number("SET", "RankMode");
    dwDebugSN.store(static_cast<uint32_t>(number("SET", "dwDebugSN")));
    listenPort = number("SET", "listenPort");
    MuitipleRank = number("SET", "MuitipleRank") != 0;
    bUpHotMusicRank = number("SET", "bUpHotMusicRank") != 0;
    nMaxFavorite = number("SET", "nMaxFavorite");
    nMaxTable = number("SET", "nMaxTable");

    charset = text("MYSQL", "charset");
    ValidateIdleMs = number("MYSQL", "ValidateIdleMs");
    ConnectTimeout = number("MYSQL", "ConnectTimeout");
    ReadTimeout = number("MYSQL", "ReadTimeout");
    WriteTimeout = number("MYSQL", "WriteTimeout");
    StopDrainMs = number("SET", "StopDrainMs");
    LockDir = text("SET", "LockDir");
    LockGroup = text("SET", "LockGroup");
    RankLockStripes = number("SET", "RankLockStripes");
    AdminListen = ReadString("SET", "AdminListen", "127.0.0.1:" + std::to_string(listenPort + kAdminPortOffset));
    AdminPassword = text("SET", "AdminPassword");
    MetricsToken = text("SET", "MetricsToken");
    MetricsListen = text("SET", "MetricsListen");
    AdminHostNames = text("SET", "AdminHostNames");
    AdminTrustedProxy = text("SET", "AdminTrustedProxy");
    listenAddress = text("SET", "listenAddress");
    GsAllowList = text("SET", "GsAllowList");
    GsMaxPerAddress = number("SET", "GsMaxPerAddress");
    nRelayRate = number("SET", "nRelayRate");
    nRankQueueMax = number("SET", "nRankQueueMax");
    nQueryThreads = number("SET", "nQueryThreads");
    nRankRowCache = number("SET", "nRankRowCache");
    nSessionPool = number("SET", "nSessionPool");
    LogCharset = text("SET", "LogCharset");
    CrashCore = text("SET", "CrashCore");
    WorkDir = text("SET", "WorkDir");
    JournalSync = text("SET", "JournalSync");
    StartWithoutDatabase = number("SET", "StartWithoutDatabase") != 0;
    nLogKeepDays = number("SET", "nLogKeepDays");
    nLogKeepMB = number("SET", "nLogKeepMB");
    LogFileMaxMB = number("SET", "LogFileMaxMB");
    WeekReset = text("PERIOD", "WeekReset");
    MonthReset = text("PERIOD", "MonthReset");
    ResetTimeZone = text("PERIOD", "ResetTimeZone");
    ArchiveKeep = number("PERIOD", "ArchiveKeep");
    markLoaded();
}

// Goes through every rule without stopping at the first breach, so one run reports all that has to
// be corrected. Needs the fields Load has filled.
std::vector<SettingProblem> GameConfig::Check() {
    std::vector<SettingProblem> problems;
    for (const Setting& s : settingsTable()) {
        if (!s.isNumber()) continue;
        // The raw text is needed here because the loaded field is already an int32 and can't tell
        // a mistyped number from a proper one.
        std::optional<std::string> raw = ReadRaw(s.section, s.key);
        if (!raw || raw->empty()) continue;  // the default
        int64_t value = 0;
        // Both bounds are allowed values. The range is compared only when parsing succeeded, so
        // the 0 that value starts with is never judged.
        if (!parseWhole(*raw, value) || value < s.min || value > s.max)
            problems.push_back({s.section, s.key, *raw, s.rule});
    }
    // The raw read tells an absent key from an empty one, which the two branches below treat
    // differently: an empty AdminListen passes both. host and adminPort only receive the parser's
    // output and are not used afterwards.
    std::optional<std::string> listen = ReadRaw("SET", "AdminListen");
    std::string host;
    int adminPort = 0;
    if (listen && !listen->empty() && !parseListenAddress(*listen, host, adminPort)) {
        // With no AdminListen the page's port is derived, so listenPort sets the limit: 65532 + 3
        // = 65535 still fits, 65533 does not. It is reported only while the list is empty, so a
        // listenPort already refused by the table's range is not listed twice.
        problems.push_back({"SET", "AdminListen", *listen, "address:port with a port from 1 to 65535"});
    } else if (!listen && listenPort + kAdminPortOffset > 65535 && problems.empty()) {
        problems.push_back({"SET", "listenPort", std::to_string(listenPort),
                            "above 65532 the administration page needs an AdminListen of its own"});
    }
    if (!MetricsListen.empty() && !parseListenAddress(MetricsListen, host, adminPort))
        problems.push_back({"SET", "MetricsListen", MetricsListen, "address:port with a port from 1 to 65535"});
    if (!AdminTrustedProxy.empty() && !isIpAddress(AdminTrustedProxy))
        problems.push_back({"SET", "AdminTrustedProxy", AdminTrustedProxy, "an IPv4 or IPv6 address"});
    // lockGroupId returns -1 for an empty name too, hence the separate test: empty is a valid
    // choice, an unknown name is not.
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
    if (!CrashCore.empty() && !sameLetters(CrashCore, "own") && !sameLetters(CrashCore, "system"))
        problems.push_back({"SET", "CrashCore", CrashCore, "own or system"});
    // The leading :: is needed because the member JournalSync hides the type of the same name
    // inside this class. The parsed value is dropped; only whether it parses counts.
    if (::JournalSync sync; !parseJournalSync(JournalSync, sync))
        problems.push_back({"SET", "JournalSync", JournalSync, "always, everysec or off"});
    // Takes the output of both period parsers and is not read.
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

// Looks the name up in the system's group database on each call and keeps no result.
int GameConfig::lockGroupId() const {
    if (LockGroup.empty()) return -1;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    // A name that is not found returns 0 with found left null, while a failed lookup returns an
    // error number, so both are tested. The entry's strings lie in buffer, so only the numeric id
    // may leave this function.
    if (::getgrnam_r(LockGroup.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return -1;
    return static_cast<int>(found->gr_gid);
}

// Any other text, including an empty one, gives false, so the outcome is defined even for a value
// Check refuses.
bool GameConfig::crashCoreToSystem() const { return sameLetters(CrashCore, "system"); }

// False for GBK and for everything else that is not UTF-8 in some mix of cases.
bool GameConfig::logFilesUtf8() const { return sameLetters(LogCharset, "UTF-8"); }
