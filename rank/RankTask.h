#pragma once
// One queued ranking request: a couple result or a score result.

#include <cstdint>
#include <string>

/// Made by the category 2 handler, owned by the queue until a ranking worker takes it as a lease
/// (rank/RankQueue.h), whose end destroys it whatever happened. A field that a kind does not use stays as made and is not read.
struct RankTask {
    int32_t SN = 0;          ///< male SN (couple) or player SN (score)
    std::string Nick;        ///< male or player nickname, GBK
    int32_t FemaleSN = 0;    ///< couple only
    std::string FemaleNick;  ///< couple only
    int32_t RoomKink = 0;
    int32_t GameMode = 0;  ///< an 8-bit value
    uint16_t MusicCode = 0;
    int64_t Score = 0;       ///< score only
    int32_t HeartPoint = 0;  ///< couple only
    bool MidMode = false;
    /// Score result: the byte as sent (nonzero picks the team key). Couple result: copied,
    /// without effect.
    int32_t TeamMode = 0;
    bool Couple = false;
    /// Set by the queue: the task's place in the order of arrival, kept when a result waits for a
    /// database connection and is queued again.
    uint64_t QueueOrder = 0;
    /// Set by the queue when the result arrived (seconds since the epoch): the failed-statement
    /// file names it, so that a result entered again later can go to the period it belongs to.
    int64_t ReceivedAt = 0;
    /// The family's tables (bit i: the table at index i of kCoupleRankTables or
    /// kScoreRankTables) the result has been entered into, and those whose statement failed for
    /// good; a result that waited for the database is tried again in the others only.
    uint8_t EnteredTables = 0;
    uint8_t FailedTables = 0;
    /// The tables for which the result's play has been counted (score results, bUpHotMusicRank),
    /// and those whose count failed for good.
    uint8_t CountedTables = 0;
    uint8_t FailedPlays = 0;
    /// Set by the queue while the result waits to be tried again.
    bool Waiting = false;
    /// The result's record in the result journal (rank/ResultJournal.h); 0: not journaled.
    uint64_t JournalId = 0;
};
