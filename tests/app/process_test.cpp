// The real binary: its run folder, its logs and its orderly stop.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "support/ServerProcess.h"

using testenv::ServerProcess;

TEST(Process, RunsInItsFolderAndStopsInOrderOnEveryStopSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ServerProcess server;
        server.start();
        // Channel 2 carries the pool's start line once the settings are loaded and the pool runs.
        ASSERT_TRUE(server.waitForLog(2, "MySqlConnectPool init 2")) << server.stderrText();
        int status = server.stop(sig);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);

        std::string run = server.runFolder();
        ASSERT_FALSE(run.empty());
        for (int i = 0; i < 8; ++i) {
            struct stat st {};
            EXPECT_EQ(stat((run + "/Orvo_Server.log" + std::to_string(i) + ".log").c_str(), &st), 0) << i;
        }
        struct stat st {};
        EXPECT_EQ(stat((server.dir() + "/sql_fail.log").c_str(), &st), 0);
        std::string ch0 = server.channel(0);
        ASSERT_NE(ch0.find("app exit!"), std::string::npos) << ch0;
        // "app exit!" is the last line of the stop path.
        EXPECT_EQ(ch0.substr(ch0.size() - 10), "app exit!\n");
    }
}

TEST(Process, AnUnreachableDatabaseEndsTheProcessBeforeItListens) {
    int closedPort = testenv::freePort();
    ServerProcess server({{"MYSQL", {{"port", std::to_string(closedPort)}, {"ConnectCount", "1"}}}});
    server.start();
    int status = server.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(server.stdoutText().find("MySqlConnectPool::initialize failed !\n"), std::string::npos);
    EXPECT_NE(server.stderrText().find("SqlPool"), std::string::npos);
    EXPECT_EQ(server.channel(0).find("app exit!"), std::string::npos);
}
