// The database stopped and started again under a running server: requests fail without a reply
// while it is away, and the server serves again once it is back, without a restart. In a binary
// of its own, so that no other test runs while the database is down.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ProtocolTestSupport.h"

using namespace prototest;

namespace {

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int localdb(const std::string& command) {
    std::string script = testenv::db().localdb;
    return std::system(("'" + script + "' " + command + " >/dev/null 2>&1").c_str());
}

gsclient::ListQuery listQuery(uint32_t sn) {
    gsclient::ListQuery q;
    q.sn = sn;
    q.roomKind = 700;
    q.gameMode = 1;
    q.musicCode = 1;
    q.couple = 1;
    return q;
}

gsclient::CoupleResult coupleResult(uint32_t m) {
    gsclient::CoupleResult r;
    r.maleSn = m;
    r.maleNick = "男方";
    r.femaleSn = m + 1;
    r.femaleNick = "女方";
    r.roomKind = 700;
    r.gameMode = 1;
    r.musicCode = 1;
    r.heartPoint = m;
    return r;
}

TEST(DatabaseOutage, RequestsFailWhileTheDatabaseIsAwayAndServeAgainOnceBack) {
    ASSERT_FALSE(testenv::db().localdb.empty()) << "ORVO_LOCALDB is not set; eval \"$(scripts/localdb env)\"";
    {
        auto db = connectDb();
        ASSERT_TRUE(db) << "local MariaDB not reachable";
        ASSERT_GE(db->Execute("DELETE FROM couple_rank_new WHERE keyname = '700-1-1-1'"), 0);
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = 700"), 0);
    }
    Server server;
    ASSERT_TRUE(server.ready());
    auto gs = server.connect(1);
    ASSERT_TRUE(gs);
    ASSERT_TRUE(gs->queryList(listQuery(1), kReplyWait));

    // Whatever happens below, the database is running again afterwards.
    struct Restart {
        ~Restart() { localdb("start"); }
    } restart;
    ASSERT_EQ(localdb("stop"), 0);

    const std::string noConnection = "mysql Pool IsEmpty, ConnectCount [";
    gsclient::MusicHeader h;
    h.userSn = 700;
    ASSERT_TRUE(gs->musicCreate(h, "断线时"));
    EXPECT_TRUE(server.process().waitForLog(2, "! user 947"));
    ASSERT_TRUE(gs->listQuery(listQuery(2)));
    ASSERT_TRUE(waitUntil([&] { return countOf(server.process().channel(2), noConnection) >= 2; }));
    ASSERT_TRUE(gs->coupleResult(coupleResult(7001)));  // dropped by the ranking worker
    ASSERT_TRUE(waitUntil([&] { return countOf(server.process().channel(2), noConnection) >= 3; }));

    ASSERT_EQ(localdb("start"), 0);
    // Served again as soon as a connection can be opened; the requests made while the database was
    // away stay unanswered.
    uint32_t sn = 100;
    std::optional<gsclient::ListReply> answer;
    ASSERT_TRUE(waitUntil(
        [&] {
            answer = gs->queryList(listQuery(++sn), 1000ms);
            return answer.has_value();
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(gs->musicCreate(h, "恢复后"));
    auto created = gs->awaitMusicResult(gsclient::kMusicCreate, kReplyWait);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "恢复后");
    EXPECT_EQ(created->result, 1);

    ASSERT_TRUE(gs->coupleResult(coupleResult(7003)));
    auto db = connectDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(waitUntil(
        [&] { return scalar(*db, "SELECT m_sn1 FROM couple_rank_new WHERE keyname = '700-1-1-1'") == "7003"; }));
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM my_music_list_opt WHERE UserSN = 700"), "1");

    // Nothing else arrived for the requests of the outage.
    gsclient::Frame f;
    while (gs->receive(f, 500ms) == gsclient::RecvStatus::Ok) {
        auto reply = gsclient::decodeListReply(f);
        EXPECT_FALSE(reply && reply->sn == 2) << "the list query of the outage was answered";
        EXPECT_FALSE(gsclient::decodeMusicResult(f)) << "the create of the outage was answered";
    }
}

}  // namespace
