// orvo-bench against the real server on loopback, for a few seconds: its summary parses, every kind
// of request was sent and the timed ones answered, the results it sent were really entered, a set
// rate is kept to, and a server that is not there fails the run.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/ServerProcess.h"
#include "tools/GsClient.h"

namespace {

struct BenchRun {
    int exitCode = -1;
    std::string out;
};

/// Runs orvo-bench with the arguments (and environment assignments in front); standard error is
/// dropped unless args redirect it.
BenchRun runBench(const std::string& args, const std::string& env = "") {
    BenchRun r;
    std::string cmd = env + " " + std::string(ORVO_BENCH_BINARY) + " " + args;
    if (args.find("2>&1") == std::string::npos) cmd += " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

/// Starts the server and waits until a game server is served.
bool startAndWait(testenv::ServerProcess& server) {
    server.start();
    bool served = false;
    testenv::waitUntil([&] {
        if (!server.running()) return true;
        gsclient::Client gs;
        return served = gs.connect("127.0.0.1", static_cast<uint16_t>(server.port()), gsclient::Millis(2000)) &&
               gs.awaitServerInfo(gsclient::Millis(2000)).has_value();
    });
    return served;
}

TEST(OrvoBench, FlatOutSummaryParsesAndEveryRequestKindMoves) {
    testenv::ServerProcess server({{"SET", {{"MuitipleRank", "1"}}}});
    ASSERT_TRUE(startAndWait(server)) << server.stdoutText();
    BenchRun r = runBench("--port " + std::to_string(server.port()) +
                     " --gs 3 --seconds 3 --wait 120 --room 0xBE01 --songs 3 --json --quiet");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["error"], "");
    EXPECT_EQ(j["game_servers"], 3);
    EXPECT_GT(j["seconds"].get<double>(), 0.0);
    for (const char* kind : {"relay", "couple", "score", "list", "xlist"}) {
        const auto& k = j["requests"][kind];
        EXPECT_GT(k["sent"].get<uint64_t>(), 0u) << kind;
        EXPECT_GT(k["per_second"].get<double>(), 0.0) << kind;
    }
    for (const char* kind : {"relay", "list", "xlist"}) {
        const auto& k = j["requests"][kind];
        // Nothing is lost: with the generous wait every query and relay came back.
        EXPECT_EQ(k["answered"], k["sent"]) << kind;
        EXPECT_LE(k["p50_ms"].get<double>(), k["p90_ms"].get<double>()) << kind;
        EXPECT_LE(k["p90_ms"].get<double>(), k["p99_ms"].get<double>()) << kind;
        EXPECT_LE(k["p99_ms"].get<double>(), k["max_ms"].get<double>()) << kind;
        EXPECT_GT(k["max_ms"].get<double>(), 0.0) << kind;
    }
    EXPECT_EQ(j["unanswered"], 0);
    // Each relay reaches the two other game servers.
    EXPECT_EQ(j["relay_deliveries"].get<uint64_t>(), 2 * j["requests"]["relay"]["sent"].get<uint64_t>());
    EXPECT_FALSE(j["settle_ms"].is_null());

    // The results went into the tables: once settled, song 1 of the room has ranked players.
    gsclient::Client gs;
    ASSERT_TRUE(gs.connect("127.0.0.1", static_cast<uint16_t>(server.port())));
    gsclient::ListQuery q;
    q.sn = 1;
    q.roomKind = 0xBE01;
    q.gameMode = 1;
    q.musicCode = 1;
    q.couple = 1;
    auto reply = gs.queryList(q, gsclient::Millis(60000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->list.result, 1);
    ASSERT_FALSE(reply->list.couples.empty());
    EXPECT_GE(reply->list.couples[0].maleSn, 2000000000u);
    EXPECT_EQ(reply->list.couples[0].femaleSn, reply->list.couples[0].maleSn + 1);
    EXPECT_GT(reply->list.couples[0].heartPoint, 0);
}

TEST(OrvoBench, SetRateIsNotExceededAndTheTextSummaryShowsTheTotal) {
    testenv::ServerProcess server;
    ASSERT_TRUE(startAndWait(server)) << server.stdoutText();
    BenchRun r = runBench("--port " + std::to_string(server.port()) +
                     " --gs 2 --seconds 2 --rate 100 --mix relay=0,couple=0,score=0,list=1,xlist=0 --wait 120 --quiet");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::istringstream in(r.out);
    std::string line;
    unsigned long long total = 0, list = 0;
    while (std::getline(in, line)) {
        std::sscanf(line.c_str(), "total %llu", &total);
        std::sscanf(line.c_str(), "list %llu", &list);
    }
    EXPECT_GT(total, 0u) << r.out;
    EXPECT_EQ(list, total) << r.out;
    // 100 a second for 2 seconds, at most one planned send more per game server.
    EXPECT_LE(total, 202u) << r.out;
}

TEST(OrvoBench, NoServerOrBadUsageFails) {
    EXPECT_EQ(runBench("--port " + std::to_string(testenv::freePort()) + " --seconds 1 --quiet").exitCode, 1);
    // The port from the environment, as scripts/run and orvo-gs take it; a server that is not
    // there is named with the reason, and no summary of nothing is printed.
    const std::string closed = std::to_string(testenv::freePort());
    BenchRun none = runBench("--seconds 1 --quiet 2>&1", "ORVO_LISTEN_PORT=" + closed);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out.rfind("orvo-bench: cannot connect to 127.0.0.1:" + closed + ": ", 0), 0u) << none.out;
    EXPECT_EQ(none.out.find("cannot connect", 20), std::string::npos) << "said once: " << none.out;
    EXPECT_EQ(none.out.find('\n'), none.out.size() - 1) << none.out;
    BenchRun version = runBench("--version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("orvo-bench 1.", 0), 0u) << version.out;
    for (const char* bad : {"--gs 0", "--seconds 0", "--mix relay=1,bogus=2", "--mix list=0,relay=0,couple=0,score=0,xlist=0",
                            "--rate -1", "--frobnicate"}) {
        EXPECT_EQ(runBench(bad).exitCode, 2) << bad;
    }
}

}  // namespace
