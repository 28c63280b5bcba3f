// Several real servers on one database (or on the nodes of a Galera cluster), each with game
// servers of its own: the registry of the service, and bans and room messages that one page's pass
// picks up reaching the game servers of every server once. One server with a large session pool.

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"

using namespace prototest;
using nlohmann::json;

namespace {

using Endpoint = testenv::DbSettings;

// Generous: a pass runs every 8 s, a server counts as gone 15 s after its last heartbeat.
constexpr Millis kNoticeWait{90000};
// After the row is marked, further passes on every page get this long to send a second notice.
constexpr Millis kQuiet{3000};

/// One real server with its page and its registered game servers.
class Node {
public:
    Node(const Endpoint& db, int firstGs, int gameServers, testenv::ServerProcess::Ini extra = {})
        : adminPort_(testenv::freePort()), server_(ini(db, extra)) {
        if (!server_.ready()) return;
        for (int i = 0; i < gameServers; ++i) {
            auto gs = server_.connect(static_cast<uint32_t>(firstGs + i));
            if (gs) gs_.push_back(std::move(gs));
        }
    }

    testenv::ServerProcess& process() { return server_.process(); }
    size_t gameServers() const { return gs_.size(); }
    gsclient::Client& gs(size_t i) { return *gs_[i]; }

    /// Logs in to the page once; false when it did not answer. The page opens after the server
    /// serves its game servers and writes its registry row, so the first login waits for it.
    bool login() {
        if (!cookie_.empty()) return true;
        return waitUntil([&] {
            httplib::Client page("127.0.0.1", adminPort_);
            auto res = page.Post("/api/login", {{"Origin", origin()}}, R"({"password":"page-password"})",
                                 "application/json");
            if (!res || res->status != 200) return false;
            const std::string setCookie = res->get_header_value("Set-Cookie");
            cookie_ = setCookie.substr(0, setCookie.find(';'));
            return true;
        });
    }

    /// Presses a control of the page (POST /api/<action>).
    bool press(const std::string& action, const json& controls = json::object()) {
        if (!login()) return false;
        httplib::Client page("127.0.0.1", adminPort_);
        auto res = page.Post("/api/" + action, {{"Cookie", cookie_}, {"Origin", origin()}}, controls.dump(),
                             "application/json");
        return res && res->status == 200;
    }

    /// GET of a page route as JSON; null when it did not answer 200.
    json get(const std::string& path) {
        if (!login()) return nullptr;
        httplib::Client page("127.0.0.1", adminPort_);
        auto res = page.Get(path, {{"Cookie", cookie_}});
        if (!res || res->status != 200) return nullptr;
        return json::parse(res->body, nullptr, false);
    }

private:
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(adminPort_); }

    testenv::ServerProcess::Ini ini(const Endpoint& db, testenv::ServerProcess::Ini extra) const {
        extra["MYSQL"]["host"] = db.host;
        extra["MYSQL"]["port"] = std::to_string(db.port);
        extra["MYSQL"]["user"] = db.user;
        extra["MYSQL"]["passwd"] = db.passwd;
        extra["SET"]["AdminPassword"] = "page-password";
        extra["SET"]["AdminListen"] = "127.0.0.1:" + std::to_string(adminPort_);
        return extra;
    }

    int adminPort_;
    Server server_;
    std::vector<std::unique_ptr<gsclient::Client>> gs_;
    std::string cookie_;
};

/// The kick notices and room messages a game server receives within wait, at most max of them.
std::vector<gsclient::PlayerNotice> notices(gsclient::Client& gs, size_t max, Millis wait) {
    std::vector<gsclient::PlayerNotice> out;
    while (out.size() < max) {
        gsclient::Frame f;
        auto status = gs.receiveWhere(
            f,
            [](const gsclient::Frame& fr) {
                return gsclient::frameCategory(fr) == 1 &&
                       (gsclient::frameSubOpcode(fr) == 6 || gsclient::frameSubOpcode(fr) == 8);
            },
            wait);
        if (status != gsclient::RecvStatus::Ok) break;
        if (auto n = gsclient::decodePlayerNotice(f)) out.push_back(*n);
    }
    return out;
}

std::string noticeText(const std::vector<gsclient::PlayerNotice>& list) {
    std::string out;
    for (const auto& n : list) out += "{" + std::to_string(n.subOpcode) + " " + std::to_string(n.sn) + " " + n.text + "}";
    return out;
}

void cleanTables(MySqlConnection& db) {
    for (const char* sql : {"DELETE FROM pelmar.autoblock", "DELETE FROM pelmar.broad_msg",
                            "DELETE FROM vexoralogin.member", "DELETE FROM pelmar.server_registry",
                            "DELETE FROM pelmar.broadcast_job", "DELETE FROM pelmar.broadcast_delivery"}) {
        // The registry's tables are made by the first server that starts.
        db.ExecuteText(sql);
    }
}

// The resident memory line of a process, "<n> kB".
std::string vmRss(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
    return "?";
}

int liveServers(MySqlConnection& db) {
    return std::atoi(scalar(db, "SELECT COUNT(*) FROM server_registry WHERE stopped IS NULL AND "
                                "heartbeat >= UTC_TIMESTAMP() - INTERVAL 15 SECOND")
                         .c_str());
}

// How a pending row is picked up: the page's OK button after a load, or the automatic passes.
enum class Pickup { OkButton, AutomaticBan, AutomaticRoomMessage };

struct DeliveryCase {
    const char* name;
    Pickup pickup;
    size_t servers;  // how many servers share the database
};

// Picks up one pending row through the first server's page and checks that every game server of
// every server gets its notice once and the row ends marked.
void deliverOnce(const std::vector<Endpoint>& dbs, const DeliveryCase& c) {
    SCOPED_TRACE(c.name);
    auto db = connectNode(dbs[0]);
    ASSERT_TRUE(db);
    cleanTables(*db);
    std::vector<std::unique_ptr<Node>> nodes;
    for (size_t i = 0; i < c.servers; ++i) {
        nodes.push_back(std::make_unique<Node>(dbs[i % dbs.size()], static_cast<int>(10 * i + 1), 2));
        ASSERT_EQ(nodes.back()->gameServers(), 2u) << nodes.back()->process().stderrText();
    }
    ASSERT_TRUE(waitUntil([&] { return liveServers(*db) == static_cast<int>(c.servers); }));
    const bool ban = c.pickup != Pickup::AutomaticRoomMessage;
    const uint32_t sn = 7001;
    const std::string text = ban ? "banned\xB0\xA1" : "room \xB0\xA1 message";
    if (ban) {
        ASSERT_EQ(db->ExecuteText("INSERT INTO autoblock (usersn, usernick, block) VALUES (7001, " + hexText(text) + ", 0)"), 1);
    } else {
        ASSERT_EQ(db->ExecuteText("INSERT INTO broad_msg (usersn, msg, bup) VALUES (7001, " + hexText(text) + ", 0)"), 1);
    }
    Node& picker = *nodes[0];
    switch (c.pickup) {
        case Pickup::OkButton:
            ASSERT_TRUE(picker.press("load"));
            ASSERT_TRUE(waitUntil([&] {
                json state = picker.get("/api/state");
                return state.is_object() && state["list"].is_array() && !state["list"].empty();
            }));
            ASSERT_TRUE(picker.press("ok"));
            break;
        case Pickup::AutomaticBan: ASSERT_TRUE(picker.press("autoprocess", {{"autoProcess", true}})); break;
        case Pickup::AutomaticRoomMessage:
            ASSERT_TRUE(picker.press("roombroadcast", {{"roomBroadcast", true}}));
            break;
    }
    const uint8_t kind = ban ? 6 : 8;
    for (size_t n = 0; n < nodes.size(); ++n) {
        for (size_t g = 0; g < nodes[n]->gameServers(); ++g) {
            auto got = notices(nodes[n]->gs(g), 1, kNoticeWait);
            ASSERT_EQ(got.size(), 1u) << "server " << n << " game server " << g;
            EXPECT_EQ(got[0].subOpcode, kind);
            EXPECT_EQ(got[0].sn, sn);
            EXPECT_EQ(got[0].text, text);
        }
    }
    const std::string marked = ban ? "SELECT block FROM autoblock" : "SELECT bup FROM broad_msg";
    ASSERT_TRUE(waitUntil([&] { return scalar(*db, marked) == "1"; }));
    // Every page passes over the table again: nothing is sent a second time.
    for (auto& node : nodes) ASSERT_TRUE(node->press("load") && node->press("ok"));
    for (size_t n = 0; n < nodes.size(); ++n)
        for (size_t g = 0; g < nodes[n]->gameServers(); ++g) {
            auto again = notices(nodes[n]->gs(g), 1, kQuiet);
            EXPECT_TRUE(again.empty()) << "server " << n << " game server " << g << ": " << noticeText(again);
        }
    // One server alone handles the row as it always did: no job is recorded.
    if (c.servers == 1) EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM broadcast_job"), "0");
    else EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM broadcast_job WHERE open IS NULL"), "1");
    for (auto& node : nodes) EXPECT_EQ(node->process().stop(SIGINT), 0);
}

const DeliveryCase kDeliveryCases[] = {
    {"OK button, two servers", Pickup::OkButton, 2},
    {"automatic ban pass, two servers", Pickup::AutomaticBan, 2},
    {"automatic room message pass, two servers", Pickup::AutomaticRoomMessage, 2},
    {"OK button, one server", Pickup::OkButton, 1},
};

}  // namespace

TEST(ManyServers, PickedUpRowsReachEveryGameServerOnce) {
    for (const DeliveryCase& c : kDeliveryCases) deliverOnce({testenv::db()}, c);
}

TEST(ManyServers, ThreeServersOnThreeGaleraNodesDeliverOnce) {
    auto nodes = testenv::galeraNodes();
    if (nodes.empty()) GTEST_SKIP() << testenv::kNoGalera;
    deliverOnce(nodes, {"OK button, three Galera nodes", Pickup::OkButton, 3});
    deliverOnce(nodes, {"automatic room message pass, three Galera nodes", Pickup::AutomaticRoomMessage, 3});
}

// A server that stops answering after a row was picked up while it was live: the row is marked
// once it counts as gone, the line on channel 0 names it, and it sends nothing when it comes back.
TEST(ManyServers, AServerStoppedDuringAPassDoesNotHoldTheRow) {
    auto db = connectNode(testenv::db());
    ASSERT_TRUE(db);
    cleanTables(*db);
    Node a(testenv::db(), 1, 1);
    Node b(testenv::db(), 11, 1);
    ASSERT_EQ(a.gameServers(), 1u) << a.process().stderrText();
    ASSERT_EQ(b.gameServers(), 1u) << b.process().stderrText();
    ASSERT_TRUE(waitUntil([&] { return liveServers(*db) == 2; }));
    const std::string bId = scalar(*db, "SELECT server_id FROM server_registry WHERE gs_port = " +
                                            std::to_string(b.process().port()));
    ASSERT_EQ(::kill(b.process().pid(), SIGSTOP), 0);
    ASSERT_EQ(db->Execute("INSERT INTO autoblock (usersn, usernick, block) VALUES (7002, 'frozen', 0)"), 1);
    ASSERT_TRUE(a.press("load"));
    ASSERT_TRUE(waitUntil([&] {
        json state = a.get("/api/state");
        return state.is_object() && state["list"].is_array() && !state["list"].empty();
    }));
    ASSERT_TRUE(a.press("ok"));
    auto got = notices(a.gs(0), 1, kNoticeWait);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sn, 7002u);
    ASSERT_TRUE(waitUntil([&] { return scalar(*db, "SELECT block FROM autoblock") == "1"; }));
    const bool bWasLive = scalar(*db, "SELECT COUNT(*) FROM broadcast_delivery WHERE server_id = '" + bId + "'") == "1";
    if (bWasLive) {
        EXPECT_TRUE(a.process().waitForLog(0, "ban SN 7002 marked handled without the game servers of: " + bId));
    }
    ASSERT_EQ(::kill(b.process().pid(), SIGCONT), 0);
    ASSERT_TRUE(waitUntil([&] { return liveServers(*db) == 2; }));
    auto late = notices(b.gs(0), 1, kQuiet);
    EXPECT_TRUE(late.empty()) << noticeText(late);
    EXPECT_EQ(a.process().stop(SIGINT), 0);
    EXPECT_EQ(b.process().stop(SIGINT), 0);
}

// A job whose server stopped between recording it and writing its deliveries was sent nowhere: it
// is dropped once that server counts as gone, and the row is picked up again and reaches everyone.
TEST(ManyServers, AJobLeftWithoutDeliveriesIsPickedUpAgain) {
    auto db = connectNode(testenv::db());
    ASSERT_TRUE(db);
    cleanTables(*db);
    Node a(testenv::db(), 1, 1);
    Node b(testenv::db(), 11, 1);
    ASSERT_EQ(a.gameServers(), 1u) << a.process().stderrText();
    ASSERT_EQ(b.gameServers(), 1u) << b.process().stderrText();
    ASSERT_TRUE(waitUntil([&] { return liveServers(*db) == 2; }));
    ASSERT_EQ(db->Execute("INSERT INTO autoblock (usersn, usernick, block) VALUES (7003, 'orphan', 0)"), 1);
    ASSERT_EQ(db->Execute("INSERT INTO broadcast_job (kind, item, usersn, payload, open, picked_by, picked_at) "
                          "VALUES ('ban', MD5(CONCAT(7003, ':', 'orphan')), 7003, 'orphan', 1, 'a-server-gone', "
                          "UTC_TIMESTAMP() - INTERVAL 60 SECOND)"),
              1);
    ASSERT_TRUE(a.press("autoprocess", {{"autoProcess", true}}));
    for (Node* node : {&a, &b}) {
        auto got = notices(node->gs(0), 1, kNoticeWait);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sn, 7003u);
        EXPECT_EQ(got[0].text, "orphan");
    }
    ASSERT_TRUE(waitUntil([&] { return scalar(*db, "SELECT block FROM autoblock") == "1"; }));
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM broadcast_job WHERE picked_by = 'a-server-gone'"), "0");
    EXPECT_EQ(a.process().stop(SIGINT), 0);
    EXPECT_EQ(b.process().stop(SIGINT), 0);
}

// A server that stopped after closing a job but before marking its row leaves the job closing: a
// pass that meets the still pending row makes no new job (its notice went out already), and
// another server marks the row and closes the job.
TEST(ManyServers, AJobLeftClosingIsMarkedWithoutASecondSend) {
    auto db = connectNode(testenv::db());
    ASSERT_TRUE(db);
    cleanTables(*db);
    Node a(testenv::db(), 1, 1);
    Node b(testenv::db(), 11, 1);
    ASSERT_EQ(a.gameServers(), 1u) << a.process().stderrText();
    ASSERT_EQ(b.gameServers(), 1u) << b.process().stderrText();
    ASSERT_TRUE(waitUntil([&] { return liveServers(*db) == 2; }));
    ASSERT_EQ(db->Execute("INSERT INTO autoblock (usersn, usernick, block) VALUES (7004, 'closing', 0)"), 1);
    ASSERT_EQ(db->Execute("INSERT INTO broadcast_job (kind, item, usersn, payload, open, picked_by, picked_at, done_at) "
                          "VALUES ('ban', MD5(CONCAT(7004, ':', 'closing')), 7004, 'closing', 2, 'a-server-gone', "
                          "UTC_TIMESTAMP() - INTERVAL 60 SECOND, UTC_TIMESTAMP())"),
              1);
    ASSERT_TRUE(a.press("load"));
    ASSERT_TRUE(waitUntil([&] {
        json state = a.get("/api/state");
        return state.is_object() && state["list"].is_array() && !state["list"].empty();
    }));
    ASSERT_TRUE(a.press("ok"));
    ASSERT_TRUE(waitUntil([&] { return scalar(*db, "SELECT block FROM autoblock") == "1"; }));
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM broadcast_job"), "1");
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM broadcast_job WHERE open IS NULL"), "1");
    for (Node* node : {&a, &b}) {
        auto got = notices(node->gs(0), 1, kQuiet);
        EXPECT_TRUE(got.empty()) << noticeText(got);
    }
    EXPECT_EQ(a.process().stop(SIGINT), 0);
    EXPECT_EQ(b.process().stop(SIGINT), 0);
}

// The page of any server lists every server of the registry with its figures, and the ones that
// left, by a clean stop or by vanishing.
TEST(ManyServers, TheStatusPanelShowsServersArrivingAndLeaving) {
    auto db = connectNode(testenv::db());
    ASSERT_TRUE(db);
    cleanTables(*db);
    Node a(testenv::db(), 1, 1);
    ASSERT_EQ(a.gameServers(), 1u) << a.process().stderrText();
    auto entry = [&](int port) -> json {
        json status = a.get("/api/status");
        if (!status.is_object() || !status["service"].is_object()) return nullptr;
        for (const json& s : status["service"]["servers"])
            if (s["gsPort"] == port) return s;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] {
        json self = entry(a.process().port());
        return self.is_object() && self["self"] == true && self["live"] == true && self["gameServers"] == 1;
    }));
    auto b = std::make_unique<Node>(testenv::db(), 11, 2);
    auto c = std::make_unique<Node>(testenv::db(), 21, 1);
    ASSERT_EQ(b->gameServers(), 2u);
    ASSERT_EQ(c->gameServers(), 1u);
    const int bPort = b->process().port();
    const int cPort = c->process().port();
    ASSERT_TRUE(waitUntil([&] {
        json sb = entry(bPort);
        json sc = entry(cPort);
        return sb.is_object() && sb["live"] == true && sb["self"] == false && sb["gameServers"] == 2 &&
               sb["health"] == "ok" && !sb["version"].get<std::string>().empty() && sc.is_object() && sc["live"] == true;
    }));
    EXPECT_EQ(b->process().stop(SIGINT), 0);
    ASSERT_EQ(::kill(c->process().pid(), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] {
        json sb = entry(bPort);
        json sc = entry(cPort);
        return sb.is_object() && sb["live"] == false && sb["stopped"] == true && sc.is_object() &&
               sc["live"] == false && sc["stopped"] == false;
    }, std::chrono::seconds(120)));
    json status = a.get("/api/status");
    EXPECT_EQ(status["service"]["live"], 1) << status.dump();
    EXPECT_EQ(a.process().stop(SIGINT), 0);
}

// nSessionPool 500: five hundred game servers are served at once, and the next is refused.
TEST(ManyServers, FiveHundredGameServersOnAPoolOf500) {
    constexpr int kPool = 500;
    Server server({{"SET", {{"nSessionPool", std::to_string(kPool)}, {"GsMaxPerAddress", "0"}}}});
    ASSERT_TRUE(server.ready()) << server.process().stderrText();
    // ready() borrowed a session; it comes back once its connection is seen closed.
    std::vector<std::unique_ptr<gsclient::Client>> gs;
    ASSERT_TRUE(waitUntil([&] {
        while (static_cast<int>(gs.size()) < kPool) {
            auto c = server.connect(static_cast<uint32_t>(gs.size() + 1));
            if (!c) return false;
            gs.push_back(std::move(c));
        }
        return true;
    })) << gs.size() << " connected";
    std::fprintf(stderr, "VmRSS with %d game servers: %s\n", kPool,
                 vmRss(server.process().pid()).c_str());
    EXPECT_EQ(connectFrom("127.0.0.1", "127.0.0.1", server.process().port()), Outcome::Closed);
    EXPECT_EQ(server.process().stop(SIGINT), 0);
}
