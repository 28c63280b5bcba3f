/*
 * Checks the SQL text of the ranking statements by string comparison, with no database involved.
 * Each test hands fixed table names, keys and entries to a statement builder and compares the
 * result with a literal, mostly in full, so a changed blank, comma or column order fails. The two
 * small helpers check the ends of the long texts. The rewrite tests also fix how list entries map
 * to numbered slots and what is written when the list is shorter than ten.
 */
#include "rank/RankStatements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A string shorter than the prefix simply compares unequal, because compare takes no more
// characters than there are.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    // The size check has to come first: for a shorter string the unsigned subtraction would wrap
    // round and compare would throw out_of_range.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(RankStatements, CoupleReadStatement) {
    std::string sql = HeartReadStatement("couple_rank_new", "5-2-1001-1");
    // Inside a slot the columns are mostly separated by a comma and a blank, but slots are joined
    // by a bare comma, as in "mid1,m_sn2".
    EXPECT_TRUE(startsWith(sql, "SELECT m_sn1, f_sn1, m_nick1, f_nick1, HeartPoint1, mid1,m_sn2, f_sn2"));
    // No comma follows mid10, and two blanks stand before FROM and after WHERE.
    EXPECT_TRUE(endsWith(sql, "m_sn10, f_sn10, m_nick10, f_nick10, HeartPoint10, mid10  FROM `couple_rank_new` "
                              "WHERE  `keyname` = '5-2-1001-1' "));
    EXPECT_EQ(sql,
              "SELECT m_sn1, f_sn1, m_nick1, f_nick1, HeartPoint1, mid1,"
              "m_sn2, f_sn2, m_nick2, f_nick2, HeartPoint2, mid2,"
              "m_sn3, f_sn3, m_nick3, f_nick3, HeartPoint3, mid3,"
              "m_sn4, f_sn4, m_nick4, f_nick4, HeartPoint4, mid4,"
              "m_sn5, f_sn5, m_nick5, f_nick5, HeartPoint5, mid5,"
              "m_sn6, f_sn6, m_nick6, f_nick6, HeartPoint6, mid6,"
              "m_sn7, f_sn7, m_nick7, f_nick7, HeartPoint7, mid7,"
              "m_sn8, f_sn8, m_nick8, f_nick8, HeartPoint8, mid8,"
              "m_sn9, f_sn9, m_nick9, f_nick9, HeartPoint9, mid9,"
              "m_sn10, f_sn10, m_nick10, f_nick10, HeartPoint10, mid10"
              "  FROM `couple_rank_new` WHERE  `keyname` = '5-2-1001-1' ");
}

TEST(RankStatements, CoupleInsertStatement) {
    // Negative numbers must come through with their sign, both inside the key and as an SN such as
    // -20. The flag true becomes 1.
    EXPECT_EQ(HeartInsertStatement("couple_rank_week", "-1-255-65535-1", 10, -20, 30, true),
              "INSERT INTO `couple_rank_week` (`keyname`,`m_sn1`, `f_sn1`, `HeartPoint1`,`mid1`, `lasttime`) "
              "VALUES( '-1-255-65535-1',  10, -20 , 30 , 1, now() ) ");
    // The same statement with the flag false ends in 0, still followed by now() for lasttime.
    EXPECT_TRUE(endsWith(HeartInsertStatement("t", "k", 1, 2, 3, false), ", 3 , 0, now() ) "));
}

TEST(RankStatements, CoupleRewriteStatementWritesSlotTenFirstAndNoNicknames) {
    std::vector<THeartrankinfo> candidates(10);
    // Entry i belongs in slot i + 1, and each column gets its own number range, so a swapped
    // column or slot shows in the text.
    for (int i = 0; i < 10; ++i) {
        candidates[i].m_sn = 100 + i;
        candidates[i].f_sn = 200 + i;
        candidates[i].HeartPoint = 1000 - i;
        // Sets the flag for i = 0, 3, 6 and 9, which are slots 1, 4, 7 and 10 in the expected
        // text.
        candidates[i].mid = i % 3 == 0;
        // A nickname is filled in so that a builder that wrote nicknames would produce a different
        // text.
        CopyNick(candidates[i].m_nick, "never");
    }
    std::string sql = HeartUpdateStatement("couple_rank_month", "5-2-1001-1", candidates);
    // Slot 10 comes first and takes candidates[9], hence 109, 209 and 991; slot 1 comes last and
    // takes candidates[0].
    EXPECT_EQ(sql,
              "UPDATE `couple_rank_month` SET "
              "m_sn10 = 109, f_sn10 = 209,  HeartPoint10 = 991, mid10 = 1,"
              "m_sn9 = 108, f_sn9 = 208,  HeartPoint9 = 992, mid9 = 0,"
              "m_sn8 = 107, f_sn8 = 207,  HeartPoint8 = 993, mid8 = 0,"
              "m_sn7 = 106, f_sn7 = 206,  HeartPoint7 = 994, mid7 = 1,"
              "m_sn6 = 105, f_sn6 = 205,  HeartPoint6 = 995, mid6 = 0,"
              "m_sn5 = 104, f_sn5 = 204,  HeartPoint5 = 996, mid5 = 0,"
              "m_sn4 = 103, f_sn4 = 203,  HeartPoint4 = 997, mid4 = 1,"
              "m_sn3 = 102, f_sn3 = 202,  HeartPoint3 = 998, mid3 = 0,"
              "m_sn2 = 101, f_sn2 = 201,  HeartPoint2 = 999, mid2 = 0,"
              "m_sn1 = 100, f_sn1 = 200,  HeartPoint1 = 1000, mid1 = 1"
              ", lasttime=now() WHERE `keyname` = '5-2-1001-1'");
    EXPECT_EQ(sql.find("nick"), std::string::npos);
}

TEST(RankStatements, ScoreReadStatement) {
    std::string sql = ScoreReadStatement("game_rank_new", "5-2-1001-0");
    // Here no blank follows the comma after rank_usersn1, unlike the other commas inside the slot.
    EXPECT_TRUE(startsWith(sql, "SELECT rank_usersn1,rank_scroe1, rank_nick1, rank_mid1,rank_usersn2"));
    EXPECT_TRUE(endsWith(sql, "rank_usersn10,rank_scroe10, rank_nick10, rank_mid10 FROM `game_rank_new` WHERE "
                              "`keyname` = '5-2-1001-0' "));
    EXPECT_EQ(sql,
              "SELECT rank_usersn1,rank_scroe1, rank_nick1, rank_mid1,"
              "rank_usersn2,rank_scroe2, rank_nick2, rank_mid2,"
              "rank_usersn3,rank_scroe3, rank_nick3, rank_mid3,"
              "rank_usersn4,rank_scroe4, rank_nick4, rank_mid4,"
              "rank_usersn5,rank_scroe5, rank_nick5, rank_mid5,"
              "rank_usersn6,rank_scroe6, rank_nick6, rank_mid6,"
              "rank_usersn7,rank_scroe7, rank_nick7, rank_mid7,"
              "rank_usersn8,rank_scroe8, rank_nick8, rank_mid8,"
              "rank_usersn9,rank_scroe9, rank_nick9, rank_mid9,"
              "rank_usersn10,rank_scroe10, rank_nick10, rank_mid10"
              " FROM `game_rank_new` WHERE `keyname` = '5-2-1001-0' ");
}

TEST(RankStatements, ScoreInsertStatementPrintsTheScoreAsUnsigned64Bit) {
    // 5000000000 does not fit in 32 bits; cut to that width it would be printed as 705032704.
    EXPECT_EQ(ScoreInsertStatement("game_rank_new", "5-2-1001-1", 77, 5000000000LL, true),
              "INSERT INTO `game_rank_new` (`keyname`,`rank_usersn1`,`rank_scroe1`,`rank_mid1`)"
              "VALUES( '5-2-1001-1',  77 , 5000000000 , 1)");
    EXPECT_EQ(ScoreInsertStatement("game_rank_week", "0-0-0-0", 1, 1, false),
              "INSERT INTO `game_rank_week` (`keyname`,`rank_usersn1`,`rank_scroe1`,`rank_mid1`)"
              "VALUES( '0-0-0-0',  1 , 1 , 0)");
}

TEST(RankStatements, ScoreRewriteStatementHasTwoBlanksOnlyInSlotTen) {
    std::vector<Trankinfo> candidates(10);
    for (int i = 0; i < 10; ++i) {
        candidates[i].usersn = 300 + i;
        candidates[i].score = 5000000000LL - i;
        // Flags the first and last entries, so rank_mid1 and rank_mid10 are 1 and the eight
        // between are 0.
        candidates[i].mid = i == 0 || i == 9;
    }
    // Index 8 is slot 9, so the expected text holds rank_scroe9=-3.
    candidates[8].score = -3;  // printed signed
    EXPECT_EQ(ScoreUpdateStatement("game_rank_new", "5-2-1001-0", candidates),
              "UPDATE `game_rank_new` SET "
              "rank_usersn10=309, rank_scroe10=4999999991,  rank_mid10= 1,"
              "rank_usersn9=308, rank_scroe9=-3, rank_mid9= 0,"
              "rank_usersn8=307, rank_scroe8=4999999993, rank_mid8= 0,"
              "rank_usersn7=306, rank_scroe7=4999999994, rank_mid7= 0,"
              "rank_usersn6=305, rank_scroe6=4999999995, rank_mid6= 0,"
              "rank_usersn5=304, rank_scroe5=4999999996, rank_mid5= 0,"
              "rank_usersn4=303, rank_scroe4=4999999997, rank_mid4= 0,"
              "rank_usersn3=302, rank_scroe3=4999999998, rank_mid3= 0,"
              "rank_usersn2=301, rank_scroe2=4999999999, rank_mid2= 0,"
              "rank_usersn1=300, rank_scroe1=5000000000, rank_mid1= 1"
              ", lasttime=now() WHERE `keyname` = '5-2-1001-0' ");
}

// Slots beyond the end of the list are written as zeros instead of being left out, so old values
// in those columns do not survive a rewrite.
TEST(RankStatements, RewriteOfAShortListWritesBlanks) {
    std::vector<Trankinfo> one(1);
    one[0].usersn = 7;
    one[0].score = 9;
    std::string sql = ScoreUpdateStatement("t", "k", one);
    // With one entry, slots 10 down to 2 are zero and slot 1 gets SN 7 with score 9.
    EXPECT_NE(sql.find("rank_usersn2=0, rank_scroe2=0, rank_mid2= 0,rank_usersn1=7, rank_scroe1=9, rank_mid1= 0"),
              std::string::npos);
    // An empty list is accepted as well, and then even slot 1 is written as zeros.
    std::string heart = HeartUpdateStatement("t", "k", {});
    EXPECT_NE(heart.find("m_sn1 = 0, f_sn1 = 0,  HeartPoint1 = 0, mid1 = 0, lasttime"), std::string::npos);
}

TEST(RankStatements, HotMusicCountIsOneStatementThatCreatesOrRaisesTheRow) {
    // The first result for a key stores 1 and later ones add 1. Since it is a single statement, no
    // separate read is needed that another writer could get in between. The update half depends on
    // a unique index that covers keyname.
    EXPECT_EQ(HotMusicCountStatement("5-2-1001-0"),
              "INSERT INTO hot_music_rank (`keyname`,`number`,`updatetime`) VALUES( '5-2-1001-0',  1 ,  now() ) "
              "ON DUPLICATE KEY UPDATE number=number+1,updatetime=now()");
}

}  // namespace
