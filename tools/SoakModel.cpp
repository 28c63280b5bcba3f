/*
 * Keeps a model of what was sent to the server and compares stored rows, list replies and play
 * counts with it. KeyResults gathers results by identity: add() and promote() feed it,
 * expectedTopTen() ranks the accepted bests, and checkStored() and checkReply() return the
 * differences they find. Accepted results set the least that a stored row must hold, while the set
 * of sent results, maybes included, limits what may appear at all. applyMusic() stands apart from
 * the rankings: it changes the caller's lists in place and returns the expected result code.
 */
#include "tools/SoakModel.h"

#include <algorithm>
#include <cstdio>

namespace soak {

std::string describe(Family family, const Entry& e) {
    if (e.blank()) return "(blank)";
    char buf[96];
    if (family == Family::Couple)
        std::snprintf(buf, sizeof buf, "%u+%u %lld", e.a, e.b, static_cast<long long>(e.points));
    else
        std::snprintf(buf, sizeof buf, "%u %lld%s", e.a, static_cast<long long>(e.points), e.mid ? " mid" : "");
    return buf;
}

void KeyResults::add(const Entry& result, bool maybe) {
    // Creates the identity on first sight, even for a maybe, so an entry in ids_ does not imply an
    // accepted result.
    Identity& id = ids_[{result.a, result.b}];
    // Recorded before the maybe return below, because wasSent() must know uncertain results too.
    // The mid flag is forced to false for couples here and in wasSent(), so both build the same
    // key.
    id.sent.insert({result.points, family_ == Family::Score && result.mid});
    if (maybe) {
        ++maybe_;
        return;
    }
    ++accepted_;
    // Strictly more, so a repeat of the best keeps its older place among ties. Accepted points
    // 500, 500, 600 as the first results of a key give firstBest 1, 1, 2.
    if (!id.bestAccepted || result.points > *id.bestAccepted) {
        id.bestAccepted = result.points;
        id.firstBest = ++order_;
    }
}

// Expects an earlier add() of the same result as maybe: it moves the count from maybe to accepted
// but does not insert into sent. The place among ties dates from this call, not from that add().
void KeyResults::promote(const Entry& result) {
    // The counter is unsigned, so going below zero would wrap to a huge number.
    if (maybe_ > 0) --maybe_;
    ++accepted_;
    Identity& id = ids_[{result.a, result.b}];
    if (!id.bestAccepted || result.points > *id.bestAccepted) {
        id.bestAccepted = result.points;
        id.firstBest = ++order_;
    }
}

// A strict order: when neither entry goes before the other they are tied, and the checks accept
// them either way round.
bool KeyResults::before(const Entry& x, const Entry& y) const {
    if (x.points != y.points) return x.points > y.points;
    return family_ == Family::Score && x.mid && !y.mid;
}

bool KeyResults::wasSent(const Entry& e) const {
    auto it = ids_.find({e.a, e.b});
    if (it == ids_.end()) return false;
    return it->second.sent.count({e.points, family_ == Family::Score && e.mid}) > 0;
}

std::vector<Entry> KeyResults::expectedTopTen() const {
    struct Ranked {
        Entry e;
        uint64_t order;
    };
    std::vector<Ranked> all;
    for (const auto& [key, id] : ids_) {
        // Only maybes so far: the server may have read none of them, so nothing can be expected of
        // this identity.
        if (!id.bestAccepted) continue;
        Entry e{key.first, key.second, *id.bestAccepted, false};
        // A player's mid flag at the best score: the flag of some result with that score.
        if (family_ == Family::Score) e.mid = id.sent.count({e.points, true}) && !id.sent.count({e.points, false});
        all.push_back({e, id.firstBest});
    }
    // Points and mid decide first, then the arrival order. firstBest values are unique within a
    // key, so the result does not depend on how std::sort treats equals.
    std::sort(all.begin(), all.end(), [this](const Ranked& x, const Ranked& y) {
        if (before(x.e, y.e)) return true;
        if (before(y.e, x.e)) return false;
        return x.order < y.order;
    });
    std::vector<Entry> top;
    for (size_t i = 0; i < all.size() && i < 10; ++i) top.push_back(all[i].e);
    return top;
}

std::vector<Difference> KeyResults::checkStored(const std::vector<Entry>& stored) const {
    std::vector<Difference> out;
    const std::vector<Entry> expected = expectedTopTen();
    auto expectedAt = [&](size_t i) { return i < expected.size() ? describe(family_, expected[i]) : "(blank)"; };
    auto storedAt = [&](size_t i) { return i < stored.size() ? describe(family_, stored[i]) : "(blank)"; };
    auto flag = [&](size_t i, const std::string& reason) {
        out.push_back({static_cast<int>(i + 1), expectedAt(i), storedAt(i), reason});
    };

    // Filled with each identity in the row, faulty entries included; the search for missing ones
    // at the end relies on it.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    size_t filled = 0;
    bool blankSeen = false;
    for (size_t i = 0; i < stored.size() && i < 10; ++i) {
        const Entry& s = stored[i];
        if (s.blank()) {
            blankSeen = true;
            continue;
        }
        ++filled;
        if (blankSeen) flag(i, "an entry below a blank slot");
        // Compares direct neighbours only, and before() is strict, so ties in either order pass.
        if (i > 0 && !stored[i - 1].blank() && before(s, stored[i - 1])) flag(i, "out of order");
        if (!seen.insert({s.a, s.b}).second) flag(i, "listed twice");
        auto it = ids_.find({s.a, s.b});
        // Without a known identity there is no accepted best to compare with, so the continue also
        // keeps the line below from using an end iterator.
        if (it == ids_.end() || !wasSent(s)) {
            flag(i, "never sent with these points");
            continue;
        }
        // More than the accepted best is fine, since a maybe may have been read. With 700 accepted
        // and 900 maybe, both 700 and 900 pass, but an older 500 is reported.
        if (it->second.bestAccepted && s.points < *it->second.bestAccepted)
            flag(i, "below a result the server accepted");
    }
    // Every identity whose accepted best goes strictly above the tenth slot must be there.
    const bool full = filled >= 10;
    // Ten filled slots prove that stored[9] exists; a shorter row is not indexed here.
    const int64_t tenth = full ? stored[9].points : 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Entry& e = expected[i];
        if (seen.count({e.a, e.b})) continue;
        // A row with room left must hold every accepted identity. In a full row with 300 points in
        // the tenth slot, an absent 300 is an allowed tie and an absent 301 is missing.
        if (!full || e.points > tenth) flag(i, "missing");
    }
    return out;
}

std::vector<Difference> checkReply(const KeyResults& sent, const Floor& before, int result,
                                   const std::vector<Entry>& shown) {
    std::vector<Difference> out;
    const Family family = sent.family();
    // Blanks are dropped first, so the indexes below count real entries whether or not the reply
    // included blank slots.
    std::vector<Entry> listed;
    for (const Entry& e : shown)
        if (!e.blank()) listed.push_back(e);
    size_t floorFilled = 0;
    for (const Entry& e : before.slots)
        if (!e.blank()) ++floorFilled;
    // Having no row contradicts the model only if an earlier reply showed an entry; results sent
    // so far may simply not be entered yet.
    if (result == -5) {
        if (floorFilled > 0)
            out.push_back({1, describe(family, before.slots[0]), "(no row)", "a row shown before is gone"});
        return out;
    }
    if (result != 1) return out;
    auto describeAt = [&](const std::vector<Entry>& v, size_t i) {
        return i < v.size() ? describe(family, v[i]) : std::string("(blank)");
    };
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (size_t i = 0; i < listed.size(); ++i) {
        const Entry& s = listed[i];
        const std::string floorText = describeAt(before.slots, i);
        if (i > 0 && (s.points > listed[i - 1].points ||
                      (family == Family::Score && s.points == listed[i - 1].points && s.mid && !listed[i - 1].mid)))
            out.push_back({static_cast<int>(i + 1), floorText, describe(family, s), "out of order"});
        if (!seen.insert({s.a, s.b}).second)
            out.push_back({static_cast<int>(i + 1), floorText, describe(family, s), "listed twice"});
        if (!sent.wasSent(s))
            out.push_back({static_cast<int>(i + 1), floorText, describe(family, s), "never sent with these points"});
    }
    // Slot by slot never below what an earlier reply showed.
    for (size_t i = 0; i < before.slots.size() && i < 10; ++i) {
        const Entry& f = before.slots[i];
        if (f.blank()) continue;
        // The smallest value stands for an empty slot, so a slot that was filled before and is
        // empty now counts as lower.
        const int64_t now = i < listed.size() ? listed[i].points : INT64_MIN;
        if (now < f.points)
            out.push_back({static_cast<int>(i + 1), describe(family, f), describeAt(listed, i),
                           "below what an earlier reply showed"});
    }
    // An entry shown before stays, with at least its points, unless ten entries at least as good
    // are shown.
    for (size_t i = 0; i < before.slots.size(); ++i) {
        // Follows the identity rather than the slot, which catches an entry replaced by another
        // with enough points to satisfy the loop above.
        const Entry& f = before.slots[i];
        if (f.blank()) continue;
        bool present = false;
        for (const Entry& s : listed)
            if (s.a == f.a && s.b == f.b) {
                present = true;
                if (s.points < f.points)
                    out.push_back({static_cast<int>(i + 1), describe(family, f), describe(family, s),
                                   "an entry shown before has fewer points now"});
            }
        if (present) continue;
        // Equal points count, as ties may fall either way. An entry with 400 points may vanish
        // when ten listed entries have 400 or more, but not when nine do.
        size_t asGood = 0;
        for (const Entry& s : listed)
            if (s.points >= f.points) ++asGood;
        if (asGood < 10)
            out.push_back({static_cast<int>(i + 1), describe(family, f), "(missing)",
                           "an entry shown before is gone"});
    }
    return out;
}

// Each accepted result must count once per table and each maybe may. With 10 accepted, 2 maybe and
// 3 tables, 30 to 36 is allowed: 29 means plays lost, 37 plays counted twice. Slot 0 marks a
// difference that belongs to no slot.
std::optional<Difference> checkPlays(uint64_t accepted, uint64_t maybe, int tables, int64_t stored) {
    const int64_t low = static_cast<int64_t>(accepted) * tables;
    const int64_t high = static_cast<int64_t>(accepted + maybe) * tables;
    if (stored >= low && stored <= high) return std::nullopt;
    std::string expected = low == high ? std::to_string(low) : std::to_string(low) + ".." + std::to_string(high);
    return Difference{0, expected, std::to_string(stored), stored < low ? "plays lost" : "plays counted twice"};
}

// The order of the tests in each case is part of the model, because it decides which code is
// returned when several conditions hold.
int applyMusic(MusicLists& lists, const MusicRequest& r, const MusicLimits& limits) {
    auto list = lists.find(r.name);
    switch (r.op) {
        case MusicOp::Create:
            // Tested before the name, so creating an existing name with the lists full gives -2,
            // not -1.
            if (lists.size() >= limits.maxLists) return -2;
            if (list != lists.end()) return -1;
            lists[r.name];
            return 1;
        case MusicOp::Delete:
            if (list == lists.end()) return 0;
            lists.erase(list);
            return 1;
        case MusicOp::Rename: {
            if (list == lists.end()) return 0;
            // The songs are taken out first, because erase() destroys the list. Erasing before the
            // insert also makes a rename to the same name keep its songs.
            auto songs = std::move(list->second);
            lists.erase(list);
            // Finds or creates the new name, so renaming onto an existing list merges the two. No
            // limit is tested here.
            auto& target = lists[r.name2];
            target.insert(songs.begin(), songs.end());
            return 1;
        }
        case MusicOp::Add:
            if (list == lists.end()) return -1;
            if (list->second.size() >= limits.maxSongs) return -2;
            list->second.insert(r.code);
            return 1;
        case MusicOp::Remove:
            if (list == lists.end() || !list->second.count(r.code)) return -1;
            // Erasing by value removes every copy of the song, not just one.
            list->second.erase(r.code);
            return 1;
        case MusicOp::Move: {
            auto target = lists.find(r.name2);
            if (target == lists.end()) return -1;
            if (target->second.size() >= limits.maxSongs) return -2;
            if (list == lists.end() || !list->second.count(r.code) || list == target) return -3;
            // Counted before the erase, which takes all copies. The limit above is tested once and
            // not per copy: a target with 99 songs that receives 3 copies ends with 102.
            const size_t copies = list->second.count(r.code);
            list->second.erase(r.code);
            for (size_t i = 0; i < copies; ++i) target->second.insert(r.code);
            return 1;
        }
    }
    return 0;
}

// Map and multiset are sorted, so equal lists give equal text, such as {a: 1 1; b:} for a list a
// with song 1 twice and an empty list b.
std::string describe(const MusicLists& lists) {
    std::string out = "{";
    bool firstList = true;
    for (const auto& [name, songs] : lists) {
        out += firstList ? "" : "; ";
        firstList = false;
        out += name + ":";
        for (uint32_t code : songs) out += " " + std::to_string(code);
    }
    return out + "}";
}

}  // namespace soak
