// Category 2 end to end: the real server, the real database and the game-server client library.
// Results go in through the ranking workers, list queries come back with current nicknames.

#include <gtest/gtest.h>

#include <cstdio>

#include "ProtocolTestSupport.h"

using namespace prototest;
using gsclient::CoupleEntry;
using gsclient::ListBlock;
using gsclient::ListQuery;
using gsclient::ScoreEntry;

namespace {

constexpr uint32_t kDebugSN = 70001;
const char* const kEmptyPlace = "虚位以待";
const char* const kCoupleTables[] = {"couple_rank_new", "couple_rank_month", "couple_rank_week"};
const char* const kScoreTables[] = {"game_rank_new", "game_rank_month", "game_rank_week"};

struct SeedCouple {
    int32_t m, f;
    std::string mNick, fNick;
    int32_t hp;
    bool mid = false;
};

struct SeedPlayer {
    int32_t sn;
    std::string nick;
    int64_t score;
    bool mid = false;
};

void seedCoupleRow(MySqlConnection& db, const char* table, const std::string& key, const std::vector<SeedCouple>& slots) {
    std::string cols = "keyname", vals = "'" + key + "'";
    for (size_t i = 0; i < slots.size(); ++i) {
        std::string n = std::to_string(i + 1);
        const SeedCouple& c = slots[i];
        cols += ",m_sn" + n + ",f_sn" + n + ",m_nick" + n + ",f_nick" + n + ",HeartPoint" + n + ",mid" + n;
        vals += "," + std::to_string(c.m) + "," + std::to_string(c.f) + "," + hexText(c.mNick) + "," +
                hexText(c.fNick) + "," + std::to_string(c.hp) + "," + (c.mid ? "1" : "0");
    }
    ASSERT_EQ(db.Execute("INSERT INTO %s (%s) VALUES (%s)", table, cols.c_str(), vals.c_str()), 1);
}

void seedScoreRow(MySqlConnection& db, const char* table, const std::string& key, const std::vector<SeedPlayer>& slots) {
    std::string cols = "keyname", vals = "'" + key + "'";
    for (size_t i = 0; i < slots.size(); ++i) {
        std::string n = std::to_string(i + 1);
        const SeedPlayer& p = slots[i];
        cols += ",rank_usersn" + n + ",rank_scroe" + n + ",rank_nick" + n + ",rank_mid" + n;
        vals += "," + std::to_string(p.sn) + "," + std::to_string(p.score) + "," + hexText(p.nick) + "," +
                (p.mid ? "1" : "0");
    }
    ASSERT_EQ(db.Execute("INSERT INTO %s (%s) VALUES (%s)", table, cols.c_str(), vals.c_str()), 1);
}

void setNick(MySqlConnection& db, uint32_t sn, const std::string& nick) {
    ASSERT_GE(db.Execute("REPLACE INTO vexora.userinfo (UserSN, UserNick) VALUES (%u, %s)", sn, hexText(nick).c_str()),
              1);
}

/// The male SNs of a couple row's ten slots (empty when the key has no row).
std::vector<int32_t> storedMaleSns(MySqlConnection& db, const char* table, const std::string& key) {
    std::string cols;
    for (int n = 1; n <= 10; ++n) cols += std::string(n > 1 ? "," : "") + "m_sn" + std::to_string(n);
    auto r = rows(db, "SELECT " + cols + " FROM " + table + " WHERE keyname = '" + key + "'", 10);
    std::vector<int32_t> out;
    if (!r.empty())
        for (const std::string& v : r[0]) out.push_back(std::stoi(v));
    return out;
}

std::vector<int32_t> storedPlayerSns(MySqlConnection& db, const char* table, const std::string& key) {
    std::string cols;
    for (int n = 1; n <= 10; ++n) cols += std::string(n > 1 ? "," : "") + "rank_usersn" + std::to_string(n);
    auto r = rows(db, "SELECT " + cols + " FROM " + table + " WHERE keyname = '" + key + "'", 10);
    std::vector<int32_t> out;
    if (!r.empty())
        for (const std::string& v : r[0]) out.push_back(std::stoi(v));
    return out;
}

bool holds(const std::vector<int32_t>& sns, int32_t sn) { return std::find(sns.begin(), sns.end(), sn) != sns.end(); }

// (position, male SN, male nick, female SN, female nick, points, mid) of one couple entry.
using CoupleView = std::tuple<int, uint32_t, std::string, uint32_t, std::string, int32_t, int>;
CoupleView view(const CoupleEntry& e) {
    return {e.position, e.maleSn, e.maleNick, e.femaleSn, e.femaleNick, e.heartPoint, e.mid};
}
using ScoreView = std::tuple<int, uint32_t, std::string, int64_t, int>;
ScoreView view(const ScoreEntry& e) { return {e.position, e.sn, e.nick, e.score, e.mid}; }

CoupleView blankCouple(int position = 255) { return {position, 0, kEmptyPlace, 0, kEmptyPlace, 0, 0}; }
ScoreView blankPlayer(int position = 255) { return {position, 0, kEmptyPlace, 0, 0}; }

std::vector<CoupleView> couples(const ListBlock& b) {
    std::vector<CoupleView> out;
    for (const CoupleEntry& e : b.couples) out.push_back(view(e));
    return out;
}
std::vector<ScoreView> players(const ListBlock& b) {
    std::vector<ScoreView> out;
    for (const ScoreEntry& e : b.scores) out.push_back(view(e));
    return out;
}

/// Fills a list of expected entries with blanks up to ten.
template <typename View>
std::vector<View> toTen(std::vector<View> v, View blank) {
    v.resize(10, blank);
    return v;
}

ListQuery query(uint32_t sn, uint32_t room, bool couple, uint16_t marker = 0, uint8_t team = 0) {
    ListQuery q;
    q.ref1 = 0xA1B2C3D4;
    q.ref2 = 0x0BADF00D;
    q.sn = sn;
    q.roomKind = room;
    q.gameMode = 1;
    q.musicCode = 1;
    q.couple = couple ? 1 : 0;
    q.marker = marker;
    q.teamMode = team;
    return q;
}

gsclient::CoupleResult coupleResult(uint32_t room, uint32_t m, uint32_t f, uint32_t points,
                                    const std::string& mNick = "男方", const std::string& fNick = "女方") {
    gsclient::CoupleResult r;
    r.maleRef = 0x12345678;
    r.femaleRef = 0x9ABCDEF0;
    r.maleSn = m;
    r.maleNick = mNick;
    r.femaleSn = f;
    r.femaleNick = fNick;
    r.roomKind = room;
    r.gameMode = 1;
    r.musicCode = 1;
    r.heartPoint = points;
    return r;
}

gsclient::ScoreResult scoreResult(uint32_t room, uint32_t sn, int64_t score, uint8_t team = 0) {
    gsclient::ScoreResult r;
    r.ref = 0x12345678;
    r.sn = sn;
    r.nick = "玩家";
    r.roomKind = room;
    r.gameMode = 1;
    r.musicCode = 1;
    r.score = score;
    r.teamMode = team;
    return r;
}

std::string coupleKey(uint32_t room) { return std::to_string(room) + "-1-1-1"; }
std::string scoreKey(uint32_t room, int team) { return std::to_string(room) + "-1-1-" + std::to_string(team); }

class RankRequests : public ::testing::Test {
protected:
    // Two servers side by side: A enters results into all three tables and keeps stored order on
    // ties (RankMode 0); B enters only the total table and puts the later of equals first.
    static void SetUpTestSuite() {
        auto db = connectDb();
        ASSERT_TRUE(db) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
        for (const char* t : kCoupleTables) ASSERT_GE(db->Execute("DELETE FROM %s", t), 0);
        for (const char* t : kScoreTables) ASSERT_GE(db->Execute("DELETE FROM %s", t), 0);
        ASSERT_GE(db->Execute("DELETE FROM vexora.userinfo"), 0);
        std::string debug = std::to_string(kDebugSN);
        serverA = new Server({{"SET", {{"MuitipleRank", "1"}, {"RankMode", "0"}, {"dwDebugSN", debug}}}});
        serverB = new Server({{"SET", {{"MuitipleRank", "0"}, {"RankMode", "1"}, {"dwDebugSN", debug}}}});
        ASSERT_TRUE(serverA->ready()) << serverA->process().stdoutText();
        ASSERT_TRUE(serverB->ready()) << serverB->process().stdoutText();
    }
    static void TearDownTestSuite() {
        delete serverA;
        delete serverB;
        serverA = serverB = nullptr;
    }
    void SetUp() override {
        db = connectDb();
        ASSERT_TRUE(db);
        a = serverA->connect(1);
        b = serverB->connect(2);
        ASSERT_TRUE(a && b);
    }

    static Server* serverA;
    static Server* serverB;
    std::unique_ptr<MySqlConnection> db;
    std::unique_ptr<gsclient::Client> a, b;
};

Server* RankRequests::serverA = nullptr;
Server* RankRequests::serverB = nullptr;

TEST_F(RankRequests, KeysWithoutRowsAnswerTenBlanksWithMinus5) {
    for (bool couple : {true, false}) {
        SCOPED_TRACE(couple ? "couple" : "score");
        ListQuery q = query(11, 100, couple, 0xFFFF);
        auto list = a->queryList(q, kReplyWait);
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->complete);
        EXPECT_EQ(list->ref1, q.ref1);
        EXPECT_EQ(list->ref2, q.ref2);
        EXPECT_EQ(list->sn, 11u);
        EXPECT_EQ(list->family, couple ? 1 : 0);
        EXPECT_EQ(list->list.count, 10);
        EXPECT_EQ(list->list.result, -5);
        if (couple) {
            EXPECT_EQ(couples(list->list), toTen<CoupleView>({}, blankCouple()));
        } else {
            EXPECT_EQ(players(list->list), toTen<ScoreView>({}, blankPlayer()));
        }

        auto ext = a->queryExtendedList(q, kReplyWait);
        ASSERT_TRUE(ext);
        EXPECT_TRUE(ext->complete);
        EXPECT_EQ(ext->ref1, q.ref1);
        EXPECT_EQ(ext->ref2, q.ref2);
        EXPECT_EQ(ext->markerByte, 31);
        EXPECT_EQ(ext->zeroByte, 0);
        EXPECT_EQ(ext->family, couple ? 1 : 0);
        for (const ListBlock* block : {&ext->total, &ext->month, &ext->week}) {
            EXPECT_EQ(block->count, 10);
            EXPECT_EQ(block->result, -5);
            if (couple) {
                EXPECT_EQ(couples(*block), toTen<CoupleView>({}, blankCouple()));
            } else {
                EXPECT_EQ(players(*block), toTen<ScoreView>({}, blankPlayer()));
            }
        }
    }
}

// Results enter every table one after the other; an equal result goes below the stored one
// (RankMode 0); replies show the nickname from the game's player table as it is now.
TEST_F(RankRequests, CoupleResultsRankAndShowCurrentNicknames) {
    const uint32_t room = 102;
    setNick(*db, 1001, "男一号");
    setNick(*db, 2003, "女三号");
    const SeedCouple results[] = {{1001, 2001, "", "", 500}, {1002, 2002, "", "", 700}, {1003, 2003, "", "", 500}};
    for (const SeedCouple& c : results) {
        ASSERT_TRUE(a->coupleResult(coupleResult(room, c.m, c.f, c.hp)));
        // One at a time: two results of one key taken by two workers may merge in either order.
        ASSERT_TRUE(waitUntil([&] {
            for (const char* t : kCoupleTables)
                if (!holds(storedMaleSns(*db, t, coupleKey(room)), c.m)) return false;
            return true;
        }));
    }
    // Nicknames are never stored by results: a player missing from userinfo shows an empty one.
    std::vector<CoupleView> expected = toTen<CoupleView>(
        {{0, 1002, "", 2002, "", 700, 0}, {1, 1001, "男一号", 2001, "", 500, 0}, {2, 1003, "", 2003, "女三号", 500, 0}},
        blankCouple());
    for (int i = 3; i < 10; ++i) expected[i] = blankCouple(i);

    auto list = a->queryList(query(12, room, true), kReplyWait);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->list.result, 1);
    EXPECT_EQ(couples(list->list), expected);

    auto ext = a->queryExtendedList(query(12, room, true), kReplyWait);
    ASSERT_TRUE(ext);
    for (const ListBlock* block : {&ext->total, &ext->month, &ext->week}) {
        EXPECT_EQ(block->result, 1);
        EXPECT_EQ(couples(*block), expected);
    }

    setNick(*db, 1001, "改了名");
    list = a->queryList(query(12, room, true), kReplyWait);
    ASSERT_TRUE(list);
    EXPECT_EQ(std::get<2>(couples(list->list)[1]), "改了名");
}

// A stored row: its own nicknames stand in for players missing from userinfo, and the order of
// equals follows RankMode as the list is read (A keeps slot order, B puts the higher slot first
// except for the first place). Scores of equal value put the mid flag first in both.
TEST_F(RankRequests, StoredRowsShowFallbackNicknamesAndTieOrder) {
    const uint32_t room = 103;
    seedCoupleRow(*db, "couple_rank_new", coupleKey(room),
                  {{3001, 4001, "甲", "乙", 300}, {3002, 4002, "丙", "丁", 300, true}, {3003, 4003, "戊", "己", 300}});
    setNick(*db, 3002, "现名");
    seedScoreRow(*db, "game_rank_new", scoreKey(room, 0), {{5001, "庚", 900}, {5002, "辛", 900, true}});

    const CoupleView first{0, 3001, "甲", 4001, "乙", 300, 0};
    const CoupleView second{1, 3002, "现名", 4002, "丁", 300, 1};
    const CoupleView third{2, 3003, "戊", 4003, "己", 300, 0};
    std::vector<CoupleView> inSlotOrder = {first, second, third};
    for (int i = 3; i < 10; ++i) inSlotOrder.push_back(blankCouple(i));
    std::vector<CoupleView> laterFirst = {first, third, second};
    for (int i = 9; i >= 3; --i) laterFirst.push_back(blankCouple(i));

    auto listA = a->queryList(query(13, room, true), kReplyWait);
    auto listB = b->queryList(query(13, room, true), kReplyWait);
    ASSERT_TRUE(listA && listB);
    EXPECT_EQ(couples(listA->list), inSlotOrder);
    EXPECT_EQ(couples(listB->list), laterFirst);

    for (gsclient::Client* gs : {a.get(), b.get()}) {
        auto scores = gs->queryList(query(13, room, false), kReplyWait);
        ASSERT_TRUE(scores);
        EXPECT_EQ(scores->list.result, 1);
        auto got = players(scores->list);
        ASSERT_EQ(got.size(), 10u);
        EXPECT_EQ(got[0], ScoreView(1, 5002, "辛", 900, 1));
        EXPECT_EQ(got[1], ScoreView(0, 5001, "庚", 900, 0));
    }
}

// Every nickname of a reply is exact however its players are looked up: the current one for a
// player in userinfo (empty when it is NULL there), the stored one for a player missing from it,
// "虚位以待" for SN 0, the same answer for a player named twice, across twenty players of one
// list and across the three lists of an extended query.
TEST_F(RankRequests, EveryNicknameOfAListIsExact) {
    const uint32_t room = 110;
    std::vector<SeedCouple> total, month;
    for (int i = 0; i < 10; ++i) {
        // Slot 7 names the male of slot 0 again; the females of slots 5 to 9 are not in userinfo.
        const int32_t m = i == 7 ? 8100 : 8100 + i;
        total.push_back({m, 8200 + i, "存男" + std::to_string(i), "存女" + std::to_string(i), 1000 - i * 10});
    }
    month.push_back({8100, 8300, "月男", "月女", 50});  // 8100 is in the total list too
    seedCoupleRow(*db, "couple_rank_new", coupleKey(room), total);
    seedCoupleRow(*db, "couple_rank_month", coupleKey(room), month);
    seedScoreRow(*db, "game_rank_new", scoreKey(room, 0), {{8100, "存分一", 900}, {8400, "存分二", 800}});
    for (int i = 0; i < 10; ++i) setNick(*db, 8100 + i, "现男" + std::to_string(i));
    for (int i = 0; i < 5; ++i) setNick(*db, 8200 + i, "现女" + std::to_string(i));
    ASSERT_GE(db->Execute("REPLACE INTO vexora.userinfo (UserSN, UserNick) VALUES (8204, NULL)"), 1);

    std::vector<CoupleView> expectedTotal;
    for (int i = 0; i < 10; ++i) {
        const int m = i == 7 ? 0 : i;
        const std::string female = i < 4 ? "现女" + std::to_string(i) : i == 4 ? "" : "存女" + std::to_string(i);
        expectedTotal.push_back({i, 8100u + m, "现男" + std::to_string(m), 8200u + i, female, 1000 - i * 10, 0});
    }
    std::vector<CoupleView> expectedMonth = toTen<CoupleView>({{0, 8100, "现男0", 8300, "月女", 50, 0}}, blankCouple());
    for (int i = 1; i < 10; ++i) expectedMonth[i] = blankCouple(i);
    std::vector<ScoreView> expectedScores =
        toTen<ScoreView>({{0, 8100, "现男0", 900, 0}, {1, 8400, "存分二", 800, 0}}, blankPlayer());
    for (int i = 2; i < 10; ++i) expectedScores[i] = blankPlayer(i);

    auto list = a->queryList(query(14, room, true), kReplyWait);
    ASSERT_TRUE(list);
    EXPECT_EQ(couples(list->list), expectedTotal);
    auto scores = a->queryList(query(14, room, false), kReplyWait);
    ASSERT_TRUE(scores);
    EXPECT_EQ(players(scores->list), expectedScores);

    auto ext = a->queryExtendedList(query(14, room, true), kReplyWait);
    ASSERT_TRUE(ext);
    EXPECT_EQ(couples(ext->total), expectedTotal);
    EXPECT_EQ(couples(ext->month), expectedMonth);
    EXPECT_EQ(couples(ext->week), toTen<CoupleView>({}, blankCouple()));
    EXPECT_EQ(ext->week.result, -5);
    auto extScores = a->queryExtendedList(query(14, room, false), kReplyWait);
    ASSERT_TRUE(extScores);
    EXPECT_EQ(players(extScores->total), expectedScores);
}

// Score results carry the team flag into their key. A list query reads the team key only with the
// extension marker; without it, its Couple flag stands in for the team flag.
TEST_F(RankRequests, ScoreResultsAndListQueriesFollowTheTeamFlag) {
    const uint32_t room = 104;
    ASSERT_TRUE(a->scoreResult(scoreResult(room, 6001, 1000, 1)));
    ASSERT_TRUE(a->scoreResult(scoreResult(room, 6002, 2000, 0)));
    ASSERT_TRUE(waitUntil([&] {
        for (const char* t : kScoreTables) {
            if (!holds(storedPlayerSns(*db, t, scoreKey(room, 1)), 6001)) return false;
            if (!holds(storedPlayerSns(*db, t, scoreKey(room, 0)), 6002)) return false;
        }
        return true;
    }));
    struct Case {
        uint16_t marker;
        uint8_t team;
        uint32_t expectedSn;
    };
    for (const Case& c : {Case{0xFFFF, 1, 6001}, Case{0xFFFF, 0, 6002}, Case{0, 1, 6002}, Case{0x1234, 1, 6002}}) {
        SCOPED_TRACE("marker " + std::to_string(c.marker) + " team " + std::to_string(c.team));
        auto list = a->queryList(query(14, room, false, c.marker, c.team), kReplyWait);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->list.result, 1);
        EXPECT_EQ(std::get<1>(players(list->list)[0]), c.expectedSn);
    }
    auto ext = a->queryExtendedList(query(14, room, false, 0xFFFF, 1), kReplyWait);
    ASSERT_TRUE(ext);
    for (const ListBlock* block : {&ext->total, &ext->month, &ext->week}) {
        EXPECT_EQ(block->result, 1);
        EXPECT_EQ(players(*block)[0], ScoreView(0, 6001, "", 1000, 0));
    }
}

TEST_F(RankRequests, ExtendedQueryWithoutTheMarkerIsNotAnswered) {
    ListQuery q = query(15, 105, true, 0);
    ASSERT_TRUE(a->sendFrame(gsclient::encodeExtendedListQuery(q)));
    ASSERT_TRUE(serverA->process().waitForLog(3, "收到不符合的 查询请求 请查询 扩展版本"));
    // The next ranking reply on this connection answers the query that follows.
    ASSERT_TRUE(a->listQuery(query(16, 105, true)));
    gsclient::Frame f;
    ASSERT_EQ(a->receiveWhere(
                  f, [](const gsclient::Frame& fr) { return gsclient::frameCategory(fr) == 2; }, kReplyWait),
              gsclient::RecvStatus::Ok);
    EXPECT_EQ(gsclient::frameSubOpcode(f), 30);
    EXPECT_EQ(gsclient::decodeListReply(f)->sn, 16u);
}

// With MuitipleRank off a result changes only the total table, yet the extended reply still
// carries all three lists, month and week as they are stored.
TEST_F(RankRequests, SingleTableModeStillSendsThreeLists) {
    const uint32_t room = 106;
    seedCoupleRow(*db, "couple_rank_month", coupleKey(room), {{7001, 8001, "月男", "月女", 50}});
    ASSERT_TRUE(b->coupleResult(coupleResult(room, 7002, 8002, 60)));
    ASSERT_TRUE(waitUntil([&] { return holds(storedMaleSns(*db, "couple_rank_new", coupleKey(room)), 7002); }));
    // Results are entered in order of their tables; once the total holds it, month and week would too.
    ASSERT_TRUE(b->coupleResult(coupleResult(room, 7003, 8003, 70)));
    ASSERT_TRUE(waitUntil([&] { return holds(storedMaleSns(*db, "couple_rank_new", coupleKey(room)), 7003); }));
    EXPECT_FALSE(holds(storedMaleSns(*db, "couple_rank_month", coupleKey(room)), 7002));
    EXPECT_TRUE(storedMaleSns(*db, "couple_rank_week", coupleKey(room)).empty());

    auto ext = b->queryExtendedList(query(17, room, true), kReplyWait);
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->total.result, 1);
    EXPECT_EQ(std::get<1>(couples(ext->total)[0]), 7003u);
    EXPECT_EQ(std::get<1>(couples(ext->total)[1]), 7002u);
    EXPECT_EQ(ext->month.result, 1);
    EXPECT_EQ(couples(ext->month)[0], CoupleView(0, 7001, "月男", 8001, "月女", 50, 0));
    EXPECT_EQ(ext->week.result, -5);
    EXPECT_EQ(couples(ext->week), toTen<CoupleView>({}, blankCouple()));
}

TEST_F(RankRequests, DebugSnTracesEveryRequest) {
    gsclient::CoupleResult couple = coupleResult(107, 9001, kDebugSN, 10, "男方", "女方");
    ASSERT_TRUE(a->coupleResult(couple));
    EXPECT_TRUE(serverA->process().waitForLog(
        1,
        "收到 心数榜 入榜请求 [user 12345678-9abcdef0,  男 9001-男方, 女 70001-女方, RoomKink       6b, GameMode 1, "
        "MusicCode 1 , HeartPoint 10, MidMode 0] 推入任务池"));
    gsclient::ScoreResult score = scoreResult(107, kDebugSN, 123456789012LL);
    score.midMode = 7;
    ASSERT_TRUE(a->scoreResult(score));
    EXPECT_TRUE(serverA->process().waitForLog(
        1,
        "收到 分数榜 入榜请求 [user 12345678 sn 70001-玩家 , RoomKink       6b , GameMode 1 , MusicCode 1 , "
        "Score 123456789012 , MidMode 1] 推入任务池"));

    ASSERT_TRUE(a->queryList(query(kDebugSN, 108, true, 0xFFFF, 1), kReplyWait));
    EXPECT_TRUE(serverA->process().waitForLog(
        3,
        "收到 查询榜单请求 [User badf00d SN 70001, RoomKink       6c, GameMode 1, MusicCode 1, Couple 1 TeamMode 1]"));
    EXPECT_TRUE(serverA->process().waitForLog(3, "发送心数榜 -5 完成"));
    ASSERT_TRUE(a->queryList(query(kDebugSN, 108, false), kReplyWait));
    EXPECT_TRUE(serverA->process().waitForLog(3, "发送分数榜 -5 完成"));

    ASSERT_TRUE(a->queryExtendedList(query(kDebugSN, 108, false, 0xFFFF, 9), kReplyWait));
    EXPECT_TRUE(serverA->process().waitForLog(
        3,
        "收到 查询榜单请求[User badf00d SN 70001,  RoomKink       6c, GameMode 1, MusicCode 1, Couple 0 TeamMode 1] "
        "推入任务池"));
    EXPECT_TRUE(serverA->process().waitForLog(3, "发送分数榜 总 月 周 [-5 -5 -5] 完成"));
}

TEST_F(RankRequests, UnknownSubOpcodeClosesTheConnection) {
    ASSERT_TRUE(a->sendFrame(gsclient::FrameWriter(2, 12).u32(1).finish()));
    EXPECT_TRUE(a->waitClosed(kReplyWait));
    EXPECT_TRUE(serverA->waitForAnyLog("packetProc Error user : 1, 8, 0, 2, 12"));
    // The server goes on with the others.
    EXPECT_TRUE(b->queryList(query(18, 109, true), kReplyWait));
}

// Requests cut short read the missing fields as zero and the missing texts as empty; nothing is
// read beyond the packet and the connection stays.
TEST_F(RankRequests, ShortRequestsReadZerosAndKeepTheConnection) {
    // A bare list query: SN 0, key 0-0-0, score family.
    ASSERT_TRUE(a->sendFrame(gsclient::FrameWriter(2, 30).finish()));
    gsclient::Frame f;
    ASSERT_EQ(a->receiveKind(f, 2, 30, kReplyWait), gsclient::RecvStatus::Ok);
    auto reply = gsclient::decodeListReply(f);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sn, 0u);
    EXPECT_EQ(reply->family, 0);
    EXPECT_EQ(reply->list.result, -5);

    // A couple result cut after the male SN, and a score result whose nickname's length byte
    // promises more than the packet holds: both open no row (nicknames too short).
    ASSERT_TRUE(a->sendFrame(gsclient::FrameWriter(2, 10).u32(0).u32(0).u32(0).u32(0).u32(0).u32(9101).finish()));
    gsclient::Frame cut = gsclient::FrameWriter(2, 11).u32(0).u32(0).u32(9102).u8(200).bytes("x", 1).finish();
    ASSERT_TRUE(a->sendFrame(cut));
    // A well-formed result after them on the same connection is entered: the two before it are done.
    ASSERT_TRUE(a->coupleResult(coupleResult(0, 9103, 9203, 5)));
    ASSERT_TRUE(waitUntil([&] {
        return holds(storedMaleSns(*db, "couple_rank_week", "0-1-1-1"), 9103) &&
               holds(storedMaleSns(*db, "couple_rank_new", "0-1-1-1"), 9103);
    }));
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM couple_rank_new WHERE keyname = '0-0-0-1'"), "0");
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM game_rank_new WHERE rank_usersn1 = 9102"), "0");
    EXPECT_TRUE(a->queryList(query(19, 0, true), kReplyWait));
}

// Nicknames with quotes, backslashes, a GBK character whose second byte is a backslash and SQL
// text: results with them change no statement, and replies return them byte for byte.
TEST_F(RankRequests, HostileNicknamesAreReturnedByteForByte) {
    const uint32_t room = 110;
    const std::vector<std::string> nicks = {"O'Brien\"", "back\\slash", "\xD5\x5C'\xD5\x5C",
                                            "x'); DROP TABLE userinfo; --"};
    for (size_t i = 0; i < nicks.size(); ++i) {
        setNick(*db, 9301 + static_cast<uint32_t>(i), nicks[i]);
        ASSERT_TRUE(
            a->coupleResult(coupleResult(room, 9301 + static_cast<uint32_t>(i), 9401 + static_cast<uint32_t>(i),
                                         100 - static_cast<uint32_t>(i), nicks[i], nicks[nicks.size() - 1 - i])));
        ASSERT_TRUE(waitUntil([&] {
            return holds(storedMaleSns(*db, "couple_rank_week", coupleKey(room)), 9301 + static_cast<int32_t>(i));
        }));
    }
    auto list = a->queryList(query(20, room, true), kReplyWait);
    ASSERT_TRUE(list);
    for (size_t i = 0; i < nicks.size(); ++i) {
        EXPECT_EQ(std::get<1>(couples(list->list)[i]), 9301 + i);
        EXPECT_EQ(std::get<2>(couples(list->list)[i]), nicks[i]);
    }
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM vexora.userinfo WHERE UserSN BETWEEN 9301 AND 9304"), "4");
}

}  // namespace

namespace {

// An orderly stop closes the ranking queue and waits for the workers: results the server has
// taken in are still entered before the process ends.
TEST(RankServerStop, QueuedResultsAreEnteredBeforeTheProcessEnds) {
    auto db = connectDb();
    ASSERT_TRUE(db) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
    ASSERT_GE(db->Execute("DELETE FROM couple_rank_new WHERE keyname LIKE '120-1-%%'"), 0);
    // The stop waits for the queue however long a slow build takes to enter it.
    Server server({{"SET", {{"RankMode", "0"}, {"StopDrainMs", "600000"}}}});
    ASSERT_TRUE(server.ready());
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_TRUE(server.process().waitForLog(0, "Rank Server work mode 0"));
    EXPECT_TRUE(server.process().waitForLog(
        0, "Rank Mession Pool , worker thread count[" + std::to_string(processors) + "]"));

    auto gs = server.connect(1);
    ASSERT_TRUE(gs);
    constexpr int kResults = 2000;  // far more than the workers enter before the stop signal arrives
    for (int i = 0; i < kResults; ++i) {
        gsclient::CoupleResult r = coupleResult(120, 12000 + i, 13000 + i, 10);
        r.musicCode = static_cast<uint16_t>(i);
        ASSERT_TRUE(gs->coupleResult(r));
    }
    // Packets of one connection are handled in order: once this is answered, every result is queued.
    ASSERT_TRUE(gs->queryList(query(21, 121, true), kReplyWait));
    EXPECT_EQ(server.process().stop(SIGINT, 600), 0);
    EXPECT_NE(server.process().channel(0).find("app exit!"), std::string::npos);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM couple_rank_new WHERE keyname LIKE '120-1-%'"),
              std::to_string(kResults));
}

}  // namespace
