// The real binary run the way an operator runs it: a settings file named on the command line and
// checked with -t, and a working folder of its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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
        {"missing", {}, true, 3, "configuration file missing\n", "not found"},
        {"bad value", {{"SET", {{"nQueryThreads", "0"}}}}, false, 1, "configuration has errors\n",
         "setting [SET] nQueryThreads=0: a count of threads is a whole number from 1 to 256"},
        {"database down", {{"MYSQL", {{"port", std::to_string(closedPort)}}}}, false, 4,
         "configuration OK, database unreachable\n",
         "cannot connect to the database at 127.0.0.1:" + std::to_string(closedPort)},
        {"wrong password", {{"MYSQL", {{"passwd", "not-the-Password-7"}}}}, false, 4,
         "configuration OK, database unreachable\n", "Access denied"},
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
    EXPECT_EQ(exitCode(missing.run({"-c", gone})), 1);
    EXPECT_NE(missing.stderrText().find("settings file " + gone + " not found"), std::string::npos)
        << missing.stderrText();
    EXPECT_FALSE(testenv::listening(missing.port()));
}
