#pragma once
// Ranking entries, ranking keys and the two ranking orders.
//
// A ranking row holds the ten slots of one key; slot 1 is first place. The entries here are
// plain records: the stores read them from a row, merge a new result in and write them back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Slots in one ranking row, and the length of every list the stores and replies hand around.
inline constexpr size_t kRankSlots = 10;
/// Size of a nickname field; a copied nickname keeps at most kNickSize - 1 bytes.
inline constexpr size_t kNickSize = 64;

/// One couple entry. A default-constructed entry is the blank entry used to fill lists up to ten.
struct THeartrankinfo {
    int32_t m_sn = 0;        ///< male SN; 0 in an empty slot
    int32_t f_sn = 0;        ///< female SN; 0 in an empty slot
    int32_t HeartPoint = 0;  ///< the couple's heart points
    char m_nick[kNickSize] = {};  ///< GBK, NUL-terminated
    char f_nick[kNickSize] = {};
    /// Where the entry came from: row index * 10 + slot index for a stored entry, the count of
    /// stored entries for a new result, -1 for a blank. Only ties and the list replies use it.
    int32_t position = -1;
    bool mid = false;  ///< the result's MidMode flag
};

/// One player entry. A default-constructed entry is the blank entry.
struct Trankinfo {
    int32_t usersn = 0;  ///< player SN; 0 in an empty slot
    int64_t score = 0;
    char nick[kNickSize] = {};
    int32_t position = -1;
    bool mid = false;
};

/// Copies text into a nickname field, cut to its first 63 bytes; null gives an empty nickname.
void CopyNick(char (&dst)[kNickSize], const char* text);
void CopyNick(char (&dst)[kNickSize], const std::string& text);

/// "RoomKink-GameMode-MusicCode-1", e.g. 5-2-1001-1. Any thread.
std::string CoupleKey(int32_t RoomKink, int32_t GameMode, int32_t MusicCode);
/// "RoomKink-GameMode-MusicCode-TeamMode" with TeamMode printed as 0 or 1. Any thread.
std::string ScoreKey(int32_t RoomKink, int32_t GameMode, int32_t MusicCode, int32_t TeamMode);

/// True when a comes before b. Points decide; on equal points the entry at position 0 (the
/// stored first place) leads, then RankMode 0 keeps the lower position first and any other
/// RankMode the higher one. RankMode is the setting of the same name; callers read it.
bool CoupleOrder(const THeartrankinfo& a, const THeartrankinfo& b, int32_t RankMode);
/// True when a comes before b: the higher score, then the entry with mid set, then the
/// position rule of CoupleOrder.
bool ScoreOrder(const Trankinfo& a, const Trankinfo& b, int32_t RankMode);

/// Sorts a list by its order. Every entry must have a distinct position.
void SortCouples(std::vector<THeartrankinfo>& list, int32_t RankMode);
void SortScores(std::vector<Trankinfo>& list, int32_t RankMode);

/// Cuts a list to its first ten entries or fills it up to ten with blank entries.
void FitToTen(std::vector<THeartrankinfo>& list);
void FitToTen(std::vector<Trankinfo>& list);
