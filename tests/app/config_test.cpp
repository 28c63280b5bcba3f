/*
 * Checks how GameConfig turns INI text into settings and which values its Check() refuses. Most
 * tests pass their text to loadFrom(), which writes it to a temporary file, loads a GameConfig
 * from it and returns the object once the file is gone. Two results are then examined: the fields,
 * which Load() fills leniently, and the problems from Check(), which is stricter about the same
 * text. Tests that need a path without a usable file construct GameConfig themselves, because
 * loadFrom() creates one. No state is shared between tests, as every load gets a file and an
 * object of its own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app/GameConfig.h"

namespace {

// Owns one temporary file for as long as the object lives. A copy would hold the same path and
// delete the file a second time, so keep it as a local variable.
struct TempIni {
    std::string path;
    explicit TempIni(const std::string& text) {
        // A writable array, since mkstemp replaces the six X characters in place with the unique
        // part of the name.
        char name[] = "/tmp/orvo-config-XXXXXX";
        int fd = mkstemp(name);
        // Only the name is needed from here on; closing the descriptor leaves the empty file in
        // place to be written by path.
        close(fd);
        path = name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so the whole text is on disk before anyone opens the path.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~TempIni() { std::remove(path.c_str()); }
};

// The file is deleted on return, so a later Check() has to work from what the object already
// holds. Returning a pointer means GameConfig need not be copyable or movable.
std::unique_ptr<GameConfig> loadFrom(const std::string& text) {
    TempIni ini(text);
    auto cfg = std::make_unique<GameConfig>(ini.path);
    cfg->Load();
    return cfg;
}

}  // namespace

// Only a dot after the last slash can start an extension: "/opt/v1.2/server.bin" loses ".bin",
// while "/opt/orvo.d/orvo-server" just gains ".ini". A dot that begins the file name does not
// count either, so ".hidden" becomes ".hidden.ini".
TEST(IniPath, ExtensionIsReplacedOrAppendedButFolderDotsNeverCount) {
    struct Case {
        const char* exe;
        const char* ini;
    } cases[] = {
        {"/srv/orvo/orvo-server", "/srv/orvo/orvo-server.ini"},
        {"/srv/orvo/rank2", "/srv/orvo/rank2.ini"},
        {"/srv/rank.exe", "/srv/rank.ini"},
        {"/srv/rank2.exe", "/srv/rank2.ini"},
        {"/opt/orvo.d/orvo-server", "/opt/orvo.d/orvo-server.ini"},
        {"/opt/v1.2/server.bin", "/opt/v1.2/server.ini"},
        {"/srv/.hidden", "/srv/.hidden.ini"},
    };
    for (const auto& c : cases) EXPECT_EQ(IniFile::iniPathFor(c.exe), c.ini) << c.exe;
}

TEST(GameConfigLoad, MissingFileGivesEveryDefault) {
    GameConfig cfg("/nonexistent/folder/orvo-server.ini");
    cfg.Load();
    EXPECT_EQ(cfg.host, "127.0.0.1");
    EXPECT_EQ(cfg.user, "root");
    EXPECT_EQ(cfg.passwd, "vkdq");
    EXPECT_EQ(cfg.dbname, "pelmar");
    EXPECT_EQ(cfg.port, 3306);
    EXPECT_EQ(cfg.ConnectCount, 20);
    EXPECT_FALSE(cfg.bOutRankLog);
    EXPECT_EQ(cfg.RankMode, 0);
    EXPECT_EQ(cfg.dwDebugSN.load(), 10000u);
    EXPECT_EQ(cfg.listenPort, 7777);
    EXPECT_FALSE(cfg.MuitipleRank);
    EXPECT_FALSE(cfg.bUpHotMusicRank);
    EXPECT_EQ(cfg.nMaxFavorite, 100);
    EXPECT_EQ(cfg.nMaxTable, 5);
    EXPECT_EQ(cfg.charset, "gbk");
    EXPECT_EQ(cfg.LockDir, "/dev/shm/orvo-locks");
    // Derived from the default listenPort: 7777 + 3 = 7780.
    EXPECT_EQ(cfg.AdminListen, "127.0.0.1:7780");
    EXPECT_EQ(cfg.AdminPassword, "");
    EXPECT_EQ(cfg.LogCharset, "GBK");
    EXPECT_FALSE(cfg.logFilesUtf8());
    // True even though no file exists: it does not tell whether one was found, which is what
    // fileFound() is for.
    EXPECT_TRUE(cfg.loaded());
}

// The text has CRLF line ends and spaces around the first equals sign; the exact comparison of
// host shows that neither becomes part of a value. "[mysql]" also shows that section names match
// without regard to case.
TEST(GameConfigLoad, ValuesAsWrittenWithTheReaderRules) {
    auto owned = loadFrom(
        "; a comment\r\n"
        "[mysql]\r\n"
        "HOST = db.example\r\n"
        "host=second-wins-never\r\n"
        "passwd=\r\n"
        "ConnectCount=-3\r\n"
        "[SET]\r\n"
        "MuitipleRank=2\r\n"
        "bUpHotMusicRank=0\r\n"
        "bOutRankLog=yes\r\n"
        "nMaxTable=0\r\n"
        "listenPort=\r\n"
        "dwDebugSN=4000000000\r\n"
        "RankMode=12abc\r\n");
    GameConfig& cfg = *owned;
    EXPECT_EQ(cfg.host, "db.example");     // names without regard to case, first key wins
    EXPECT_EQ(cfg.port, 3306);             // absent port with a host present
    EXPECT_EQ(cfg.passwd, "");             // present but empty text is empty, not the default
    EXPECT_EQ(cfg.ConnectCount, -3);       // stored as read, no range test
    EXPECT_TRUE(cfg.MuitipleRank);         // any non-zero number is true
    EXPECT_FALSE(cfg.bUpHotMusicRank);
    EXPECT_FALSE(cfg.bOutRankLog);         // not a number reads as 0
    // A written 0 is kept and is not taken for an absent value, which would give 5.
    EXPECT_EQ(cfg.nMaxTable, 0);
    EXPECT_EQ(cfg.listenPort, 7777);       // an empty number takes the default
    // Above 2147483647, so reading it through a signed 32-bit number would not give this value.
    EXPECT_EQ(cfg.dwDebugSN.load(), 4000000000u);
    EXPECT_EQ(cfg.RankMode, 12);           // the leading number counts
    EXPECT_EQ(cfg.user, "root");           // absent key in a present section
}

// A value is never cut to fit: 255 characters are used as they are, a longer value is refused by
// the check with its section, key and length, and its text (possibly a password) is not repeated.
TEST(GameConfigCheck, ValueLongerThan255CharactersIsRefusedNotCut) {
    // Built to be one character too long: 9 characters here, 25 times 9 from the loop and 22 from
    // the last append make 256. The last entry starts at index 245, so a cut at 255 would drop
    // only its final digit and turn the /24 into a far wider /2.
    std::string list = "127.0.0.1";
    for (int i = 0; i < 25; ++i) list += ",10.9.9.9";
    list += ",10.9.9.99,10.1.2.0/24";
    ASSERT_EQ(list.substr(0, 255).substr(245), "10.1.2.0/2");  // what a cut would have let in
    struct Case {
        std::string ini;
        std::string problems;
    } cases[] = {
        {"[MYSQL]\nhost=" + std::string(255, 'h') + "\n", ""},
        {"[MYSQL]\nhost=" + std::string(256, 'h') + "\n",
         "[MYSQL] host=<256 characters>: longer than the 255 characters a setting may have\n"},
        {"[Set]\ngsallowlist=" + list + "\n",
         "[Set] gsallowlist=<" + std::to_string(list.size()) +
             " characters>: longer than the 255 characters a setting may have\n"},
        // Only the key that is used counts: a second, ignored copy may be long.
        {"[MYSQL]\npasswd=short\npasswd=" + std::string(400, 'p') + "\n", ""},
    };
    for (const auto& c : cases) {
        auto cfg = loadFrom(c.ini);
        std::string got;
        // Joining the texts in order makes one comparison cover the number, order and wording of
        // the problems; an empty string means that none was reported.
        for (const auto& p : cfg->Check()) got += p.text() + "\n";
        EXPECT_EQ(got, c.problems) << c.ini;
    }
    // Load() itself keeps all 256 characters; the refusal comes from Check() alone.
    EXPECT_EQ(loadFrom("[SET]\nGsAllowList=" + list + "\n")->GsAllowList, list);
}

TEST(GameConfigLoad, MalformedLinesAreSkipped) {
    auto owned = loadFrom("garbage line\n[SET\nlistenPort=9001\n=5\n[MYSQL]\nport 3307\nport=3308\n");
    GameConfig& cfg = *owned;
    // "[SET" without its bracket still opens the section; "port 3307" has no equals sign.
    EXPECT_EQ(cfg.listenPort, 9001);
    // The line without an equals sign does not count as the first port key, so the later one is
    // used.
    EXPECT_EQ(cfg.port, 3308);
}

// The page's port is listenPort plus 3 on loopback, here 9001 + 3 = 9004. An AdminListen in the
// file replaces the whole address, not just the port.
TEST(GameConfigLoad, AdminPageFollowsTheGameServerPortUnlessSet) {
    EXPECT_EQ(loadFrom("[SET]\nlistenPort=9001\n")->AdminListen, "127.0.0.1:9004");
    EXPECT_EQ(loadFrom("[SET]\nlistenPort=9001\nAdminListen=0.0.0.0:8000\n")->AdminListen, "0.0.0.0:8000");
    EXPECT_TRUE(loadFrom("[SET]\nLogCharset=UTF-8\n")->logFilesUtf8());
    EXPECT_TRUE(loadFrom("[SET]\nLogCharset=utf-8\n")->logFilesUtf8());
    EXPECT_FALSE(loadFrom("[SET]\nLogCharset=GBK\n")->logFilesUtf8());
}

// Check() judges the whole text where Load() takes a leading number, so 1.5 and 0x1 are refused.
// Problems come in an order that is not the file's: nMaxFavorite is reported before nMaxTable
// although it is written after it. The listenPort limit of 65532 follows from the derived page
// port: 65532 + 3 = 65535 is the highest port, and 65534 passes only with an AdminListen of its
// own. The LockGroup cases depend on the groups of the machine that runs the test.
TEST(GameConfigCheck, ValuesThatCanOnlyBeWrongAreNamedWithTheirRule) {
    struct Case {
        const char* ini;
        const char* problems;  // SettingProblem::text() of each, one per line
    } cases[] = {
        // Absent keys, empty numbers and every usable value pass.
        {"", ""},
        {"[MYSQL]\nport=\nConnectCount=\n[SET]\nlistenPort=\nnMaxTable=\n", ""},
        {"[MYSQL]\nport=1\nConnectCount=0\n[SET]\nlistenPort=65535\nAdminListen=127.0.0.1:9\nRankMode=-5\n"
         "MuitipleRank=2\ndwDebugSN=4294967295\nnMaxTable=0\nnMaxFavorite=+7\n",
         ""},
        {"[SET]\nlistenPort=abc\n", "[SET] listenPort=abc: a port is a whole number from 1 to 65535\n"},
        {"[SET]\nlistenPort=0\n", "[SET] listenPort=0: a port is a whole number from 1 to 65535\n"},
        {"[MYSQL]\nport=99999\n", "[MYSQL] port=99999: a port is a whole number from 1 to 65535\n"},
        {"[MYSQL]\nport=-3306\n", "[MYSQL] port=-3306: a port is a whole number from 1 to 65535\n"},
        {"[MYSQL]\nConnectCount=-1\n", "[MYSQL] ConnectCount=-1: a count is a whole number from 0 to 2147483647\n"},
        {"[MYSQL]\nConnectCount=99999999999999999999\n",
         "[MYSQL] ConnectCount=99999999999999999999: a count is a whole number from 0 to 2147483647\n"},
        {"[SET]\nnMaxTable=-1\nnMaxFavorite=1.5\n",
         "[SET] nMaxFavorite=1.5: a limit is a whole number from 0 to 2147483647\n"
         "[SET] nMaxTable=-1: a limit is a whole number from 0 to 2147483647\n"},
        {"[SET]\nbOutRankLog=yes\nRankMode=0x1\n",
         "[SET] RankMode=0x1: a whole number of 32 bits\n"
         "[SET] bOutRankLog=yes: a whole number of 32 bits (0 off, other values on)\n"},
        {"[SET]\ndwDebugSN=-1\n", "[SET] dwDebugSN=-1: a player SN is a whole number from 0 to 4294967295\n"},
        {"[SET]\nnQueryThreads=0\n", "[SET] nQueryThreads=0: a count of threads is a whole number from 1 to 256\n"},
        {"[SET]\nnQueryThreads=256\n", ""},
        {"[SET]\nGsMaxPerAddress=0\n", ""},
        {"[SET]\nGsMaxPerAddress=-1\n",
         "[SET] GsMaxPerAddress=-1: a limit is a whole number from 0 (no limit) to 2147483647\n"},
        {"[SET]\nAdminListen=localhost\n", "[SET] AdminListen=localhost: address:port with a port from 1 to 65535\n"},
        {"[SET]\nlistenPort=65534\n",
         "[SET] listenPort=65534: above 65532 the administration page needs an AdminListen of its own\n"},
        {"[SET]\nlistenPort=65534\nAdminListen=127.0.0.1:8000\n", ""},
        {"[SET]\nLogCharset=gbk\n", ""},
        {"[SET]\nLogCharset=utf-8\n", ""},
        {"[SET]\nLogCharset=UTF8\n", "[SET] LogCharset=UTF8: GBK or UTF-8\n"},
        {"[SET]\nLogCharset=latin1\n", "[SET] LogCharset=latin1: GBK or UTF-8\n"},
        {"[SET]\nAdminTrustedProxy=127.0.0.1\n", ""},
        {"[SET]\nAdminTrustedProxy=::1\n", ""},
        {"[SET]\nAdminTrustedProxy=proxy.local\n", "[SET] AdminTrustedProxy=proxy.local: an IPv4 or IPv6 address\n"},
        {"[SET]\nLockGroup=root\n", ""},
        {"[SET]\nLockGroup=no-such-group-here\n",
         "[SET] LockGroup=no-such-group-here: the name of a group of this machine\n"},
        {"[PERIOD]\nWeekReset=off\nMonthReset=\nResetTimeZone=local\nArchiveKeep=0\n", ""},
        {"[PERIOD]\nWeekReset=mon 00:00\nMonthReset=28 23:59\nResetTimeZone=UTC+08:00\nArchiveKeep=12\n", ""},
        {"[PERIOD]\nWeekReset=Sun 7:30\nResetTimeZone=UTC-5\n", ""},
        {"[PERIOD]\nWeekReset=Monday 00:00\n",
         "[PERIOD] WeekReset=Monday 00:00: off, or a weekday (Mon to Sun) and a time HH:MM\n"},
        {"[PERIOD]\nWeekReset=Mon 24:00\n",
         "[PERIOD] WeekReset=Mon 24:00: off, or a weekday (Mon to Sun) and a time HH:MM\n"},
        {"[PERIOD]\nMonthReset=31 00:00\n",
         "[PERIOD] MonthReset=31 00:00: off, or a day of the month from 1 to 28 and a time HH:MM\n"},
        {"[PERIOD]\nMonthReset=1\n",
         "[PERIOD] MonthReset=1: off, or a day of the month from 1 to 28 and a time HH:MM\n"},
        {"[PERIOD]\nResetTimeZone=Asia/Seoul\n",
         "[PERIOD] ResetTimeZone=Asia/Seoul: local, UTC, or UTC+HH:MM / UTC-HH:MM up to 14 hours\n"},
        {"[PERIOD]\nResetTimeZone=UTC+15\n",
         "[PERIOD] ResetTimeZone=UTC+15: local, UTC, or UTC+HH:MM / UTC-HH:MM up to 14 hours\n"},
        {"[PERIOD]\nArchiveKeep=-1\n",
         "[PERIOD] ArchiveKeep=-1: a count of periods is a whole number from 0 (all) to 2147483647\n"},
    };
    for (const auto& c : cases) {
        auto cfg = loadFrom(c.ini);
        std::string got;
        for (const auto& p : cfg->Check()) got += p.text() + "\n";
        EXPECT_EQ(got, c.problems) << c.ini;
    }
}

// A missing file leaves fileError() empty, while a path that exists but cannot be used as a file
// sets it, so the two can be told apart.
TEST(GameConfigLoad, TellsWhetherTheFileWasFound) {
    GameConfig missing("/nonexistent/folder/orvo-server.ini");
    missing.Load();
    EXPECT_FALSE(missing.fileFound());
    EXPECT_EQ(missing.fileError(), "");

    GameConfig folder("/tmp");  // a folder where the file should be
    folder.Load();
    EXPECT_FALSE(folder.fileFound());
    EXPECT_NE(folder.fileError(), "");

    // Declared before the config so that the file still exists during Load(). A section header
    // without keys is enough for the file to count as found.
    TempIni ini("[SET]\n");
    GameConfig found(ini.path);
    found.Load();
    EXPECT_TRUE(found.fileFound());
}
