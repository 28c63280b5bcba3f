// Queries against the real binary: a frozen database (the test MariaDB held with SIGSTOP) holds up
// neither relays nor accepts, and the queries waiting on it are answered in order once it is
// back; an extended list query is answered while a backlog of results waits in the ranking queue.
// In a binary of its own, so that no other test meets the frozen database.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <vector>
#include <unistd.h>

#include "ProtocolTestSupport.h"
#include "rank/RankInfo.h"
#include "rank/RankLockRegistry.h"

using namespace prototest;
using namespace std::chrono_literals;

namespace {

/// Far longer than a served relay or accept takes; a network thread held by the frozen database
/// would hold them for ever.
constexpr Millis kPrompt{10000};

/// The reference a query reply carries: ref1 of a list reply, the reference of a music reply.
uint32_t replyRef(const gsclient::Frame& f) {
    if (auto r = gsclient::decodeListReply(f)) return r->ref1;
    if (auto r = gsclient::decodeExtendedListReply(f)) return r->ref1;
    if (auto r = gsclient::decodeMusicSummary(f)) return r->header.ref;
    return 0;
}

gsclient::ListQuery query(uint32_t ref, uint32_t room, uint16_t music) {
    gsclient::ListQuery q;
    q.ref1 = ref;
    q.ref2 = 0x600D;
    q.sn = 1;
    q.roomKind = room;
    q.gameMode = 1;
    q.musicCode = music;
    q.couple = 1;
    return q;
}

constexpr uint32_t kListlessSn = 97001;

TEST(QueryIsolation, AFrozenDatabaseHoldsUpNeitherRelaysNorAcceptsAndQueriesKeepTheirOrder) {
    {
        auto db = connectDb();
        ASSERT_TRUE(db);
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u", kListlessSn), 0);
    }
    // Time-outs far beyond the freeze, however slow the machine: every query waits it out.
    Server server({{"MYSQL", {{"ReadTimeout", "300"}, {"WriteTimeout", "300"}, {"ConnectTimeout", "300"}}}});
    ASSERT_TRUE(server.ready());
    auto asker = server.connect(1);
    auto sender = server.connect(2);
    auto receiver = server.connect(3);
    ASSERT_TRUE(asker && sender && receiver);
    ASSERT_TRUE(asker->queryList(query(100, 801, 1), kReplyWait));  // the database answers before the freeze

    // List queries, extended list queries and send-all-lists, in turns, each with its own reference.
    constexpr uint32_t kQueries = 9;
    prototest::FrozenDatabase frozen;
    ASSERT_TRUE(frozen.frozen()) << "ORVO_LOCALDB_DIR does not name the running test database";
    for (uint32_t ref = 1; ref <= kQueries; ++ref) {
        switch (ref % 3) {
            case 1:
                ASSERT_TRUE(asker->listQuery(query(ref, 801, 1)));
                break;
            case 2:
                ASSERT_TRUE(asker->extendedListQuery(query(ref, 801, 1)));
                break;
            default:
                ASSERT_TRUE(asker->musicSendAll({0, ref, kListlessSn}));
                break;
        }
    }

    ASSERT_TRUE(sender->keepAlive());
    ASSERT_TRUE(sender->valueRelay(7, 8, 9));
    gsclient::Frame relay;
    EXPECT_EQ(receiver->receiveKind(relay, 1, 0, kPrompt), gsclient::RecvStatus::Ok);
    // The asker's own connection is served too: a relay reaches it between its queries.
    EXPECT_EQ(asker->receiveKind(relay, 1, 0, kPrompt), gsclient::RecvStatus::Ok);

    gsclient::Client fresh;
    ASSERT_TRUE(fresh.connect("127.0.0.1", static_cast<uint16_t>(server.process().port()), kPrompt));
    EXPECT_TRUE(fresh.awaitServerInfo(kPrompt));
    ASSERT_TRUE(fresh.registerGs(4));
    ASSERT_TRUE(receiver->taggedRelay(5, 1));
    EXPECT_EQ(fresh.receiveKind(relay, 1, 5, kPrompt), gsclient::RecvStatus::Ok);

    frozen.thaw();
    std::vector<uint32_t> refs;
    gsclient::Frame reply;
    auto isQueryReply = [](const gsclient::Frame& f) { return gsclient::frameCategory(f) >= 2; };
    while (refs.size() < kQueries &&
           asker->receiveWhere(reply, isQueryReply, kReplyWait * 2) == gsclient::RecvStatus::Ok) {
        refs.push_back(replyRef(reply));
    }
    std::vector<uint32_t> expected;
    for (uint32_t ref = 1; ref <= kQueries; ++ref) expected.push_back(ref);
    EXPECT_EQ(refs, expected);
}

// Three connections flood the query queue past its bound while the database is frozen; a quiet
// game server's queries sent after them still get in, and are answered, in their order, once the
// database is back.
TEST(QueryIsolation, FloodingConnectionsDoNotShutAQuietOneOutOfTheQueryQueue) {
    Server server({{"MYSQL", {{"ReadTimeout", "300"}, {"WriteTimeout", "300"}, {"ConnectTimeout", "300"}}}});
    ASSERT_TRUE(server.ready());
    std::vector<std::unique_ptr<gsclient::Client>> flooders;
    for (int gs = 1; gs <= 3; ++gs) {
        flooders.push_back(server.connect(gs));
        ASSERT_TRUE(flooders.back());
    }
    auto quiet = server.connect(4);
    auto receiver = server.connect(5);
    ASSERT_TRUE(quiet && receiver);
    ASSERT_TRUE(quiet->queryList(query(100, 803, 1), kReplyWait));  // the database answers before the freeze

    constexpr uint32_t kFlood = 7000;  // 21,000 queries from three connections: more than the 20,000 queued
    {
        prototest::FrozenDatabase frozen;
        ASSERT_TRUE(frozen.frozen()) << "ORVO_LOCALDB_DIR does not name the running test database";
        for (uint32_t i = 0; i < kFlood; ++i)
            for (auto& f : flooders) ASSERT_TRUE(f->listQuery(query(1000 + i, 803, 1)));
        ASSERT_TRUE(server.process().waitForLog(2, "Query queue full [20000 queued]"));
        for (uint32_t ref = 1; ref <= 5; ++ref) ASSERT_TRUE(quiet->listQuery(query(ref, 803, 1)));
        // A connection's frames are handled in order: once its relay arrives, its queries are posted.
        ASSERT_TRUE(quiet->valueRelay(1, 2, 3));
        gsclient::Frame relay;
        ASSERT_EQ(receiver->receiveKind(relay, 1, 0, kPrompt), gsclient::RecvStatus::Ok);
    }
    std::vector<uint32_t> refs;
    gsclient::Frame reply;
    auto isQueryReply = [](const gsclient::Frame& f) { return gsclient::frameCategory(f) >= 2; };
    while (refs.size() < 5 && quiet->receiveWhere(reply, isQueryReply, kReplyWait * 4) == gsclient::RecvStatus::Ok)
        refs.push_back(replyRef(reply));
    EXPECT_EQ(refs, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    flooders.clear();
}

/// Holds one ranking key's lock file, as another server process of this machine would while it
/// enters a result: the ranking workers wait for it, and their queue fills.
class HeldKey {
public:
    explicit HeldKey(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
    }
    ~HeldKey() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

TEST(QueryIsolation, AnExtendedQueryDoesNotWaitBehindQueuedResults) {
    constexpr uint32_t kRoom = 802;
    constexpr uint16_t kMusic = 5;
    const std::string key = CoupleKey(kRoom, 1, kMusic);
    auto db = connectDb();
    ASSERT_TRUE(db);
    for (const char* table : {"couple_rank_new", "couple_rank_month", "couple_rank_week"})
        ASSERT_GE(db->Execute("DELETE FROM %s WHERE keyname = '%s'", table, key.c_str()), 0);

    Server server;
    ASSERT_TRUE(server.ready());
    const std::string lockDir = server.process().dir() + "/locks";
    ::mkdir(lockDir.c_str(), 0777);
    HeldKey held(lockDir + "/" + RankLockRegistry::LockFileName(kRoom, 1, kMusic, 1, 1));  // the server's default stripes
    ASSERT_TRUE(held.held());

    auto results = server.connect(1);
    auto peer = server.connect(2);
    auto asker = server.connect(3);
    ASSERT_TRUE(results && peer && asker);
    constexpr uint32_t kResults = 5000;
    for (uint32_t i = 0; i < kResults; ++i) {
        gsclient::CoupleResult r;
        r.maleSn = 200000 + 2 * i;
        r.maleNick = "mm";
        r.femaleSn = 200001 + 2 * i;
        r.femaleNick = "ff";
        r.roomKind = kRoom;
        r.gameMode = 1;
        r.musicCode = kMusic;
        r.heartPoint = i + 1;
        ASSERT_TRUE(results->coupleResult(r));
    }
    // A connection's frames are handled in order: once the relay arrives, every result is queued.
    ASSERT_TRUE(results->valueRelay(1, 2, 3));
    gsclient::Frame relay;
    ASSERT_EQ(peer->receiveKind(relay, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);

    auto reply = asker->queryExtendedList(query(0xE7, kRoom, kMusic), kReplyWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ref1, 0xE7u);
    // No result of the key could be entered while its lock is held: they all still wait.
    EXPECT_EQ(reply->total.result, -5);

    held.release();
    EXPECT_TRUE(waitUntil([&] {
        return scalar(*db, "SELECT COUNT(*) FROM couple_rank_new WHERE keyname = '" + key + "'") == "1";
    }));
}

}  // namespace
