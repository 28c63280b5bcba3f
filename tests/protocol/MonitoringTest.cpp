// /healthz and /metrics on the administration listener of the real binary: the counters move with
// connections, relays, results and queries; /metrics is open to loopback and checks a bearer
// token that is presented; the database frozen (SIGSTOP) turns the health to 503 with its reason
// and back once it runs again. In a binary of its own, so that no other test meets the frozen
// database.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "ProtocolTestSupport.h"

using namespace prototest;

namespace {

const std::string kToken = "scrape-token-0123456789";

/// The samples of a /metrics text by their name and labels as written ("name{a=\"b\"}").
std::map<std::string, double> parseMetrics(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

/// The real server with its administration page on a port of the test's own.
class MonitoredServer {
public:
    explicit MonitoredServer(testenv::ServerProcess::Ini ini = {})
        : adminPort_(testenv::freePort()), server_(withPage(std::move(ini), adminPort_)) {}

    bool ready() {
        return server_.ready() && waitUntil([&] {
                   auto res = http().Get("/healthz");
                   return res && res->status == 200;
               });
    }

    httplib::Client http() {
        httplib::Client c("127.0.0.1", adminPort_);
        c.set_read_timeout(30, 0);
        return c;
    }

    /// The samples of one scrape from loopback without a credential; empty when it failed.
    std::map<std::string, double> scrape() {
        auto res = http().Get("/metrics");
        if (!res || res->status != 200) return {};
        return parseMetrics(res->body);
    }

    Server& server() { return server_; }

private:
    static testenv::ServerProcess::Ini withPage(testenv::ServerProcess::Ini ini, int adminPort) {
        ini["SET"]["AdminPassword"] = "page-password";
        ini["SET"]["AdminListen"] = "127.0.0.1:" + std::to_string(adminPort);
        ini["SET"]["MetricsToken"] = kToken;
        return ini;
    }

    int adminPort_;
    Server server_;
};

gsclient::CoupleResult coupleResult(uint32_t sn) {
    gsclient::CoupleResult r;
    r.maleSn = sn;
    r.maleNick = "观测男";
    r.femaleSn = sn + 1;
    r.femaleNick = "观测女";
    r.roomKind = 702;
    r.gameMode = 1;
    r.musicCode = static_cast<uint16_t>(sn);
    r.heartPoint = 10;
    return r;
}

gsclient::ScoreResult scoreResult(uint32_t sn) {
    gsclient::ScoreResult r;
    r.sn = sn;
    r.nick = "观测";
    r.roomKind = 702;
    r.gameMode = 1;
    r.musicCode = static_cast<uint16_t>(sn);
    r.score = 1000;
    return r;
}

gsclient::ListQuery listQuery(bool couple) {
    gsclient::ListQuery q;
    q.sn = 1;
    q.roomKind = 702;
    q.gameMode = 1;
    q.musicCode = 1;
    q.couple = couple ? 1 : 0;
    return q;
}

TEST(Monitoring, MetricsMoveWithConnectionsRelaysResultsAndQueries) {
    MonitoredServer monitored({{"SET", {{"GsAllowList", "127.0.0.1"}}}});
    ASSERT_TRUE(monitored.ready());
    const auto before = monitored.scrape();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.at("orvo_game_server_listener_up"), 1);
    EXPECT_GT(before.at("process_resident_memory_bytes"), 0);
    EXPECT_GT(before.at("process_open_fds"), 0);
    EXPECT_GE(before.at("orvo_db_pool_connections{state=\"in_use\"}") +
                  before.at("orvo_db_pool_connections{state=\"idle\"}"),
              1);

    auto gs = monitored.server().connect(1);
    auto peer = monitored.server().connect(2);
    ASSERT_TRUE(gs && peer);
    ASSERT_TRUE(gs->valueRelay(1, 2, 3));
    gsclient::Frame relay;
    ASSERT_EQ(peer->receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
    ASSERT_TRUE(gs->coupleResult(coupleResult(7301)));
    ASSERT_TRUE(gs->scoreResult(scoreResult(7302)));
    ASSERT_TRUE(gs->queryList(listQuery(true), kReplyWait));
    ASSERT_TRUE(gs->queryExtendedList(listQuery(false), kReplyWait));
    // A peer outside the allow list is closed.
    ASSERT_EQ(connectFrom("127.0.0.2", "127.0.0.1", monitored.server().process().port()), Outcome::Closed);

    auto delta = [&](const std::map<std::string, double>& now, const std::string& name) {
        return now.at(name) - before.at(name);
    };
    std::map<std::string, double> after;
    // Results are entered in the background: their counts move once a worker has done them.
    ASSERT_TRUE(waitUntil([&] {
        after = monitored.scrape();
        return !after.empty() && delta(after, "orvo_rank_results_entered_total{family=\"couple\"}") >= 1 &&
               delta(after, "orvo_rank_results_entered_total{family=\"score\"}") >= 1 &&
               delta(after, "orvo_game_server_connections_refused_total{reason=\"allow_list\"}") >= 1 &&
               // A query's time is taken on its worker once the reply is on its way.
               delta(after, "orvo_list_query_duration_seconds_count{query=\"list\"}") >= 1 &&
               delta(after, "orvo_list_query_duration_seconds_count{query=\"extended\"}") >= 1;
    }));
    EXPECT_EQ(delta(after, "orvo_rank_results_entered_total{family=\"couple\"}"), 1);
    EXPECT_EQ(delta(after, "orvo_rank_results_entered_total{family=\"score\"}"), 1);
    EXPECT_EQ(delta(after, "orvo_rank_results_failed_total{family=\"couple\"}"), 0);
    EXPECT_EQ(delta(after, "orvo_game_server_connections_refused_total{reason=\"allow_list\"}"), 1);
    EXPECT_GE(delta(after, "orvo_game_server_connections_accepted_total"), 2);
    EXPECT_EQ(after.at("orvo_game_servers_connected"), 2);
    EXPECT_EQ(after.at("orvo_game_servers_registered"), 2);
    EXPECT_EQ(delta(after, "orvo_relays_total{outcome=\"forwarded\"}"), 1);
    // Received: two registrations and the relay (1); two results and two queries (2).
    EXPECT_EQ(delta(after, "orvo_frames_received_total{category=\"game_server\"}"), 3);
    EXPECT_EQ(delta(after, "orvo_frames_received_total{category=\"ranking\"}"), 4);
    // Sent: the server information of each connection and the relay (1); two list replies (2).
    EXPECT_GE(delta(after, "orvo_frames_sent_total{category=\"game_server\"}"), 3);
    EXPECT_EQ(delta(after, "orvo_frames_sent_total{category=\"ranking\"}"), 2);
    EXPECT_EQ(delta(after, "orvo_list_query_duration_seconds_count{query=\"list\"}"), 1);
    EXPECT_EQ(delta(after, "orvo_list_query_duration_seconds_count{query=\"extended\"}"), 1);
    EXPECT_EQ(after.at("orvo_list_query_duration_seconds_bucket{query=\"extended\",le=\"+Inf\"}"),
              after.at("orvo_list_query_duration_seconds_count{query=\"extended\"}"));
    EXPECT_GE(delta(after, "orvo_db_statement_duration_seconds_count"), 4);
    EXPECT_GT(delta(after, "orvo_db_statement_duration_seconds_sum"), 0);
}

TEST(Monitoring, MetricsAreOpenToLoopbackAndCheckAPresentedBearerToken) {
    MonitoredServer monitored;
    ASSERT_TRUE(monitored.ready());
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"loopback without a credential", {}, 200},
        {"the right token", {{"Authorization", "Bearer " + kToken}}, 200},
        {"a wrong token, even from loopback", {{"Authorization", "Bearer " + kToken + "x"}}, 401},
        {"another scheme", {{"Authorization", "Basic " + kToken}}, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = monitored.http().Get("/metrics", c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_NE(res->body.find("# TYPE orvo_rank_queue_depth gauge\n"), std::string::npos);
        } else {
            EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u);
            EXPECT_EQ(res->body.find("orvo_"), std::string::npos);
        }
    }
    // The two refused credentials count as failed logins.
    EXPECT_EQ(monitored.scrape().at("orvo_admin_logins_failed_total"), 2);
    // The token never reaches the log.
    for (int channel = 0; channel < 8; ++channel)
        EXPECT_EQ(monitored.server().process().channel(channel).find(kToken), std::string::npos);
}

// MetricsListen serves /healthz and /metrics to anyone who reaches it, without the page: no
// password is set, and nothing else is served there.
TEST(Monitoring, MetricsListenServesHealthAndMetricsWithoutThePage) {
    const int metricsPort = testenv::freePort();
    Server server({{"SET", {{"MetricsListen", "127.0.0.1:" + std::to_string(metricsPort)}}}});
    ASSERT_TRUE(server.ready());
    httplib::Client http("127.0.0.1", metricsPort);
    http.set_read_timeout(30, 0);
    ASSERT_TRUE(waitUntil([&] {
        auto res = http.Get("/healthz");
        return res && res->status == 200;
    }));
    auto health = http.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok\n");
    auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    const auto samples = parseMetrics(metrics->body);
    EXPECT_EQ(samples.at("orvo_game_server_listener_up"), 1);
    EXPECT_EQ(samples.at("orvo_db_up"), 1);
    EXPECT_EQ(samples.at("orvo_db_pool_configured_connections"), 2);
    EXPECT_GT(samples.at("process_start_time_seconds"), 1.5e9);
    EXPECT_NE(metrics->body.find("orvo_build_info{version=\""), std::string::npos);
    for (const char* path : {"/", "/api/state", "/admin.js"}) {
        auto res = http.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    EXPECT_NE(server.process().channel(0).find("AdminPassword is not set"), std::string::npos);
}

TEST(Monitoring, HealthIs503WhileTheDatabaseIsFrozenAndOkOnceItRunsAgain) {
    MonitoredServer monitored({{"MYSQL", {{"ReadTimeout", "2"}, {"WriteTimeout", "2"}, {"ConnectTimeout", "2"}}}});
    ASSERT_TRUE(monitored.ready());
    auto gs = monitored.server().connect(1);
    ASSERT_TRUE(gs);
    const auto before = monitored.scrape();
    ASSERT_FALSE(before.empty());

    int status = 0;
    std::string body, cacheControl;
    std::map<std::string, double> during;
    {
        prototest::FrozenDatabase frozen;
        ASSERT_TRUE(frozen.frozen()) << "ORVO_LOCALDB_DIR does not name the running test database";
        ASSERT_TRUE(waitUntil([&] {
            auto res = monitored.http().Get("/healthz");
            if (!res) return false;
            status = res->status;
            body = res->body;
            cacheControl = res->get_header_value("Cache-Control");
            return status == 503;
        }));
        // A result meets the frozen database: it waits for it (or fails, if its statement timed
        // out); the metrics answer meanwhile, since a scrape never waits for the database.
        ASSERT_TRUE(gs->coupleResult(coupleResult(7401)));
        ASSERT_TRUE(waitUntil([&] {
            during = monitored.scrape();
            return !during.empty() && (during.at("orvo_rank_queue_depth") >= 1 ||
                                       during.at("orvo_rank_results_failed_total{family=\"couple\"}") >
                                           before.at("orvo_rank_results_failed_total{family=\"couple\"}"));
        }));
    }
    // Once the database runs again the result is done, entered or failed, and counted once.
    auto done = [&](const std::map<std::string, double>& m) {
        return m.at("orvo_rank_results_entered_total{family=\"couple\"}") +
               m.at("orvo_rank_results_failed_total{family=\"couple\"}");
    };
    std::map<std::string, double> after;
    ASSERT_TRUE(waitUntil([&] {
        after = monitored.scrape();
        return !after.empty() && done(after) - done(before) >= 1;
    }));
    EXPECT_EQ(done(after) - done(before), 1);
    EXPECT_NE(body.find("the database does not answer"), std::string::npos) << body;
    const testenv::DbSettings db = testenv::db();
    if (!db.passwd.empty()) {
        EXPECT_EQ(body.find(db.passwd), std::string::npos);
    }
    EXPECT_EQ(body.find(db.user), std::string::npos);
    EXPECT_EQ(cacheControl, "no-store");

    ASSERT_TRUE(waitUntil([&] {
        auto res = monitored.http().Get("/healthz");
        if (!res) return false;
        status = res->status;
        body = res->body;
        return status == 200;
    }));
    EXPECT_EQ(body, "ok\n");
}

}  // namespace
