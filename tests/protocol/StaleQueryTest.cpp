// Queries are answered only on the connection that asked. The server runs in this process and
// serves one connection at a time, so the next connection takes the place of the one that asked;
// the query workers are started only once that connection is in place. Nothing depends on
// timing: no worker can take the queued queries before the switch.

#include <gtest/gtest.h>

#include "app/GameConfig.h"
#include "db/ConnectionPool.h"
#include "log/FailedStatementFile.h"
#include "net/NetTestSupport.h"
#include "protocol/QueryWorkers.h"
#include "support/TestEnv.h"
#include "tools/GsClient.h"
#include "support/ServerParts.h"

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

// A read is neither run nor answered; a change to a music list is made, and its reply dropped.
TEST(StaleQuery, QueriesOfAClosedConnectionAreNotAnswered) {
    openTestLog();
    char dir[] = "/tmp/orvo-stale-query-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    FailedStatementFile::GetInstance().open(dir);  // before the settings object opens one in the working folder
    ConnectionPool& pool = testenv::pool();
    testenv::DbSettings s = testenv::db();
    pool.host = s.host;
    pool.port = s.port;
    pool.user = s.user;
    pool.passwd = s.passwd;
    pool.dbname = "pelmar";
    ASSERT_TRUE(pool.initialize(1)) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
    testenv::settings().dwDebugSN.store(kTracedSN);
    testenv::settings().nMaxTable = 5;  // the settings are not loaded here
    MySqlConnection* db = pool.GetConnect();
    ASSERT_TRUE(db);
    db->SelectDb("pelmar");
    ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u", kTracedSN), 0);
    pool.ReleaseConnect(db);

    ServerOptions options;
    options.poolSize = 1;
    TestServer server(options);
    ASSERT_TRUE(server.ok());
    QueryWorkers& workers = server.queries();
    gsclient::Client asker;
    ASSERT_TRUE(connectGs(asker, server.port(), 1));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    const uint64_t askerSerial = server.users().at(0)->connection().serial();

    LogWatch log;
    constexpr int kStale = 20;
    for (uint32_t i = 0; i < kStale; ++i) {
        gsclient::ListQuery q = extendedQuery(kTracedSN, 0xD00D + i);
        ASSERT_TRUE(i % 2 ? asker.extendedListQuery(q) : asker.listQuery(q));
    }
    const gsclient::MusicHeader music{0, 0xD11D, kTracedSN};
    ASSERT_TRUE(asker.musicSendAll(music));
    ASSERT_TRUE(asker.musicCreate(music, "stale"));
    ASSERT_TRUE(waitFor([&] { return workers.queued() == kStale + 2; }));
    asker.close();
    ASSERT_TRUE(waitFor([&] { return server.connections().activeCount() == 0; }));

    gsclient::Client next;
    ASSERT_TRUE(connectGs(next, server.port(), 2));
    ASSERT_TRUE(waitFor([&] { return server.loggedIn() == 1; }));
    std::shared_ptr<User> session = server.users().at(0);
    ASSERT_NE(session->connection().serial(), askerSerial);
    ASSERT_EQ(session->active.load(), 1);

    workers.start(1);
    struct StopWorkers {
        QueryWorkers& workers;
        ~StopWorkers() { workers.stop(60000); }
    } stopWorkers{workers};
    ASSERT_TRUE(waitFor([&] { return workers.finished() == kStale + 2; }));
    // The queries of the traced SN would have left their reply traces.
    EXPECT_FALSE(log.contains("发送心数榜"));
    EXPECT_FALSE(log.contains("发送所有歌单"));
    // The change was made, as when it arrives just before the close; its trace shows the result.
    EXPECT_TRUE(log.waitFor("回复 创建新歌单 请求 [stale] r 1"));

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
    // Nor did the dropped music reply come before it (it would be held by now).
    EXPECT_EQ(next.receive(f, gsclient::Millis(100)), gsclient::RecvStatus::Timeout);
    EXPECT_TRUE(log.waitFor("发送心数榜 总 月 周 ["));
    // The worker counts the query finished just after its reply and trace line.
    EXPECT_TRUE(waitFor([&] { return workers.finished() == static_cast<uint64_t>(kStale + 3); })) << workers.finished();

    next.close();
    EXPECT_TRUE(server.waitIdle());
}

}  // namespace
