// The administration page's guards over real HTTP: login, session cookie, same-origin check of
// state changes and the slow-down of failed logins. The administration thread is not started, so
// an accepted action stays queued and a refused one leaves the queue as it was.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "admin/AdminAuth.h"
#include "admin/AdminThread.h"
#include "admin/AdminWeb.h"
#include "admin/Broadcaster.h"

namespace {

using nlohmann::json;

const std::string kPassword = "correct horse battery";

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

    AdminThread admin{Broadcaster{}};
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

TEST_F(AdminWebTest, RepeatedFailedLoginsAreSlowedDown) {
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) EXPECT_EQ(login("nope")->status, 401);
    // Now even the right password has to wait.
    auto r = login(kPassword);
    EXPECT_EQ(r->status, 429);
    EXPECT_TRUE(r->has_header("Retry-After"));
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
    AdminThread other{Broadcaster{}};
    AdminWeb second{other, "another password"};
    EXPECT_FALSE(second.start("127.0.0.1", web.port()));
    EXPECT_EQ(second.error(), "Address already in use");
    auto good = login(kPassword);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
}

TEST(LoginThrottle, WaitsDoubleAfterEachFailureBeyondTheFreeOnes) {
    LoginThrottle t;
    int64_t now = 1000000;
    for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) {
        t.failed(now);
        EXPECT_EQ(t.waitMs(now), 0);
    }
    int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (int64_t wait : expected) {
        t.failed(now);
        EXPECT_EQ(t.waitMs(now), wait);
        EXPECT_EQ(t.waitMs(now + wait), 0);
    }
    t.succeeded();
    EXPECT_EQ(t.waitMs(now), 0);
    t.failed(now);
    EXPECT_EQ(t.waitMs(now), 0);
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
