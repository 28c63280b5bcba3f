#pragma once
// The score ranking store: game_rank_new, game_rank_month, game_rank_week.
// Between calls only the optional row cache keeps rows (rank/RankRowCache.h).

#include <cstdint>
#include <vector>

#include "rank/HotMusicCounter.h"
#include "rank/EntryOutcome.h"
#include "rank/RankInfo.h"
#include "rank/RankLines.h"
#include "rank/RankSettings.h"

class MySqlConnection;
template <typename Entry>
class RankRowCache;

/// One score result for InsertScoreRanks. The text must outlive the call.
struct ScoreResult {
    int32_t sn = 0;
    const char* nick = "";
    int64_t Score = 0;
    bool MidMode = false;
    /// With bUpHotMusicRank: count this result's play (false: it was counted on an earlier try).
    bool countPlay = true;
};

/// Enters one player's score into one score table under the key's two locks. With
/// bUpHotMusicRank on it first counts one play of the key (once per call, so once per table).
/// Then it reads the key's row, merges the score in by the score order and rewrites all ten slots
/// in one statement when the top ten changed; the nickname is never written to the table.
/// Result: 1 a new row was created; 1..10 the player's slot after a rewrite; 0 nothing written
/// (top ten unchanged, SN 0, empty nickname, or the rewrite failed); -3 the read failed or the
/// player is not in the rewritten row; -4 a fetch failed; -5 no row and the score may not open
/// one (score not above 0 or empty nickname); -6 creating the row failed. table is one of the
/// fixed score table names. A ranking worker, with its own connection.
/// The rewrite is a compare-and-set, retried as InsertHeartRank's until it lands.
int InsertScoreRank(MySqlConnection& db, const RankSettings& config, const char* table, int32_t sn, const char* nick, int32_t RoomKink,
                    int32_t GameMode, uint16_t MusicCode, int64_t Score, bool MidMode, int32_t TeamMode);

/// Enters several results for one score key into one table, in the given order, with one read and
/// one rewrite; every outcome, hot-music count and log line is that of entering them one by one
/// (the lines go into lines, one entry per result, for the caller to write). plays, when given,
/// gets each result's play count (Counted also for a result whose countPlay was false or whose
/// play is not counted). A result that meets a database that is not available now (its play
/// count, the database selection or a statement) is marked to wait in lines, as is every later
/// one of the call.
void InsertScoreRanks(MySqlConnection& db, const RankSettings& config, const char* table, int32_t RoomKink, int32_t GameMode, uint16_t MusicCode,
                      int32_t TeamMode, const std::vector<ScoreResult>& results, std::vector<EntryOutcome>& outcomes,
                      RankLines& lines, RankRowCache<Trankinfo>* cache = nullptr, std::vector<PlayCount>* plays = nullptr);

/// Reads every stored entry of the score key's row (or rows) into list, sorted by the score
/// order and not cut to ten. Result: 1 read; -3 the read failed (list empty); -4 a fetch failed
/// (list holds the entries read before it, unsorted); -5 no row (list empty). sn only selects
/// trace lines. Takes no lock. Any thread that holds db.
int QueryScoreRank(MySqlConnection& db, const RankSettings& config, const char* table, int32_t sn, int32_t RoomKink, int32_t GameMode,
                   uint16_t MusicCode, int32_t TeamMode, std::vector<Trankinfo>& list);
