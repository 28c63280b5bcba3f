// The real binary: its run folder, its logs, its orderly stop, its failed starts and its command
// line.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/ServerProcess.h"

using testenv::ServerProcess;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

/// A socket listening on every address at port, held while it lives.
struct PortHolder {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit PortHolder(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0;
    }
    ~PortHolder() { ::close(fd); }
    bool ok = false;
};

httplib::Result login(int port, const std::string& password) {
    httplib::Client http("127.0.0.1", port);
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    return http.Post("/api/login", {{"Origin", origin}}, "{\"password\":\"" + password + "\"}", "application/json");
}

}  // namespace

TEST(Process, RunsInItsFolderAndStopsInOrderOnEveryStopSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
        ServerProcess server;
        server.start();
        ASSERT_TRUE(server.waitForLog(0, "listening on port " + std::to_string(server.port()))) << server.stderrText();
        // The kernel's view of the process, which the failed starts below rely on.
        auto ports = testenv::listeningPorts(server.pid());
        EXPECT_NE(std::find(ports.begin(), ports.end(), server.port()), ports.end());
        int status = server.stop(sig);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);

        std::string run = server.runFolder();
        ASSERT_FALSE(run.empty());
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(exists(run + "/Orvo_Server.log" + std::to_string(i) + ".log")) << i;
        // No statement failed: no failed-statement file.
        EXPECT_FALSE(exists(server.dir() + "/sql_fail.log"));
        std::string ch0 = server.channel(0);
        EXPECT_NE(ch0.find("settings read from " + server.iniPath()), std::string::npos) << ch0;
        ASSERT_NE(ch0.find("app exit!"), std::string::npos) << ch0;
        // "app exit!" is the last line of the stop path.
        EXPECT_EQ(ch0.substr(ch0.size() - 10), "app exit!\n");
        // The pool's own start-up lines reach the channel log, not only the console.
        EXPECT_NE(server.channel(2).find("MySqlConnectPool::initialize [0/2] ok !"), std::string::npos);
    }
}

// Every start that cannot serve ends with status 1 and says why on channel 0 and standard error,
// without ever listening and without announcing the administration page.
TEST(Process, AFailedStartSaysWhyAndNeverListens) {
    int closedPort = testenv::freePort();
    int takenPort = testenv::freePort();
    PortHolder holder(takenPort);
    ASSERT_TRUE(holder.ok);

    // The first server of the "second instance" case; it holds its port's lock in its LockDir.
    ServerProcess first;
    first.start();
    ASSERT_TRUE(first.waitForLog(0, "listening on port")) << first.stderrText();
    std::string firstLocks = first.dir() + "/locks";
    std::string firstLock = firstLocks + "/Global_REVOVIROZIV_" + std::to_string(first.port());

    using Ini = ServerProcess::Ini;
    struct Case {
        const char* name;
        Ini ini;
        std::vector<std::string> causes;  // each in channel 0 and standard error
        const char* neverShown = nullptr;
        std::function<void(ServerProcess&)> prepare = nullptr;
    } cases[] = {
        {"database down", {{"MYSQL", {{"port", std::to_string(closedPort)}, {"ConnectCount", "1"}}}},
         {"cannot connect to the database at 127.0.0.1:" + std::to_string(closedPort) + " as user '" +
          testenv::db().user + "'"}},
        {"wrong password", {{"MYSQL", {{"passwd", "no-such-Secret-42"}}}},
         {"as user '" + testenv::db().user + "': Access denied"}, "no-such-Secret-42"},
        {"port taken", {{"SET", {{"listenPort", std::to_string(takenPort)}}}},
         {"cannot listen on port " + std::to_string(takenPort) + ": Address already in use"}},
        {"second instance", {{"SET", {{"listenPort", std::to_string(first.port())}, {"LockDir", firstLocks}}}},
         {"another server already runs on port " + std::to_string(first.port()) + " (it holds " + firstLock + ")"}},
        {"unusable lock folder", {{"SET", {{"LockDir", "LOCKS"}}}},
         {"cannot use the lock file ", "/plain-file/locks/Global_REVOVIROZIV_", ": Not a directory"}, nullptr,
         [](ServerProcess& s) {
             std::ofstream(s.dir() + "/plain-file") << "a file, not a folder";
             // The folder lies below a plain file; the INI names it by its full path.
             std::string ini = testenv::readFile(s.iniPath());
             ini.replace(ini.find("LockDir=LOCKS"), 13, "LockDir=" + s.dir() + "/plain-file/locks");
             std::ofstream(s.iniPath()) << ini;
         }},
        {"lock folder every user may write", {},
         {"/locks (LockDir) can be written by every user (mode 1777)"}, nullptr,
         [](ServerProcess& s) {
             ::mkdir((s.dir() + "/locks").c_str(), 0700);
             ::chmod((s.dir() + "/locks").c_str(), 01777);
         }},
        {"listenPort not a number", {{"SET", {{"listenPort", "abc"}}}},
         {"setting [SET] listenPort=abc: a port is a whole number from 1 to 65535"}},
        {"listenPort 0", {{"SET", {{"listenPort", "0"}}}},
         {"setting [SET] listenPort=0: a port is a whole number from 1 to 65535"}},
        {"database port too large", {{"MYSQL", {{"port", "99999"}}}},
         {"setting [MYSQL] port=99999: a port is a whole number from 1 to 65535"}},
        {"negative ConnectCount", {{"MYSQL", {{"ConnectCount", "-1"}}}},
         {"setting [MYSQL] ConnectCount=-1: a count is a whole number from 0 to 2147483647"}},
        {"negative nMaxTable and a word for nMaxFavorite", {{"SET", {{"nMaxTable", "-2"}, {"nMaxFavorite", "many"}}}},
         {"setting [SET] nMaxTable=-2: a limit", "setting [SET] nMaxFavorite=many: a limit"}},
        {"number with trailing text", {{"SET", {{"dwDebugSN", "12abc"}}}},
         {"setting [SET] dwDebugSN=12abc: a player SN is a whole number from 0 to 4294967295"}},
        {"AdminListen port out of range", {{"SET", {{"AdminListen", "127.0.0.1:70000"}}}},
         {"setting [SET] AdminListen=127.0.0.1:70000: address:port with a port from 1 to 65535"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ini ini = c.ini;
        ini["SET"]["AdminPassword"] = "page-password";  // a page that would be announced
        ServerProcess server(ini);
        if (c.prepare) c.prepare(server);
        server.start();
        testenv::ListenWatch watch(server.pid());
        int status = server.wait();
        EXPECT_FALSE(watch.finish()) << "a port was listened to";
        EXPECT_EQ(exitCode(status), 1);

        std::string ch0 = server.channel(0), err = server.stderrText(), out = server.stdoutText();
        for (const auto& cause : c.causes) {
            EXPECT_NE(ch0.find(cause), std::string::npos) << cause << "\n--- channel 0:\n" << ch0;
            EXPECT_NE(err.find(cause), std::string::npos) << cause << "\n--- stderr:\n" << err;
        }
        EXPECT_NE(err.find("settings read from " + server.iniPath()), std::string::npos) << err;
        EXPECT_EQ(ch0.find("listening on port"), std::string::npos) << ch0;
        EXPECT_EQ(ch0.find("administration page on"), std::string::npos) << ch0;
        EXPECT_EQ(out.find("administration page on"), std::string::npos) << out;
        if (std::string(c.name) == "second instance") {
            EXPECT_NE(ch0.find("[ Verification Mutex !!! ]"), std::string::npos) << ch0;
        }
        if (c.neverShown) {
            for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(server.channel(ch).find(c.neverShown), std::string::npos) << ch;
            EXPECT_EQ(err.find(c.neverShown), std::string::npos);
            EXPECT_EQ(out.find(c.neverShown), std::string::npos);
        }
        EXPECT_FALSE(exists(server.dir() + "/sql_fail.log"));
    }
    // The first server was not disturbed by its would-be twin.
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(testenv::listening(first.port()));
    EXPECT_EQ(exitCode(first.stop(SIGTERM)), 0);
}

// A second server refused on a running server's port, in the same working folder: it leaves the
// running server's log folder as it was (no prune with its own settings, Qlog/current still names
// the running run folder) and never connects to its database.
TEST(Process, ARefusedSecondServerLeavesTheRunningOnesLogsAndDatabaseAlone) {
    ServerProcess first;
    first.start();
    ASSERT_TRUE(first.waitForLog(0, "listening on port")) << first.stderrText();
    const std::string qlog = first.dir() + "/Qlog";
    const std::string runFolder = first.runFolder();
    char target[512] = {};
    ASSERT_GT(::readlink((qlog + "/current").c_str(), target, sizeof target - 1), 0);
    // An old run folder that the second one's nLogKeepDays=1 would remove.
    const std::string old = qlog + "/2020_01_01_00_00_00_000";
    ASSERT_EQ(::mkdir(old.c_str(), 0755), 0);
    std::ofstream(old + "/Orvo_Server.log0.log") << "an old line\n";
    timeval times[2] = {{::time(nullptr) - 400 * 86400, 0}, {::time(nullptr) - 400 * 86400, 0}};
    ::utimes((old + "/Orvo_Server.log0.log").c_str(), times);
    ::utimes(old.c_str(), times);

    // Its database is a listener of the test's: a connection attempt would wait in its queue.
    const int dbPort = testenv::freePort();
    PortHolder database(dbPort);
    ASSERT_TRUE(database.ok);
    ServerProcess second({{"MYSQL", {{"port", std::to_string(dbPort)}, {"ConnectCount", "1"}}},
                          {"SET",
                           {{"listenPort", std::to_string(first.port())},
                            {"LockDir", first.dir() + "/locks"},
                            {"nLogKeepDays", "1"},
                            {"nLogKeepMB", "1"}}}});
    second.start({"-w", first.dir()});
    EXPECT_EQ(exitCode(second.wait()), 1);
    EXPECT_NE(second.stderrText().find("another server already runs on port " + std::to_string(first.port())),
              std::string::npos)
        << second.stderrText();

    char now[512] = {};
    ASSERT_GT(::readlink((qlog + "/current").c_str(), now, sizeof now - 1), 0);
    EXPECT_STREQ(now, target);
    EXPECT_TRUE(exists(old + "/Orvo_Server.log0.log"));
    EXPECT_EQ(first.runFolder(), runFolder);
    EXPECT_EQ(first.channel(0).find("removed"), std::string::npos) << first.channel(0);
    // The refusal is in a run folder of the second one's own, beside the first one's.
    bool refusalLogged = false;
    for (const auto& e : std::filesystem::directory_iterator(qlog))
        if (e.path().string() != runFolder && e.path().filename() != "current")
            refusalLogged |= testenv::readFile(e.path().string() + "/Orvo_Server.log0.log")
                                 .find("[ Verification Mutex !!! ]") != std::string::npos;
    EXPECT_TRUE(refusalLogged);

    ::fcntl(database.fd, F_SETFL, O_NONBLOCK);
    const int attempt = ::accept(database.fd, nullptr, nullptr);
    EXPECT_LT(attempt, 0) << "the refused server connected to its database";
    if (attempt >= 0) ::close(attempt);

    EXPECT_TRUE(first.running());
    EXPECT_EQ(exitCode(first.stop(SIGTERM)), 0);
}

TEST(Process, TwoServersOnOneMachineHaveAPageEach) {
    // Without AdminListen each page listens on its own game-server port plus 3.
    int portA = testenv::freePortWithFree(3);
    ServerProcess a({{"SET", {{"listenPort", std::to_string(portA)}, {"AdminPassword", "password-of-a"}}}});
    a.start();
    ASSERT_TRUE(a.waitForLog(0, "administration page on http://127.0.0.1:" + std::to_string(portA + 3) + "/"))
        << a.stderrText();
    int portB = testenv::freePortWithFree(3);
    ServerProcess b({{"SET", {{"listenPort", std::to_string(portB)}, {"AdminPassword", "password-of-b"}}}});
    b.start();
    ASSERT_TRUE(b.waitForLog(0, "administration page on http://127.0.0.1:" + std::to_string(portB + 3) + "/"))
        << b.stderrText();

    // Each page answers with its own server's password only, every time.
    for (int round = 0; round < 5; ++round) {
        auto goodA = login(portA + 3, "password-of-a"), goodB = login(portB + 3, "password-of-b");
        auto crossA = login(portA + 3, "password-of-b"), crossB = login(portB + 3, "password-of-a");
        ASSERT_TRUE(goodA && goodB && crossA && crossB);
        EXPECT_EQ(goodA->status, 200);
        EXPECT_EQ(goodB->status, 200);
        EXPECT_EQ(crossA->status, 401);
        EXPECT_EQ(crossB->status, 401);
    }

    // A third server whose page address is taken still serves game servers, and says why it has
    // no page.
    int portC = testenv::freePort();
    ServerProcess c({{"SET",
                      {{"listenPort", std::to_string(portC)},
                       {"AdminPassword", "password-of-c"},
                       {"AdminListen", "127.0.0.1:" + std::to_string(portA + 3)}}}});
    c.start();
    ASSERT_TRUE(c.waitForLog(0, "listening on port " + std::to_string(portC))) << c.stderrText();
    std::string cause = "administration page: cannot listen on 127.0.0.1:" + std::to_string(portA + 3) +
                        ": Address already in use";
    ASSERT_TRUE(c.waitForLog(0, cause)) << c.channel(0);
    EXPECT_TRUE(testenv::waitUntil([&] { return c.stderrText().find(cause) != std::string::npos; })) << c.stderrText();
    EXPECT_TRUE(testenv::listening(portC));
    EXPECT_EQ(login(portA + 3, "password-of-a")->status, 200);  // A's page is still A's

    for (ServerProcess* s : {&a, &b, &c}) EXPECT_EQ(exitCode(s->stop(SIGINT)), 0);
}

TEST(Process, CheckConfigReportsWithoutServing) {
    {
        ServerProcess good;
        int status = good.run({"--check-config"});
        EXPECT_EQ(exitCode(status), 0) << good.stderrText();
        std::string out = good.stdoutText();
        EXPECT_NE(out.find("settings read from " + good.iniPath()), std::string::npos) << out;
        EXPECT_NE(out.find("as user '" + testenv::db().user + "': connected"), std::string::npos) << out;
        EXPECT_NE(out.find("configuration OK"), std::string::npos) << out;
        // The default GsAllowList is not an error, but the operator is told whom it serves.
        EXPECT_NE(out.find("GsAllowList is empty, so only loopback peers (127.0.0.0/8) are served"), std::string::npos)
            << out;
        EXPECT_EQ(good.stderrText(), "");
        // Nothing of a run is left behind: no log folder, no lock, no failed-statement file.
        EXPECT_FALSE(exists(good.dir() + "/Qlog"));
        EXPECT_FALSE(exists(good.dir() + "/locks"));
        EXPECT_FALSE(exists(good.dir() + "/sql_fail.log"));
    }
    {
        ServerProcess listed({{"SET", {{"GsAllowList", "10.0.0.0/8"}}}});
        EXPECT_EQ(exitCode(listed.run({"--check-config"})), 0) << listed.stderrText();
        EXPECT_EQ(listed.stdoutText().find("GsAllowList is empty"), std::string::npos) << listed.stdoutText();
    }
    struct Case {
        const char* name;
        ServerProcess::Ini ini;
        std::vector<std::string> errors;
    } cases[] = {
        {"bad values",
         {{"SET", {{"listenPort", "70000"}, {"RankMode", "fast"}}}},
         {"setting [SET] listenPort=70000: a port is a whole number from 1 to 65535",
          "setting [SET] RankMode=fast: a whole number of 32 bits"}},
        // A list that would be cut mid-network is refused, not cut and used.
        {"long allow list",
         {{"SET", {{"GsAllowList", [] {
                        std::string list = "127.0.0.1";
                        for (int i = 0; i < 25; ++i) list += ",10.9.9.9";
                        list += ",10.9.9.99";
                        return list + ",10.1.2.0/24";  // cut at 255: "...,10.1.2.0/2"
                    }()}}}},
         {"setting [SET] GsAllowList=<256 characters>: longer than the 255 characters a setting may have"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess bad(c.ini);
        EXPECT_EQ(exitCode(bad.run({"--check-config"})), 1);
        std::string err = bad.stderrText();
        for (const auto& e : c.errors) EXPECT_NE(err.find(e), std::string::npos) << e << "\n" << err;
        EXPECT_EQ(err.find("not-the-Password-7"), std::string::npos);
        EXPECT_NE(bad.stdoutText().find("configuration has errors"), std::string::npos);
        EXPECT_FALSE(exists(bad.dir() + "/Qlog"));
    }
    // A folder without an INI says which file it looked for.
    ServerProcess none;
    std::remove(none.iniPath().c_str());
    EXPECT_EQ(exitCode(none.run({"-t"})), 3);
    EXPECT_NE(none.stderrText().find("settings file " + none.iniPath() + " not found"), std::string::npos)
        << none.stderrText();
}

TEST(Process, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--help"}, 0, "usage: orvo-server [option]", ""},
        {{"-h"}, 0, "--check-config", ""},
        {{"--version"}, 0, "orvo-server 1.", ""},
        {{"-V"}, 0, "orvo-server 1.", ""},
        {{"--verbose"}, 2, "", "orvo-server: unknown argument '--verbose'\nusage: orvo-server"},
        {{"-t", "extra"}, 2, "", "usage: orvo-server"},
        {{"-t", "-V"}, 2, "", "orvo-server: one of -h, -V, -t, --print-config and --reset-period at most"},
        {{"-t", "-c"}, 2, "", "orvo-server: -c needs a path"},
        {{"--workdir="}, 2, "", "orvo-server: --workdir needs a path"},
        {{"-c", "x.ini", "--help"}, 0, "-c, --config PATH", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ServerProcess server;
        EXPECT_EQ(exitCode(server.run(c.args)), c.status);
        EXPECT_NE(server.stdoutText().find(c.out), std::string::npos) << server.stdoutText();
        EXPECT_NE(server.stderrText().find(c.err), std::string::npos) << server.stderrText();
        if (!*c.err) {
            EXPECT_EQ(server.stderrText(), "");
        }
        EXPECT_FALSE(exists(server.dir() + "/Qlog"));  // none of them started anything
    }
}

// orvo-gs finds the server that scripts/run started through the same ORVO_LISTEN_PORT.
TEST(Process, TheGameServerToolTakesItsPortFromTheEnvironment) {
    auto runTool = [](const std::string& env, const std::string& args, std::string& out) {
        std::string cmd = env + " '" + std::string(ORVO_GS_BINARY) + "' " + args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[4096];
        out.clear();
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        int status = ::pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    EXPECT_EQ(runTool("", "--version", out), 0);
    EXPECT_EQ(out.rfind("orvo-gs 1.", 0), 0u) << out;
    const std::string version = out.substr(out.find(' ') + 1, out.find('\n') - out.find(' ') - 1);

    ServerProcess server;
    // One version text: the tool's, the server's --version and the first line of its run.
    EXPECT_EQ(exitCode(server.run({"--version"})), 0);
    EXPECT_EQ(server.stdoutText(), "orvo-server " + version + "\n");
    server.start();
    ASSERT_TRUE(server.waitForLog(0, "listening on port")) << server.stderrText();
    const std::string first = server.channel(0).substr(0, server.channel(0).find('\n'));
    EXPECT_EQ(first.substr(first.find("] ") + 2), "orvo-server " + version) << first;
    EXPECT_EQ(runTool("ORVO_LISTEN_PORT=" + std::to_string(server.port()), "--timeout 30 info", out), 0) << out;
    // A port given on the command line wins over the environment.
    EXPECT_EQ(runTool("ORVO_LISTEN_PORT=" + std::to_string(testenv::freePort()),
                      "--timeout 30 --port " + std::to_string(server.port()) + " info", out),
              0)
        << out;
    EXPECT_EQ(runTool("ORVO_LISTEN_PORT=99999", "info", out), 2) << out;

    // A request the server refuses has an exit status of its own: deleting a list that is gone.
    const std::string env = "ORVO_LISTEN_PORT=" + std::to_string(server.port());
    const std::string name = "gone" + std::to_string(::getpid());
    EXPECT_EQ(runTool(env, "--timeout 30 create 4243 " + name, out), 0) << out;
    EXPECT_EQ(runTool(env, "--timeout 30 delete 4243 " + name, out), 0) << out;
    EXPECT_EQ(runTool(env, "--timeout 30 delete 4243 " + name, out), 3) << out;
    EXPECT_NE(out.find("orvo-gs: the server refused the request: result 0 (no list deleted)"), std::string::npos) << out;

    // --json: each reply one JSON object a line, for scripts; the exit statuses stay.
    struct JsonCase {
        std::string args;
        int status;
        std::vector<std::string> types;  // of the lines, in order
    } jsonCases[] = {
        {"info", 0, {"server information"}},
        {"create 4243 " + name, 0, {"create"}},
        {"xlist couple 0x10 1 305 4243", 0, {"extended list reply"}},
        {"delete 4243 " + name, 0, {"delete"}},
        {"delete 4243 " + name, 3, {"delete"}},
        {"couple 4243 A 4244 B 0x10 1 305 10 0 0", 0, {"sent"}},
    };
    for (const JsonCase& c : jsonCases) {
        SCOPED_TRACE(c.args);
        // Standard error (the refusal's line) apart: standard output holds JSON only.
        std::string cmd = env + " '" + std::string(ORVO_GS_BINARY) + "' --json --timeout 30 " + c.args + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[4096];
        out.clear();
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        int status = ::pclose(p);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << out;
        std::istringstream lines(out);
        std::vector<std::string> types;
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(j.is_object()) << line;
            types.push_back(j.value("type", ""));
            if (types.back() == "extended list reply") {
                for (const char* block : {"total", "month", "week"}) EXPECT_TRUE(j[block]["entries"].is_array()) << line;
            }
            if (types.back() == "create") {
                EXPECT_EQ(j.value("result", 0), 1) << line;
            }
        }
        EXPECT_EQ(types, c.types) << out;
    }
    // -h is --help.
    std::string help;
    EXPECT_EQ(runTool("", "--help", help), 0);
    EXPECT_EQ(runTool("", "-h", out), 0);
    EXPECT_EQ(out, help);
    EXPECT_EQ(exitCode(server.stop(SIGINT)), 0);
}

// LogCharset chooses the character set of the channel files: the registration line
// "7 号 GS 连接注册" as GBK by default and as UTF-8 on request.
TEST(Process, TheChannelFilesAreWrittenInLogCharset) {
    struct Case {
        const char* charset;  // nullptr: not set
        std::string line;
    } cases[] = {{nullptr, "7 \xBA\xC5 GS \xC1\xAC\xBD\xD3\xD7\xA2\xB2\xE1"},
                 {"UTF-8", "7 \xE5\x8F\xB7 GS \xE8\xBF\x9E\xE6\x8E\xA5\xE6\xB3\xA8\xE5\x86\x8C"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset ? c.charset : "default");
        ServerProcess::Ini ini;
        if (c.charset) ini["SET"]["LogCharset"] = c.charset;
        ServerProcess server(ini);
        server.start();
        ASSERT_TRUE(server.waitForLog(0, "listening on port")) << server.stderrText();
        std::string cmd = "'" + std::string(ORVO_GS_BINARY) + "' --timeout 30 --port " + std::to_string(server.port()) +
                          " register 7 >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_TRUE(server.waitForLog(0, c.line)) << server.channel(0);
        EXPECT_EQ(exitCode(server.stop(SIGINT)), 0);
    }
}
