/*
 * Folds one new result into a key's stored top ten and reports whether the row needs rewriting.
 * MergeCouple and MergePlayer both run mergeInto, which passes the stored entries and then the new
 * one through a best-per-key map, has the map turned into a sorted list of ten, and compares that
 * list with the stored slots. Nothing is shared between calls, so the result depends on the
 * arguments alone.
 */
#include "rank/RankMerge.h"

void OfferCouple(CoupleBestMap& best, const THeartrankinfo& entry) {
    // try_emplace leaves an existing entry untouched, so the comparison below sees the earlier
    // one. A win replaces the whole entry, its position included.
    auto [it, inserted] = best.try_emplace({entry.m_sn, entry.f_sn}, entry);
    if (!inserted && entry.HeartPoint > it->second.HeartPoint) it->second = entry;
}

void OfferPlayer(PlayerBestMap& best, const Trankinfo& entry) {
    auto [it, inserted] = best.try_emplace(entry.usersn, entry);
    if (!inserted && entry.score > it->second.score) it->second = entry;
}

std::vector<THeartrankinfo> CoupleCandidates(const CoupleBestMap& best, int32_t RankMode) {
    std::vector<THeartrankinfo> list;
    list.reserve(best.size());
    for (const auto& kv : best) list.push_back(kv.second);
    // The map yields entries in key order, so sorting must come before the cut, or the ten lowest
    // SN pairs would be kept.
    SortCouples(list, RankMode);
    FitToTen(list);
    return list;
}

std::vector<Trankinfo> PlayerCandidates(const PlayerBestMap& best, int32_t RankMode) {
    std::vector<Trankinfo> list;
    list.reserve(best.size());
    for (const auto& kv : best) list.push_back(kv.second);
    SortScores(list, RankMode);
    FitToTen(list);
    return list;
}

namespace {
template <typename Entry>
const Entry& at(const std::vector<Entry>& list, size_t k) {
    // Static, so the returned reference outlives the call. With seven stored entries, slots 7 to 9
    // compare against this blank.
    static const Entry blank{};
    return k < list.size() ? list[k] : blank;
}
}  // namespace

bool CoupleTopTenChanged(const std::vector<THeartrankinfo>& stored, const std::vector<THeartrankinfo>& candidates) {
    for (size_t k = 0; k < kRankSlots; ++k) {
        const THeartrankinfo& s = at(stored, k);
        const THeartrankinfo& c = at(candidates, k);
        if (s.m_sn != c.m_sn || s.f_sn != c.f_sn || s.HeartPoint != c.HeartPoint) return true;
    }
    return false;
}

bool PlayerTopTenChanged(const std::vector<Trankinfo>& stored, const std::vector<Trankinfo>& candidates) {
    for (size_t k = 0; k < kRankSlots; ++k) {
        const Trankinfo& s = at(stored, k);
        const Trankinfo& c = at(candidates, k);
        // A stored mid flag that the candidate lacks is no reason to rewrite the row.
        if (s.usersn != c.usersn || s.score != c.score || (c.mid && !s.mid)) return true;
    }
    return false;
}

int CoupleSlot(const std::vector<THeartrankinfo>& candidates, int32_t m_sn, int32_t f_sn) {
    for (size_t k = 0; k < candidates.size(); ++k) {
        // Index 0 is returned as 1, which leaves 0 free to mean not found.
        if (candidates[k].m_sn == m_sn && candidates[k].f_sn == f_sn) return static_cast<int>(k) + 1;
    }
    return 0;
}

int PlayerSlot(const std::vector<Trankinfo>& candidates, int32_t usersn) {
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (candidates[k].usersn == usersn) return static_cast<int>(k) + 1;
    }
    return 0;
}

namespace {

// The merge both families share: the stored entries and the new one offered to the best-per-key
// map, the candidates sorted and fitted to ten, then compared with the stored slots.
template <typename Entry, typename BestMap, typename Offer, typename Candidates, typename Changed, typename Slot>
MergeOutcome<Entry> mergeInto(const std::vector<Entry>& stored, Entry entry, int32_t RankMode, Offer offer,
                              Candidates candidates, Changed changed, Slot slot) {
    BestMap best;
    // Stored entries go first because ties keep what is already in the map: a new result equal to
    // the player's stored one changes nothing.
    for (const Entry& e : stored) offer(best, e);
    // Set before the offer, since the map takes its own copy of the entry.
    entry.position = static_cast<int32_t>(stored.size());
    offer(best, entry);

    MergeOutcome<Entry> out;
    out.candidates = candidates(best, RankMode);
    out.changed = changed(stored, out.candidates);
    // Looked up by SN, not by points: a player stored with 900 who now scores 850 gets the slot of
    // the 900.
    out.slot = slot(out.candidates, entry);
    return out;
}

}  // namespace

MergeOutcome<THeartrankinfo> MergeCouple(const std::vector<THeartrankinfo>& stored, THeartrankinfo entry,
                                         int32_t RankMode) {
    // BestMap appears in no parameter, so it has to be named here; the lambda picks out the SNs
    // that the slot search needs.
    return mergeInto<THeartrankinfo, CoupleBestMap>(
        stored, entry, RankMode, OfferCouple, CoupleCandidates, CoupleTopTenChanged,
        [](const std::vector<THeartrankinfo>& c, const THeartrankinfo& e) { return CoupleSlot(c, e.m_sn, e.f_sn); });
}

MergeOutcome<Trankinfo> MergePlayer(const std::vector<Trankinfo>& stored, Trankinfo entry, int32_t RankMode) {
    return mergeInto<Trankinfo, PlayerBestMap>(
        stored, entry, RankMode, OfferPlayer, PlayerCandidates, PlayerTopTenChanged,
        [](const std::vector<Trankinfo>& c, const Trankinfo& e) { return PlayerSlot(c, e.usersn); });
}
