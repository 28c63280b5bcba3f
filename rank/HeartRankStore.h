#pragma once
// The couple (heart-point) ranking store: couple_rank_new, couple_rank_month, couple_rank_week.
// Between calls only the optional row cache keeps rows (rank/RankRowCache.h).

#include <cstdint>
#include <vector>

#include "rank/EntryOutcome.h"
#include "rank/RankInfo.h"
#include "rank/RankLines.h"
#include "rank/RankSettings.h"

class MySqlConnection;
template <typename Entry>
class RankRowCache;

/// One couple result for InsertHeartRanks. The texts must outlive the call.
struct HeartResult {
    int32_t m_sn = 0;
    const char* m_nick = "";
    int32_t f_sn = 0;
    const char* f_nick = "";
    int32_t HeartPoint = 0;
    bool MidMode = false;
};

/// Enters one couple result into one couple table under the key's two locks: reads the key's
/// row, merges the couple in by the couple order and rewrites all ten slots in one statement
/// when the top ten changed. Nicknames open no row when shorter than 2 bytes and are never
/// written to the table. Result: 1 a new row was created; 1..10 the couple's slot after a
/// rewrite; 0 nothing written (top ten unchanged, an SN is 0, or the rewrite failed); -3 the
/// read failed or the couple is not in the rewritten row; -4 a fetch failed; -5 no row and the
/// result may not open one (points below 1 or a nickname shorter than 2 bytes); -6 creating the
/// row failed. table is one of the fixed couple table names. A ranking worker, with its own
/// connection.
///
/// The rewrite is a compare-and-set: it lands only when the row still holds the slots that were
/// read (any server, machine or database node may write the key meanwhile); otherwise the row
/// is read (locked after the first lost race), merged and written again until it lands
/// (rank/RankStore.h). Only a rewrite the database refuses for good counts as failed
/// (failed-statement file and the channel 5 line).
int InsertHeartRank(MySqlConnection& db, const RankSettings& config, const char* table, int32_t m_sn, const char* m_nick, int32_t f_sn,
                    const char* f_nick, int32_t RoomKink, int32_t GameMode, uint16_t MusicCode, int32_t HeartPoint,
                    bool MidMode);

/// Enters several results for one couple key into one table, in the given order, with one read
/// and one rewrite where entering them one by one would rewrite the row several times. Every
/// result's outcome (as InsertHeartRank returns it, into outcomes) and its log lines (into lines,
/// one entry per result, written by the caller) are those of entering them one by one.
/// With a row cache the key's kept row may stand in for its read (rank/RankRowCache.h); the
/// outcomes and lines are the same.
void InsertHeartRanks(MySqlConnection& db, const RankSettings& config, const char* table, int32_t RoomKink, int32_t GameMode,
                      uint16_t MusicCode, const std::vector<HeartResult>& results, std::vector<EntryOutcome>& outcomes,
                      RankLines& lines, RankRowCache<THeartrankinfo>* cache = nullptr);

/// Reads every stored entry of the couple key's row (or rows) into list, sorted by the couple
/// order and not cut to ten. Result: 1 read; -3 the read failed (list empty); -4 a fetch failed
/// (list holds the entries read before it, unsorted); -5 no row (list empty). sn only selects
/// trace lines. Takes no lock. Any thread that holds db.
int QueryHeartRank(MySqlConnection& db, const RankSettings& config, const char* table, int32_t sn, int32_t RoomKink, int32_t GameMode,
                   uint16_t MusicCode, std::vector<THeartrankinfo>& list);
