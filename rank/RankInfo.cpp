/*
 * Builds the text keys of ranking rows and sorts, cuts and pads the entry lists. Both orders
 * compare points or score first and settle what is still equal by position, through one shared
 * helper.
 */
#include "rank/RankInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

void CopyNick(char (&dst)[kNickSize], const char* text) {
    // The bound leaves a byte for the terminator. Null counts as length 0, so memcpy never sees
    // it.
    size_t n = text ? ::strnlen(text, kNickSize - 1) : 0;
    if (n) std::memcpy(dst, text, n);
    dst[n] = '\0';
}

void CopyNick(char (&dst)[kNickSize], const std::string& text) { CopyNick(dst, text.c_str()); }

std::string CoupleKey(int32_t RoomKink, int32_t GameMode, int32_t MusicCode) {
    // Three numbers of up to 11 characters, three dashes, the final 1 and the terminator need 38
    // bytes.
    char key[48];
    std::snprintf(key, sizeof key, "%d-%d-%d-1", RoomKink, GameMode, MusicCode);
    return key;
}

std::string ScoreKey(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, int32_t TeamMode) {
    char key[48];
    std::snprintf(key, sizeof key, "%d-%d-%d-%d", RoomKink, GameMode, MusicCode, TeamMode ? 1 : 0);
    return key;
}

namespace {
// Equal points or scores: the stored first place (position 0) keeps the lead; RankMode 0 then
// keeps stored order and puts a new result below its equals, any other RankMode reverses it.
bool positionOrder(int32_t a, int32_t b, int32_t RankMode) {
    // For ties at positions 0, 3 and 10, RankMode 0 gives 0, 3, 10 and any other gives 0, 10, 3.
    if (a == 0 || b == 0 || RankMode == 0) return a < b;
    return a > b;
}
}  // namespace

bool CoupleOrder(const THeartrankinfo& a, const THeartrankinfo& b, int32_t RankMode) {
    if (a.HeartPoint != b.HeartPoint) return a.HeartPoint > b.HeartPoint;
    return positionOrder(a.position, b.position, RankMode);
}

bool ScoreOrder(const Trankinfo& a, const Trankinfo& b, int32_t RankMode) {
    if (a.score != b.score) return a.score > b.score;
    if (a.mid != b.mid) return a.mid;
    return positionOrder(a.position, b.position, RankMode);
}

void SortCouples(std::vector<THeartrankinfo>& list, int32_t RankMode) {
    // std::sort does not keep the order of equal entries, so ties depend entirely on position.
    std::sort(list.begin(), list.end(),
              [RankMode](const THeartrankinfo& a, const THeartrankinfo& b) { return CoupleOrder(a, b, RankMode); });
}

void SortScores(std::vector<Trankinfo>& list, int32_t RankMode) {
    std::sort(list.begin(), list.end(),
              [RankMode](const Trankinfo& a, const Trankinfo& b) { return ScoreOrder(a, b, RankMode); });
}

void FitToTen(std::vector<THeartrankinfo>& list) { list.resize(kRankSlots); }

void FitToTen(std::vector<Trankinfo>& list) { list.resize(kRankSlots); }
