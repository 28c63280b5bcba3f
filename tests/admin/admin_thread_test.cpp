// The administration thread: commands and timer passes run one at a time on it, and the
// automatic handling picks up a new pending ban on its own.

#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "GameServers.h"
#include "admin/AdminThread.h"
#include "admin/AdminWeb.h"
#include "support/ServerParts.h"
#include "base/Thread.h"

namespace {

using namespace admintest;

TEST(AdminThread, AutomaticHandlingTakesUpNewBansOnItsOwn) {
    initProcessPool();
    auto db = side();
    ASSERT_TRUE(db);
    cleanTables(*db);

    GameServers gs(2);
    // Owned by the thread registry from start on, like the server's own.
    auto* admin = new AdminThread(gs.broadcaster(), gs.context());
    orvo::ThreadManager::GetInstance().start(admin);
    ASSERT_TRUE(waitUntil([&] { return admin->ready(); }));

    // Commands run in the order posted, all on the one thread, never two at once.
    std::vector<uint32_t> threads;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 5; ++i)
        admin->post([&, i](AdminActions&) {
            if (running.fetch_add(1) != 0) overlapped = true;
            threads.push_back(orvo::currentThreadId());
            order.push_back(i);
            running.fetch_sub(1);
        });
    std::atomic<bool> done{false};
    admin->post([&](AdminActions&) { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(overlapped.load());
    for (uint32_t id : threads) EXPECT_EQ(id, admin->threadId());

    admin->post([](AdminActions& dlg) { dlg.OnAutoProcess(TDlgControls{true, false, false, "10000"}); });
    ASSERT_TRUE(waitUntil([&] { return admin->timer(AdminActions::kAutoProcessTimer).running; }));
    EXPECT_EQ(admin->timer(AdminActions::kAutoProcessTimer).periodMs, 8000u);
    EXPECT_FALSE(admin->timer(AdminActions::kRoomBroadcastTimer).running);

    // The page reads the state from its own threads while the passes run.
    AdminWeb web(*admin, "pw");
    ASSERT_TRUE(web.start("127.0.0.1", 0));
    httplib::Client http("127.0.0.1", web.port());
    const std::string origin = "http://127.0.0.1:" + std::to_string(web.port());
    auto login = http.Post("/api/login", {{"Origin", origin}}, R"({"password":"pw"})", "application/json");
    ASSERT_TRUE(login);
    const std::string cookie = login->get_header_value("Set-Cookie").substr(0, login->get_header_value("Set-Cookie").find(';'));
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::atomic<int> statusReads{0};
    // The status panel walks the connected game servers while they send and are sent to.
    std::thread reader([&] {
        httplib::Client own("127.0.0.1", web.port());
        while (reading) {
            auto r = own.Get("/api/state", {{"Cookie", cookie}});
            if (r && r->status == 200) ++reads;
            auto st = own.Get("/api/status", {{"Cookie", cookie}});
            if (st && st->status == 200) ++statusReads;
        }
    });

    ASSERT_EQ(db->Execute("INSERT INTO pelmar.autoblock (usersn, usernick) VALUES (801, 'auto')"), 1);
    for (int i = 0; i < gs.size(); ++i) EXPECT_EQ(gs.take(i, 1), (std::vector<Notice>{{6, 801, "auto"}}));
    EXPECT_TRUE(waitUntil([&] { return column(*db, "SELECT block FROM pelmar.autoblock") == std::vector<std::string>{"1"}; }));
    reading = false;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(statusReads.load(), 0);
    auto status = nlohmann::json::parse(http.Get("/api/status", {{"Cookie", cookie}})->body);
    EXPECT_TRUE(status["health"]["ok"].get<bool>()) << status.dump();
    EXPECT_EQ(status["gameServers"]["count"], gs.size());
    for (const auto& g : status["gameServers"]["list"]) {
        EXPECT_EQ(g["address"], "127.0.0.1");
        EXPECT_TRUE(g["registered"].get<bool>());
        EXPECT_TRUE(g.contains("gsNo"));
    }
    auto state = nlohmann::json::parse(http.Get("/api/state", {{"Cookie", cookie}})->body);
    EXPECT_TRUE(state["bAutoProcess"].get<bool>());
    EXPECT_TRUE(state["timers"]["1"]["running"].get<bool>());
    bool sawDone = false;
    for (const auto& l : state["log"]) sawDone |= l["text"].get<std::string>() == u8s(u8"设置完成");
    EXPECT_TRUE(sawDone);

    admin->post([](AdminActions& dlg) { dlg.OnAutoProcess(TDlgControls{false, false, false, "10000"}); });
    EXPECT_TRUE(waitUntil([&] { return !admin->timer(AdminActions::kAutoProcessTimer).running; }));

    admin->Stop();
    admin->join();
}

// A stop ends a long pass between two rows, and once the broadcasts are closed a pass that is
// still running sends nothing more.
TEST(AdminThread, AStopEndsALongPassBetweenRowsAndClosedBroadcastsSendNothing) {
    initProcessPool();
    auto db = side();
    ASSERT_TRUE(db);
    cleanTables(*db);
    // 1000 rows at 30 ms each: more than half a minute for a pass that runs to its end.
    std::string values;
    for (int sn = 1; sn <= 1000; ++sn) values += (sn > 1 ? ",(" : "(") + std::to_string(sn) + ", 'p')";
    ASSERT_EQ(db->Execute("INSERT INTO pelmar.autoblock (usersn, usernick) VALUES %s", values.c_str()), 1000);

    std::atomic<int> sent{0};
    std::atomic<bool> closedSend{false};
    std::atomic<bool> closed{false};
    Broadcaster counting{[&](orvo::PacketPtr) {
        ++sent;
        if (closed) closedSend = true;
    }};
    auto* admin = new AdminThread(counting, testenv::adminContext());
    orvo::ThreadManager::GetInstance().start(admin);
    ASSERT_TRUE(waitUntil([&] { return admin->ready(); }));
    admin->post([](AdminActions& dlg) {
        dlg.OnLoad();
        dlg.OnOK();
    });
    ASSERT_TRUE(waitUntil([&] { return sent.load() >= 3; }));
    admin->Stop();
    EXPECT_TRUE(admin->joinFor(20000)) << "the pass did not end at a stop";
    EXPECT_LT(sent.load(), 1000);

    // A pass that outlives the stop broadcasts nothing once the broadcasts are closed.
    admin->closeBroadcasts();
    closed = true;
    admin->dlg().BanUser(1, "p");
    EXPECT_FALSE(closedSend.load());
}

}  // namespace
