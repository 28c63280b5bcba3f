// The real binary's page and monitoring listener against clients that have not logged in: floods
// of body, header and request-line bytes, many byte ranges, clients that send slowly, guesses from
// many addresses, a foreign Host name. The server's resident memory stays within a generous bound,
// and both listeners and the operator are served afterwards and meanwhile. Also the documented
// curl commands as the requests curl makes, and a pending-ban list too long for one answer.

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>

#include "HttpAttacks.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "admin/AdminTestSupport.h"

namespace {

using nlohmann::json;
using testenv::waitUntil;
using namespace std::chrono_literals;

const std::string kPassword = "page-password-for-attacks";
constexpr uint64_t kMiB = 1024 * 1024;
// Far above what the bounded server holds (a few MB) and far below what the unbounded one took.
constexpr uint64_t kResidentGrowthBound = 192 * kMiB;

class PageUnderAttack : public ::testing::Test {
protected:
    PageUnderAttack()
        : pagePort_(testenv::freePort()),
          metricsPort_(testenv::freePort()),
          server_({{"SET",
                    {{"AdminPassword", kPassword},
                     {"AdminListen", "127.0.0.1:" + std::to_string(pagePort_)},
                     {"MetricsListen", "127.0.0.1:" + std::to_string(metricsPort_)}}}}) {}

    void SetUp() override {
        server_.start();
        ASSERT_TRUE(bothAnswer()) << server_.stderrText();
    }

    std::string pageHost() const { return "127.0.0.1:" + std::to_string(pagePort_); }
    std::string metricsHost() const { return "127.0.0.1:" + std::to_string(metricsPort_); }

    /// Both listeners answer /healthz (200, or 503 while the database is away).
    bool bothAnswer() {
        return waitUntil([&] {
            return httpattack::getStatus(pagePort_, "/healthz", pageHost()) != 0 &&
                   httpattack::getStatus(metricsPort_, "/healthz", metricsHost()) != 0;
        });
    }

    httplib::Client page() {
        httplib::Client c("127.0.0.1", pagePort_);
        c.set_read_timeout(60, 0);
        c.set_connection_timeout(30, 0);
        return c;
    }

    /// The operator logs in and reads the state; the session cookie, empty when that failed.
    std::string operatorLogsIn() {
        auto res = page().Post("/api/login", {{"Origin", "http://" + pageHost()}}, json{{"password", kPassword}}.dump(),
                               "application/json");
        if (!res || res->status != 200) return {};
        std::string cookie = res->get_header_value("Set-Cookie");
        cookie = cookie.substr(0, cookie.find(';'));
        auto state = page().Get("/api/state", {{"Cookie", cookie}});
        return state && state->status == 200 ? cookie : std::string();
    }

    uint64_t resident() const { return httpattack::statusBytes(server_.pid(), "VmRSS"); }

    /// Runs the attacks, one client each, from the loopback addresses 127.0.3.1, .2, ...
    struct Client {
        httpattack::Kind kind;
        bool metrics;  // against the monitoring listener, else the page
    };
    std::vector<httpattack::Outcome> run(const std::vector<Client>& clients, uint64_t limit) {
        std::vector<std::future<httpattack::Outcome>> running;
        for (size_t i = 0; i < clients.size(); ++i) {
            const Client c = clients[i];
            const int port = c.metrics ? metricsPort_ : pagePort_;
            const std::string host = c.metrics ? metricsHost() : pageHost();
            const std::string source = "127.0.3." + std::to_string(1 + i);
            running.push_back(std::async(std::launch::async, [=] {
                return httpattack::attack(c.kind, source, port, host, limit, 30s);
            }));
        }
        std::vector<httpattack::Outcome> out;
        for (auto& r : running) out.push_back(r.get());
        return out;
    }

    int pagePort_;
    int metricsPort_;
    testenv::ServerProcess server_;
};

// Each flood by four clients against each listener at once: the server stops reading each of
// them long before the bytes run out, and its memory stays small.
TEST_F(PageUnderAttack, FloodsAreCutShortAndTheServerStaysSmall) {
    using httpattack::Kind;
    const uint64_t limit = 64 * kMiB;
    // The answer each gets before its connection is closed: the body refused, or the request
    // without a length answered (its body is no part of it) and the rest refused after it.
    struct Case {
        Kind kind;
        int pageStatus;
        int metricsStatus;
    };
    const Case cases[] = {{Kind::ChunkedBody, 413, 413},
                          {Kind::LengthlessBody, 400, 404},
                          {Kind::HeaderLines, 431, 431},
                          {Kind::RequestLine, 414, 414}};
    for (const Case& c : cases) {
        SCOPED_TRACE(httpattack::name(c.kind));
        std::vector<Client> clients;
        for (int i = 0; i < 8; ++i) clients.push_back({c.kind, i % 2 == 1});
        const uint64_t before = resident();
        std::vector<httpattack::Outcome> outcomes;
        const uint64_t peak = httpattack::peakResidentDuring(server_.pid(), [&] { outcomes = run(clients, limit); });
        EXPECT_LT(peak, before + kResidentGrowthBound) << "peak " << peak / kMiB << " MiB, before " << before / kMiB;
        for (size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_LT(outcomes[i].sent, limit) << "the server read the whole flood";
            EXPECT_EQ(outcomes[i].status, clients[i].metrics ? c.metricsStatus : c.pageStatus);
        }
        EXPECT_TRUE(bothAnswer());
    }
    EXPECT_FALSE(operatorLogsIn().empty());
}

// Requests for 2,600 byte ranges of the page's script: answered whole or refused, never with an
// answer that grows with the ranges asked for.
TEST_F(PageUnderAttack, ManyRangesGetOneAnswerOfTheWholeScriptAtMost) {
    auto whole = page().Get("/admin.js", {{"Host", pageHost()}});
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    std::vector<Client> clients(16, Client{httpattack::Kind::Ranges, false});
    const uint64_t before = resident();
    std::vector<httpattack::Outcome> outcomes;
    // Ten requests of 7.8 KB each per client.
    const uint64_t peak =
        httpattack::peakResidentDuring(server_.pid(), [&] { outcomes = run(clients, 10 * 8 * 1024); });
    EXPECT_LT(peak, before + kResidentGrowthBound);
    for (const auto& o : outcomes) EXPECT_LE(o.received, 10 * (whole->body.size() + 4096));
    EXPECT_TRUE(bothAnswer());
}

// Sixteen clients running every flood together against both listeners.
TEST_F(PageUnderAttack, EveryFloodTogetherAgainstBothListeners) {
    using httpattack::Kind;
    const Kind kinds[] = {Kind::ChunkedBody, Kind::LengthlessBody, Kind::HeaderLines, Kind::RequestLine, Kind::Ranges};
    std::vector<Client> clients;
    for (size_t i = 0; i < 16; ++i) clients.push_back({kinds[i % 5], i % 2 == 1});
    const uint64_t before = resident();
    const uint64_t peak = httpattack::peakResidentDuring(server_.pid(), [&] { run(clients, 64 * kMiB); });
    EXPECT_LT(peak, before + kResidentGrowthBound) << "peak " << peak / kMiB << " MiB, before " << before / kMiB;
    EXPECT_TRUE(bothAnswer());
    EXPECT_FALSE(operatorLogsIn().empty());
}

// Clients that send one byte now and then, reopening their connection whenever it is cut, from
// many addresses against both listeners: each is cut at the request deadline, and meanwhile
// /healthz answers and the operator logs in and reads the page.
TEST_F(PageUnderAttack, SlowClientsAreCutAndProbesAndTheOperatorAreServedMeanwhile) {
    std::vector<std::string> pageSources, metricsSources;
    for (int i = 0; i < 96; ++i) pageSources.push_back("127.0.4." + std::to_string(1 + i % 12));
    for (int i = 0; i < 32; ++i) metricsSources.push_back("127.0.5." + std::to_string(1 + i % 4));
    httpattack::Tricklers onPage(pageSources, pagePort_, pageHost(), 500ms);
    httpattack::Tricklers onMetrics(metricsSources, metricsPort_, metricsHost(), 500ms);

    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(httpattack::getStatus(metricsPort_, "/healthz", metricsHost()), 0);
        EXPECT_NE(httpattack::getStatus(pagePort_, "/healthz", pageHost()), 0);
        std::this_thread::sleep_for(1s);
    }
    EXPECT_FALSE(operatorLogsIn().empty());
    // The deadline cuts every slow connection of both listeners.
    EXPECT_TRUE(waitUntil([&] { return onPage.cuts() >= pageSources.size(); }));
    EXPECT_TRUE(waitUntil([&] { return onMetrics.cuts() >= metricsSources.size(); }));
    EXPECT_NE(httpattack::getStatus(metricsPort_, "/healthz", metricsHost()), 0);
}

// The monitoring listener answers to the page's names only, so that a site whose name was pointed
// at its address (DNS rebinding) cannot read it.
TEST_F(PageUnderAttack, TheMonitoringListenerFollowsThePagesHostRule) {
    struct Case {
        std::string host;
        bool served;
    };
    const Case cases[] = {{metricsHost(), true},
                          {"localhost:" + std::to_string(metricsPort_), true},
                          {"attacker.example", false},
                          {"attacker.example:" + std::to_string(metricsPort_), false},
                          {"", false}};
    for (const Case& c : cases)
        for (const char* path : {"/healthz", "/metrics"}) {
            SCOPED_TRACE(c.host + path);
            const int status = httpattack::getStatus(metricsPort_, path, c.host);
            if (c.served)
                EXPECT_TRUE(status == 200 || (status == 503 && std::string(path) == "/healthz")) << status;
            else
                EXPECT_TRUE(status == 421 || (status == 400 && c.host.empty())) << status;
        }
}

// Guesses from thousands of loopback addresses, each address guessing once: the overall throttle
// slows them although no address is slowed by its own.
TEST_F(PageUnderAttack, GuessesSpreadOverManyAddressesAreSlowed) {
    const std::string body = json{{"password", "guess"}}.dump();
    const std::string request = "POST /api/login HTTP/1.1\r\nHost: " + pageHost() + "\r\nOrigin: http://" +
                                pageHost() + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int wrong = 0, slowed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
        const std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        int fd = httpattack::connectFrom(source, pagePort_);
        if (fd < 0) continue;
        std::string reply;
        if (httpattack::sendAll(fd, request)) {
            char buf[2048];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        if (reply.rfind("HTTP/1.1 401", 0) == 0) ++wrong;
        if (reply.rfind("HTTP/1.1 429", 0) == 0) ++slowed;
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // At most the burst and one guess per interval got through to the password check, however long
    // the loop took; every other guess was slowed.
    EXPECT_LE(wrong, 20 + elapsedMs / 200 + 1);
    EXPECT_EQ(wrong + slowed, 3000);
}

// The commands of the API guide, sent as curl sends them: `-X POST` without -d has no body and no
// Content-Length.
TEST_F(PageUnderAttack, TheDocumentedCurlCommandsWork) {
    const std::string origin = "Origin: http://" + pageHost() + "\r\n";
    auto send = [&](const std::string& request) {
        int fd = httpattack::connectFrom("127.0.0.1", pagePort_);
        std::string reply;
        if (fd >= 0 && httpattack::sendAll(fd, request)) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
        }
        if (fd >= 0) ::close(fd);
        return reply;
    };
    auto head = [&](const std::string& method, const std::string& path, const std::string& cookie) {
        return method + " " + path + " HTTP/1.1\r\nHost: " + pageHost() + "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n" +
               (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + origin + "Connection: close\r\n";
    };
    auto withBody = [&](const std::string& path, const std::string& cookie, const std::string& body) {
        return head("POST", path, cookie) + "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto status = [](const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; };

    const std::string login = send(withBody("/api/login", "", R"({"password":")" + kPassword + R"("})"));
    ASSERT_EQ(status(login), 200) << login;
    const size_t at = login.find("orvo_admin=");
    ASSERT_NE(at, std::string::npos);
    const std::string cookie = login.substr(at, login.find(';', at) - at);

    for (const char* path : {"/api/load", "/api/ok"}) {
        const std::string reply = send(head("POST", path, cookie) + "\r\n");
        EXPECT_EQ(status(reply), 200) << path << "\n" << reply;
        EXPECT_NE(reply.find("\"queued\":true"), std::string::npos) << reply;
    }
    EXPECT_EQ(status(send(head("GET", "/api/state?since=0", cookie) + "\r\n")), 200);
    EXPECT_EQ(status(send(withBody("/api/debugsn", cookie, R"({"debugSN":"1001"})"))), 200);
    EXPECT_EQ(status(send(head("GET", "/healthz", "") + "\r\n")) / 100, 2);

    const std::string notBoolean = send(withBody("/api/period-reset", cookie, R"({"period":"week","confirm":"yes"})"));
    EXPECT_EQ(status(notBoolean), 400) << notBoolean;
    EXPECT_NE(notBoolean.find("confirm"), std::string::npos) << notBoolean;

    const std::string logout = send(head("POST", "/api/logout", cookie) + "\r\n");
    EXPECT_EQ(status(logout), 200) << logout;
    EXPECT_EQ(status(send(head("GET", "/api/state?since=0", cookie) + "\r\n")), 401) << "the session outlived the logout";
}

// A pending-ban list of 200,000 rows reaches the page a page at a time.
TEST_F(PageUnderAttack, APendingBanListOfTwoHundredThousandRowsIsPaged) {
    auto db = admintest::side();
    ASSERT_TRUE(db);
    admintest::cleanTables(*db);
    for (int first = 1; first <= 200000; first += 1000) {
        std::string values;
        for (int sn = first; sn < first + 1000; ++sn)
            values += (values.empty() ? "(" : ",(") + std::to_string(sn) + ",'player" + std::to_string(sn) + "')";
        ASSERT_GE(db->Execute("INSERT INTO pelmar.autoblock (usersn, usernick) VALUES %s", values.c_str()), 0);
    }
    const std::string cookie = operatorLogsIn();
    ASSERT_FALSE(cookie.empty());
    const httplib::Headers session{{"Cookie", cookie}, {"Origin", "http://" + pageHost()}};
    ASSERT_EQ(page().Post("/api/load", session, "", "")->status, 200);

    json state;
    ASSERT_TRUE(waitUntil([&] {
        auto res = page().Get("/api/state", session);
        if (!res || res->status != 200) return false;
        state = json::parse(res->body);
        return state["listTotal"] == 200000;
    })) << state.dump().substr(0, 300);
    EXPECT_EQ(state["list"].size(), 100u);
    EXPECT_EQ(state["listOffset"], 0);
    EXPECT_EQ(state["list"][0]["usersn"], "1");

    auto last = page().Get("/api/state?listOffset=199990&listLimit=1000", session);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->status, 200);
    json tail = json::parse(last->body);
    ASSERT_EQ(tail["list"].size(), 10u);
    EXPECT_EQ(tail["list"][9]["usersn"], "200000");
    EXPECT_LT(last->body.size(), 100000u);

    for (const char* bad : {"listLimit=0", "listLimit=1001", "listOffset=-1", "listLimit=ten"})
        EXPECT_EQ(page().Get(std::string("/api/state?") + bad, session)->status, 400) << bad;
    admintest::cleanTables(*db);
}

}  // namespace
