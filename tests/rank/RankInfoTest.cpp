/*
 * Checks the in-memory side of the rankings without a database: row keys, blank entries,
 * conversion from stored text columns, ordering and the fixed list length. Columns become entries
 * that carry their stored position; the orders use that position to settle ties, and the lists are
 * then cut or filled to ten. Couples and single players run through parallel types, and the score
 * side adds 64-bit values and a tie rule on the mid flag. The helpers derive the numbers of an
 * entry from its position, so a position identifies an entry after sorting.
 */
#include "rank/RankInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rank/RankStatements.h"

namespace {

TEST(RankKeys, FormatSignedNumbersAndNormaliseTheTeamFlag) {
    // A couple key has no team argument and ends in 1. A score key folds a non-zero team value to
    // 1, so 7 and 1 share one row while 0 has its own.
    EXPECT_EQ(CoupleKey(5, 2, 1001), "5-2-1001-1");
    EXPECT_EQ(CoupleKey(-1, 255, 65535), "-1-255-65535-1");
    EXPECT_EQ(ScoreKey(5, 2, 1001, 1), "5-2-1001-1");
    EXPECT_EQ(ScoreKey(5, 2, 1001, 0), "5-2-1001-0");
    EXPECT_EQ(ScoreKey(5, 2, 1001, 7), "5-2-1001-1");
}

TEST(RankEntries, BlankEntriesAndNicknamesCutTo63Bytes) {
    THeartrankinfo h;
    EXPECT_EQ(h.m_sn, 0);
    EXPECT_EQ(h.f_sn, 0);
    EXPECT_EQ(h.HeartPoint, 0);
    EXPECT_STREQ(h.m_nick, "");
    EXPECT_STREQ(h.f_nick, "");
    // Position -1 marks an entry that came from no stored slot; stored positions start at 0.
    EXPECT_EQ(h.position, -1);
    EXPECT_FALSE(h.mid);
    Trankinfo t;
    EXPECT_EQ(t.usersn, 0);
    EXPECT_EQ(t.score, 0);
    EXPECT_STREQ(t.nick, "");
    EXPECT_EQ(t.position, -1);
    EXPECT_FALSE(t.mid);

    struct Case {
        std::string in;
        size_t kept;
    } cases[] = {
        {"", 0}, {"ab", 2}, {std::string(63, 'x'), 63}, {std::string(64, 'y'), 63}, {std::string(80, 'z'), 63},
    };
    for (const Case& c : cases) {
        char nick[kNickSize];
        // The filler makes a missing terminator visible: without one, reading nick would run on
        // into the '#' bytes. At 64 characters the last one is dropped to leave room for the
        // terminator.
        std::memset(nick, '#', sizeof nick);
        CopyNick(nick, c.in);
        EXPECT_EQ(std::string(nick), c.in.substr(0, c.kept)) << c.in.size();
    }
    char nick[kNickSize] = "old";
    CopyNick(nick, static_cast<const char*>(nullptr));
    EXPECT_STREQ(nick, "");
}

TEST(RankEntries, StoredColumnsBecomeEntries) {
    std::string longNick(80, 'n');
    // The columns come in the order m_sn, f_sn, m_nick, f_nick, HeartPoint, mid. Numbers are read
    // from their leading digits, so "12abc" gives 12, and a non-zero mid such as "2" counts as
    // true.
    std::string heart[kHeartSlotColumns] = {"10", "12abc", longNick, "", "-7", "2"};
    THeartrankinfo h = HeartSlotFromColumns(heart, 13);
    EXPECT_EQ(h.m_sn, 10);
    EXPECT_EQ(h.f_sn, 12);
    EXPECT_EQ(std::string(h.m_nick), longNick.substr(0, 63));
    EXPECT_STREQ(h.f_nick, "");
    EXPECT_EQ(h.HeartPoint, -7);
    EXPECT_TRUE(h.mid);
    EXPECT_EQ(h.position, 13);

    std::string empty[kHeartSlotColumns] = {"", "", "", "", "", ""};
    THeartrankinfo e = HeartSlotFromColumns(empty, 4);
    EXPECT_EQ(e.m_sn, 0);
    EXPECT_EQ(e.HeartPoint, 0);
    EXPECT_FALSE(e.mid);

    // The score lies beyond 32 bits, so a conversion through int32_t would change it.
    std::string score[kScoreSlotColumns] = {"42", "5000000000", "nick", "0"};
    Trankinfo t = ScoreSlotFromColumns(score, 9);
    EXPECT_EQ(t.usersn, 42);
    EXPECT_EQ(t.score, 5000000000LL);
    EXPECT_STREQ(t.nick, "nick");
    EXPECT_FALSE(t.mid);
    EXPECT_EQ(t.position, 9);
    std::string negative[kScoreSlotColumns] = {"", "-9000000000", "", "1"};
    EXPECT_EQ(ScoreSlotFromColumns(negative, 0).score, -9000000000LL);
    EXPECT_TRUE(ScoreSlotFromColumns(negative, 0).mid);
}

THeartrankinfo couple(int32_t points, int32_t position) {
    THeartrankinfo e;
    e.m_sn = position + 100;
    e.f_sn = position + 200;
    e.HeartPoint = points;
    e.position = position;
    return e;
}

Trankinfo player(int64_t score, int32_t position, bool mid = false) {
    Trankinfo e;
    e.usersn = position + 100;
    e.score = score;
    e.position = position;
    e.mid = mid;
    return e;
}

TEST(RankOrders, CoupleOrderCases) {
    struct Case {
        int32_t aPoints, aPos, bPoints, bPos, rankMode;
        bool aFirst;
    } cases[] = {
        {10, 9, 5, 0, 0, true},    // points decide before positions
        {5, 0, 10, 9, 1, false},
        {7, 1, 7, 2, 0, true},     // RankMode 0: lower position first
        {7, 2, 7, 1, 1, true},     // RankMode 1: higher position first
        {7, 0, 7, 10, 1, true},    // the stored first place keeps the lead in every mode
        {7, 10, 7, 0, 1, false},
        {7, 3, 7, 3, 1, false},    // irreflexive
        {-5, 1, -6, 0, 0, true},
    };
    // The checks apply in sequence: points first, then stored position 0, and only then RankMode.
    // Position 0 against 10 at equal points in mode 1 therefore still puts 0 first, although 2
    // beats 1 in that mode. An entry never precedes itself, which std::sort requires of a
    // comparison.
    for (const Case& c : cases) {
        EXPECT_EQ(CoupleOrder(couple(c.aPoints, c.aPos), couple(c.bPoints, c.bPos), c.rankMode), c.aFirst)
            << c.aPoints << "@" << c.aPos << " vs " << c.bPoints << "@" << c.bPos << " mode " << c.rankMode;
    }
}

TEST(RankOrders, ScoreOrderCases) {
    struct Case {
        int64_t aScore;
        int32_t aPos;
        bool aMid;
        int64_t bScore;
        int32_t bPos;
        bool bMid;
        int32_t rankMode;
        bool aFirst;
    } cases[] = {
        {5000000000LL, 5, false, 705032704LL, 0, true, 0, true},  // 64-bit compare, not the low 32 bits
        {-1, 0, true, 0, 5, false, 0, false},                      // signed compare
        {100, 10, true, 100, 0, false, 0, true},                   // mid first, whatever the positions
        {100, 0, false, 100, 10, true, 1, false},
        {100, 1, true, 100, 2, true, 0, true},                     // both mid: positions decide
        {100, 1, false, 100, 2, false, 1, false},
        {100, 0, false, 100, 2, false, 1, true},
    };
    // The first case is chosen for its low half: 5000000000 - 4294967296 = 705032704. A 32-bit
    // compare would see a tie there, and the mid flag would then put the other entry first.
    for (const Case& c : cases) {
        EXPECT_EQ(ScoreOrder(player(c.aScore, c.aPos, c.aMid), player(c.bScore, c.bPos, c.bMid), c.rankMode), c.aFirst)
            << c.aScore << "@" << c.aPos << " vs " << c.bScore << "@" << c.bPos << " mode " << c.rankMode;
    }
}

std::vector<int32_t> positions(const std::vector<THeartrankinfo>& list) {
    std::vector<int32_t> out;
    for (const auto& e : list) out.push_back(e.position);
    return out;
}

TEST(RankOrders, TiesKeepStoredOrderInMode0AndReverseItOtherwise) {
    // Position 3 has the fewest points but comes first in the input, so an unsorted list fails.
    // Among the four entries with 70 points, mode 1 keeps 0 in front and reverses the rest to 10,
    // 2, 1.
    std::vector<THeartrankinfo> list = {couple(50, 3), couple(70, 0), couple(70, 1), couple(70, 2), couple(70, 10)};
    std::vector<THeartrankinfo> mode0 = list;
    SortCouples(mode0, 0);
    EXPECT_EQ(positions(mode0), (std::vector<int32_t>{0, 1, 2, 10, 3}));
    std::vector<THeartrankinfo> mode1 = list;
    SortCouples(mode1, 1);
    EXPECT_EQ(positions(mode1), (std::vector<int32_t>{0, 10, 2, 1, 3}));
}

TEST(RankLists, FitToTenCutsOrFillsWithBlanks) {
    std::vector<THeartrankinfo> few = {couple(9, 0), couple(8, 1)};
    FitToTen(few);
    ASSERT_EQ(few.size(), 10u);
    EXPECT_EQ(few[1].HeartPoint, 8);
    for (size_t i = 2; i < 10; ++i) {
        EXPECT_EQ(few[i].m_sn, 0);
        EXPECT_EQ(few[i].position, -1);
    }
    std::vector<Trankinfo> many;
    // Thirteen entries in falling order lose their last three, so the tenth kept is position 9.
    // The cut goes by place in the list, so a list has to be sorted before it.
    for (int i = 0; i < 13; ++i) many.push_back(player(100 - i, i));
    FitToTen(many);
    ASSERT_EQ(many.size(), 10u);
    EXPECT_EQ(many[9].position, 9);
}

}  // namespace
