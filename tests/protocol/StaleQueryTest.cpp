// An extended list query is answered only on the connection that asked. The server runs in this
// process with a pool of one session, so the next connection is served by the very session whose
// connection asked; the ranking worker is started only once that connection is in place. Nothing
// depends on timing: the worker cannot take the queued queries before the switch.

#include <gtest/gtest.h>

#include "app/GameConfig.h"
#include "db/MySqlConnectPool.h"
#include "log/CLogFile.h"
#include "nilolib/NetTestSupport.h"
#include "rank/RankMessionPool.h"
#include "rank/RankSqlMessionThread.h"
#include "support/TestEnv.h"
#include "tools/GsClient.h"

using namespace nettest;

namespace {

constexpr uint32_t kTracedSN = 60606;
constexpr gsclient::Millis kWait{20000};

gsclient::ListQuery extendedQuery(uint32_t sn, uint32_t ref1) {
    gsclient::ListQuery q;
    q.ref1 = ref1;
    q.ref2 = 0x5E55;
    q.sn = sn;
    q.roomKind = 600;
    q.gameMode = 1;
    q.musicCode = 1;
    q.couple = 1;
    return q;
}

bool connectGs(gsclient::Client& gs, uint16_t port, uint32_t gsNo) {
    return gs.connect("127.0.0.1", port, kWait) && gs.awaitServerInfo(kWait) && gs.registerGs(gsNo);
}

TEST(StaleQuery, QueriesOfAClosedConnectionAreNeitherRunNorAnswered) {
    openTestLog();
    char dir[] = "/tmp/orvo-stale-query-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    CLogFile::GetInstance().open(dir);  // before the settings object opens one in the working folder
    MySqlConnectPool& pool = MySqlConnectPool::GetInstance();
    testenv::DbSettings s = testenv::db();
    pool.host = s.host;
    pool.port = s.port;
    pool.user = s.user;
    pool.passwd = s.passwd;
    pool.dbname = "pelmar";
    ASSERT_TRUE(pool.initialize(1)) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
    GameConfig::GetInstance().dwDebugSN.store(kTracedSN);
    RankMessionPool& queue = RankMessionPool::GetInstance();

    ServerOptions options;
    options.poolSize = 1;
    TestServer server(options);
    ASSERT_TRUE(server.ok());
    gsclient::Client asker;
    ASSERT_TRUE(connectGs(asker, server.port(), 1));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    User* session = server.users().at(0);
    const uint64_t askerSerial = session->serial();

    LogWatch log;
    constexpr int kStale = 20;
    for (uint32_t i = 0; i < kStale; ++i) ASSERT_TRUE(asker.extendedListQuery(extendedQuery(kTracedSN, 0xD00D + i)));
    ASSERT_TRUE(waitFor([&] { return queue.Pending() == kStale; }));
    asker.close();
    ASSERT_TRUE(waitFor([&] { return server.sessions().activeCount() == 0; }));

    gsclient::Client next;
    ASSERT_TRUE(connectGs(next, server.port(), 2));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    ASSERT_EQ(server.users().at(0), session);
    ASSERT_NE(session->serial(), askerSerial);
    ASSERT_EQ(session->active.load(), 1);

    auto* worker = new RankSqlMessionThread(queue);  // kept by the thread registry
    NILOLIB2::ThreadManager::GetInstance().start(worker);
    struct StopWorker {
        RankSqlMessionThread* w;
        ~StopWorker() {
            RankMessionPool::GetInstance().Close();
            w->join();
        }
    } stopWorker{worker};
    ASSERT_TRUE(waitFor([&] { return queue.Pending() == 0; }));
    // The queries of the traced SN would have left their store trace and the reply trace.
    EXPECT_FALSE(log.contains("正在执行 心数榜"));
    EXPECT_FALSE(log.contains("发送心数榜 总 月 周"));

    // A stale reply would have been queued before this query was sent: the next ranking frame on
    // the new connection must be the answer to its own query.
    ASSERT_TRUE(next.extendedListQuery(extendedQuery(kTracedSN, 0xBEEF)));
    gsclient::Frame f;
    ASSERT_EQ(next.receiveWhere(
                  f, [](const gsclient::Frame& fr) { return gsclient::frameCategory(fr) == 2; }, kWait),
              gsclient::RecvStatus::Ok);
    auto reply = gsclient::decodeExtendedListReply(f);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ref1, 0xBEEFu);
    EXPECT_TRUE(log.waitFor("发送心数榜 总 月 周 ["));
    // The worker counts the query finished just after its reply and trace line.
    EXPECT_TRUE(waitFor([&] { return queue.Finished() == static_cast<uint64_t>(kStale + 1); })) << queue.Finished();

    next.close();
    EXPECT_TRUE(server.waitIdle());
}

}  // namespace
