// The ban and broadcast logic against the real database, with connected game servers.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/Charset.h"
#include "GameServers.h"
#include "admin/AdminActions.h"
#include "log/Logger.h"
#include "support/ServerParts.h"

namespace {

using namespace admintest;

// Notices are checked on each of these connections in turn, so a broadcast that reached just one
// game server would fail the tests.
constexpr int kGameServers = 3;

class AdminLogicTest : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, because the initializer of dlg already calls
    // processPool().
    static void SetUpTestSuite() { initProcessPool(); }

    // A fatal failure here keeps the test body from running, so no test goes on with a null db.
    // The expectations read whole tables without a WHERE, so leftover rows would break them.
    void SetUp() override {
        db = side();
        ASSERT_TRUE(db) << "local MariaDB not reachable";
        cleanTables(*db);
    }

    // Leaves the block column at its default, which the tests read back as 0, meaning pending. The
    // nickname is passed as a %s argument, not as part of the format, and is escaped because some
    // tests use quotes and backslashes.
    void addBan(int32_t sn, const std::string& nick) {
        ASSERT_EQ(db->Execute("INSERT INTO pelmar.autoblock (usersn, usernick) VALUES (%d, '%s')", sn,
                              db->Escape(nick).c_str()),
                  1);
    }
    void addMember(uint32_t id, const std::string& nick) {
        ASSERT_EQ(db->Execute("INSERT INTO vexoralogin.member (id, usernick) VALUES (%u, '%s')", id,
                              db->Escape(nick).c_str()),
                  1);
    }
    void addRoomMessage(int32_t sn, const std::string& msg) {
        ASSERT_EQ(db->Execute("INSERT INTO pelmar.broad_msg (usersn, msg) VALUES (%d, '%s')", sn,
                              db->Escape(msg).c_str()),
                  1);
    }
    // Returns a single column, so tests that need the key beside the flag join them in SQL, as in
    // CONCAT(id, ':', block) giving "1401:1".
    std::vector<std::string> rows(const std::string& sql) { return column(*db, sql); }

    /// Sends a room message of the test's own through the same broadcast; the next notice every
    /// game server receives after a pass that sent nothing must be this one.
    void expectNothingBefore(const std::string& marker) {
        orvo::PacketPtr p = orvo::PacketManager::GetInstance().getPacket();
        ASSERT_NE(p, nullptr);
        p->write8(1).write8(8).write32(0).write32(0).writeString(marker);
        gs.broadcaster().sendToAll(std::move(p));
        for (int i = 0; i < kGameServers; ++i)
            EXPECT_EQ(gs.take(i, 1), (std::vector<Notice>{{8, 0, marker}})) << "GS " << i;
    }

    // The order is automatic handling, ban, room broadcast, then the text of the debug SN box. The
    // default text is a valid number, so handlers that also read the box do not log a refusal.
    TDlgControls controls(bool autoProcess, bool ban, bool room, const std::string& debugSN = "10000") {
        return TDlgControls{autoProcess, ban, room, debugSN};
    }

    std::unique_ptr<MySqlConnection> db;
    GameServers gs{kGameServers};
    std::vector<std::string> timerCalls;
    AdminActions dlg{testenv::pool(), AdminActions::Hooks{
        gs.broadcaster(),
        [this](uint32_t id, uint32_t ms) { timerCalls.push_back("set " + std::to_string(id) + " " + std::to_string(ms)); },
        [this](uint32_t id) { timerCalls.push_back("kill " + std::to_string(id)); },
        {},
        [](uint32_t sn) { testenv::settings().dwDebugSN.store(sn); },
        {}}};
};

// Nicknames and messages are stored and sent as GBK bytes, while log lines are compared as UTF-8.
// Tests therefore use gbk() for rows and notices, and u8s() or plain u8 literals for the expected
// log.
std::string gbk(const char8_t* utf8) { return utf8ToGbk(u8s(utf8)); }

TEST_F(AdminLogicTest, OneTimerPassKicksBlocksAndMarksEveryPendingBan) {
    const std::string nick3 = gbk(u8"舞者");
    addBan(101, "alpha");
    addBan(102, "beta");
    addBan(103, nick3);
    addBan(104, "done-before");
    ASSERT_GE(db->Execute("UPDATE pelmar.autoblock SET block = 1 WHERE usersn = 104"), 0);
    addMember(101, "alpha");
    addMember(102, "beta");
    addMember(103, nick3);
    addMember(200, "bystander");
    dlg.OnBanCheck(controls(false, true, false));
    ASSERT_TRUE(dlg.bBan.load());

    LogWatch log;
    dlg.OnTimer(AdminActions::kAutoProcessTimer);

    const std::vector<Notice> kicks{{6, 101, "alpha"}, {6, 102, "beta"}, {6, 103, nick3}};
    for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 3), kicks) << "GS " << i;
    const std::string nick3u = u8s(u8"舞者");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               line(6, u8"读取 3 组 待处理"),
                               line(5, u8"正在广播 踢出 SN 101 Nick alpha"), line(5, u8"SN 101 Nick alpha 已封号"),
                               line(5, u8"设置完成"),
                               line(5, u8"正在广播 踢出 SN 102 Nick beta"), line(5, u8"SN 102 Nick beta 已封号"),
                               line(5, u8"设置完成"),
                               line(5, u8s(u8"正在广播 踢出 SN 103 Nick ") + nick3u),
                               line(5, u8s(u8"SN 103 Nick ") + nick3u + u8s(u8" 已封号")),
                               line(5, u8"设置完成"),
                           }));
    EXPECT_EQ(rows("SELECT block FROM pelmar.autoblock ORDER BY usersn"),
              (std::vector<std::string>{"1", "1", "1", "1"}));
    EXPECT_EQ(rows("SELECT block FROM vexoralogin.member ORDER BY id"),
              (std::vector<std::string>{"1", "1", "1", "0"}));

    // The next pass finds nothing: it sends nothing and logs nothing.
    log.mark();
    dlg.OnTimer(AdminActions::kAutoProcessTimer);
    EXPECT_TRUE(log.lines().empty());
    expectNothingBefore("after the empty pass");
}

TEST_F(AdminLogicTest, WithoutBlockingABanOnlyKicksAndMarks) {
    addBan(301, "gamma");
    addMember(301, "gamma");
    ASSERT_FALSE(dlg.bBan.load());

    LogWatch log;
    dlg.OnTimer(AdminActions::kAutoProcessTimer);

    for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 1), (std::vector<Notice>{{6, 301, "gamma"}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line(6, u8"读取 1 组 待处理"),
                                                     line(5, u8"正在广播 踢出 SN 301 Nick gamma"),
                                                     line(5, u8"设置完成")}));
    EXPECT_EQ(rows("SELECT block FROM pelmar.autoblock"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(rows("SELECT block FROM vexoralogin.member"), (std::vector<std::string>{"0"}));
}

// Nicknames reach both UPDATE statements escaped: quotes, backslashes and GBK characters whose
// second byte is a backslash match exactly their own rows and nothing else.
TEST_F(AdminLogicTest, NicknamesWithQuotesAreEscapedInBothUpdates) {
    // Unescaped, the second name would make a WHERE true for all rows. In the last one the first
    // character ends in a backslash byte: escaping that took it for a separate backslash would
    // double it, leaving the quote behind it free to end the string.
    const std::string nicks[] = {"O'Brien", "x' OR '1'='1", "back\\slash'", gbk(u8"乗'") + "\\"};
    int32_t sn = 401;
    for (const auto& nick : nicks) {
        addBan(sn, nick);
        // The member row matches by nickname only: its id is not the SN.
        addMember(static_cast<uint32_t>(sn + 1000), nick);
        ++sn;
    }
    // Two decoys: member "O" would be hit if O'Brien were cut at its quote, and ban 999 would be
    // marked if the OR in the second name took effect.
    addMember(9999, "O");
    addBan(999, "innocent");
    dlg.OnBanCheck(controls(false, true, false));

    sn = 401;
    for (const auto& nick : nicks) {
        // A new watch for each name, so lines.back() is the last line of this BanUser call and not
        // of an earlier one.
        LogWatch log;
        // Calls the single operation instead of a timer pass, because a pass would also take up
        // the pending row 999 that has to stay untouched.
        dlg.BanUser(sn, nick);
        EXPECT_EQ(log.lines().back(), line(5, u8"设置完成")) << nick;
        for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 1), (std::vector<Notice>{{6, uint32_t(sn), nick}}));
        ++sn;
    }
    EXPECT_EQ(rows("SELECT CONCAT(id, ':', block) FROM vexoralogin.member ORDER BY id"),
              (std::vector<std::string>{"1401:1", "1402:1", "1403:1", "1404:1", "9999:0"}));
    EXPECT_EQ(rows("SELECT CONCAT(usersn, ':', block) FROM pelmar.autoblock ORDER BY usersn"),
              (std::vector<std::string>{"401:1", "402:1", "403:1", "404:1", "999:0"}));
}

// The login database's nickname must be byte-equal: not another case, not trailing blanks. A
// pending ban without a nickname blocks its SN only, not every member without a nickname.
TEST_F(AdminLogicTest, ABanBlocksOnlyTheMemberWithExactlyThatNickname) {
    addMember(1, "Alice");
    addMember(2, "alice");
    addMember(3, "Alice  ");
    addMember(4, "ALICE");
    addMember(5, "");
    addMember(6, "");
    // No member has id 70, so member 1 can only be reached through the nickname. Under a
    // comparison that ignores case and trailing blanks, as common MariaDB collations do, members
    // 2, 3 and 4 would match as well.
    addBan(70, "Alice");
    addBan(6, "");
    dlg.OnBanCheck(controls(false, true, false));

    dlg.BanUser(70, "Alice");
    EXPECT_EQ(rows("SELECT CONCAT(id, ':', block) FROM vexoralogin.member ORDER BY id"),
              (std::vector<std::string>{"1:1", "2:0", "3:0", "4:0", "5:0", "6:0"}));
    // With an empty nickname the SN is compared with the member id, so 6 is blocked, while 5,
    // whose nickname is just as empty, stays 0.
    dlg.BanUser(6, "");
    EXPECT_EQ(rows("SELECT CONCAT(id, ':', block) FROM vexoralogin.member ORDER BY id"),
              (std::vector<std::string>{"1:1", "2:0", "3:0", "4:0", "5:0", "6:1"}));
    // Both kicks are read at the end, since notices wait on the connection until a client takes
    // them.
    for (int i = 0; i < kGameServers; ++i)
        EXPECT_EQ(gs.take(i, 2), (std::vector<Notice>{{6, 70, "Alice"}, {6, 6, ""}})) << "GS " << i;
}

TEST_F(AdminLogicTest, TwoRoomMessagesOfOneSnAreBothSentAndTheSecondFindsNothingToMark) {
    const std::string hello = gbk(u8"大家好");
    addRoomMessage(501, hello);
    addRoomMessage(501, "second");
    addRoomMessage(502, "other");

    LogWatch log;
    dlg.OnTimer(AdminActions::kRoomBroadcastTimer);

    const std::vector<Notice> sent{{8, 501, hello}, {8, 501, "second"}, {8, 502, "other"}};
    for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 3), sent);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               line(6, u8"房间消息 3 组 待处理"),
                               line(5, u8"正在广播 房间消息 SN 501 msg 大家好"), line(5, u8"bup 设置完成"),
                               line(5, u8"正在广播 房间消息 SN 501 msg second"), line(5, u8"bup 未设置.."),
                               line(5, u8"正在广播 房间消息 SN 502 msg other"), line(5, u8"bup 设置完成"),
                           }));
    EXPECT_EQ(rows("SELECT bup FROM pelmar.broad_msg"), (std::vector<std::string>{"1", "1", "1"}));

    log.mark();
    dlg.OnTimer(AdminActions::kRoomBroadcastTimer);
    EXPECT_TRUE(log.lines().empty());
    expectNothingBefore("after the empty room pass");
}

// A message longer than a string field goes out cut at 255 bytes on a character boundary, never
// torn or emptied by a wrapped length, and the log says it was cut.
TEST_F(AdminLogicTest, ALongRoomMessageIsCutOnACharacterBoundaryAndLogged) {
    std::string wide, exact;
    for (int i = 0; i < 150; ++i) wide += gbk(u8"中");  // 300 bytes
    for (int i = 0; i < 128; ++i) exact += gbk(u8"中");  // 256 bytes: a length byte modulo 256 would be 0
    addRoomMessage(503, wide);
    addRoomMessage(504, exact);

    LogWatch log;
    dlg.OnTimer(AdminActions::kRoomBroadcastTimer);

    const std::vector<Notice> sent{{8, 503, wide.substr(0, 254)}, {8, 504, exact.substr(0, 254)}};
    for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 2), sent);
    std::vector<std::string> lines = log.lines();
    for (const char* cut : {"5|room message SN 503 cut from 300 to 254 bytes to fit its packet",
                            "5|room message SN 504 cut from 256 to 254 bytes to fit its packet"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), cut), lines.end()) << cut;
    EXPECT_EQ(rows("SELECT bup FROM pelmar.broad_msg"), (std::vector<std::string>{"1", "1"}));
}

// Without a database connection the loads log the empty pool, the single operations still send
// their notice, and every row stays pending for the next pass.
TEST_F(AdminLogicTest, WithoutAConnectionRowsStayPending) {
    addBan(601, "delta");
    addRoomMessage(602, "hi");
    ConnectionPool& pool = testenv::pool();
    std::vector<MySqlConnection*> held;
    while (pool.idleCount() > 0) held.push_back(pool.GetConnect());
    const int32_t savedPort = pool.port;
    pool.port = 1;  // nothing listens there: every new connection fails at once

    LogWatch log;
    dlg.OnTimer(AdminActions::kAutoProcessTimer);
    dlg.OnTimer(AdminActions::kRoomBroadcastTimer);
    dlg.OnLoad();
    const std::string empty = "2|mysql Pool IsEmpty, ConnectCount [" + std::to_string(pool.connectionDelta.load()) + "]!";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{empty, empty, empty}));
    expectNothingBefore("no pass without the database");

    log.mark();
    dlg.BanUser(601, "delta");
    dlg.BroadcastRoomMessage(602, "hi");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line(5, u8"正在广播 踢出 SN 601 Nick delta"), line(5, u8"未设置.."),
                                                     line(5, u8"正在广播 房间消息 SN 602 msg hi"),
                                                     line(5, u8"bup 未设置..")}));
    for (int i = 0; i < kGameServers; ++i)
        EXPECT_EQ(gs.take(i, 2), (std::vector<Notice>{{6, 601, "delta"}, {8, 602, "hi"}}));

    pool.port = savedPort;
    for (MySqlConnection* c : held) pool.ReleaseConnect(c);
    EXPECT_EQ(rows("SELECT block FROM pelmar.autoblock"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(rows("SELECT bup FROM pelmar.broad_msg"), (std::vector<std::string>{"0"}));

    // Back with the database, the next pass handles them.
    log.mark();
    dlg.OnTimer(AdminActions::kAutoProcessTimer);
    EXPECT_EQ(rows("SELECT block FROM pelmar.autoblock"), (std::vector<std::string>{"1"}));
    for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 1), (std::vector<Notice>{{6, 601, "delta"}}));
}

TEST_F(AdminLogicTest, LoadFillsTheListAndOkTakesTheHandledRowsOff) {
    LogWatch log;
    EXPECT_EQ(dlg.lastLoad(), LoadOutcome::None);
    dlg.OnLoad();
    EXPECT_TRUE(dlg.listRows().empty());
    EXPECT_EQ(dlg.lastLoad(), LoadOutcome::NoRows);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line(2, u8"读取到0行!")}));

    addBan(701, "eps");
    addBan(702, gbk(u8"玩家"));
    addBan(703, "zeta");
    dlg.OnLoad();
    EXPECT_EQ(dlg.lastLoad(), LoadOutcome::Rows);
    auto list = dlg.listRows();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].usersn, "701");
    EXPECT_EQ(list[0].usernick, "eps");
    EXPECT_EQ(list[1].usersn, "702");
    EXPECT_EQ(list[1].usernick, gbk(u8"玩家"));

    // Without the database OK still kicks, marks nothing, and every row stays listed.
    ConnectionPool& pool = testenv::pool();
    std::vector<MySqlConnection*> held;
    while (pool.idleCount() > 0) held.push_back(pool.GetConnect());
    const int32_t savedPort = pool.port;
    pool.port = 1;
    dlg.OnLoad();
    EXPECT_EQ(dlg.lastLoad(), LoadOutcome::NoConnection);
    EXPECT_EQ(dlg.listRows().size(), 3u);
    dlg.OnOK();
    pool.port = savedPort;
    for (MySqlConnection* c : held) pool.ReleaseConnect(c);
    const std::vector<Notice> kicks{{6, 701, "eps"}, {6, 702, gbk(u8"玩家")}, {6, 703, "zeta"}};
    for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 3), kicks);
    EXPECT_EQ(dlg.listRows().size(), 3u);
    EXPECT_EQ(rows("SELECT block FROM pelmar.autoblock ORDER BY usersn"), (std::vector<std::string>{"0", "0", "0"}));

    // With it, every handled row leaves the list, also one that someone else marked meanwhile
    // (nothing is set for it, but it is no longer pending).
    ASSERT_EQ(db->Execute("UPDATE pelmar.autoblock SET block = 1 WHERE usersn = 703"), 1);
    log.mark();
    dlg.OnOK();
    for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 3), kicks);
    EXPECT_EQ(rows("SELECT block FROM pelmar.autoblock ORDER BY usersn"), (std::vector<std::string>{"1", "1", "1"}));
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line(5, u8"设置完成")), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line(5, u8"未设置..")), 1);
    EXPECT_TRUE(dlg.listRows().empty());

    // A timer pass takes the rows it handles off the list as well.
    addBan(704, "eta");
    addBan(705, "theta");
    dlg.OnLoad();
    ASSERT_EQ(dlg.listRows().size(), 2u);
    ASSERT_EQ(db->Execute("UPDATE pelmar.autoblock SET block = 1 WHERE usersn = 705"), 1);
    dlg.OnTimer(AdminActions::kAutoProcessTimer);
    for (int i = 0; i < kGameServers; ++i) EXPECT_EQ(gs.take(i, 1), (std::vector<Notice>{{6, 704, "eta"}}));
    ASSERT_EQ(dlg.listRows().size(), 1u);
    EXPECT_EQ(dlg.listRows()[0].usersn, "705");
}

// A load whose statement fails empties the list and says so; the timer's loader finds nothing.
TEST_F(AdminLogicTest, AFailedLoadEmptiesTheList) {
    addBan(801, "iota");
    dlg.OnLoad();
    ASSERT_EQ(dlg.listRows().size(), 1u);
    // With the table renamed the connection still works and the statement itself fails, which
    // leads to QueryFailed and not to NoConnection.
    ASSERT_GE(db->Execute("RENAME TABLE pelmar.autoblock TO pelmar.autoblock_away"), 0);
    dlg.OnLoad();
    // Starts with a stale record to show that the loader clears its output even when the query
    // fails.
    std::vector<TBlockUser> records{{1, "stale"}};
    dlg.LoadPendingBans(records);
    // Renamed back before the results are checked, so a failing expectation cannot leave later
    // tests without the table.
    ASSERT_GE(db->Execute("RENAME TABLE pelmar.autoblock_away TO pelmar.autoblock"), 0);
    EXPECT_EQ(dlg.lastLoad(), LoadOutcome::QueryFailed);
    EXPECT_TRUE(dlg.listRows().empty());
    EXPECT_TRUE(records.empty());
}

TEST_F(AdminLogicTest, CheckBoxesStartAndStopTheTimersAndSetTheFlags) {
    LogWatch log;
    dlg.OnAutoProcess(controls(true, false, false));
    dlg.OnRoomBroadcastCheck(controls(true, false, true));
    dlg.OnBanCheck(controls(true, true, true));
    dlg.OnAutoProcess(controls(false, true, true));
    dlg.OnRoomBroadcastCheck(controls(false, true, false));
    dlg.OnBanCheck(controls(false, false, false));
    // Switching on first kills the timer and then sets it, here to 8000 ms; switching off only
    // kills it. The handler for the ban box makes no timer call, although the controls passed to
    // it also have the other two boxes ticked.
    EXPECT_EQ(timerCalls, (std::vector<std::string>{"kill 1", "set 1 8000", "kill 2", "set 2 8000", "kill 1", "kill 2"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line(5, u8"自动处理已开始"), line(5, u8"房间广播已开始"),
                                                     line(5, u8"已设为封号"), line(5, u8"自动处理已关闭"),
                                                     line(5, u8"房间广播已关闭"), line(5, u8"封号已关闭")}));
    EXPECT_FALSE(dlg.bAutoProcess.load());
    EXPECT_FALSE(dlg.bBan.load());
    EXPECT_FALSE(dlg.bRoomBroadcast.load());
}

TEST_F(AdminLogicTest, DebugSnTakesOnlyUnsignedNumbers) {
    std::atomic<uint32_t>& sn = testenv::settings().dwDebugSN;
    sn.store(10000);
    struct Case {
        const char* text;
        uint32_t expected;
    } cases[] = {{"4242", 4242},      {" 77 ", 77},      {"abc", 77},        {"", 77},          {"-1", 77},
                 {"12abc", 77},       {"4294967295", 4294967295u},           {"4294967296", 4294967295u},
                 {"0", 0},            {"1e3", 0},        {"0x10", 0},        {"+5", 0}};
    for (const auto& c : cases) {
        LogWatch log;
        dlg.OnSetDebugSN(controls(false, false, false, c.text));
        EXPECT_EQ(sn.load(), c.expected) << "'" << c.text << "'";
        uint32_t v = 0;
        if (!parseDebugSN(c.text, v)) {
            EXPECT_EQ(log.lines(), (std::vector<std::string>{"-1|" + gbkToUtf8(debugSNRefusedText())})) << c.text;
        }
    }
    // A check box reads the box too; a refused text leaves the SN and still sets the flag.
    dlg.OnBanCheck(controls(false, true, false, "x"));
    EXPECT_EQ(sn.load(), 0u);
    EXPECT_TRUE(dlg.bBan.load());
    sn.store(10000);
}

}  // namespace
