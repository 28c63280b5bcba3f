// The administration page's guards over real HTTP: login, session cookie, same-origin check of
// state changes and the slow-down of failed logins. The administration thread is not started, so
// an accepted action stays queued and a refused one leaves the queue as it was.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "admin/AdminAuth.h"
#include "admin/AdminLog.h"
#include "admin/AdminStatus.h"
#include "admin/AdminThread.h"
#include "admin/AdminWeb.h"
#include "admin/Broadcaster.h"
#include "support/ServerParts.h"
#include "support/TestEnv.h"

namespace {

using nlohmann::json;

const std::string kPassword = "correct horse battery";

// A TCP connection to 127.0.0.1:port from the given local address; -1 on failure.
int connectFrom(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of a login sent from the given local address; 0 when no answer came.
int loginFrom(const char* source, int port, const std::string& password) {
    int fd = connectFrom(source, port);
    if (fd < 0) return 0;
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string body = json{{"password", password}}.dump();
    std::string request = "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::smatch m;
    if (!std::regex_search(reply, m, std::regex("^HTTP/1\\.1 (\\d{3})"))) return 0;
    return std::stoi(m[1]);
}

// The raw reply to a request sent from the given local address; empty when none came.
std::string replyFrom(const char* source, int port, const std::string& request) {
    int fd = connectFrom(source, port);
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

int statusOf(const std::string& reply) {
    std::smatch m;
    if (!std::regex_search(reply, m, std::regex("^HTTP/1\\.1 (\\d{3})"))) return 0;
    return std::stoi(m[1]);
}

class AdminWebTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(web.start("127.0.0.1", 0));
        origin = "http://127.0.0.1:" + std::to_string(web.port());
    }

    httplib::Client client() { return httplib::Client("127.0.0.1", web.port()); }

    httplib::Result login(const std::string& password) {
        return client().Post("/api/login", {{"Origin", origin}}, json{{"password", password}}.dump(),
                             "application/json");
    }

    std::string cookieOf(const httplib::Result& r) {
        std::string set = r->get_header_value("Set-Cookie");
        return set.substr(0, set.find(';'));
    }

    AdminThread admin{Broadcaster{}, testenv::adminContext()};
    AdminWeb web{admin, kPassword};
    std::string origin;
};

TEST_F(AdminWebTest, LoginSetsAStrictHttpOnlySessionCookie) {
    auto bad = login("wrong");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    EXPECT_FALSE(bad->has_header("Set-Cookie"));

    auto good = login(kPassword);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    std::string set = good->get_header_value("Set-Cookie");
    EXPECT_TRUE(std::regex_match(set, std::regex("orvo_admin=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict"))) << set;

    // Two logins get two different sessions.
    EXPECT_NE(cookieOf(good), cookieOf(login(kPassword)));
}

TEST_F(AdminWebTest, EveryActionNeedsTheSessionAndTheSameOrigin) {
    std::string cookie = cookieOf(login(kPassword));
    auto c = client();
    EXPECT_EQ(c.Get("/api/state")->status, 401);
    EXPECT_EQ(c.Get("/api/state", {{"Cookie", "orvo_admin=" + std::string(64, 'a')}})->status, 401);
    auto state = c.Get("/api/state", {{"Cookie", cookie}});
    ASSERT_EQ(state->status, 200);
    json s = json::parse(state->body);
    for (const char* key : {"bAutoProcess", "bBan", "bRoomBroadcast", "timers", "list", "log", "busy", "ready"})
        EXPECT_TRUE(s.contains(key)) << key;

    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no cookie", {{"Origin", origin}}, 401},
        {"unknown cookie", {{"Origin", origin}, {"Cookie", "orvo_admin=00"}}, 401},
        {"foreign origin", {{"Origin", "http://evil.example"}, {"Cookie", cookie}}, 403},
        {"other port", {{"Origin", "http://127.0.0.1:1"}, {"Cookie", cookie}}, 403},
        {"https origin", {{"Origin", "https://127.0.0.1:" + std::to_string(web.port())}, {"Cookie", cookie}}, 403},
        {"null origin", {{"Origin", "null"}, {"Cookie", cookie}}, 403},
        {"foreign referer", {{"Referer", "http://evil.example/page"}, {"Cookie", cookie}}, 403},
        {"lookalike referer", {{"Referer", origin + ".evil.example/"}, {"Cookie", cookie}}, 403},
        {"neither", {{"Cookie", cookie}}, 403},
        {"own origin", {{"Origin", origin}, {"Cookie", cookie}}, 200},
        {"own referer", {{"Referer", origin + "/"}, {"Cookie", cookie}}, 200},
    };
    for (const char* path : {"/api/load", "/api/ok", "/api/autoprocess", "/api/ban", "/api/roombroadcast",
                             "/api/debugsn"}) {
        for (const auto& k : cases) {
            size_t before = admin.pending();
            auto r = c.Post(path, k.headers, "{}", "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, k.status) << path << " " << k.what;
            EXPECT_EQ(admin.pending(), before + (k.status == 200 ? 1 : 0)) << path << " " << k.what;
        }
        // Reading is no action: a GET never reaches the queue.
        EXPECT_EQ(c.Get(path, {{"Cookie", cookie}})->status, 404) << path;
    }

    // A login from another site is refused before the password is looked at.
    auto foreignLogin =
        c.Post("/api/login", {{"Origin", "http://evil.example"}}, json{{"password", kPassword}}.dump(), "application/json");
    EXPECT_EQ(foreignLogin->status, 403);

    // After logout the cookie is worthless.
    EXPECT_EQ(c.Post("/api/logout", {{"Origin", origin}, {"Cookie", cookie}}, "", "application/json")->status, 200);
    EXPECT_EQ(c.Get("/api/state", {{"Cookie", cookie}})->status, 401);
}

// The status panel, the leaderboards and the chart are read with the session only, and every
// leaderboard parameter must be a plain integer in its range before anything is read. This test
// program opens no database pool, so a query that passes the checks is answered 503.
TEST_F(AdminWebTest, StatusLeaderboardAndChartNeedTheLoginAndCheckEveryParameter) {
    auto c = client();
    const std::string good = "/api/leaderboard?room=5&mode=2&song=1001&family=0&team=1";
    for (const std::string& path : {std::string("/api/status"), good, std::string("/api/hotmusic?top=5")}) {
        EXPECT_EQ(c.Get(path)->status, 401) << path;
        EXPECT_EQ(c.Get(path, {{"Cookie", "orvo_admin=" + std::string(64, '0')}})->status, 401) << path;
    }

    const httplib::Headers cookie{{"Cookie", cookieOf(login(kPassword))}};
    struct Case {
        const char* query;
        const char* blamed;  // the parameter the refusal names; null: accepted
    } cases[] = {
        {"room=5&mode=2&song=1001&family=0&team=1", nullptr},
        {"room=2147483647&mode=255&song=65535&family=1", nullptr},  // team may be left out
        {"room=0&mode=0&song=0&family=0&team=0", nullptr},
        {"mode=2&song=1001&family=0", "room"},
        {"room=&mode=2&song=1001&family=0", "room"},
        {"room=-1&mode=2&song=1001&family=0", "room"},
        {"room=%2B1&mode=2&song=1001&family=0", "room"},
        {"room=%201&mode=2&song=1001&family=0", "room"},
        // Hexadecimal as orvo-gs takes it, and the family by its word.
        {"room=0x10&mode=0X2&song=0x3e9&family=couple", nullptr},
        {"room=0x7FFFFFFF&mode=0xff&song=0xFFFF&family=score&team=0x1", nullptr},
        {"room=0x80000000&mode=2&song=1001&family=0", "room"},
        {"room=0x&mode=2&song=1001&family=0", "room"},
        {"room=0x1g&mode=2&song=1001&family=0", "room"},
        {"room=-0x1&mode=2&song=1001&family=0", "room"},
        {"room=5&mode=2&song=1001&family=Couple", "family"},
        {"room=5&mode=2&song=1001&family=couples", "family"},
        {"room=1e3&mode=2&song=1001&family=0", "room"},
        {"room=2147483648&mode=2&song=1001&family=0", "room"},
        {"room=00000000001&mode=2&song=1001&family=0", "room"},
        {"room=1%27%20OR%20%271%27%3D%271&mode=2&song=1001&family=0", "room"},
        {"room=5&mode=256&song=1001&family=0", "mode"},
        {"room=5&mode=2&song=65536&family=0", "song"},
        {"room=5&mode=2&song=1001", "family"},
        {"room=5&mode=2&song=1001&family=2", "family"},
        {"room=5&mode=2&song=1001&family=0&team=2", "team"},
        {"room=5&mode=2&song=1001&family=0&team=yes", "team"},
    };
    for (const Case& k : cases) {
        auto r = c.Get(std::string("/api/leaderboard?") + k.query, cookie);
        ASSERT_TRUE(r) << k.query;
        json body = json::parse(r->body, nullptr, false);
        if (k.blamed) {
            EXPECT_EQ(r->status, 400) << k.query;
            EXPECT_EQ(body.value("error", "").rfind(k.blamed, 0), 0u) << k.query << " " << r->body;
        } else {
            EXPECT_EQ(r->status, 503) << k.query;
            EXPECT_EQ(body.value("database", true), false) << k.query;
        }
    }
    for (const char* top : {"0", "51", "-3", "ten", "5.5"})
        EXPECT_EQ(c.Get(std::string("/api/hotmusic?top=") + top, cookie)->status, 400) << top;
    EXPECT_EQ(c.Get("/api/hotmusic?top=50", cookie)->status, 503);
    EXPECT_EQ(c.Get("/api/hotmusic", cookie)->status, 503);

    // Without a game-server listener and a database pool the server is not healthy, and says why.
    auto status = c.Get("/api/status", cookie);
    ASSERT_EQ(status->status, 200);
    json st = json::parse(status->body);
    EXPECT_FALSE(st["health"]["ok"].get<bool>());
    EXPECT_FALSE(st["health"]["listener"].get<bool>());
    EXPECT_FALSE(st["health"]["reason"].get<std::string>().empty());
    EXPECT_EQ(st["gameServers"]["count"], 0);
    for (const char* key : {"pending", "finished"}) EXPECT_TRUE(st["queue"].contains(key)) << key;
    for (const char* key : {"configured", "open", "idle", "inUse"}) EXPECT_TRUE(st["pool"].contains(key)) << key;
    EXPECT_TRUE(st.contains("resultsPerSecond"));

    // No state change through these reads: nothing was queued for the administration thread.
    EXPECT_EQ(admin.pending(), 0u);
}

TEST_F(AdminWebTest, ArchiveBrowserAndPeriodResetNeedTheLoginAndCheckEveryParameter) {
    auto c = client();
    const std::string good = "/api/archive?table=game_rank_week&period=2026-W51&room=5&mode=2&song=1001&team=1";
    for (const std::string& path : {good, std::string("/api/archive/periods?table=couple_rank_month")})
        EXPECT_EQ(c.Get(path)->status, 401) << path;
    EXPECT_EQ(c.Post("/api/period-reset", {{"Origin", origin}}, R"({"period":"week","confirm":true})", "application/json")
                  ->status,
              401);

    const httplib::Headers cookie{{"Cookie", cookieOf(login(kPassword))}};
    struct Case {
        const char* query;
        int status;  // 503: accepted, and the test has no database
    } cases[] = {
        {"/api/archive?table=game_rank_week&period=2026-W51&room=5&mode=2&song=1001&team=1", 503},
        {"/api/archive?table=couple_rank_month&period=2026-12&room=5&mode=2&song=1001", 503},
        {"/api/archive/periods?table=couple_rank_week", 503},
        {"/api/archive/periods?table=game_rank_new", 400},
        {"/api/archive/periods?table=game_rank_week%60%3B", 400},
        {"/api/archive/periods", 400},
        {"/api/archive?table=game_rank_new&period=2026-W51&room=5&mode=2&song=1001", 400},
        {"/api/archive?table=game_rank_week&period=2026-W5&room=5&mode=2&song=1001", 400},
        {"/api/archive?table=game_rank_week&period=2026-W51%27--&room=5&mode=2&song=1001", 400},
        {"/api/archive?table=game_rank_week&room=5&mode=2&song=1001", 400},
        {"/api/archive?table=game_rank_week&period=2026-12&room=-1&mode=2&song=1001", 400},
        {"/api/archive?table=game_rank_week&period=2026-12&room=5&mode=2&song=1001&team=2", 400},
    };
    for (const Case& k : cases) {
        auto r = c.Get(k.query, cookie);
        ASSERT_TRUE(r) << k.query;
        EXPECT_EQ(r->status, k.status) << k.query << " " << r->body;
    }
    httplib::Headers post = cookie;
    post.emplace("Origin", origin);
    struct Reset {
        const char* body;
        int status;
    } resets[] = {
        {R"({"period":"week"})", 400},
        {R"({"period":"week","confirm":false})", 400},
        {R"({"period":"year","confirm":true})", 400},
        {"not json", 400},
        {R"({"period":"month","confirm":true})", 503},
    };
    for (const Reset& k : resets) EXPECT_EQ(c.Post("/api/period-reset", post, k.body, "application/json")->status, k.status) << k.body;
}

TEST(RateWindow, TasksPerSecondOverTheLastSeconds) {
    RateWindow w;
    EXPECT_LT(w.add(1000, 0), 0);  // one sample tells nothing yet
    EXPECT_DOUBLE_EQ(w.add(3000, 20), 10.0);
    EXPECT_DOUBLE_EQ(w.add(5000, 40), 10.0);
    EXPECT_NEAR(w.add(7000, 40), 40.0 / 6, 1e-9);
    // The base is the newest sample at least the window old: 3000 now, then 5000.
    EXPECT_NEAR(w.add(9000, 40), 20.0 / 6, 1e-9);
    EXPECT_DOUBLE_EQ(w.add(11000, 40), 0.0);
    // After a long pause the samples from before it are forgotten.
    EXPECT_LT(w.add(60000, 500), 0);
    EXPECT_DOUBLE_EQ(w.add(62000, 520), 10.0);
}

TEST_F(AdminWebTest, ANonNumericDebugSnIsRefusedWithAMessage) {
    std::string cookie = cookieOf(login(kPassword));
    auto c = client();
    auto post = [&](const std::string& sn) {
        return json::parse(c.Post("/api/debugsn", {{"Origin", origin}, {"Cookie", cookie}},
                                  json{{"debugSN", sn}}.dump(), "application/json")
                               ->body);
    };
    EXPECT_FALSE(post("12345").contains("message"));
    json refused = post("12a");
    ASSERT_TRUE(refused.contains("message"));
    EXPECT_NE(refused["message"].get<std::string>().find("DebugSN"), std::string::npos);
}

// A body that is not a login (a form, no JSON, no password text) is a 400 that says what the
// login takes, and is no failed login: however many come, the right password is let in at once.
// A POST without Origin or Referer is told so; a control's body that is no JSON object changes
// nothing.
TEST_F(AdminWebTest, MalformedBodiesAre400AndNoFailedLogin) {
    auto c = client();
    struct Case {
        const char* body;
        const char* type;
    } cases[] = {
        {"password=secret", "application/x-www-form-urlencoded"},
        {"", "application/json"},
        {"{}", "application/json"},
        {"[\"secret\"]", "application/json"},
        {"{\"password\": 7}", "application/json"},
        {"{\"password\": \"secret\"", "application/json"},
    };
    for (int round = 0; round < LoginThrottle::kFreeFailures + 1; ++round) {
        for (const Case& k : cases) {
            auto r = c.Post("/api/login", {{"Origin", origin}}, k.body, k.type);
            ASSERT_TRUE(r) << k.body;
            EXPECT_EQ(r->status, 400) << k.body;
            EXPECT_NE(json::parse(r->body).value("error", "").find("\"password\""), std::string::npos) << r->body;
        }
    }
    auto in = login(kPassword);
    ASSERT_EQ(in->status, 200);

    auto noOrigin = c.Post("/api/login", json{{"password", kPassword}}.dump(), "application/json");
    ASSERT_TRUE(noOrigin);
    EXPECT_EQ(noOrigin->status, 403);
    EXPECT_EQ(json::parse(noOrigin->body).value("error", ""),
              "an Origin header naming this page (" + origin + ") is needed on every POST");

    const httplib::Headers session{{"Origin", origin}, {"Cookie", cookieOf(in)}};
    for (const char* body : {"", "ban=1", "[true]", "{\"ban\": true"}) {
        auto r = c.Post("/api/ban", session, body, "application/json");
        ASSERT_TRUE(r) << body;
        EXPECT_EQ(r->status, 400) << body;
    }
    EXPECT_EQ(admin.pending(), 0u);
    EXPECT_EQ(c.Post("/api/ban", session, "{\"ban\": true}", "application/json")->status, 200);
    EXPECT_EQ(admin.pending(), 1u);
}

TEST_F(AdminWebTest, RepeatedFailedLoginsAreSlowedDownForTheirAddressOnly) {
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) EXPECT_EQ(login("nope")->status, 401);
    // Now even the right password has to wait at that address...
    auto r = login(kPassword);
    EXPECT_EQ(r->status, 429);
    EXPECT_TRUE(r->has_header("Retry-After"));
    // ...but the operator at another address logs in at once, and a good login there clears nothing here.
    EXPECT_EQ(loginFrom("127.0.0.2", web.port(), kPassword), 200);
    EXPECT_EQ(loginFrom("127.0.0.1", web.port(), kPassword), 429);
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) EXPECT_EQ(loginFrom("127.0.0.3", web.port(), "nope"), 401);
    EXPECT_EQ(loginFrom("127.0.0.3", web.port(), kPassword), 429);
    EXPECT_EQ(loginFrom("127.0.0.2", web.port(), kPassword), 200);
}

// A request that names the page by a name it does not have (a site pointed at its address) is
// refused whatever it asks for; a failed login is logged with its address, never its password.
TEST_F(AdminWebTest, OnlyThePagesOwnHostNamesAreServedAndFailedLoginsAreLogged) {
    auto c = client();
    const std::string port = std::to_string(web.port());
    for (const char* path : {"/", "/metrics", "/healthz", "/api/state"})
        EXPECT_EQ(c.Get(path, {{"Host", "rebound.example:" + port}})->status, 421) << path;
    auto rebound = c.Post("/api/login", {{"Host", "rebound.example:" + port}, {"Origin", "http://rebound.example:" + port}},
                          json{{"password", kPassword}}.dump(), "application/json");
    EXPECT_EQ(rebound->status, 421);
    EXPECT_EQ(c.Get("/", {{"Host", "localhost:" + port}})->status, 200);

    const uint64_t seq = AdminLog::GetInstance().lastSeq();
    EXPECT_EQ(loginFrom("127.0.0.4", web.port(), "guess-Number-1"), 401);
    std::string text;
    for (const auto& line : AdminLog::GetInstance().since(seq)) text += line.text + "\n";
    EXPECT_NE(text.find("administration page: failed login from 127.0.0.4"), std::string::npos) << text;
    EXPECT_EQ(text.find("guess-Number-1"), std::string::npos) << text;
}

// Behind a TLS proxy: its requests are judged by the client and scheme it names, requests from
// anywhere else by what they are.
TEST(AdminWebProxy, RequestsFromTheTrustedProxyAreJudgedByItsHeaders) {
    AdminThread admin{Broadcaster{}, testenv::adminContext()};
    AdminWeb web{admin, kPassword};
    web.setTrustedProxy("127.0.0.1");
    web.setHostNames("admin.example.com");
    ASSERT_TRUE(web.start("127.0.0.1", 0));
    auto request = [&](const std::string& forwardedFor, const std::string& password) {
        std::string body = json{{"password", password}}.dump();
        return "POST /api/login HTTP/1.1\r\nHost: admin.example.com\r\nOrigin: https://admin.example.com\r\n"
               "X-Forwarded-Proto: https\r\n" +
               (forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n") +
               "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };

    // Over https at the proxy: the https origin is the page's own and the cookie is Secure.
    std::string good = replyFrom("127.0.0.1", web.port(), request("203.0.113.9", kPassword));
    EXPECT_EQ(statusOf(good), 200) << good;
    EXPECT_TRUE(std::regex_search(good, std::regex("Set-Cookie: orvo_admin=[0-9a-f]{64}; Path=/; HttpOnly; "
                                                   "SameSite=Strict; Secure\r\n")))
        << good;
    // The same headers from another address are the client's own words: plain http, refused.
    EXPECT_EQ(statusOf(replyFrom("127.0.0.2", web.port(), request("203.0.113.9", kPassword))), 403);

    // The throttle counts the client the proxy names, not the proxy.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(statusOf(replyFrom("127.0.0.1", web.port(), request("203.0.113.66", "nope"))), 401);
    EXPECT_EQ(statusOf(replyFrom("127.0.0.1", web.port(), request("203.0.113.66", kPassword))), 429);
    EXPECT_EQ(statusOf(replyFrom("127.0.0.1", web.port(), request("203.0.113.9", kPassword))), 200);

    // /metrics is no longer open to every request: through the proxy, none comes from loopback.
    auto c = httplib::Client("127.0.0.1", web.port());
    EXPECT_EQ(c.Get("/metrics", {{"Host", "admin.example.com"}, {"X-Forwarded-For", "203.0.113.9"}})->status, 401);
    EXPECT_EQ(c.Get("/metrics", {{"Host", "admin.example.com"}})->status, 401);
    web.stop();
}

// Clients that send their request a byte at a time, more of them than there are serving threads,
// from several addresses: each is cut off at the request deadline and the operator is served
// meanwhile.
TEST_F(AdminWebTest, ClientsTricklingTheirRequestCannotLockTheOperatorOut) {
    struct Sockets {
        std::vector<int> fds;
        ~Sockets() {
            for (int fd : fds) ::close(fd);
        }
    } slow;
    for (unsigned i = 0; i < 4 * AdminWeb::limits().threads + 4; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 8);
        int fd = connectFrom(source.c_str(), web.port());
        ASSERT_GE(fd, 0);
        slow.fds.push_back(fd);
    }
    std::vector<std::atomic<bool>> cut(slow.fds.size());
    // One header byte per client every half second: always within the per-read time-out. The
    // thread is joined on every way out of the test, a failed assertion included.
    std::jthread trickler([&](std::stop_token stop) {
        const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(1000, 'a');
        for (size_t sent = 0; !stop.stop_requested() && sent < header.size(); ++sent) {
            for (size_t i = 0; i < slow.fds.size(); ++i) {
                if (cut[i]) continue;
                char drain[256];
                ssize_t got = ::recv(slow.fds[i], drain, sizeof drain, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                    ::send(slow.fds[i], &header[sent], 1, MSG_NOSIGNAL) != 1)
                    cut[i] = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    auto c = client();
    c.set_read_timeout(std::chrono::seconds(60));
    auto good = c.Post("/api/login", {{"Origin", origin}}, json{{"password", kPassword}}.dump(), "application/json");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    auto state = c.Get("/api/state", {{"Cookie", cookieOf(good)}});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);

    EXPECT_TRUE(testenv::waitUntil([&] {
        for (const auto& k : cut)
            if (!k) return false;
        return true;
    }));
}

// Each limit on what a client sends before it is logged in, just within and just past it.
TEST_F(AdminWebTest, RequestsPastTheLimitsAreRefusedBeforeAnyHandler) {
    const HttpLimits limits = AdminWeb::limits();
    const std::string host = "127.0.0.1:" + std::to_string(web.port());
    auto get = [&](const std::string& target, const std::string& extra) {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
    };
    auto lines = [](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += "X-Line-" + std::to_string(i) + ": x\r\n";
        return out;
    };
    auto post = [&](const std::string& framing, const std::string& body) {
        return "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
               "\r\nContent-Type: application/json\r\nConnection: close\r\n" + framing + "\r\n" + body;
    };
    auto chunked = [](size_t size) {
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", size);
        return head + std::string(size, ' ') + "\r\n0\r\n\r\n";
    };
    const std::string atLimit(limits.maxBody, ' ');
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"header lines at the limit", get("/", lines(limits.maxHeaderLines - 3)), 200},
        {"one header line too many", get("/", lines(limits.maxHeaderLines)), 431},
        {"headers too long", get("/", "X-Long: " + std::string(limits.maxHeaderBytes, 'h') + "\r\n"), 431},
        {"target at the limit", get("/" + std::string(limits.maxRequestLine - 1, 't'), ""), 404},
        {"target too long", get("/" + std::string(limits.maxRequestLine, 't'), ""), 414},
        {"body at the limit", post("Content-Length: " + std::to_string(atLimit.size()) + "\r\n", atLimit), 400},
        {"body past the limit", post("Content-Length: " + std::to_string(limits.maxBody + 1) + "\r\n", ""), 413},
        {"chunked body at the limit", post("Transfer-Encoding: chunked\r\n", chunked(limits.maxBody)), 400},
        {"chunked body past the limit", post("Transfer-Encoding: chunked\r\n", chunked(limits.maxBody + 1)), 413},
        {"byte ranges: the whole page", get("/", "Range: bytes=0-0,2-2,4-4\r\n"), 200},
    };
    for (const Case& c : cases) EXPECT_EQ(statusOf(replyFrom("127.0.0.1", web.port(), c.request)), c.status) << c.what;
}

TEST_F(AdminWebTest, ThePageIsServedAsUtf8) {
    auto c = client();
    auto page = c.Get("/");
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    for (const char8_t* text : {u8"批量封号", u8"从数据库封号表中加载帐号", u8"按下确定广播到GS端处理", u8"自动处理",
                                u8"房间广播", u8">加载<", u8">确定<", u8"封号<", u8"DebugSN", u8">SET<"})
        EXPECT_NE(page->body.find(reinterpret_cast<const char*>(text)), std::string::npos)
            << reinterpret_cast<const char*>(text);
    EXPECT_EQ(c.Get("/admin.js")->status, 200);
    EXPECT_EQ(c.Get("/admin.css")->status, 200);
}

// Requests to a page must never land on another process's page: its socket is not shared.
TEST_F(AdminWebTest, ASecondPageCannotListenOnTheSameAddress) {
    AdminThread other{Broadcaster{}, testenv::adminContext()};
    AdminWeb second{other, "another password"};
    EXPECT_FALSE(second.start("127.0.0.1", web.port()));
    EXPECT_EQ(second.error(), "Address already in use");
    auto good = login(kPassword);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
}

TEST(LoginThrottle, WaitsDoubleAfterEachFailureBeyondTheFreeOnes) {
    LoginThrottle t;
    const std::string a = "192.0.2.1";
    const std::string b = "192.0.2.2";
    int64_t now = 1000000;
    for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) {
        t.failed(a, now);
        EXPECT_EQ(t.waitMs(a, now), 0);
    }
    int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (int64_t wait : expected) {
        t.failed(a, now);
        EXPECT_EQ(t.waitMs(a, now), wait);
        EXPECT_EQ(t.waitMs(a, now + wait), 0);
        EXPECT_EQ(t.waitMs(b, now), 0);
    }
    t.succeeded(b);
    EXPECT_EQ(t.waitMs(a, now), 60000);
    t.succeeded(a);
    EXPECT_EQ(t.waitMs(a, now), 0);
    t.failed(a, now);
    EXPECT_EQ(t.waitMs(a, now), 0);
}

// Guesses sent at the same moment are checked and counted one by one: however many arrive
// together, only the free ones get to the password.
TEST(LoginThrottle, AttemptsMadeTogetherAreCountedEachBeforeTheNext) {
    LoginThrottle t;
    const int64_t now = 1000000;
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            if (t.attempt("192.0.2.7", now) == 0) ++admitted;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(admitted.load(), LoginThrottle::kFreeFailures);
    EXPECT_EQ(t.waitMs("192.0.2.7", now), LoginThrottle::kFirstDelayMs);
    // A good login clears what its own attempt counted.
    EXPECT_EQ(t.attempt("192.0.2.8", now), 0);
    t.succeeded("192.0.2.8");
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) EXPECT_EQ(t.attempt("192.0.2.8", now), 0) << i;
}

// Each address guessing once: no address is slowed by its own count, but together they are.
TEST(LoginThrottle, GuessesFromManyAddressesAreSlowedTogether) {
    LoginThrottle t;
    int64_t now = 1000000;
    const auto address = [](int i) { return "198.51.100." + std::to_string(i); };
    for (int i = 0; i < LoginThrottle::kOverallBurst; ++i) EXPECT_EQ(t.attempt(address(i), now), 0) << i;
    EXPECT_EQ(t.attempt(address(100), now), LoginThrottle::kOverallIntervalMs);
    EXPECT_EQ(t.waitMs(address(100), now), 0) << "the refused attempt counts against nobody";
    now += LoginThrottle::kOverallIntervalMs;
    EXPECT_EQ(t.attempt(address(101), now), 0);
    EXPECT_GT(t.attempt(address(102), now), 0);
    // A good login gives its attempt's share back: the operator's success costs the next one nothing.
    t.succeeded(address(101));
    EXPECT_EQ(t.attempt(address(103), now), 0);
    // Once the burst's time has gone by without failures, a whole burst passes again.
    now += LoginThrottle::kOverallBurst * LoginThrottle::kOverallIntervalMs;
    for (int i = 0; i < LoginThrottle::kOverallBurst; ++i) EXPECT_EQ(t.attempt(address(200 + i), now), 0) << i;
    EXPECT_GT(t.attempt(address(250), now), 0);
}

TEST(AdminAuth, HostNamesOfThePageAndClientsBehindTheProxy) {
    struct HostCase {
        const char* listen;
        const char* extra;
        const char* host;
        bool allowed;
    } hosts[] = {
        {"127.0.0.1", "", "127.0.0.1:7780", true},
        {"127.0.0.1", "", "localhost:7780", true},
        {"127.0.0.1", "", "LocalHost", true},
        {"127.0.0.1", "", "127.0.0.2:7780", false},
        {"127.0.0.1", "", "evil.example:7780", false},  // a name pointed at 127.0.0.1
        {"127.0.0.1", "", "", false},
        {"127.0.0.1", "", "127.0.0.1.evil.example", false},
        {"::1", "", "[::1]:7780", true},
        {"::1", "", "localhost", true},
        {"10.0.0.5", "", "10.0.0.5:7780", true},
        {"10.0.0.5", "", "localhost:7780", false},
        {"0.0.0.0", "", "192.0.2.1:7780", true},  // any address: every IP address, no name
        {"0.0.0.0", "", "[2001:db8::1]:7780", true},
        {"0.0.0.0", "", "localhost", true},
        {"0.0.0.0", "", "evil.example", false},
        {"0.0.0.0", "admin.example.com, Ops.Example.org", "admin.example.com", true},
        {"0.0.0.0", "admin.example.com, Ops.Example.org", "ops.example.org:443", true},
        {"0.0.0.0", "admin.example.com, Ops.Example.org", "ADMIN.example.com.", true},
        {"0.0.0.0", "admin.example.com, Ops.Example.org", "example.com", false},
    };
    for (const auto& h : hosts)
        EXPECT_EQ(PageHosts(h.listen, h.extra).allows(h.host), h.allowed) << h.listen << " / " << h.host;

    struct ClientCase {
        const char* peer;
        const char* proxy;
        const char* forwardedFor;
        const char* proto;
        const char* address;
        bool https;
    } clients[] = {
        {"127.0.0.1", "", "203.0.113.9", "https", "127.0.0.1", false},  // no proxy: headers ignored
        {"192.0.2.50", "127.0.0.1", "203.0.113.9", "https", "192.0.2.50", false},  // not the proxy
        {"127.0.0.1", "127.0.0.1", "203.0.113.9", "https", "203.0.113.9", true},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1, 203.0.113.9", "http", "203.0.113.9", false},  // the proxy's own entry
        {"127.0.0.1", "127.0.0.1", "", "HTTPS", "", true},  // the proxy named no client
        {"127.0.0.1", "127.0.0.1", "not an address", "https", "", true},
        {"::ffff:127.0.0.1", "127.0.0.1", "2001:db8::9", "https", "2001:db8::9", true},
    };
    for (const auto& c : clients) {
        PageClient got = pageClient(c.peer, c.proxy, c.forwardedFor, c.proto);
        EXPECT_EQ(got.address, c.address) << c.peer << " " << c.forwardedFor;
        EXPECT_EQ(got.https, c.https) << c.peer << " " << c.forwardedFor;
    }

    EXPECT_TRUE(sameOrigin("admin.example.com", "https://admin.example.com", "", true));
    EXPECT_FALSE(sameOrigin("admin.example.com", "http://admin.example.com", "", true));
    EXPECT_FALSE(sameOrigin("admin.example.com", "https://admin.example.com", "", false));
}

TEST(LoginThrottle, AFullTableForgetsTheAddressesWhoseWaitIsOver) {
    LoginThrottle t;
    const int64_t now = 1000000;
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) t.failed("attacker", now);
    for (size_t i = 0; i < LoginThrottle::kMaxAddresses; ++i) t.failed("other" + std::to_string(i), now);
    EXPECT_EQ(t.waitMs("attacker", now), LoginThrottle::kFirstDelayMs);
}

TEST(AdminAuth, PasswordsSameOriginAndListenAddresses) {
    EXPECT_TRUE(passwordMatches("secret", "secret"));
    EXPECT_FALSE(passwordMatches("secreT", "secret"));
    EXPECT_FALSE(passwordMatches("secret ", "secret"));
    EXPECT_FALSE(passwordMatches("", "secret"));
    EXPECT_FALSE(passwordMatches("", ""));  // no password set opens nothing

    struct Addr {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } addrs[] = {{"127.0.0.1:7780", true, "127.0.0.1", 7780}, {"0.0.0.0:80", true, "0.0.0.0", 80},
                 {"[::1]:7780", true, "::1", 7780},            {"localhost:1", true, "localhost", 1},
                 {"127.0.0.1", false, "", 0},                  {"127.0.0.1:", false, "", 0},
                 {":7780", false, "", 0},                      {"127.0.0.1:0", false, "", 0},
                 {"127.0.0.1:65536", false, "", 0},            {"127.0.0.1:77a", false, "", 0}};
    for (const auto& a : addrs) {
        std::string host;
        int port = 0;
        EXPECT_EQ(parseListenAddress(a.text, host, port), a.ok) << a.text;
        if (a.ok) {
            EXPECT_EQ(host, a.host) << a.text;
            EXPECT_EQ(port, a.port) << a.text;
        }
    }

    std::string t1 = randomToken();
    std::string t2 = randomToken();
    EXPECT_EQ(t1.size(), 64u);
    EXPECT_NE(t1, t2);
}

TEST(AdminSessions, IdleSessionsExpire) {
    AdminSessions s;
    std::string token = s.create(100);
    EXPECT_TRUE(s.check(token, 100 + AdminSessions::kIdleSeconds));
    EXPECT_TRUE(s.check(token, 100 + 2 * AdminSessions::kIdleSeconds));  // each use renews it
    EXPECT_FALSE(s.check(token, 101 + 3 * AdminSessions::kIdleSeconds + AdminSessions::kIdleSeconds));
    EXPECT_FALSE(s.check("", 100));
}

}  // namespace
