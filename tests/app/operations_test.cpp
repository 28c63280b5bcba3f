// The real binary run the way an operator runs it: a settings file named on the command line and
// checked with -t, a working folder of its own, SIGHUP that reloads instead of stopping, a log
// folder that prunes itself, and lines for the journal when standard output is the journal.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/IniFile.h"
#include "app/SettingsTable.h"
#include "support/ServerProcess.h"

using testenv::ServerProcess;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

std::string linkTarget(const std::string& link) {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Moves the INI the fixture wrote beside the program into a folder of its own, so that only -c
// can find it; returns its new path.
std::string moveIniAway(const ServerProcess& server) {
    std::string etc = server.dir() + "/etc";
    ::mkdir(etc.c_str(), 0755);
    std::string path = etc + "/settings.ini";
    std::rename(server.iniPath().c_str(), path.c_str());
    return path;
}

// Runs orvo-gs against the server; its exit status.
int runGs(int port, const std::string& args) {
    std::string cmd = "ORVO_LISTEN_PORT=" + std::to_string(port) + " '" + std::string(ORVO_GS_BINARY) + "' " + args +
                      " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run folder of an earlier run: a file of the given size, its times set days ago.
void makeRunFolder(const std::string& logDir, const std::string& name, size_t bytes, int daysAgo) {
    std::string folder = logDir + "/" + name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    {
        std::ofstream out(folder + "/Orvo_Server.log0.log", std::ios::binary);
        std::string block(4096, 'x');
        for (size_t done = 0; done < bytes; done += block.size()) out << block;
    }
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - static_cast<time_t>(daysAgo) * 86400;
    times[0].tv_usec = times[1].tv_usec = 0;
    ::utimes((folder + "/Orvo_Server.log0.log").c_str(), times);
    ::utimes(folder.c_str(), times);
}

}  // namespace

// Each kind of problem has its own words and its own exit status, for the file named by -c.
TEST(Operations, CheckTellsAMissingFileABadValueAndAnUnreachableDatabaseApart) {
    const int closedPort = testenv::freePort();
    struct Case {
        const char* name;
        ServerProcess::Ini ini;
        bool missing;
        int status;
        const char* verdict;  // standard output's last line
        std::string error;    // on standard error
    } cases[] = {
        {"good", {}, false, 0, "configuration OK\n", ""},
        {"misspelt key", {{"SET", {{"MultipleRank", "1"}}}}, false, 0, "configuration OK\n",
         "orvo-server: unknown setting [SET] MultipleRank, did you mean [SET] MuitipleRank?\n"},
        {"missing", {}, true, 3, "configuration file missing\n", "not found"},
        {"bad value", {{"SET", {{"nQueryThreads", "0"}}}}, false, 1, "configuration has errors\n",
         "setting [SET] nQueryThreads=0: a count of threads is a whole number from 1 to 256"},
        {"database down", {{"MYSQL", {{"port", std::to_string(closedPort)}}}}, false, 4,
         "configuration OK, database unreachable\n",
         "cannot connect to the database at 127.0.0.1:" + std::to_string(closedPort)},
        {"wrong password", {{"MYSQL", {{"passwd", "not-the-Password-7"}}}}, false, 4,
         "configuration OK, database unreachable\n", "Access denied"},
        // Usable settings that deserve a warning.
        {"page beyond loopback", {{"SET", {{"AdminPassword", "a-long-page-password"}, {"AdminListen", "0.0.0.0:7790"}}}},
         false, 0, "configuration OK\n",
         "warning: the administration page listens on 0.0.0.0:7790, beyond loopback, over plain HTTP"},
        {"short page password", {{"SET", {{"AdminPassword", "x"}}}}, false, 0, "configuration OK\n",
         "warning: AdminPassword has fewer than 12 characters (1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server(c.ini);
        std::string path = moveIniAway(server);
        if (c.missing) std::remove(path.c_str());
        EXPECT_EQ(exitCode(server.run({"-t", "-c", path})), c.status) << server.stderrText();
        std::string out = server.stdoutText(), err = server.stderrText();
        ASSERT_GE(out.size(), std::string(c.verdict).size()) << out;
        EXPECT_EQ(out.substr(out.size() - std::string(c.verdict).size()), c.verdict) << out;
        if (c.error.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_NE(out.find("settings read from " + path), std::string::npos) << out;
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
        if (c.missing) {
            EXPECT_NE(err.find("settings file " + path + " not found"), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("not-the-Password-7"), std::string::npos);
        EXPECT_FALSE(exists(server.dir() + "/Qlog"));
    }
}

// --print-config of an empty settings file is a complete INI of the defaults: read back, every key
// of the table has its default; the values a file sets are printed, its passwords never.
TEST(Operations, PrintConfigGivesEveryKeyAndReadsBackToTheDefaults) {
    ServerProcess server;
    std::string path = moveIniAway(server);
    std::ofstream(path, std::ios::trunc) << "";
    ASSERT_EQ(exitCode(server.run({"--print-config", "-c", path})), 0) << server.stderrText();
    std::string printed = server.dir() + "/printed.ini";
    std::ofstream(printed) << server.stdoutText();
    IniFile back(printed);
    EXPECT_TRUE(back.tooLong().empty());
    EXPECT_EQ(back.keys().size(), settingsTable().size());
    for (const Setting& s : settingsTable())
        EXPECT_EQ(back.ReadRaw(s.section, s.key).value_or("<missing>"), s.defaultValue) << s.section << " " << s.key;

    std::ofstream(path, std::ios::trunc) << "[SET]\nnMaxTable=9\nAdminPassword=Sesame-42\n[MYSQL]\npasswd=Hidden-43\n";
    ASSERT_EQ(exitCode(server.run({"--print-config", "-c", path})), 0) << server.stderrText();
    std::string out = server.stdoutText();
    EXPECT_NE(out.find("\nnMaxTable=9\n"), std::string::npos);
    EXPECT_EQ(out.find("Sesame-42"), std::string::npos);
    EXPECT_EQ(out.find("Hidden-43"), std::string::npos);
    // The secrets' lines are there, as comments that say where their values are: a copy of the
    // output does not fall back to the default password unnoticed.
    EXPECT_NE(out.find("read from " + path), std::string::npos);
    for (const char* key : {"passwd", "AdminPassword"})
        EXPECT_NE(out.find(std::string("\n; ") + key + "=<not shown: the value set in the settings file named at the top;"),
                  std::string::npos) << key;
    EXPECT_EQ(exitCode(server.run({"--print-config", "-c", server.dir() + "/none.ini"})), 3);

    // Named settings only, in their sections; a name the table lacks is refused with the nearest.
    ASSERT_EQ(exitCode(server.run({"--print-config", "nmaxtable", "port", "-c", path})), 0) << server.stderrText();
    std::ofstream(server.dir() + "/some.ini") << server.stdoutText();
    IniFile named(server.dir() + "/some.ini");
    EXPECT_EQ(named.keys().size(), 2u) << server.stdoutText();
    EXPECT_EQ(named.ReadRaw("SET", "nMaxTable").value_or("<missing>"), "9");
    EXPECT_EQ(named.ReadRaw("MYSQL", "port").value_or("<missing>"), "3306");
    EXPECT_EQ(exitCode(server.run({"--print-config", "nMaxTabel"})), 2);
    EXPECT_NE(server.stderrText().find("unknown setting nMaxTabel, did you mean [SET] nMaxTable?"), std::string::npos)
        << server.stderrText();
}

// -c and -w: the settings come from the named file, and the logs go to the named working folder;
// a named file that is missing stops the start.
TEST(Operations, TheSettingsFileAndTheWorkingFolderComeFromTheCommandLine) {
    ServerProcess server;
    std::string path = moveIniAway(server);
    std::string work = server.dir() + "/work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    server.useWorkDir(work);
    server.start({"-c", path, "--workdir", work});
    ASSERT_TRUE(server.waitForLog(0, "listening on port " + std::to_string(server.port()))) << server.stderrText();
    EXPECT_NE(server.channel(0).find("settings read from " + path), std::string::npos);
    std::string run = server.runFolder();
    EXPECT_EQ(linkTarget(work + "/Qlog/current"), run.substr(run.rfind('/') + 1));
    EXPECT_FALSE(exists(server.dir() + "/Qlog"));
    EXPECT_EQ(exitCode(server.stop(SIGTERM)), 0);

    ServerProcess missing;
    std::string gone = missing.dir() + "/no-such.ini";
    missing.start({"-c", gone});
    testenv::ListenWatch watch(missing.pid());
    EXPECT_EQ(exitCode(missing.wait()), 1);
    EXPECT_FALSE(watch.finish());
    EXPECT_NE(missing.stderrText().find("settings file " + gone + " not found"), std::string::npos)
        << missing.stderrText();
}

// SIGHUP: the server keeps serving, writes to new channel files where the old ones were moved
// away, traces the newly configured dwDebugSN, and names what needs a restart.
TEST(Operations, SighupReopensTheLogsAndReloadsWithoutStopping) {
    ServerProcess server({{"SET", {{"dwDebugSN", "10000"}}}});
    server.start();
    ASSERT_TRUE(server.waitForLog(0, "listening on port " + std::to_string(server.port()))) << server.stderrText();
    // Before the reload the player is not traced.
    EXPECT_EQ(runGs(server.port(), "list score 0x10 1 305 4242"), 0);
    std::string run = server.runFolder();
    std::string moved = server.dir() + "/rotated.log";
    ASSERT_EQ(std::rename((run + "/Orvo_Server.log0.log").c_str(), moved.c_str()), 0);

    std::string text = testenv::readFile(server.iniPath());
    size_t at = text.find("dwDebugSN=10000");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 15, "dwDebugSN=4242");
    at = text.find("ConnectCount=2");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 14, "ConnectCount=3");
    std::ofstream(server.iniPath(), std::ios::trunc) << text;

    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.waitForLog(0, "SIGHUP: changed, but used only after a restart: ConnectCount"))
        << server.channel(0);
    // An empty GsAllowList serves loopback only, and the line says so.
    EXPECT_NE(server.channel(0).find("dwDebugSN=4242 GsAllowList=(loopback only) nRelayRate"), std::string::npos)
        << server.channel(0);
    std::string ch0 = server.channel(0);
    EXPECT_NE(ch0.find("SIGHUP: log files reopened"), std::string::npos) << ch0;
    EXPECT_NE(ch0.find("dwDebugSN=4242"), std::string::npos) << ch0;
    EXPECT_EQ(testenv::readFile(moved).find("SIGHUP"), std::string::npos);
    EXPECT_TRUE(server.running());
    EXPECT_FALSE(server.channel(3).find("SN 4242,") != std::string::npos);

    EXPECT_EQ(runGs(server.port(), "list score 0x10 1 305 4242"), 0);
    EXPECT_TRUE(server.waitForLog(3, "SN 4242,")) << server.channel(3);

    // A file with an error changes nothing and still does not stop the server.
    text = testenv::readFile(server.iniPath());
    at = text.find("dwDebugSN=4242");
    text.replace(at, 14, "dwDebugSN=oops");
    std::ofstream(server.iniPath(), std::ios::trunc) << text;
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(server.waitForLog(0, "has errors: every setting keeps its value")) << server.channel(0);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(runGs(server.port(), "info"), 0);

    // A new allow-list holds for the next connection: this test's address is no longer on it.
    text = testenv::readFile(server.iniPath());
    at = text.find("dwDebugSN=oops");
    text.replace(at, 14, "dwDebugSN=4242\nGsAllowList=192.0.2.1");
    std::ofstream(server.iniPath(), std::ios::trunc) << text;
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.waitForLog(0, "GsAllowList=192.0.2.1 nRelayRate")) << server.channel(0);
    EXPECT_EQ(runGs(server.port(), "info"), 1);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(exitCode(server.stop(SIGTERM)), 0);
}

// Old run folders go by age, then the oldest while all together are too large; this run's folder
// never, even when it alone is too large. Other entries of the log folder are not touched.
TEST(Operations, OldRunFoldersArePrunedButNeverTheCurrentOne) {
    ServerProcess server({{"SET", {{"nLogKeepDays", "30"}, {"nLogKeepMB", "2"}}}});
    std::string logs = server.dir() + "/Qlog";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    makeRunFolder(logs, "2020_01_01_00_00_00_000", 4096, 400);
    makeRunFolder(logs, "2021_01_01_00_00_00_000", 700 * 1024, 1);
    makeRunFolder(logs, "2021_01_02_00_00_00_000", 700 * 1024, 1);
    makeRunFolder(logs, "2021_01_03_00_00_00_000", 700 * 1024, 1);
    ASSERT_EQ(::mkdir((logs + "/notes").c_str(), 0755), 0);

    server.start();
    ASSERT_TRUE(server.waitForLog(0, "listening on port")) << server.stderrText();
    std::string ch0 = server.channel(0);
    EXPECT_NE(ch0.find("2020_01_01_00_00_00_000 removed: its last line is older than 30 days"), std::string::npos)
        << ch0;
    EXPECT_NE(ch0.find("2021_01_01_00_00_00_000 removed: the log folders took"), std::string::npos) << ch0;
    EXPECT_FALSE(exists(logs + "/2020_01_01_00_00_00_000"));
    EXPECT_FALSE(exists(logs + "/2021_01_01_00_00_00_000"));
    EXPECT_TRUE(exists(logs + "/2021_01_02_00_00_00_000"));
    EXPECT_TRUE(exists(logs + "/2021_01_03_00_00_00_000"));
    EXPECT_TRUE(exists(logs + "/notes"));

    // This run's folder alone over the limit: a reload prunes every other run folder, not it.
    std::string run = server.runFolder();
    {
        std::ofstream filler(run + "/filler.bin", std::ios::binary);
        filler << std::string(1536 * 1024, 'x');
    }
    std::string text = testenv::readFile(server.iniPath());
    size_t at = text.find("nLogKeepMB=2");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 12, "nLogKeepMB=1");
    std::ofstream(server.iniPath(), std::ios::trunc) << text;
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.waitForLog(0, "2021_01_03_00_00_00_000 removed")) << server.channel(0);
    EXPECT_FALSE(exists(logs + "/2021_01_02_00_00_00_000"));
    EXPECT_TRUE(exists(run + "/Orvo_Server.log0.log"));
    EXPECT_EQ(linkTarget(logs + "/current"), run.substr(run.rfind('/') + 1));
    EXPECT_EQ(exitCode(server.stop(SIGTERM)), 0);
    EXPECT_TRUE(exists(run + "/Orvo_Server.log0.log"));
}

// Standard output as the journal's stream: each line with its channel's priority, in UTF-8 under
// any locale, without the time stamp; the channel files keep their stamps and character set.
TEST(Operations, TheJournalGetsAPriorityPerChannelInUtf8) {
    ServerProcess server({{"SET", {{"dwDebugSN", "4242"}}}});
    server.journalStdout();
    server.setEnv("LC_ALL", "C");
    server.start();
    ASSERT_TRUE(server.waitForLog(0, "listening on port")) << server.stderrText();
    EXPECT_EQ(runGs(server.port(), "list score 0x10 1 305 4242"), 0);
    ASSERT_TRUE(server.waitForLog(3, "SN 4242,"));
    EXPECT_EQ(exitCode(server.stop(SIGTERM)), 0);

    std::string out = server.stdoutText();
    EXPECT_NE(out.find("\n<5>listening on port " + std::to_string(server.port()) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n<4>MySqlConnectPool init 2\n"), std::string::npos) << out;
    // spdlog's lines keep their own level: the pool's routine start lines are info, not warnings.
    for (const char* line : {"\n<6>MySqlConnectPool::initialize [0/2] ok !\n", "\n<6>MySqlConnectPool::initialize [1/2] ok !\n"})
        EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("<4>MySqlConnectPool::initialize"), std::string::npos) << out;
    // "收到" in UTF-8 (the test's own literals are compiled to GB18030, as the server's are).
    const std::string receivedUtf8 = "\xE6\x94\xB6\xE5\x88\xB0";
    EXPECT_NE(out.find("\n<7>" + receivedUtf8), std::string::npos) << out;
    EXPECT_NE(out.find("\n<5>app exit!\n"), std::string::npos) << out;
    auto everyLineHasAPriority = [](const std::string& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            EXPECT_TRUE(line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>' &&
                        line.compare(3, 3, "[20") != 0)
                << line;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    };
    everyLineHasAPriority(out);
    // The channel file as ever: stamped, in GBK.
    std::string ch3 = server.channel(3);
    EXPECT_NE(ch3.find("收到"), std::string::npos);
    EXPECT_EQ(ch3.find(receivedUtf8), std::string::npos);
    EXPECT_EQ(ch3.rfind("[", 0), 0u);
    EXPECT_NE(server.channel(0).find("] listening on port"), std::string::npos);

    // A start without the database: its last words reach the journal as errors as well.
    // Standard error shares the stream, as in the unit, so the pool's own words carry a priority too.
    ServerProcess down({{"MYSQL", {{"port", std::to_string(testenv::freePort())}}}});
    down.journalStdoutAndStderr();
    EXPECT_EQ(exitCode(down.run({})), 1);
    const std::string downOut = down.stdoutText();
    EXPECT_NE(downOut.find("<3>MySqlConnectPool::initialize failed !\n"), std::string::npos) << downOut;
    EXPECT_NE(downOut.find("<3>SqlPool: MySqlConnectPool::initialize failed !\n"), std::string::npos) << downOut;
    everyLineHasAPriority(downOut);
}

// A crash of the server with each CrashCore: the text report is written either way and the
// process dies of the signal; "own" writes a core file of its own beside the report, "system"
// none, and raises the core size limit to its hard one so that the system's handler gets the
// core. The test's hard limit is a few KB, so that the kernel's core (written where the machine's
// core_pattern says) stays small.
TEST(Operations, CrashCoreChoosesWhoWritesTheCore) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    const rlimit small{0, 8192};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &small), 0);
    struct Case {
        const char* value;
        size_t ownCores;
        const char* softLimit;  // the core limit the server runs under, as /proc/<pid>/limits shows it
    };
    for (const Case& c : {Case{"own", 1, "0"}, Case{"system", 0, "8192"}}) {
        SCOPED_TRACE(c.value);
        ServerProcess server({{"SET", {{"CrashCore", c.value}}}});
        server.start();
        ASSERT_TRUE(server.waitForLog(0, "listening on port")) << server.stderrText();
        std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
        std::string line, coreLine;
        while (std::getline(limits, line))
            if (line.rfind("Max core file size", 0) == 0) coreLine = line;
        std::istringstream words(coreLine.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        words >> soft >> hard;
        EXPECT_EQ(soft, c.softLimit) << coreLine;

        const int status = server.stop(SIGSEGV);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        size_t reports = 0, cores = 0;
        if (DIR* d = opendir(server.dir().c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                auto endsWith = [&name](const std::string& tail) {
                    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
                };
                reports += endsWith("_ERROR.log");
                cores += endsWith("_ERROR.dmp");
            }
            closedir(d);
        }
        EXPECT_EQ(reports, 1u);
        EXPECT_EQ(cores, c.ownCores);
    }
    setrlimit(RLIMIT_CORE, &saved);

    // Any other value stops the start.
    ServerProcess wrong({{"SET", {{"CrashCore", "kernel"}}}});
    EXPECT_EQ(exitCode(wrong.run({"-t"})), 1);
    EXPECT_NE(wrong.stderrText().find("CrashCore"), std::string::npos) << wrong.stderrText();
}
