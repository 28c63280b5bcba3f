// Category 3 end to end: every music-list operation, its statements' effect on the tables and its
// reply, through the real server and the game-server client library.

#include <gtest/gtest.h>

#include <algorithm>

#include "ProtocolTestSupport.h"

using namespace prototest;
using gsclient::MusicHeader;
using gsclient::MusicResult;

namespace {

// The server is started with this number as dwDebugSN, and the tests that read reply traces use it
// as their player. The other tests use other numbers, so their replies can't be mistaken for the
// traced ones.
constexpr uint32_t kDebugSN = 80001;
constexpr uint32_t kGsNo = 7;

// The reference is derived from the player, so expectReply can compute it again instead of
// remembering what was sent: player 101 (0x65) gives 0xCAFE0065.
MusicHeader header(uint32_t sn) {
    MusicHeader h;
    h.word1 = 0xFFFFFFFF;
    h.ref = 0xCAFE0000 + sn;
    h.userSn = sn;
    return h;
}

// One server serves the whole suite, while each test gets its own database connection and
// game-server client. The tables are emptied once, before the server starts, so tests stay apart
// by using different player numbers. A test that shares a player with another, or needs a known
// start, calls clearUser first. The helpers send a request, wait for the reply and return its
// result code; stored then shows what the tables really hold.
class MusicLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto db = connectDb();
        ASSERT_TRUE(db) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt"), 0);
        ASSERT_GE(db->Execute("DELETE FROM my_music_list"), 0);
        // The small limits let a few requests reach them: five lists for a player, and three songs
        // as the MaxCount of a newly created list.
        server =
            new Server({{"SET", {{"nMaxTable", "5"}, {"nMaxFavorite", "3"}, {"dwDebugSN", std::to_string(kDebugSN)}}}});
        ASSERT_TRUE(server->ready()) << server->process().stdoutText();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        db = connectDb();
        ASSERT_TRUE(db);
        gs = server->connect(kGsNo);
        ASSERT_TRUE(gs);
    }

    // Each call sends one request and waits for its reply, checking the common header.
    MusicResult expectReply(uint8_t op, uint32_t sn) {
        // The wait is by operation, so a helper has to take its reply before the next request of
        // the same kind goes out.
        auto r = gs->awaitMusicResult(op, kReplyWait);
        EXPECT_TRUE(r) << "no reply to operation " << int(op);
        // ASSERT macros need a void function, so a missing reply is recorded as a failure and an
        // empty result returned. The caller's own checks then run without touching an empty
        // optional.
        if (!r) return {};
        EXPECT_TRUE(r->complete);
        EXPECT_EQ(r->header.gsNo, static_cast<int32_t>(kGsNo));
        EXPECT_EQ(r->header.ref, header(sn).ref);
        EXPECT_EQ(r->header.userSn, sn);
        return *r;
    }
    // The result is 1 when the list was made. The refusals the tests below see are -1 for a name
    // the player already has, -2 for too many lists and -3 for an insert that failed.
    int32_t create(uint32_t sn, const std::string& name) {
        EXPECT_TRUE(gs->musicCreate(header(sn), name));
        MusicResult r = expectReply(gsclient::kMusicCreate, sn);
        EXPECT_EQ(r.name, name);
        return r.result;
    }
    int32_t remove(uint32_t sn, const std::string& name) {
        EXPECT_TRUE(gs->musicDelete(header(sn), name));
        MusicResult r = expectReply(gsclient::kMusicDelete, sn);
        EXPECT_EQ(r.name, name);
        return r.result;
    }
    // The reply carries the old name first and the new one second, also when the result is 0
    // because no such list exists.
    int32_t rename(uint32_t sn, const std::string& from, const std::string& to) {
        EXPECT_TRUE(gs->musicRename(header(sn), from, to));
        MusicResult r = expectReply(gsclient::kMusicRename, sn);
        EXPECT_EQ(r.name, from);
        EXPECT_EQ(r.name2, to);
        return r.result;
    }
    int32_t add(uint32_t sn, const std::string& name, uint32_t code) {
        EXPECT_TRUE(gs->musicAdd(header(sn), name, code));
        MusicResult r = expectReply(gsclient::kMusicAdd, sn);
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.musicCode, code);
        return r.result;
    }
    int32_t removeSong(uint32_t sn, const std::string& name, uint32_t code) {
        EXPECT_TRUE(gs->musicRemove(header(sn), name, code));
        MusicResult r = expectReply(gsclient::kMusicRemove, sn);
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.musicCode, code);
        return r.result;
    }
    int32_t move(uint32_t sn, const std::string& from, uint32_t code, const std::string& to) {
        EXPECT_TRUE(gs->musicMove(header(sn), from, code, to));
        MusicResult r = expectReply(gsclient::kMusicMove, sn);
        EXPECT_EQ(r.name, from);
        EXPECT_EQ(r.musicCode, code);
        EXPECT_EQ(r.name2, to);
        return r.result;
    }

    /// The player's list names (raw bytes) and each one's sorted codes, from the tables.
    std::map<std::string, std::vector<int>> stored(uint32_t sn) {
        // Both tables go into one map. A song row whose list row is gone still makes an entry
        // under its name, so comparing the whole map also catches songs left behind by a delete or
        // rename.
        std::map<std::string, std::vector<int>> out;
        std::string where = " WHERE UserSN = " + std::to_string(sn);
        // Indexing the map is enough to create the entry, which is how a list without songs
        // appears with an empty vector. HEX keeps quotes, backslashes and GBK bytes intact on the
        // way back.
        for (auto& row : rows(*db, "SELECT HEX(TableName) FROM my_music_list_opt" + where, 1)) out[unhex(row[0])];
        for (auto& row : rows(*db, "SELECT HEX(TableName), MusicCode FROM my_music_list" + where, 2))
            out[unhex(row[0])].push_back(std::stoi(row[1]));
        // The queries have no ORDER BY, so the codes are sorted to make comparisons independent of
        // row order.
        for (auto& [name, codes] : out) std::sort(codes.begin(), codes.end());
        return out;
    }
    static std::string unhex(const std::string& hex) {
        std::string out;
        // Two digits make one byte: "D55C" becomes D5 5C. An empty string gives an empty name, and
        // an odd last digit would be ignored.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }
    // A failed ASSERT here leaves this helper but not the test that called it.
    void clearUser(uint32_t sn) {
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u", sn), 0);
        ASSERT_GE(db->Execute("DELETE FROM my_music_list WHERE UserSN = %u", sn), 0);
    }

    static Server* server;
    std::unique_ptr<MySqlConnection> db;
    std::unique_ptr<gsclient::Client> gs;
};

Server* MusicLists::server = nullptr;

using Lists = std::map<std::string, std::vector<int>>;

TEST_F(MusicLists, CreateKeepsNamesUniqueAndTheListLimit) {
    const uint32_t sn = 101;
    for (const char* name : {"一", "二", "三", "四"}) EXPECT_EQ(create(sn, name), 1) << name;
    // Four of the five places are taken, so the limit doesn't hide the check for a duplicate name.
    EXPECT_EQ(create(sn, "二"), -1);
    EXPECT_EQ(create(sn, std::string(200, 'n')), -3);  // longer than the column: nothing inserted
    // The two refused requests used up no place: the fifth list still fits, and the sixth is the
    // first to go over.
    EXPECT_EQ(create(sn, "五"), 1);
    EXPECT_EQ(create(sn, "六"), -2);
    EXPECT_EQ(create(sn, "二"), -2);  // the limit is checked first
    EXPECT_EQ(stored(sn), (Lists{{"一", {}}, {"二", {}}, {"三", {}}, {"四", {}}, {"五", {}}}));
    // Each new row took its MaxCount from nMaxFavorite. The comparison is done in SQL and comes
    // back as the text 1.
    EXPECT_EQ(scalar(*db, "SELECT MIN(MaxCount) = 3 AND MAX(MaxCount) = 3 FROM my_music_list_opt WHERE UserSN = 101"),
              "1");
}

TEST_F(MusicLists, DeleteAndRenameCarryTheSongs) {
    const uint32_t sn = 102;
    ASSERT_EQ(create(sn, "旧"), 1);
    ASSERT_EQ(create(sn, "空"), 1);
    ASSERT_EQ(add(sn, "旧", 11), 1);
    ASSERT_EQ(add(sn, "旧", 12), 1);
    EXPECT_EQ(rename(sn, "旧", "新"), 1);
    EXPECT_EQ(rename(sn, "无此歌单", "别的"), 0);
    // Both songs are now under the new name, and the rename of an unknown list created nothing.
    EXPECT_EQ(stored(sn), (Lists{{"新", {11, 12}}, {"空", {}}}));
    EXPECT_EQ(remove(sn, "新"), 1);
    EXPECT_EQ(remove(sn, "新"), 0);
    EXPECT_EQ(remove(sn, "空"), 1);
    // An empty map means that the songs 11 and 12 went with their list, since leftover song rows
    // would show up here.
    EXPECT_EQ(stored(sn), Lists{});
}

TEST_F(MusicLists, AddRemoveAndMoveSongsWithinLimits) {
    const uint32_t sn = 103;
    ASSERT_EQ(create(sn, "甲"), 1);
    ASSERT_EQ(create(sn, "乙"), 1);
    EXPECT_EQ(add(sn, "无", 1), -1);
    EXPECT_EQ(add(sn, "甲", 1), 1);
    EXPECT_EQ(add(sn, "甲", 1), 1);  // a song may be in a list twice
    EXPECT_EQ(add(sn, "甲", 2), 1);
    EXPECT_EQ(add(sn, "甲", 3), -2);            // MaxCount 3 reached
    EXPECT_EQ(add(sn, "乙", 4294967295u), -3);  // out of the column's range: nothing inserted
    EXPECT_EQ(stored(sn), (Lists{{"甲", {1, 1, 2}}, {"乙", {}}}));

    // For a move, -1 means that the target list does not exist, although the source holds the
    // song.
    EXPECT_EQ(move(sn, "甲", 1, "无"), -1);
    EXPECT_EQ(move(sn, "甲", 9, "乙"), -3);  // the source does not hold the song
    EXPECT_EQ(move(sn, "甲", 1, "乙"), 1);   // every copy moves
    EXPECT_EQ(stored(sn), (Lists{{"甲", {2}}, {"乙", {1, 1}}}));
    // The target now holds 1, 1 and 5, which is its MaxCount of 3, so the next move is refused
    // with -2.
    ASSERT_EQ(add(sn, "乙", 5), 1);
    EXPECT_EQ(move(sn, "甲", 2, "乙"), -2);

    EXPECT_EQ(removeSong(sn, "乙", 7), -1);
    EXPECT_EQ(removeSong(sn, "乙", 1), 1);  // every copy goes
    EXPECT_EQ(stored(sn), (Lists{{"甲", {2}}, {"乙", {5}}}));

    // The name is passed as a hex literal, so its bytes don't depend on quoting. The result of 1
    // confirms that the row was found and changed.
    ASSERT_EQ(db->Execute("UPDATE my_music_list_opt SET MaxCount = 0 WHERE UserSN = %u AND TableName = %s", sn,
                          hexText("乙").c_str()),
              1);
    EXPECT_EQ(add(sn, "乙", 6), -1);  // MaxCount 0 counts as no list
}

TEST_F(MusicLists, SendAllListsSendsASummaryAndOnePacketPerList) {
    const uint32_t sn = 104;
    // A player without lists still gets an answer, a summary with count 0, so the client need not
    // wait for a timeout.
    auto none = gs->queryAllLists(header(sn), kReplyWait);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->summary.count, 0);
    EXPECT_TRUE(none->summary.lists.empty());

    // Seeded directly: a list over its MaxCount, and one beyond what one packet carries.
    ASSERT_EQ(
        db->Execute("INSERT INTO my_music_list_opt VALUES (NULL, %u, 'small', 3), (NULL, %u, 'big', 5000)", sn, sn), 2);
    ASSERT_EQ(db->Execute("INSERT INTO my_music_list VALUES (NULL, %u, 'small', 1), (NULL, %u, 'small', 2), "
                          "(NULL, %u, 'small', 3), (NULL, %u, 'small', 4), (NULL, %u, 'small', 5)",
                          sn, sn, sn, sn, sn),
              5);
    std::string many;
    // All rows go into one INSERT, with a comma before each group except the first. 2001 songs is
    // one more than the server sends for a list.
    for (int code = 1; code <= 2001; ++code)
        many += (code > 1 ? "," : "") + std::string("(NULL, ") + std::to_string(sn) + ", 'big', " +
                std::to_string(code) + ")";
    ASSERT_EQ(db->Execute("INSERT INTO my_music_list VALUES %s", many.c_str()), 2001);

    auto all = gs->queryAllLists(header(sn), kReplyWait);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->summary.header.gsNo, static_cast<int32_t>(kGsNo));
    EXPECT_EQ(all->summary.header.userSn, sn);
    // The counts are asserted because the loop below indexes both vectors up to 2.
    ASSERT_EQ(all->summary.count, 2);
    ASSERT_EQ(all->lists.size(), 2u);
    // Keyed by name, since the test does not assume which of the two lists comes first.
    std::map<std::string, std::vector<uint16_t>> got;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(all->summary.lists[i].index, i);
        EXPECT_EQ(all->summary.lists[i].zero, 0);
        // The list packets follow in the summary's order.
        EXPECT_EQ(all->lists[i].name, all->summary.lists[i].name);
        EXPECT_TRUE(all->lists[i].complete);
        std::vector<uint16_t> codes = all->lists[i].codes;
        std::sort(codes.begin(), codes.end());
        got[all->lists[i].name] = codes;
    }
    ASSERT_EQ(got.count("small"), 1u);
    EXPECT_EQ(got["small"].size(), 4u);  // one more than MaxCount shows that it is over
    ASSERT_EQ(got.count("big"), 1u);
    // MaxCount is 5000 here, so it is the packet's cap of 2000 that cuts the 2001 stored songs;
    // the log line below names both numbers.
    EXPECT_EQ(got["big"].size(), 2000u);
    EXPECT_TRUE(server->process().waitForLog(3, "用户SN 104 歌单 table [2001] big size , limit count 2000  "));
}

TEST_F(MusicLists, UnknownOperationIsLoggedAndTheConnectionStays) {
    // The frame has a whole header for player 105 and an operation that the server does not know.
    // No reply is awaited; the log line shows that it was handled.
    ASSERT_TRUE(gs->sendFrame(gsclient::FrameWriter(3, 7).u32(0).u32(1).u32(105).finish()));
    EXPECT_TRUE(server->process().waitForLog(2, "MyMusicList 不支持的 opc 7  "));
    // A create on the same client proves that the connection survived.
    EXPECT_EQ(create(105, "还在"), 1);
}

// Names with quotes, backslashes, a GBK character whose second byte is a backslash and SQL text go
// through every operation and come back byte for byte; no statement changes shape.
TEST_F(MusicLists, HostileNamesAreStoredAndReturnedByteForByte) {
    const uint32_t sn = 106, bystander = 107;
    clearUser(sn);
    ASSERT_EQ(create(bystander, "别人的"), 1);
    // In the GBK name the byte 5C belongs to a character, while the quote after it is a real one.
    // Escaping that worked byte by byte would treat the two alike. The SQL name tries to close the
    // string and start a statement of its own.
    const std::string quote = "it's \"q\"", backslash = "a\\b\\", gbk = "\xD5\x5C\xD5\x5C'",
                      sql = "x'; DELETE FROM my_music_list_opt; --";
    for (const std::string& name : {quote, backslash, gbk, sql}) EXPECT_EQ(create(sn, name), 1);
    // The duplicate check has to find the very bytes stored just before, so it covers the name in
    // a lookup as well as in an insert.
    EXPECT_EQ(create(sn, gbk), -1);
    EXPECT_EQ(add(sn, gbk, 1), 1);
    EXPECT_EQ(add(sn, sql, 2), 1);
    EXPECT_EQ(move(sn, gbk, 1, backslash), 1);
    EXPECT_EQ(rename(sn, quote, "\xD5\x5C"), 1);
    EXPECT_EQ(removeSong(sn, sql, 2), 1);
    // Song 1 moved to the backslash list, song 2 was removed again, and the list with quotes now
    // has the bare GBK name.
    EXPECT_EQ(stored(sn), (Lists{{"\xD5\x5C", {}}, {backslash, {1}}, {gbk, {}}, {sql, {}}}));

    auto all = gs->queryAllLists(header(sn), kReplyWait);
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (const auto& item : all->summary.lists) names.push_back(item.name);
    // Both sides are sorted, as the order of the lists in the summary is not what is tested.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"\xD5\x5C", backslash, gbk, sql};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(remove(sn, sql), 1);
    // Another player's list is still there, which it would not be if the DELETE inside the name
    // had run.
    EXPECT_EQ(stored(bystander), (Lists{{"别人的", {}}}));
}

// Short requests read missing fields as zero and missing names as empty, and run with them.
TEST_F(MusicLists, ShortRequestsRunWithZerosAndEmptyNames) {
    // A missing player number reads as 0, so the rows of these requests belong to player 0.
    clearUser(0);
    ASSERT_TRUE(gs->sendFrame(gsclient::FrameWriter(3, 1).u32(0).finish()));  // no reference, no SN, no name
    auto created = gs->awaitMusicResult(gsclient::kMusicCreate, kReplyWait);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->result, 1);
    EXPECT_EQ(created->name, "");
    EXPECT_EQ(created->header.userSn, 0u);
    EXPECT_EQ(stored(0), (Lists{{"", {}}}));

    const uint8_t bare[] = {3, 0, 3};  // only the category: send all lists of player 0
    // Sent raw because the frame ends before the operation. That too reads as 0, and the answer is
    // awaited as category 3, operation 0.
    ASSERT_TRUE(gs->sendRaw(bare, sizeof bare));
    gsclient::Frame f;
    ASSERT_EQ(gs->receiveKind(f, 3, 0, kReplyWait), gsclient::RecvStatus::Ok);
    auto summary = gsclient::decodeMusicSummary(f);
    ASSERT_TRUE(summary);
    // The one list is the one with the empty name created above.
    EXPECT_EQ(summary->count, 1);
    clearUser(0);
}

// A name with a line feed and an ESC sequence stays inside its own line, escaped; its GBK bytes
// are written as they are.
TEST_F(MusicLists, ANameCannotForgeALogLine) {
    clearUser(kDebugSN);
    // The text after the line feed looks like the start of a log line, and ESC [2J would clear a
    // terminal that shows the log.
    const std::string forged = "调\n[2027-01-05 03:00:00.000] forged-by-gs \x1b[2J";
    EXPECT_EQ(create(kDebugSN, forged), 1);
    EXPECT_TRUE(server->process().waitForLog(
        1, "回复 创建新歌单 请求 [调\\n[2027-01-05 03:00:00.000] forged-by-gs \\x1B[2J] r 1"));
    // Read after waitForLog has found the reply's line, so the two searches below can't pass
    // merely because nothing was written yet.
    const std::string ch1 = server->process().channel(1);
    EXPECT_EQ(ch1.find("\n[2027-01-05 03:00:00.000] forged"), std::string::npos) << ch1;
    EXPECT_EQ(ch1.find('\x1b'), std::string::npos);
    EXPECT_EQ(server->process().stdoutText().find('\x1b'), std::string::npos);
    clearUser(kDebugSN);
}

TEST_F(MusicLists, DebugSnTracesTheReplies) {
    // The test about forged log lines uses the same player, and the count of one list expected
    // below needs a clean start.
    clearUser(kDebugSN);
    EXPECT_EQ(create(kDebugSN, "调试"), 1);
    EXPECT_TRUE(server->process().waitForLog(1, "回复 创建新歌单 请求 [调试] r 1"));
    EXPECT_EQ(add(kDebugSN, "调试", 42), 1);
    EXPECT_TRUE(server->process().waitForLog(1, "回复 歌单加歌 [调试] [r 1, 42]"));
    // A refused operation is traced too, with its result of -1.
    EXPECT_EQ(move(kDebugSN, "调试", 42, "无"), -1);
    EXPECT_TRUE(server->process().waitForLog(1, "回复 移动歌曲 [调试]->[无] [r -1, 42]"));
    EXPECT_EQ(rename(kDebugSN, "调试", "调试2"), 1);
    EXPECT_TRUE(server->process().waitForLog(1, "回复 改变歌单名 请求 [调试]-[调试2] r 1"));
    ASSERT_TRUE(gs->queryAllLists(header(kDebugSN), kReplyWait));
    // This trace goes to channel 3, unlike the replies to single operations, which are on channel
    // 1. The number in brackets is the player's one list.
    EXPECT_TRUE(server->process().waitForLog(3, "发送所有歌单 table [1]"));
    // Removing song 42 under the new name works only because the rename carried it along.
    EXPECT_EQ(removeSong(kDebugSN, "调试2", 42), 1);
    EXPECT_TRUE(server->process().waitForLog(1, "回复 歌单删歌 [调试2] [r 1, 42]"));
    EXPECT_EQ(remove(kDebugSN, "调试2"), 1);
    EXPECT_TRUE(server->process().waitForLog(1, "回复 删除歌单 请求 [调试2] r 1"));
}

}  // namespace
