// /healthz and /metrics of the administration page without a running server: who may read the
// metrics, the health reasons before the listener and the database are up, and the exposition
// format of the metrics text.

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "admin/AdminMetrics.h"
#include "admin/AdminThread.h"
#include "admin/AdminWeb.h"
#include "admin/Broadcaster.h"
#include "support/ServerParts.h"
#include "base/Metrics.h"
#include "support/TestEnv.h"

namespace {

// Runs a table of callers through metricsAccess, parses the full output of MetricsText line by
// line, and asks a real AdminWeb on a loopback port for its health. The last two tests work on the
// one process-wide orvo::Metrics object: the first records two latencies there before it renders
// the text, the second switches the listener flag and reads the effect over HTTP. The exact
// histogram counts therefore hold only while nothing else in the process has recorded a statement
// latency, and the first health answer only while the listener flag is still false.
TEST(MetricsAccess, LoopbackTheLoginOrTheRightBearerToken) {
    const std::string token = "s3cret-token";
    struct Case {
        const char* remote;
        // Empty means no header was sent. The scheme matches in either case and extra blanks
        // around the token are ignored, but the token must match whole: "s3cret" fails against
        // "s3cret-token". A wrong bearer token is refused even where loopback or the login alone
        // would have been enough.
        std::string authorization;
        std::string setting;
        bool loggedIn;
        MetricsAccess expected;
    } cases[] = {
        {"127.0.0.1", "", token, false, MetricsAccess::Allowed},
        {"127.8.9.10", "", "", false, MetricsAccess::Allowed},
        {"::1", "", "", false, MetricsAccess::Allowed},
        {"::ffff:127.0.0.1", "", "", false, MetricsAccess::Allowed},
        {"192.0.2.7", "", token, false, MetricsAccess::Refused},
        {"::ffff:192.0.2.7", "", token, false, MetricsAccess::Refused},
        {"2001:db8::7", "", token, false, MetricsAccess::Refused},
        {"128.0.0.1", "", token, false, MetricsAccess::Refused},
        {"", "", token, false, MetricsAccess::Refused},
        {"192.0.2.7", "", token, true, MetricsAccess::Allowed},  // the page's login
        {"192.0.2.7", "Bearer " + token, token, false, MetricsAccess::Allowed},
        {"192.0.2.7", "bearer  " + token + " ", token, false, MetricsAccess::Allowed},
        {"192.0.2.7", "Bearer " + token + "x", token, false, MetricsAccess::Refused},
        {"192.0.2.7", "Bearer s3cret", token, false, MetricsAccess::Refused},
        {"192.0.2.7", "Bearer ", token, false, MetricsAccess::Refused},
        {"192.0.2.7", "Basic " + token, token, false, MetricsAccess::Refused},
        {"192.0.2.7", "Bearer ", "", false, MetricsAccess::Refused},  // no setting: no token opens it
        {"192.0.2.7", "Bearer x", "", true, MetricsAccess::Refused},
        {"127.0.0.1", "Bearer wrong", token, false, MetricsAccess::Refused},  // presented, so checked
        {"127.0.0.1", "Bearer wrong", token, true, MetricsAccess::Refused},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(metricsAccess(c.remote, c.authorization, c.setting, c.loggedIn), c.expected)
            << c.remote << " [" << c.authorization << "] setting [" << c.setting << "] login " << c.loggedIn;
    }
}

TEST(MetricsText, EveryFamilyIsDeclaredOnceAndHistogramsAreCumulative) {
    orvo::Metrics& m = orvo::Metrics::Get();
    // Both values must be recorded before the text is rendered, since the checks below work on
    // that one string.
    m.statementLatency.observe(std::chrono::microseconds(700));
    m.statementLatency.observe(std::chrono::microseconds(30000000));
    const std::string text = MetricsText(testenv::adminContext());

    // The value is a plain number at the end of the line: 1e-05 would be rejected, as a minus sign
    // is accepted only in front, and so would a trailing timestamp. Label values may hold blanks
    // but no quote or backslash.
    const std::regex sample(R"(^([a-z_:][a-z0-9_:]*)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? -?[0-9.e+]+$)");
    const std::regex typeLine(R"(^# TYPE ([a-z_:][a-z0-9_:]*) (counter|gauge|histogram)$)");
    std::set<std::string> declared;
    std::map<std::string, std::string> types;
    // The family of the latest TYPE line, to which the samples below it must belong. It starts
    // empty, so a sample ahead of the first TYPE line fails the name check.
    std::string current;
    double lastBucket = -1;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (line.rfind("# HELP ", 0) == 0) continue;
        if (std::regex_match(line, match, typeLine)) {
            EXPECT_TRUE(declared.insert(match[1]).second) << "declared twice: " << line;
            current = match[1];
            types[current] = match[2];
            continue;
        }
        // Blank lines, other comments and TYPE lines of another kind also end up here and stop the
        // test.
        ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
        const std::string name = match[1];
        // Searches from the end because a label value may itself contain a blank.
        const double value = std::stod(line.substr(line.rfind(' ') + 1));
        if (types[current] == "histogram") {
            ASSERT_TRUE(name == current + "_bucket" || name == current + "_sum" || name == current + "_count") << line;
            if (name == current + "_bucket") {
                // A histogram with several label sets lists its buckets once per set, so the count
                // may drop where a new set begins. The lowest bound marks that place: after 0, 1,
                // 2 the next set may start at 0 again.
                if (line.find("le=\"0.0005\"") != std::string::npos) lastBucket = -1;
                EXPECT_GE(value, lastBucket) << line;
                lastBucket = value;
            }
        } else {
            EXPECT_EQ(name, current) << line;
        }
        if (types[current] == "counter") {
            EXPECT_EQ(name.substr(name.size() - 6), "_total") << line;
        }
    }
    // The loop above judges only what is present; this list catches a family that has gone
    // missing. Additional families pass.
    for (const char* family : {"orvo_game_servers_connected", "orvo_game_server_connections_accepted_total",
                               "orvo_game_server_connections_refused_total", "orvo_game_server_listener_up",
                               "orvo_build_info", "orvo_db_up", "orvo_db_pool_configured_connections",
                               "orvo_query_queue_depth", "orvo_queries_refused_total", "orvo_receive_pauses_total",
                               "orvo_failed_statement_lines_total", "orvo_admin_logins_failed_total",
                               "process_cpu_seconds_total", "process_start_time_seconds", "orvo_frames_received_total",
                               "orvo_frames_sent_total", "orvo_rank_results_entered_total",
                               "orvo_rank_results_failed_total", "orvo_rank_queue_depth",
                               "orvo_rank_tasks_dropped_total", "orvo_db_pool_connections",
                               "orvo_db_statement_duration_seconds", "orvo_list_query_duration_seconds",
                               "orvo_relays_total", "orvo_log_lines_dropped_total",
                               "process_resident_memory_bytes", "process_open_fds"}) {
        EXPECT_TRUE(declared.count(family)) << family;
    }
    // 0.7 ms lies above the first bound; 30 s above every bound.
    EXPECT_NE(text.find("orvo_db_statement_duration_seconds_bucket{le=\"0.0005\"} 0\n"), std::string::npos) << text;
    // The closing newline belongs to the search, as "} 1" alone would also match a count of 12.
    EXPECT_NE(text.find("orvo_db_statement_duration_seconds_bucket{le=\"0.001\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("orvo_db_statement_duration_seconds_bucket{le=\"10\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("orvo_db_statement_duration_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
    // 0.0007 s + 30 s, written with six decimals.
    EXPECT_NE(text.find("orvo_db_statement_duration_seconds_sum 30.000700\n"), std::string::npos);
    EXPECT_NE(text.find("orvo_db_statement_duration_seconds_count 2\n"), std::string::npos);
}

TEST(HealthCheck, NamesWhatIsNotUpAndNeedsNoLogin) {
    AdminThread admin{Broadcaster{}, testenv::adminContext()};
    AdminWeb web{admin, "page password"};
    // Port 0 lets the system pick a free port, so web.port() is read only after the start.
    ASSERT_TRUE(web.start("127.0.0.1", 0));
    httplib::Client client("127.0.0.1", web.port());
    auto health = [&] { return client.Get("/healthz"); };

    auto res = health();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    // The database is not open either, but the listener is the reason given first.
    EXPECT_EQ(res->body, "the game-server listener is not running\n");

    // With the listener up, the database pool of this process has not been opened.
    orvo::Metrics::Get().gsListening.store(true);
    // Asks again until the text changes, so one late answer does not fail the test. The last
    // answer stays in res for the message and the status check.
    EXPECT_TRUE(testenv::waitUntil([&] {
        res = health();
        return res && res->body == "the database connections are not open yet\n";
    })) << (res ? res->body : "no answer");
    EXPECT_EQ(res->status, 503);
    // The flag outlives this test; left at true, it would change the health answer for later tests
    // in the same process.
    orvo::Metrics::Get().gsListening.store(false);
}

}  // namespace
