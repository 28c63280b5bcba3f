/*
 * Checks the ranking merge without a database: stored top-ten rows go in with one new result, and
 * the candidate list, the changed flag and the slot come out. Small value types stand for couples
 * and players, and helpers turn them into full rows and back, so that expected lists can be
 * written as short literals. Tables of cases cover ties, repeats, improvements and empty slots
 * under both rank modes. Separate tests cover stored positions, several rows holding the same
 * couple, and which fields count as a change.
 */
#include "rank/RankMerge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A couple as (m_sn, f_sn, HeartPoint); {0, 0, 0} is an empty slot.
struct C {
    int32_t m, f, hp;
    bool mid = false;
    // Leaves mid out, so a couple list that compares equal may still differ in that flag; a test
    // that cares has to check mid itself.
    bool operator==(const C& o) const { return m == o.m && f == o.f && hp == o.hp; }
};

// Has to stay in the same namespace as C: GoogleTest finds it by argument-dependent lookup when it
// prints a failed comparison.
std::ostream& operator<<(std::ostream& os, const C& c) { return os << "(" << c.m << "," << c.f << "," << c.hp << ")"; }

// The default position of -1 suits a result that has no stored place yet; stored slots are given
// their real one.
THeartrankinfo entry(const C& c, int32_t position = -1) {
    THeartrankinfo e;
    e.m_sn = c.m;
    e.f_sn = c.f;
    e.HeartPoint = c.hp;
    e.mid = c.mid;
    e.position = position;
    return e;
}

// One stored row: the given slots first, empty slots after, positions row * 10 + slot.
void appendRow(std::vector<THeartrankinfo>& stored, const std::vector<C>& slots) {
    // Taken before anything is pushed, so the list must hold whole rows here. A second call finds
    // ten entries, gets row 1 and numbers its slots 10 to 19.
    int32_t row = static_cast<int32_t>(stored.size() / kRankSlots);
    for (size_t i = 0; i < kRankSlots; ++i) {
        C c = i < slots.size() ? slots[i] : C{0, 0, 0};
        stored.push_back(entry(c, row * 10 + static_cast<int32_t>(i)));
    }
}

// Stops at the end of a short list, so a missing entry shows up as a failed comparison and not as
// a read out of bounds.
std::vector<C> couples(const std::vector<THeartrankinfo>& list, size_t n) {
    std::vector<C> out;
    for (size_t i = 0; i < n && i < list.size(); ++i) out.push_back({list[i].m_sn, list[i].f_sn, list[i].HeartPoint});
    return out;
}

// Sns differ in every entry and points fall by step, so with a positive step no entry repeats or
// ties with another.
std::vector<C> descending(int32_t from, int32_t step, int n) {
    std::vector<C> out;
    for (int i = 0; i < n; ++i) out.push_back({100 + i, 200 + i, from - i * step});
    return out;
}

struct CoupleCase {
    std::string name;
    int32_t rankMode;
    std::vector<C> stored;
    C added;
    bool changed;
    // Counts from 1. An unchanged merge gives the place of the couple's stored entry, or 0 when
    // the result did not get into the list.
    int slot;
    std::vector<C> top;  // expected first candidates
};

TEST(CoupleMerge, Cases) {
    const C a{1, 2, 100}, b{3, 4, 100}, c{5, 6, 50}, d{7, 8, 100}, empty{0, 0, 0};
    const std::vector<C> full = descending(200, 10, 10);  // 200 .. 110, no ties
    std::vector<C> fullTied110 = full;
    fullTied110.push_back({9, 9, 110});
    const C x{9, 9, 60};
    // With 100 points against a and b at 100, mode 0 puts d behind both (slot 3), while mode 1
    // puts it ahead of b but still behind a (slot 2). An empty slot ties with a zero-point result
    // in the same way, which is why the mode decides whether the result lands before or after it.
    std::vector<CoupleCase> cases = {
        {"tie with slots 1 and 2, mode 0", 0, {a, b, c}, d, true, 3, {a, b, d, c, empty}},
        {"tie with slots 1 and 2, mode 1", 1, {a, b, c}, d, true, 2, {a, d, b, c, empty}},
        {"full row above the result", 0, full, {9, 9, 100}, false, 0, full},
        {"stored couple sends less", 0, {a, {3, 4, 50}, {5, 6, 30}}, {3, 4, 40}, false, 2, {a, {3, 4, 50}}},
        {"stored couple sends the same", 0, {a, {3, 4, 50}, {5, 6, 30}}, {3, 4, 50}, false, 2, {a, {3, 4, 50}}},
        {"stored couple improves, mode 0", 0, {a, x, {3, 4, 50}}, {3, 4, 60}, true, 3, {a, x, {3, 4, 60}, empty}},
        {"stored couple improves, mode 1", 1, {a, x, {3, 4, 50}}, {3, 4, 60}, true, 2, {a, {3, 4, 60}, x, empty}},
        {"couples sharing a partner", 0, {{10, 20, 100}}, {10, 25, 90}, true, 2, {{10, 20, 100}, {10, 25, 90}, empty}},
        {"tie with the last entry, mode 0", 0, full, {9, 9, 110}, false, 0, full},
        {"tie with the last entry, mode 1", 1, full, {9, 9, 110}, true, 10,
         {full[0], full[1], full[2], full[3], full[4], full[5], full[6], full[7], full[8], {9, 9, 110}}},
        {"zero points below the shrunk empty slot, mode 0", 0, {a, b, c}, {7, 8, 0}, true, 5,
         {a, b, c, empty, {7, 8, 0}, empty}},
        {"zero points above the shrunk empty slot, mode 1", 1, {a, b, c}, {7, 8, 0}, true, 4,
         {a, b, c, {7, 8, 0}, empty, empty}},
        {"first result into an all-empty row", 0, {}, {1, 2, 5}, true, 1, {{1, 2, 5}, empty}},
    };
    for (const CoupleCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<THeartrankinfo> stored;
        appendRow(stored, k.stored);
        MergeOutcome<THeartrankinfo> out = MergeCouple(stored, entry(k.added), k.rankMode);
        // Stops the whole test, later cases included, if the list is not exactly one row long.
        ASSERT_EQ(out.candidates.size(), kRankSlots);
        EXPECT_EQ(out.changed, k.changed);
        EXPECT_EQ(out.slot, k.slot);
        // Only as many entries as the case lists are compared; a trailing empty in the case proves
        // that nothing else follows the couples.
        EXPECT_EQ(couples(out.candidates, k.top.size()), k.top);
    }
}

TEST(CoupleMerge, EmptySlotsShrinkToOneEntryWithTheFirstEmptyPosition) {
    std::vector<THeartrankinfo> stored;
    appendRow(stored, {{1, 2, 30}, {3, 4, 20}, {5, 6, 10}});
    // Positions 3 to 9 are empty in the stored row. They become one entry that keeps position 3,
    // the zero-point result ties with it and goes behind in mode 0, and the rest is filled up with
    // entries at -1.
    MergeOutcome<THeartrankinfo> out = MergeCouple(stored, entry({7, 8, 0}), 0);
    ASSERT_EQ(out.candidates[3].m_sn, 0);
    EXPECT_EQ(out.candidates[3].position, 3);
    EXPECT_EQ(out.candidates[4].position, 10);  // the new result: one stored row gives position 10
    for (size_t i = 5; i < kRankSlots; ++i) EXPECT_EQ(out.candidates[i].position, -1) << i;
}

TEST(CoupleMerge, SeveralRowsMergeAndTheFirstEntryWinsTies) {
    std::vector<THeartrankinfo> stored;
    appendRow(stored, {{1, 2, 100, true}, {3, 4, 90}});
    appendRow(stored, {{3, 4, 95}, {5, 6, 80}, {1, 2, 100, false}});
    // Couple 3-4 keeps its better 95 from position 10 over the 90 at position 1. Couple 1-2 has
    // 100 in both rows, so position 0 stays. Two rows are twenty entries, hence position 20 for
    // the new result.
    MergeOutcome<THeartrankinfo> out = MergeCouple(stored, entry({7, 8, 85}), 0);
    EXPECT_EQ(couples(out.candidates, 5), (std::vector<C>{{1, 2, 100}, {3, 4, 95}, {7, 8, 85}, {5, 6, 80}, {0, 0, 0}}));
    EXPECT_TRUE(out.candidates[0].mid);  // the copy from the first row stayed
    EXPECT_EQ(out.candidates[0].position, 0);
    EXPECT_EQ(out.candidates[1].position, 10);
    EXPECT_EQ(out.candidates[2].position, 20);
    EXPECT_EQ(out.candidates[4].position, 2);
    EXPECT_EQ(out.slot, 3);
}

TEST(CoupleMerge, OnlySnsAndPointsCountAsAChange) {
    std::vector<THeartrankinfo> stored;
    appendRow(stored, {{1, 2, 100, false}});
    std::vector<THeartrankinfo> candidates = stored;
    candidates[0].mid = true;
    CopyNick(candidates[0].m_nick, "renamed");
    EXPECT_FALSE(CoupleTopTenChanged(stored, candidates));
    // Slot 9 is empty in both lists, so points alone make the difference here, with both sns still
    // 0.
    candidates[9].HeartPoint = 1;
    EXPECT_TRUE(CoupleTopTenChanged(stored, candidates));
}

// A player as (usersn, score, mid).
struct P {
    int32_t sn;
    int64_t score;
    bool mid = false;
    // Unlike the couple type, this compares mid too, so the expected lists below also check which
    // entry's flag survived.
    bool operator==(const P& o) const { return sn == o.sn && score == o.score && mid == o.mid; }
};

std::ostream& operator<<(std::ostream& os, const P& p) {
    return os << "(" << p.sn << "," << p.score << (p.mid ? ",mid" : "") << ")";
}

Trankinfo player(const P& p, int32_t position = -1) {
    Trankinfo e;
    e.usersn = p.sn;
    e.score = p.score;
    e.mid = p.mid;
    e.position = position;
    return e;
}

// Builds exactly one row, with positions 0 to 9; slots beyond the given players are empties with
// sn 0 and score 0.
std::vector<Trankinfo> scoreRow(const std::vector<P>& slots) {
    std::vector<Trankinfo> stored;
    for (size_t i = 0; i < kRankSlots; ++i) {
        stored.push_back(player(i < slots.size() ? slots[i] : P{0, 0}, static_cast<int32_t>(i)));
    }
    return stored;
}

std::vector<P> players(const std::vector<Trankinfo>& list, size_t n) {
    std::vector<P> out;
    for (size_t i = 0; i < n && i < list.size(); ++i) out.push_back({list[i].usersn, list[i].score, list[i].mid});
    return out;
}

struct ScoreCase {
    std::string name;
    int32_t rankMode;
    std::vector<P> stored;
    P added;
    bool changed;
    int slot;
    std::vector<P> top;
};

TEST(ScoreMerge, Cases) {
    const P empty{0, 0};
    // Cut to 32 bits this would be 1, and 5000000000 would be 705032704, the very score player 2
    // has in the case that uses both. A narrowed comparison would therefore misplace entries.
    const int64_t above32 = 4294967297LL;  // 2^32 + 1
    // A new player with mid passes an equal score even in first place, but a player's own equal
    // score never replaces the stored entry, whichever of the two has mid. Empty slots count as
    // score 0, so -5 lands behind the single one left, in slot 3.
    std::vector<ScoreCase> cases = {
        {"equal score with mid goes above the stored first place", 0, {{1, 100}}, {2, 100, true}, true, 1,
         {{2, 100, true}, {1, 100}, empty}},
        {"equal score without mid stays below", 1, {{1, 100, true}}, {2, 100}, true, 2, {{1, 100, true}, {2, 100}}},
        {"stored player sends less", 0, {{5, 2000}, {7, 900}, {6, 500}}, {7, 800}, false, 2, {{5, 2000}, {7, 900}}},
        {"stored player improves", 0, {{5, 2000}, {7, 900}, {6, 500}}, {7, 1000}, true, 2,
         {{5, 2000}, {7, 1000}, {6, 500}, empty}},
        {"stored player improves past others", 0, {{5, 2000}, {6, 1500}, {7, 900}}, {7, 1800}, true, 2,
         {{5, 2000}, {7, 1800}, {6, 1500}}},
        {"scores above 2^32 compare as 64-bit", 0, {{1, above32}, {2, 705032704}}, {3, 5000000000LL}, true, 1,
         {{3, 5000000000LL}, {1, above32}, {2, 705032704}, empty}},
        {"between two 64-bit scores", 0, {{1, 5000000000LL}, {2, above32}}, {3, 4294967296LL}, true, 3,
         {{1, 5000000000LL}, {2, above32}, {3, 4294967296LL}}},
        {"same score resent with mid keeps the stored entry", 0, {{1, 300}, {7, 100}}, {7, 100, true}, false, 2,
         {{1, 300}, {7, 100}}},
        {"same score resent without mid keeps the stored mid", 0, {{7, 100, true}}, {7, 100}, false, 1,
         {{7, 100, true}}},
        {"higher score with mid replaces an entry without", 0, {{7, 100}}, {7, 150, true}, true, 1, {{7, 150, true}}},
        {"zero score below the shrunk empty slot", 0, {{1, 50}}, {2, 0}, true, 3, {{1, 50}, empty, {2, 0}, empty}},
        {"negative score sorts below the empty slots", 1, {{1, 50}}, {2, -5}, true, 3, {{1, 50}, empty, {2, -5}}},
    };
    for (const ScoreCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Trankinfo> stored = scoreRow(k.stored);
        MergeOutcome<Trankinfo> out = MergePlayer(stored, player(k.added), k.rankMode);
        ASSERT_EQ(out.candidates.size(), kRankSlots);
        EXPECT_EQ(out.changed, k.changed);
        EXPECT_EQ(out.slot, k.slot);
        EXPECT_EQ(players(out.candidates, k.top.size()), k.top);
    }
}

TEST(ScoreMerge, MidCountsAsAChangeOnlyWhenTheCandidateGainsIt) {
    struct Case {
        bool storedMid, candidateMid, changed;
    } cases[] = {{false, false, false}, {false, true, true}, {true, false, false}, {true, true, false}};
    // Sn and score are the same on both sides, so the flag alone decides: only false to true is a
    // change, and losing mid is not.
    for (const Case& c : cases) {
        std::vector<Trankinfo> stored = scoreRow({{1, 100, c.storedMid}});
        std::vector<Trankinfo> candidates = scoreRow({{1, 100, c.candidateMid}});
        EXPECT_EQ(PlayerTopTenChanged(stored, candidates), c.changed) << c.storedMid << c.candidateMid;
    }
    std::vector<Trankinfo> stored = scoreRow({{1, 100}});
    std::vector<Trankinfo> candidates = stored;
    // An sn appearing in an empty slot is a change by itself, even with score 0 and no mid.
    candidates[4].usersn = 9;
    EXPECT_TRUE(PlayerTopTenChanged(stored, candidates));
}

}  // namespace
