#pragma once
// Merging one new result into the stored entries of a ranking key. Plain functions over plain
// data; the stores (HeartRankStore, ScoreRankStore) read the row, call these and write back.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "rank/RankInfo.h"

/// At most one entry per couple (m_sn, f_sn); all empty slots share (0, 0).
using CoupleBestMap = std::map<std::pair<int32_t, int32_t>, THeartrankinfo>;
/// At most one entry per player SN; all empty slots share SN 0.
using PlayerBestMap = std::map<int32_t, Trankinfo>;

/// Keeps the entry with more points; on equal points the entry already in the map stays.
void OfferCouple(CoupleBestMap& best, const THeartrankinfo& entry);
/// Keeps the entry with the higher score; on equal scores the one already in the map stays.
/// The mid flag plays no part.
void OfferPlayer(PlayerBestMap& best, const Trankinfo& entry);

/// The map's entries sorted by the order, cut or filled with blanks to exactly ten.
std::vector<THeartrankinfo> CoupleCandidates(const CoupleBestMap& best, int32_t RankMode);
std::vector<Trankinfo> PlayerCandidates(const PlayerBestMap& best, int32_t RankMode);

/// True when some slot k < 10 differs in m_sn, f_sn or HeartPoint (mid and nicknames do not
/// count). Stored entries beyond the list's end count as blanks.
bool CoupleTopTenChanged(const std::vector<THeartrankinfo>& stored, const std::vector<THeartrankinfo>& candidates);
/// True when some slot k < 10 differs in usersn or score, or the candidate has mid set where
/// the stored entry has not.
bool PlayerTopTenChanged(const std::vector<Trankinfo>& stored, const std::vector<Trankinfo>& candidates);

/// 1-based slot of the first candidate of this couple, 0 when it is not among them.
int CoupleSlot(const std::vector<THeartrankinfo>& candidates, int32_t m_sn, int32_t f_sn);
/// 1-based slot of the first candidate of this player, 0 when it is not among them.
int PlayerSlot(const std::vector<Trankinfo>& candidates, int32_t usersn);

template <typename Entry>
struct MergeOutcome {
    std::vector<Entry> candidates;  ///< the new top ten, exactly ten entries
    bool changed = false;           ///< the top ten differs from the stored one: rewrite the row
    int slot = 0;                   ///< 1-based slot of the new result, 0 when it is not in the top ten
};

/// Merges a new couple result into the entries read from a key's row or rows (in read order,
/// with their positions). The new entry's position becomes stored.size(), so it is larger than
/// every stored position.
MergeOutcome<THeartrankinfo> MergeCouple(const std::vector<THeartrankinfo>& stored, THeartrankinfo entry,
                                         int32_t RankMode);
/// The same for a player's score.
MergeOutcome<Trankinfo> MergePlayer(const std::vector<Trankinfo>& stored, Trankinfo entry, int32_t RankMode);
