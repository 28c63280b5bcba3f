// The ranking stores, the hot-music counter and the key locks against the real local MariaDB.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "app/GameConfig.h"
#include "db/ConnectionPool.h"
#include "db/MySqlConnection.h"
#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "base/Thread.h"
#include "rank/HeartRankStore.h"
#include "rank/RankStatements.h"
#include "rank/ScoreRankStore.h"
#include "support/TestEnv.h"
#include "support/ServerParts.h"

namespace {

// Set by main before a test or child role uses it. The parent hands this path to its child
// processes, so all of them work under one directory, which the parent removes at the end.
std::string g_tempDir;

// Returns null when the server can't be reached, so callers must check before use: SetUp asserts
// on it and enterChild exits with 2. The connection speaks GBK, which is why the byte lengths in
// the cases below count two bytes for a Chinese character.
std::unique_ptr<MySqlConnection> connect() {
    testenv::DbSettings s = testenv::db();
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), kRankDatabase, s.port, "gbk")) return nullptr;
    return db;
}

// A file that can't be opened gives an empty string, not an error. A check that some text is
// absent would then pass on its own, so it needs a check beside it that finds something in the
// same file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// Text of a channel's log file after every queued line is written.
std::string channelLog(int channel) {
    // Log lines are queued and written later. Without the flush a line just logged could still be
    // missing from the file.
    Logger::GetInstance().flush();
    return readFile(Logger::GetInstance().channelPath(channel));
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A couple as stored: (m_sn, f_sn, HeartPoint, mid).
struct C {
    int32_t m, f, hp;
    bool mid = false;
    // Equality covers just these four fields, so a row comparison says nothing about nicknames or
    // lasttime. Tests that care about those read the columns themselves.
    bool operator==(const C& o) const { return m == o.m && f == o.f && hp == o.hp && mid == o.mid; }
};
std::ostream& operator<<(std::ostream& os, const C& c) {
    return os << "(" << c.m << "," << c.f << "," << c.hp << (c.mid ? ",mid" : "") << ")";
}

// A player as stored: (usersn, score, mid).
struct P {
    int32_t sn;
    int64_t score;
    bool mid = false;
    bool operator==(const P& o) const { return sn == o.sn && score == o.score && mid == o.mid; }
};
std::ostream& operator<<(std::ostream& os, const P& p) {
    return os << "(" << p.sn << "," << p.score << (p.mid ? ",mid" : "") << ")";
}

// Pads an expected list with zero couples up to the full row, since a stored row has all its slots
// whether filled or not. Three couples given in a ten-slot row are followed by seven (0,0,0)
// slots.
std::vector<C> couplesWithEmpties(std::vector<C> slots) {
    slots.resize(kRankSlots, C{0, 0, 0});
    return slots;
}
std::vector<P> playersWithEmpties(std::vector<P> slots) {
    slots.resize(kRankSlots, P{0, 0});
    return slots;
}

// SetUp empties these before each test. Tables that a test creates for itself aren't listed here;
// that test has to drop them.
const char* const kTables[] = {"couple_rank_new", "couple_rank_month", "couple_rank_week", "game_rank_new",
                               "game_rank_month", "game_rank_week",    "hot_music_rank"};

// Gives each test its own connection, empty ranking tables and known settings. The seed helpers
// write rows with plain SQL, past the stores, while the row readers use the stores' own read
// statements and slot parsers to show what is in the table.
class RankStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = connect();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // a null connection.
        ASSERT_TRUE(db) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
        // Zero deleted rows is a success, as the table may be empty already; only a negative
        // result means that the statement failed.
        for (const char* t : kTables) ASSERT_GE(db->Execute("DELETE FROM `%s`", t), 0) << t;
        // The settings are one object shared by the whole process, and tests change it without
        // restoring it. Setting these fields again here keeps a RankMode or a hot-music switch
        // from leaking into the next test.
        GameConfig& cfg = testenv::settings();
        cfg.RankMode = 0;
        cfg.MuitipleRank = false;
        cfg.bUpHotMusicRank = false;
        cfg.bOutRankLog = false;
        // No result entered by these tests carries this SN. The trace test replaces it with 4242.
        cfg.dwDebugSN.store(999999999);
    }

    // Returns the first column of the first row as text. A failed query and an empty result both
    // give "<no row>", so the two can't be told apart here. The SQL goes in as an argument of
    // "%s", so a percent sign in it isn't read as a format.
    std::string scalar(const std::string& sql) {
        if (!db->Query("%s", sql.c_str()) || !db->FetchRow()) return "<no row>";
        return db->readstr();
    }

    // ASSERT leaves only this helper, not the test that called it: after a failed statement the
    // test is marked as failed but runs on.
    void exec(const std::string& sql) { ASSERT_GE(db->Execute("%s", sql.c_str()), 0) << sql; }

    /// The ten slots of the key's first row, in slot order, as the table holds them.
    std::vector<C> coupleRow(const char* table, const std::string& key) {
        // Stays empty when the query fails or the key has no row. Expected lists are padded to the
        // full row, so a missing row can't compare equal to a row of empty slots.
        std::vector<C> out;
        if (!db->Query("%s", HeartReadStatement(table, key).c_str()) || !db->FetchRow()) return out;
        for (size_t i = 0; i < kRankSlots; ++i) {
            // readstr hands out the columns one after another, so the whole group of a slot has to
            // be read before the next slot begins. Each group is parsed as if it were the first,
            // hence the index 0.
            std::string cols[kHeartSlotColumns];
            for (auto& c : cols) c = db->readstr();
            THeartrankinfo e = HeartSlotFromColumns(cols, 0);
            out.push_back({e.m_sn, e.f_sn, e.HeartPoint, e.mid});
        }
        return out;
    }

    // The score counterpart of coupleRow, with the same rule: an empty list means that no row was
    // read, and with several rows for a key just the first is returned.
    std::vector<P> scoreRow(const char* table, const std::string& key) {
        std::vector<P> out;
        if (!db->Query("%s", ScoreReadStatement(table, key).c_str()) || !db->FetchRow()) return out;
        for (size_t i = 0; i < kRankSlots; ++i) {
            std::string cols[kScoreSlotColumns];
            for (auto& c : cols) c = db->readstr();
            Trankinfo e = ScoreSlotFromColumns(cols, 0);
            out.push_back({e.usersn, e.score, e.mid});
        }
        return out;
    }

    /// A stored couple row with nicknames mN/fN in the filled slots and an old lasttime.
    void seedCouples(const std::string& table, const std::string& key, const std::vector<C>& slots) {
        // Builds one INSERT with the columns numbered from 1. A single slot {1, 2, 100} gives
        // m_sn1 = 1, f_sn1 = 2, m_nick1 = 'm1', f_nick1 = 'f1', HeartPoint1 = 100 and mid1 = 0.
        // Slots not given keep the table's defaults. The key is put in unescaped, so it must not
        // contain quotes.
        std::string cols = "keyname, lasttime", vals = "'" + key + "', '2001-01-01 00:00:00'";
        for (size_t i = 0; i < slots.size(); ++i) {
            std::string n = std::to_string(i + 1);
            cols += ", m_sn" + n + ", f_sn" + n + ", m_nick" + n + ", f_nick" + n + ", HeartPoint" + n + ", mid" + n;
            vals += ", " + std::to_string(slots[i].m) + ", " + std::to_string(slots[i].f) + ", 'm" + n + "', 'f" + n +
                    "', " + std::to_string(slots[i].hp) + ", " + (slots[i].mid ? "1" : "0");
        }
        exec("INSERT INTO `" + table + "` (" + cols + ") VALUES (" + vals + ")");
    }

    void seedPlayers(const std::string& table, const std::string& key, const std::vector<P>& slots) {
        // Same scheme as seedCouples, with nicknames pN. The column names, rank_scroe included,
        // have to be spelled as the table spells them. The old lasttime lets a test see whether a
        // later write touched the row.
        std::string cols = "keyname, lasttime", vals = "'" + key + "', '2001-01-01 00:00:00'";
        for (size_t i = 0; i < slots.size(); ++i) {
            std::string n = std::to_string(i + 1);
            cols += ", rank_usersn" + n + ", rank_scroe" + n + ", rank_nick" + n + ", rank_mid" + n;
            vals += ", " + std::to_string(slots[i].sn) + ", " + std::to_string(slots[i].score) + ", 'p" + n + "', " +
                    (slots[i].mid ? "1" : "0");
        }
        exec("INSERT INTO `" + table + "` (" + cols + ") VALUES (" + vals + ")");
    }

    std::string checksum(const std::string& table) {
        if (!db->Query("CHECKSUM TABLE `%s`", table.c_str()) || !db->FetchRow()) return "<none>";
        // CHECKSUM TABLE answers with the table name first and the checksum second, so the first
        // column is read and dropped.
        db->readstr();
        return db->readstr();
    }

    // Gives "<no row>" for a song that was not counted yet, so an expected "1" also proves that
    // the row was created.
    std::string hotCount(const std::string& key) {
        return scalar("SELECT number FROM hot_music_rank WHERE keyname = '" + key + "'");
    }

    std::unique_ptr<MySqlConnection> db;
};

// With no row for the key, a result either opens one and takes slot 1, or is refused with -5 and
// leaves no row. The points must be above zero and both nicknames at least two bytes long. SN 0 is
// accepted here, unlike when a row exists.
TEST_F(RankStoreTest, FirstCoupleResultOpensTheRowOrIsRefused) {
    struct Case {
        int32_t m, f, hp;
        const char* mNick;
        const char* fNick;
        bool mid;
        int result;
    } cases[] = {
        {10, 20, 1, "ab", "cd", true, 1},   {10, 20, 0, "ab", "cd", false, -5}, {10, 20, -3, "ab", "cd", false, -5},
        {10, 20, 5, "a", "cd", false, -5},  {10, 20, 5, "ab", "c", false, -5},  {10, 20, 5, nullptr, "cd", false, -5},
        {0, 20, 1, "ab", "cd", false, 1},   {10, 20, 7, "中", "文", false, 1},  // two GBK bytes each
    };
    // Every case gets its own song number, refused ones too, so each starts without a row. The
    // first key is 3-1-100-1.
    uint16_t music = 100;
    for (const Case& c : cases) {
        std::string key = CoupleKey(3, 1, music);
        SCOPED_TRACE(key);
        EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "couple_rank_new", c.m, c.mNick, c.f, c.fNick, 3, 1, music, c.hp, c.mid),
                  c.result);
        if (c.result == 1) {
            EXPECT_EQ(coupleRow("couple_rank_new", key), couplesWithEmpties({{c.m, c.f, c.hp, c.mid}}));
            // Opening a couple row sets lasttime but leaves both nicknames null. The score table
            // differs: its new row has a null lasttime as well.
            EXPECT_EQ(scalar("SELECT lasttime IS NOT NULL AND m_nick1 IS NULL AND f_nick1 IS NULL FROM couple_rank_new "
                             "WHERE keyname = '" + key + "'"),
                      "1");
        } else {
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM couple_rank_new WHERE keyname = '" + key + "'"), "0");
        }
        ++music;
    }
}


// The score rules are looser on nicknames: one byte is enough, while null and empty are refused
// with -5. The score must be above zero, and 5000000000 checks that a value beyond 32 bits
// survives opening a row.
TEST_F(RankStoreTest, FirstScoreOpensTheRowOrIsRefused) {
    struct Case {
        int32_t sn;
        int64_t score;
        const char* nick;
        bool mid;
        int result;
    } cases[] = {
        {7, 1, "a", false, 1},   {7, 0, "a", false, -5}, {7, -1, "a", false, -5},
        {7, 10, "", false, -5},  {7, 10, nullptr, false, -5}, {8, 5000000000LL, "big", true, 1},
        {0, 5, "a", false, 1},  // with no row yet the SN plays no part
    };
    uint16_t music = 200;
    for (const Case& c : cases) {
        std::string key = ScoreKey(3, 1, music, 0);
        SCOPED_TRACE(key);
        EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_new", c.sn, c.nick, 3, 1, music, c.score, c.mid, 0), c.result);
        if (c.result == 1) {
            EXPECT_EQ(scoreRow("game_rank_new", key), playersWithEmpties({{c.sn, c.score, c.mid}}));
            // The new-row statement sets neither the nickname nor lasttime.
            EXPECT_EQ(scalar("SELECT lasttime IS NULL AND rank_nick1 IS NULL FROM game_rank_new WHERE keyname = '" +
                             key + "'"),
                      "1");
        } else {
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM game_rank_new WHERE keyname = '" + key + "'"), "0");
        }
        ++music;
    }
}

TEST_F(RankStoreTest, CoupleRewriteMovesSlotsAndNeverWritesNicknames) {
    // a and b tie at 100 so that the place of a third couple with 100 points shows how ties are
    // settled. Two keys hold the same start, because the first insert changes its row and the
    // second needs an untouched one.
    const C a{1, 2, 100}, b{3, 4, 100}, c{5, 6, 50};
    const std::string key0 = CoupleKey(4, 1, 10), key1 = CoupleKey(4, 1, 11);
    seedCouples("couple_rank_month", key0, {a, b, c});
    seedCouples("couple_rank_month", key1, {a, b, c});

    // With RankMode 0 the new couple goes behind both ties and takes slot 3, even though mid is
    // set; for couples mid doesn't win a tie. c moves down to slot 4.
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "couple_rank_month", 7, "mm", 8, "ff", 4, 1, 10, 100, true), 3);
    EXPECT_EQ(coupleRow("couple_rank_month", key0), couplesWithEmpties({a, b, {7, 8, 100, true}, c}));
    // Nicknames stay in the columns where they were; only the list replies read them.
    EXPECT_EQ(scalar("SELECT CONCAT_WS(',', m_nick1, f_nick3, IFNULL(m_nick4, 'null')) FROM couple_rank_month "
                     "WHERE keyname = '" + key0 + "'"),
              "m1,f3,null");
    // The seeded lasttime is from 2001, so a later value can only come from the rewrite.
    EXPECT_EQ(scalar("SELECT lasttime > '2001-01-01 00:00:00' FROM couple_rank_month WHERE keyname = '" + key0 + "'"),
              "1");

    testenv::settings().RankMode = 1;
    // With RankMode 1 the new couple goes ahead of the last entry it ties with, not ahead of all
    // of them: a keeps slot 1, the new couple takes slot 2 and b drops to 3.
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "couple_rank_month", 7, "mm", 8, "ff", 4, 1, 11, 100, false), 2);
    EXPECT_EQ(coupleRow("couple_rank_month", key1), couplesWithEmpties({a, {7, 8, 100}, b, c}));
}

TEST_F(RankStoreTest, CoupleResultThatLeavesTheTopTenAloneWritesNothing) {
    // Fills all ten slots with 200 down to 110 points in steps of 10. Couple 103-203 therefore has
    // 170, and the entry to beat is the last one, 109-209 with 110.
    std::vector<C> full;
    for (int i = 0; i < 10; ++i) full.push_back({100 + i, 200 + i, 200 - 10 * i});
    const std::string key = CoupleKey(4, 2, 12);
    seedCouples("couple_rank_new", key, full);
    // The checksum covers the whole table, so an equal value after the cases shows that no column
    // changed, not just that the ranking looks the same.
    const std::string before = checksum("couple_rank_new");

    struct Case {
        int32_t m, f, hp;
        bool mid;
    } unchanged[] = {
        {9, 9, 100, false},    // below every entry
        {9, 9, 110, false},    // ties the last entry, RankMode 0
        {103, 203, 160, false},  // a stored couple with fewer points
        {103, 203, 170, true},   // the same points again; mid alone is no change
        {0, 9, 500, false},    // SN 0 with an existing row
        {9, 0, 500, false},
    };
    // Each case returns 0, meaning that the couple got no new place. That differs from -5, which
    // refuses a result for a key without a row.
    for (const Case& c : unchanged) {
        EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "couple_rank_new", c.m, "mm", c.f, "ff", 4, 2, 12, c.hp, c.mid), 0)
            << c.m << "-" << c.f << " " << c.hp;
    }
    EXPECT_EQ(checksum("couple_rank_new"), before);
    EXPECT_EQ(scalar("SELECT lasttime FROM couple_rank_new WHERE keyname = '" + key + "'"), "2001-01-01 00:00:00");

    // RankMode 1: the tie with the last entry takes its slot.
    testenv::settings().RankMode = 1;
    // The row was full, so taking slot 10 pushes couple 109-209 out of the ranking.
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "couple_rank_new", 9, "mm", 9, "ff", 4, 2, 12, 110, false), 10);
    EXPECT_EQ(coupleRow("couple_rank_new", key)[9], (C{9, 9, 110}));
}

TEST_F(RankStoreTest, ScoreRewriteRulesAndSixtyFourBitScores) {
    const std::string key = ScoreKey(6, 1, 20, 1);
    seedPlayers("game_rank_week", key, {{5, 2000}, {7, 900}, {6, 500}});
    const std::string before = checksum("game_rank_week");

    // Three results that must change nothing: 800 is below player 7's stored 900, SN 0 can't enter
    // an existing row, and an empty nickname is turned away. Here the last one gives 0, while
    // without a row it would give -5.
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_week", 7, "p7", 6, 1, 20, 800, false, 1), 0);
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_week", 0, "p0", 6, 1, 20, 9999, false, 1), 0);
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_week", 9, "", 6, 1, 20, 9999, false, 1), 0);
    EXPECT_EQ(checksum("game_rank_week"), before);

    // Player 7 improves from 900 to 1000 and stays in slot 2 behind 2000. The old entry is
    // replaced, so the player appears once in the final list.
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_week", 7, "p7", 6, 1, 20, 1000, false, 1), 2);
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_week", 8, "p8", 6, 1, 20, 500, true, 1), 3);  // mid beats the stored tie
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_week", 9, "p9", 6, 1, 20, 5000000000LL, false, 1), 1);
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would be 1 and rank last, so slot 2 proves that
    // the comparison uses all 64 bits.
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_week", 10, "pa", 6, 1, 20, 4294967297LL, false, 1), 2);
    EXPECT_EQ(scoreRow("game_rank_week", key), playersWithEmpties({{9, 5000000000LL},
                                                            {10, 4294967297LL},
                                                            {5, 2000},
                                                            {7, 1000},
                                                            {8, 500, true},
                                                            {6, 500}}));
    // Reads the column as text, past the slot parser, so a narrowing in the parser couldn't hide
    // one in the table.
    EXPECT_EQ(scalar("SELECT rank_scroe1 FROM game_rank_week WHERE keyname = '" + key + "'"), "5000000000");
    // The team flag is the key's fourth part: the same song without it has no row.
    std::vector<Trankinfo> list;
    EXPECT_EQ(QueryScoreRank(*db, testenv::settings(), "game_rank_week", 1, 6, 1, 20, 0, list), -5);
}

TEST_F(RankStoreTest, HotMusicCountsOncePerScoreTableAndNeverForCouples) {
    GameConfig& cfg = testenv::settings();
    const std::string key = ScoreKey(2, 3, 30, 0);

    // This also opens the row for the song, so the later calls in this test run against an
    // existing ranking.
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_new", 5, "p5", 2, 3, 30, 10, false, 0), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM hot_music_rank"), "0");  // switched off: never touched

    cfg.bUpHotMusicRank = true;
    cfg.MuitipleRank = true;
    // Beating one's own score keeps slot 1. The count starts at 1, not 2, because the call before
    // it ran with the counter switched off.
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_new", 5, "p5", 2, 3, 30, 20, false, 0), 1);
    EXPECT_EQ(hotCount(key), "1");
    // One result entered the way the ranking worker does with MuitipleRank on.
    for (const char* table : {"game_rank_new", "game_rank_month", "game_rank_week"}) {
        // Each call counts the song once, so one result entered into three tables adds 3 and takes
        // the count from 1 to 4.
        InsertScoreRank(*db, testenv::settings(), table, 6, "p6", 2, 3, 30, 30, false, 0);
    }
    EXPECT_EQ(hotCount(key), "4");
    // Counted before the ranking work, so refused results and SN 0 count too.
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_month", 0, "p0", 2, 3, 30, 99, false, 0), 0);
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_new", 7, "p7", 2, 3, 31, 0, false, 0), -5);
    EXPECT_EQ(hotCount(key), "5");
    EXPECT_EQ(hotCount(ScoreKey(2, 3, 31, 0)), "1");
    EXPECT_EQ(scalar("SELECT updatetime IS NOT NULL FROM hot_music_rank WHERE keyname = '" + key + "'"), "1");

    for (const char* table : {"couple_rank_new", "couple_rank_month", "couple_rank_week"}) {
        EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), table, 1, "mm", 2, "ff", 2, 3, 32, 10, false), 1);
    }
    // The two rows are songs 30 and 31. Song 32 was entered into all three couple tables and has
    // none.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM hot_music_rank"), "2");
}

TEST_F(RankStoreTest, QueriesReturnEveryStoredEntryInOrder) {
    // The lists start with entries in them so that the checks below can show that a query clears
    // its output even when it finds no row.
    std::vector<THeartrankinfo> couples(3);
    std::vector<Trankinfo> players(3);
    EXPECT_EQ(QueryHeartRank(*db, testenv::settings(), "couple_rank_new", 1, 9, 9, 9, couples), -5);
    EXPECT_TRUE(couples.empty());
    EXPECT_EQ(QueryScoreRank(*db, testenv::settings(), "game_rank_new", 1, 9, 9, 9, 1, players), -5);
    EXPECT_TRUE(players.empty());

    seedCouples("couple_rank_week", CoupleKey(9, 9, 9), {{1, 2, 50}, {3, 4, 100}, {5, 6, 100}});
    ASSERT_EQ(QueryHeartRank(*db, testenv::settings(), "couple_rank_week", 1, 9, 9, 9, couples), 1);
    ASSERT_EQ(couples.size(), kRankSlots);
    std::vector<int32_t> positions;
    for (const auto& e : couples) positions.push_back(e.position);
    // position is the zero-based slot where the entry is stored, not its rank. The seeded points
    // are 50, 100 and 100, so slots 1 and 2 come first, slot 0 third, and the empty slots follow
    // in their stored order.
    EXPECT_EQ(positions, (std::vector<int32_t>{1, 2, 0, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(couples[0].m_sn, 3);
    // Sorting moves whole entries: the nickname from the second stored slot comes first together
    // with SN 3.
    EXPECT_STREQ(couples[0].m_nick, "m2");
    EXPECT_STREQ(couples[2].f_nick, "f1");
    EXPECT_EQ(couples[3].m_sn, 0);

    seedPlayers("game_rank_new", ScoreKey(9, 9, 9, 1), {{1, 10}, {2, 30}, {3, 30, true}});
    ASSERT_EQ(QueryScoreRank(*db, testenv::settings(), "game_rank_new", 1, 9, 9, 9, 1, players), 1);
    ASSERT_EQ(players.size(), kRankSlots);
    // Players 2 and 3 tie at 30. The one with mid set comes first although it is stored later.
    EXPECT_EQ(players[0].usersn, 3);
    EXPECT_EQ(players[1].usersn, 2);
    EXPECT_EQ(players[2].usersn, 1);
    EXPECT_STREQ(players[2].nick, "p1");
    EXPECT_EQ(players[3].usersn, 0);
    EXPECT_EQ(players[3].position, 3);

    // A stored nickname longer than the field arrives cut to 63 bytes: 40 GBK characters are 80 bytes.
    std::string longNick;
    for (int i = 0; i < 40; ++i) longNick += "长";
    exec("UPDATE game_rank_new SET rank_nick1 = '" + longNick + "' WHERE keyname = '" + ScoreKey(9, 9, 9, 1) + "'");
    ASSERT_EQ(QueryScoreRank(*db, testenv::settings(), "game_rank_new", 1, 9, 9, 9, 1, players), 1);
    // The cut counts bytes, not characters: 63 bytes are 31 whole characters and the first half of
    // the 32nd.
    EXPECT_EQ(std::string(players[2].nick), longNick.substr(0, 63));
}

TEST_F(RankStoreTest, FailedReadsGiveMinusThree) {
    // As with a key that has no row, the lists must come back empty. The result tells the cases
    // apart: -3 is a read that failed, -5 a read that found nothing.
    std::vector<THeartrankinfo> couples(2);
    std::vector<Trankinfo> players(2);
    EXPECT_EQ(QueryHeartRank(*db, testenv::settings(), "no_such_rank_table", 1, 1, 1, 1, couples), -3);
    EXPECT_TRUE(couples.empty());
    EXPECT_EQ(QueryScoreRank(*db, testenv::settings(), "no_such_rank_table", 1, 1, 1, 1, 0, players), -3);
    EXPECT_TRUE(players.empty());

    // An insert reads the row first, so a failed read ends it with -3 and it doesn't go on to open
    // a new row.
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "no_such_couple_table", 1, "mm", 2, "ff", 1, 1, 1, 10, false), -3);
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "no_such_score_table", 1, "pp", 1, 1, 1, 10, false, 0), -3);
    // Only the couple store keeps its failed read in the failed-statement file.
    std::string failed = readFile(FailedStatementFile::GetInstance().path());
    // This match also proves that the file was read, without which the absence checked next would
    // mean nothing.
    EXPECT_NE(failed.find(HeartReadStatement("no_such_couple_table", CoupleKey(1, 1, 1))), std::string::npos);
    EXPECT_EQ(failed.find("no_such_score_table"), std::string::npos);
    // At least two, one from the query and one from the insert. The log is shared by all tests of
    // the run, so an exact count would depend on the others.
    EXPECT_GE(countOf(channelLog(6), "心数榜: 查询失败"), 2u);
    EXPECT_GE(countOf(channelLog(6), "分数榜: 查询失败"), 2u);
}

TEST_F(RankStoreTest, SeveralRowsForOneKeyAreMergedAndAllRewritten) {
    // An interrupted run can leave the table behind, and CREATE TABLE would then fail.
    exec("DROP TABLE IF EXISTS rank_test_multi");
    exec("CREATE TABLE rank_test_multi LIKE couple_rank_new");
    // LIKE copies the indexes too. The unique key has to go before two rows can share a keyname.
    exec("ALTER TABLE rank_test_multi DROP INDEX uk_keyname");
    const std::string key = CoupleKey(5, 5, 5);
    // Couple 3-4 stands in both rows, with 90 and with 95, to show which entry a merge keeps.
    seedCouples("rank_test_multi", key, {{1, 2, 100}, {3, 4, 90}});
    seedCouples("rank_test_multi", key, {{3, 4, 95}, {5, 6, 80}});

    std::vector<THeartrankinfo> list;
    ASSERT_EQ(QueryHeartRank(*db, testenv::settings(), "rank_test_multi", 1, 5, 5, 5, list), 1);
    // A query returns the slots of both rows, duplicates included. Positions run on across rows,
    // so the first slot of the second row is 10, where couple 3-4 has its 95.
    EXPECT_EQ(list.size(), 2 * kRankSlots);
    EXPECT_EQ(list[1].m_sn, 3);
    EXPECT_EQ(list[1].HeartPoint, 95);
    EXPECT_EQ(list[1].position, 10);
    const std::string warning = "心数榜 rank_test_multi.[" + key + "]: 查询数据库 返回数据 大于1行, 检查表结构 , keyname 应该为唯一索引";
    EXPECT_EQ(countOf(channelLog(2), warning), 1u);  // channel 9 folds into file 2

    // The insert keeps the better entry of couple 3-4. The order becomes 100, 95, 85, 80, so 85 is
    // third; had the old 90 stayed in the list, it would be fourth.
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "rank_test_multi", 7, "mm", 8, "ff", 5, 5, 5, 85, false), 3);
    const std::vector<C> expected = couplesWithEmpties({{1, 2, 100}, {3, 4, 95}, {7, 8, 85}, {5, 6, 80}});
    // coupleRow reads one row only, so this count is what shows that both rows now hold the same
    // merged ranking.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rank_test_multi WHERE keyname = '" + key +
                     "' AND m_sn3 = 7 AND HeartPoint2 = 95 AND m_sn4 = 5"),
              "2");
    EXPECT_EQ(coupleRow("rank_test_multi", key), expected);
    exec("DROP TABLE rank_test_multi");

    exec("DROP TABLE IF EXISTS rank_test_multi_score");
    exec("CREATE TABLE rank_test_multi_score LIKE game_rank_new");
    exec("ALTER TABLE rank_test_multi_score DROP INDEX uk_keyname");
    const std::string scoreKey = ScoreKey(5, 5, 5, 0);
    seedPlayers("rank_test_multi_score", scoreKey, {{1, 10}});
    seedPlayers("rank_test_multi_score", scoreKey, {{2, 20}});
    std::vector<Trankinfo> players;
    ASSERT_EQ(QueryScoreRank(*db, testenv::settings(), "rank_test_multi_score", 1, 5, 5, 5, 0, players), 1);
    EXPECT_EQ(players.size(), 2 * kRankSlots);
    EXPECT_EQ(players[0].usersn, 2);
    EXPECT_EQ(countOf(channelLog(2), "分数榜 rank_test_multi_score.[" + scoreKey + "]: 查询数据库 返回数据 大于1行"), 1u);
    exec("DROP TABLE rank_test_multi_score");
}

TEST_F(RankStoreTest, ARewriteThatFailsIsReportedAndNotCountedAsASlot) {
    const char* couple = "rank_test_fail_couple";
    const char* score = "rank_test_fail_score";
    for (const char* t : {couple, score}) {
        exec(std::string("DROP TABLE IF EXISTS ") + t);
        // The loop copies the pointers couple and score, so comparing addresses is enough to pick
        // the table to copy.
        exec(std::string("CREATE TABLE ") + t + " LIKE " + (t == couple ? "couple_rank_new" : "game_rank_new"));
        // The trigger refuses every UPDATE but leaves INSERT alone. Seeding and reading still
        // work, and just the rewrite fails.
        exec(std::string("CREATE TRIGGER ") + t + "_no_update BEFORE UPDATE ON " + t +
             " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rewrite refused'");
    }
    seedCouples(couple, CoupleKey(6, 6, 6), {{1, 2, 100}});
    seedPlayers(score, ScoreKey(6, 6, 6, 0), {{1, 100}});

    // 200 beats the stored 100 and would take slot 1. The result is 0 because the place was not
    // stored, so a caller can't announce a rank that the table doesn't hold.
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), couple, 3, "mm", 4, "ff", 6, 6, 6, 200, false), 0);
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), score, 3, "pp", 6, 6, 6, 200, false, 0), 0);
    EXPECT_EQ(coupleRow(couple, CoupleKey(6, 6, 6)), couplesWithEmpties({{1, 2, 100}}));

    std::string failed = readFile(FailedStatementFile::GetInstance().path());
    // The rewrite lists its slots from the tenth down, and the empty tenth slot is written as 0.
    // The start of the statement is therefore known whatever the new result was.
    EXPECT_NE(failed.find("UPDATE `rank_test_fail_couple` SET m_sn10 = 0"), std::string::npos);
    EXPECT_NE(failed.find("UPDATE `rank_test_fail_score` SET rank_usersn10=0"), std::string::npos);
    std::string log5 = channelLog(5);
    EXPECT_NE(log5.find("分数榜[rank_test_fail_score] [6-6-6-0]: 更新数据库 失败!"), std::string::npos);
    EXPECT_NE(log5.find("心数榜[rank_test_fail_couple] [6-6-6-1]: 更新数据库 失败!"), std::string::npos);
    for (const char* t : {couple, score}) exec(std::string("DROP TABLE ") + t);
}

// A new row that another unique index of the table refuses (not the key's row: no read finds one)
// is no race to retry for ever: after a few rounds it fails as opening the row, reported once.
TEST_F(RankStoreTest, ANewRowRefusedByAnotherUniqueIndexFailsAndIsReported) {
    const char* table = "rank_test_other_unique";
    exec(std::string("DROP TABLE IF EXISTS ") + table);
    exec(std::string("CREATE TABLE ") + table + " LIKE couple_rank_new");
    exec(std::string("ALTER TABLE ") + table + " ADD UNIQUE KEY `uk_first` (`m_sn1`)");
    // The seeded row has another key, 6-6-1-1, but the same m_sn1 = 3 as the couple entered below.
    // A read for 6-6-2-1 finds nothing, and opening its row then hits uk_first.
    seedCouples(table, CoupleKey(6, 6, 1), {{3, 4, 100}});
    db->errorCallback = &logSqlError;
    // Taken beforehand because the log is shared by the whole run; only the difference counts. The
    // callback has to be set by then, as it brings the SQL error into channel 6.
    const size_t before = countOf(channelLog(6), "Duplicate entry '3' for key 'uk_first'");
    // -6 means that a row could not be opened. It differs from -5, where the result itself is
    // refused before a write.
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), table, 3, "mm", 4, "ff", 6, 6, 2, 200, false), -6);
    db->errorCallback = nullptr;
    EXPECT_EQ(countOf(channelLog(6), "Duplicate entry '3' for key 'uk_first'") - before, 1u);
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "1");
    exec(std::string("DROP TABLE ") + table);
}

TEST_F(RankStoreTest, TraceLinesForTheDebugSn) {
    GameConfig& cfg = testenv::settings();
    // In the couple calls below 4242 is the second SN, with 11 and 12 as the first, so a match on
    // either side of a couple has to be enough for a trace.
    cfg.dwDebugSN.store(4242);
    cfg.bOutRankLog = true;
    const std::string coupleKey = CoupleKey(8, 1, 77), scoreKey = ScoreKey(8, 1, 77, 0);

    // The first call opens the row with 5 points and the second rewrites it with 9. The two paths
    // log different lines, and both are looked for below.
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "couple_rank_new", 11, "mm", 4242, "ff", 8, 1, 77, 5, false), 1);
    EXPECT_EQ(InsertHeartRank(*db, testenv::settings(), "couple_rank_new", 12, "mm", 4242, "ff", 8, 1, 77, 9, false), 1);
    EXPECT_EQ(InsertScoreRank(*db, testenv::settings(), "game_rank_new", 4242, "pp", 8, 1, 77, 50, false, 0), 1);
    std::vector<Trankinfo> players;
    EXPECT_EQ(QueryScoreRank(*db, testenv::settings(), "game_rank_new", 4242, 8, 1, 77, 0, players), 1);

    // The lines are spread over several channel files: opening a row shows in 6 and 2, the rank
    // after a rewrite in 5, and the query trace in 3.
    EXPECT_NE(channelLog(6).find("心数榜: 插入新数据 [" + coupleKey + "] [5]"), std::string::npos);
    std::string file2 = channelLog(2);
    EXPECT_NE(file2.find("心数榜[" + coupleKey + "] 无数据: 插入新数据[1] 返回SN[11-4242] 新的排名1"), std::string::npos);
    EXPECT_NE(file2.find("心数榜[" + coupleKey + "]: 查询数据库 返回数据"), std::string::npos);
    EXPECT_NE(file2.find("心数榜[" + coupleKey + "]: 更新数据库 缓存链表 前10名数据"), std::string::npos);
    EXPECT_NE(file2.find("分数榜[" + scoreKey + "] 无数据: 插入新数据[1] 返回SN[4242] 新的排名1"), std::string::npos);
    EXPECT_NE(channelLog(5).find("心数榜[" + coupleKey + "]: 返回SN[12-4242] 新的排名1"), std::string::npos);
    std::string file3 = channelLog(3);
    EXPECT_NE(file3.find("正在执行 分数榜[game_rank_new] 查询 " + scoreKey), std::string::npos);
    EXPECT_NE(file3.find("分数榜  game_rank_new.[" + scoreKey + "] 查询 返回数据 1"), std::string::npos);
}

// Couple i of the lost-update test: distinct SNs and distinct points 1..400 in a scattered order.
constexpr int kCouples = 400;
constexpr int32_t kLostRoom = 77, kLostMode = 1;
constexpr uint16_t kLostMusic = 4000;
// 7919 shares no factor with 400, so the remainders for i = 0 to 399 are all different and no two
// couples tie. Couple 0 gets 1 point, couple 1 gets 320 (7919 % 400 = 319) and couple 2 gets 239.
C lostCouple(int i) { return {10000 + i, 20000 + i, (i * 7919) % kCouples + 1}; }

// Every insert reads a row, changes the list and writes it back, so two writers at once could
// overwrite each other's entry. Four connections in two processes work on one key here, and the
// final row must equal the ranking computed without the database.
TEST_F(RankStoreTest, TwoProcessesWithTwoWorkersEachLoseNoResult) {
    std::vector<ranktest::Child> children;
    for (int p = 0; p < 2; ++p) {
        // The first child gets couples 0 to 199, the second 200 to 399. main reads the arguments
        // in this order: the shared directory, the first couple and the count.
        children.push_back(ranktest::spawnSelf({"enter", g_tempDir, std::to_string(p * kCouples / 2),
                                                std::to_string(kCouples / 2)}));
        ASSERT_GT(children.back().pid, 0);
    }
    for (auto& child : children) {
        char c = 0;
        // Wait until each child has both connections open. One that ends early sends no 'R' and
        // fails here instead of leaving the parent with a child that isn't working.
        ASSERT_TRUE(ranktest::readByte(child.fromChild, c));
        ASSERT_EQ(c, 'R') << "child could not connect";
    }
    // The go signal has its own loop, after all children are ready. Sent in the loop above, it
    // would let the first child start while the second was still connecting, with less overlap to
    // test.
    for (auto& child : children) ASSERT_EQ(::write(child.toChild, "G", 1), 1);
    for (auto& child : children) {
        int status = ranktest::waitChild(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    // The points 1 to 400 are all different, so the ten best, 400 down to 391, have one possible
    // order and the result doesn't depend on timing.
    std::vector<C> all;
    for (int i = 0; i < kCouples; ++i) all.push_back(lostCouple(i));
    std::sort(all.begin(), all.end(), [](const C& a, const C& b) { return a.hp > b.hp; });
    all.resize(kRankSlots);
    EXPECT_EQ(coupleRow("couple_rank_new", CoupleKey(kLostRoom, kLostMode, kLostMusic)), all);
    // The row didn't exist at the start, so all four writers may have tried to open it. One row
    // must remain.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM couple_rank_new"), "1");
}

// Child role of the lost-update test: two threads, each with its own connection, enter couples
// first .. first+count-1 (even ones on one thread, odd ones on the other) after the parent says go.
int enterChild(int first, int count) {
    std::unique_ptr<MySqlConnection> conns[2] = {connect(), connect()};
    if (!conns[0] || !conns[1]) return 2;
    // Standard output is the pipe to the parent and 'R' must be the first byte on it, so nothing
    // may be printed before this.
    if (::write(1, "R", 1) != 1) return 3;
    char go;
    if (!ranktest::readByte(0, go)) return 4;
    std::atomic<int> bad{0};
    auto work = [&](int t) {
        // With first = 200 and count = 200, thread 0 enters 200, 202 to 398 and thread 1 enters
        // 201, 203 to 399. Each uses its own connection, since two threads can't run statements on
        // one at the same time.
        for (int i = first + t; i < first + count; i += 2) {
            C c = lostCouple(i);
            int r = InsertHeartRank(*conns[t], testenv::settings(), "couple_rank_new", c.m, "mm", c.f, "ff", kLostRoom, kLostMode,
                                    kLostMusic, c.hp, false);
            // 0 is a normal answer for a couple that doesn't reach the top ten; only negative
            // results are failures.
            if (r < 0) bad.fetch_add(1);
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    return bad.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The child role is checked before GoogleTest starts and before a directory is made. A child
    // works in its parent's directory and returns without removing it.
    bool child = argc >= 3 && std::strcmp(argv[1], ranktest::kChildFlag) == 0;
    if (child && std::strcmp(argv[2], "enter") == 0 && argc >= 6) {
        g_tempDir = argv[3];
        // Both children set the same lock directory, so that their key locks meet in one place.
        orvo::setLockDir(g_tempDir + "/locks");
        FailedStatementFile::GetInstance().open(g_tempDir);
        return enterChild(std::atoi(argv[4]), std::atoi(argv[5]));
    }
    // An unknown role or missing arguments end the process here. Falling through would run the
    // whole suite inside the child, which would start children of its own.
    if (child) return 2;

    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/orvo-rank-store-XXXXXX";
    if (!::mkdtemp(dir)) return 2;
    g_tempDir = dir;
    orvo::setLockDir(g_tempDir + "/locks");
    ::testing::InitGoogleTest(&argc, argv);
    // Only a real run writes logs; listing the tests must leave nothing behind.
    bool listing = ::testing::GTEST_FLAG(list_tests);
    if (!listing) {
        // Opened before the tests run, because several of them read this file and the channel logs
        // back. Both lie in the temporary directory and go away with it.
        FailedStatementFile::GetInstance().open(g_tempDir);
        Logger::GetInstance().open(g_tempDir + "/Qlog", -1);
    }
    int rc = RUN_ALL_TESTS();
    // Queued lines have to be written before their directory is removed.
    if (!listing) Logger::GetInstance().flush();
    // The overload with an error code doesn't throw, so a failed clean-up can't change the result
    // of the tests.
    std::error_code ignored;
    std::filesystem::remove_all(g_tempDir, ignored);
    return rc;
}
