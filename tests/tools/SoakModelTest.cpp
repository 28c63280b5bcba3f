// The soak checker's model: which stored rows, list replies, play counts and music lists it
// accepts for a given set of results, with the ranking orders and tie rules.
#include <gtest/gtest.h>

#include "tools/SoakModel.h"

using namespace soak;

namespace {

// The second member is handed to KeyResults::add as its maybe argument, so one case can mix
// accepted results with uncertain ones.
struct Sent {
    Entry e;
    // A case that writes only {couple(...)} leaves this false, so the result counts as accepted;
    // an uncertain one needs the explicit true.
    bool maybe = false;
};

Entry couple(uint32_t m, uint32_t f, int64_t points) { return {m, f, points, false}; }
// A single player uses the same Entry as a couple, with 0 in the second number; only this helper
// can set the mid flag.
Entry player(uint32_t sn, int64_t score, bool mid = false) { return {sn, 0, score, mid}; }

/// Ten couples 1+101 ... 10+110 with 1000, 900, ..., 100 points.
std::vector<Sent> tenCouples() {
    std::vector<Sent> v;
    // The subtraction is unsigned because i is. It holds for these ten rows, down to 1000 - 900 =
    // 100, but a twelfth row (i = 11) would wrap to a huge positive score instead of going below
    // zero.
    for (uint32_t i = 0; i < 10; ++i) v.push_back({couple(i + 1, i + 101, 1000 - 100 * i)});
    return v;
}
// The couples are generated with falling points, so copying them in order already gives a
// correctly ranked table.
std::vector<Entry> tenCouplesStored() {
    std::vector<Entry> v;
    for (const auto& s : tenCouples()) v.push_back(s.e);
    return v;
}

// The reasons are compared as a whole list, so an extra, absent or reordered difference fails the
// case.
struct StoredCase {
    const char* name;
    Family family;
    std::vector<Sent> sent;
    std::vector<Entry> stored;
    std::vector<std::string> reasons;  // the differences' reasons, in order; empty: accepted
};

std::vector<StoredCase> storedCases() {
    std::vector<StoredCase> cases;
    cases.push_back({"every accepted result in its place", Family::Couple, tenCouples(), tenCouplesStored(), {}});
    // The tied 50s are stored in the reverse of the order they were sent, while the 60 still has
    // to lead.
    cases.push_back({"equal points in either order", Family::Couple,
                     {{couple(1, 101, 50)}, {couple(2, 102, 50)}, {couple(3, 103, 60)}},
                     {couple(3, 103, 60), couple(2, 102, 50), couple(1, 101, 50)},
                     {}});
    {
        // An eleventh couple ties with the tenth: either of them may hold the tenth slot.
        auto sent = tenCouples();
        sent.push_back({couple(11, 111, 100)});
        auto stored = tenCouplesStored();
        // Index 9 held couple 10+110, also with 100 points, so the table keeps ten rows and its
        // order.
        stored[9] = couple(11, 111, 100);
        cases.push_back({"a tie on the tenth slot held by either", Family::Couple, sent, stored, {}});
    }
    {
        auto stored = tenCouplesStored();
        // Index 4 is couple 5+105 with 600 points. The rows below move up and stay sorted, so the
        // loss is the only difference expected.
        stored.erase(stored.begin() + 4);
        cases.push_back({"an accepted result lost", Family::Couple, tenCouples(), stored, {"missing"}});
    }
    // The stored 50 was really sent, so the complaint is not about unknown points but about the
    // accepted 80 that should have replaced it.
    cases.push_back({"a couple's best accepted points not entered", Family::Couple,
                     {{couple(1, 101, 50)}, {couple(1, 101, 80)}},
                     {couple(1, 101, 50)},
                     {"below a result the server accepted"}});
    cases.push_back({"a lower result does not replace a better one", Family::Couple,
                     {{couple(1, 101, 80)}, {couple(1, 101, 50)}},
                     {couple(1, 101, 80)},
                     {}});
    cases.push_back({"points that were never sent", Family::Couple, {{couple(1, 101, 50)}}, {couple(1, 101, 55)},
                     {"never sent with these points"}});
    // The row with 40 points breaks two rules at once: its couple is already listed, and 40 is
    // below the accepted 50. The rows still fall from 50 to 40, so no order difference is
    // expected.
    cases.push_back({"a couple listed twice", Family::Couple, {{couple(1, 101, 50)}, {couple(1, 101, 40)}},
                     {couple(1, 101, 50), couple(1, 101, 40)},
                     {"listed twice", "below a result the server accepted"}});
    cases.push_back({"an entry out of order", Family::Couple, {{couple(1, 101, 50)}, {couple(2, 102, 60)}},
                     {couple(1, 101, 50), couple(2, 102, 60)},
                     {"out of order"}});
    cases.push_back({"a maybe result may be missing", Family::Couple, {{couple(1, 101, 50)}, {couple(2, 102, 90), true}},
                     {couple(1, 101, 50)},
                     {}});
    {
        // A maybe result that was entered pushes the tenth accepted couple out.
        auto sent = tenCouples();
        sent.push_back({couple(11, 111, 2000), true});
        auto stored = tenCouplesStored();
        stored.insert(stored.begin(), couple(11, 111, 2000));
        // Dropping 10+110 keeps the table at ten rows. That couple was accepted, yet its absence
        // is no loss, because ten better results now stand above it.
        stored.pop_back();
        cases.push_back({"a maybe result may be entered", Family::Couple, sent, stored, {}});
    }
    cases.push_back({"couples that share a partner are two entries", Family::Couple,
                     {{couple(10, 20, 70)}, {couple(10, 25, 60)}},
                     {couple(10, 20, 70), couple(10, 25, 60)},
                     {}});
    // Unlike equal points between couples, this tie has a fixed order; the next case stores the
    // same two results the other way round and must be refused.
    cases.push_back({"equal scores: the mid flag goes first", Family::Score,
                     {{player(1, 900)}, {player(2, 900, true)}},
                     {player(2, 900, true), player(1, 900)},
                     {}});
    cases.push_back({"equal scores: mid below a plain entry", Family::Score,
                     {{player(1, 900)}, {player(2, 900, true)}},
                     {player(1, 900), player(2, 900, true)},
                     {"out of order"}});
    // If scores were cut to 32 bits, 5000000000 would become 705032704 and rank below 4000000000,
    // so this pair checks the ordering as well as the value.
    cases.push_back({"a score beyond 32 bits", Family::Score, {{player(1, 5000000000LL)}, {player(2, 4000000000LL)}},
                     {player(1, 5000000000LL), player(2, 4000000000LL)},
                     {}});
    cases.push_back({"a score cut to 32 bits", Family::Score, {{player(1, 5000000000LL)}},
                     {player(1, 705032704)},
                     {"never sent with these points"}});
    // The scores 10 and 5 are in falling order, so the gap left by the default Entry is the only
    // thing wrong.
    cases.push_back({"an entry below a blank slot", Family::Score, {{player(1, 10)}, {player(2, 5)}},
                     {player(1, 10), Entry{}, player(2, 5)},
                     {"an entry below a blank slot"}});
    return cases;
}

std::vector<std::string> reasons(const std::vector<Difference>& diffs) {
    std::vector<std::string> out;
    for (const auto& d : diffs) out.push_back(d.reason);
    return out;
}

}  // namespace

TEST(SoakModelTest, StoredRows) {
    for (const auto& c : storedCases()) {
        // Each case gets a fresh model, so results sent in one case cannot affect another.
        KeyResults model(c.family);
        for (const auto& s : c.sent) model.add(s.e, s.maybe);
        EXPECT_EQ(reasons(model.checkStored(c.stored)), c.reasons) << c.name;
    }
}

TEST(SoakModelTest, AMaybeResultProvedReadMustBeThere) {
    KeyResults model(Family::Couple);
    model.add(couple(1, 101, 50), true);
    EXPECT_TRUE(model.checkStored({}).empty());
    // Promoting moves the result from the maybe count to the accepted count, so the same empty
    // table that passed just before now lacks an entry.
    model.promote(couple(1, 101, 50));
    EXPECT_EQ(reasons(model.checkStored({})), std::vector<std::string>{"missing"});
    EXPECT_EQ(model.accepted(), 1u);
    EXPECT_EQ(model.maybe(), 0u);
}

TEST(SoakModelTest, ListReplies) {
    KeyResults model(Family::Couple);
    for (const auto& s : tenCouples()) model.add(s.e, false);
    // The floor stands for what an earlier reply showed: the best two of the ten couples. Replies
    // are judged against it as well as against the results sent.
    Floor seen{{couple(1, 101, 1000), couple(2, 102, 900)}};
    struct Case {
        const char* name;
        int result;
        std::vector<Entry> shown;
        std::vector<std::string> reasons;
    };
    // A reply may show two of the ten accepted couples without a "missing" difference, which a
    // stored table could not. Couple 4+104 was sent with 700 points, so 650 matches nothing.
    const std::vector<Case> cases = {
        {"lags the results but not the earlier reply", 1, {couple(1, 101, 1000), couple(2, 102, 900)}, {}},
        {"shows more than before", 1, {couple(1, 101, 1000), couple(2, 102, 900), couple(3, 103, 800)}, {}},
        {"falls below an earlier reply", 1, {couple(1, 101, 1000)},
         {"below what an earlier reply showed", "an entry shown before is gone"}},
        {"shows points never sent", 1, {couple(1, 101, 1000), couple(2, 102, 900), couple(4, 104, 650)},
         {"never sent with these points"}},
        {"a row shown before is gone", -5, {}, {"a row shown before is gone"}},
        {"a failed read is not checked", -3, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(reasons(checkReply(model, seen, c.result, c.shown)), c.reasons) << c.name;
    // With an empty floor no row was ever shown, so -5 is acceptable even though the model holds
    // ten accepted results.
    EXPECT_TRUE(checkReply(model, Floor{}, -5, {}).empty()) << "no row yet";
}

TEST(SoakModelTest, PlayCounts) {
    // Four accepted results entered into three tables each make 12 plays. With two maybe results
    // 14 is fine as well, but 11 is too few, and 15 is too many when nothing is uncertain.
    EXPECT_FALSE(checkPlays(4, 0, 3, 12));
    EXPECT_FALSE(checkPlays(4, 2, 3, 14)) << "a maybe result entered into two of its tables";
    EXPECT_EQ(checkPlays(4, 2, 3, 11)->reason, "plays lost");
    EXPECT_EQ(checkPlays(4, 0, 3, 15)->reason, "plays counted twice");
}

TEST(SoakModelTest, MusicLists) {
    MusicLists lists;
    // The limits allow two lists and two songs per list: the third song for "a" and the third list
    // "c" both get -2.
    const MusicLimits limits{2, 2};
    struct Step {
        MusicRequest r;
        int result;
    };
    // The steps run on one shared state, so their order matters. After the adds, "a" holds 5
    // twice; the move empties it into "b", which is why the later remove gets -1. Renaming or
    // deleting a list that no longer exists gives 0, whereas adding to an unknown list gives -1.
    const std::vector<Step> steps = {
        {{MusicOp::Create, "a", "", 0}, 1},
        {{MusicOp::Create, "a", "", 0}, -1},
        {{MusicOp::Add, "a", "", 5}, 1},
        {{MusicOp::Add, "a", "", 5}, 1},  // a song may be in a list twice
        {{MusicOp::Add, "a", "", 6}, -2},
        {{MusicOp::Add, "x", "", 6}, -1},
        {{MusicOp::Create, "b", "", 0}, 1},
        {{MusicOp::Create, "c", "", 0}, -2},
        {{MusicOp::Move, "a", "x", 5}, -1},
        {{MusicOp::Move, "a", "b", 5}, 1},  // every copy moves
        {{MusicOp::Remove, "a", "", 5}, -1},
        {{MusicOp::Rename, "b", "d", 0}, 1},
        {{MusicOp::Rename, "b", "e", 0}, 0},
        {{MusicOp::Delete, "a", "", 0}, 1},
        {{MusicOp::Delete, "a", "", 0}, 0},
    };
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(applyMusic(lists, steps[i].r, limits), steps[i].result) << "step " << i;
    // The result codes alone would not show a wrong content; this checks that both copies of 5
    // followed the move and the rename, and that "a" is gone.
    EXPECT_EQ(describe(lists), "{d: 5 5}");
}
