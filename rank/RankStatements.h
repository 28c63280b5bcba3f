#pragma once
// Texts of the ranking statements. The tables already exist; the server never creates them.
//
// Every value put into these texts is a number or a key built from numbers (CoupleKey,
// ScoreKey), and the table name is one of the fixed ranking table names chosen by the caller,
// so nothing here needs escaping. The nickname columns are read but never written.

#include <cstdint>
#include <string>
#include <vector>

#include "rank/RankInfo.h"

/// Every ranking operation selects this database by its fixed name before its statements.
inline constexpr const char* kRankDatabase = "pelmar";

/// The ranking tables, the one place their names are spelled: per family the total, the month and
/// the week table, in that order (results go to the total table first; extended list replies
/// carry the three lists in this order).
enum RankPeriod : size_t { kRankTotal = 0, kRankMonth = 1, kRankWeek = 2, kRankPeriods = 3 };
inline constexpr const char* kCoupleRankTables[kRankPeriods] = {"couple_rank_new", "couple_rank_month",
                                                                 "couple_rank_week"};
inline constexpr const char* kScoreRankTables[kRankPeriods] = {"game_rank_new", "game_rank_month", "game_rank_week"};
/// A ranking insert that loses a race (a rewrite that finds the row changed by another writer, a
/// new row that another writer created first, a deadlock or a lost Galera certification, error
/// 1213) reads, merges and writes again until it lands, never giving up. After its second lost
/// race it waits before each round a random time up to a limit that starts at
/// kRankRaceBackOffFirstUs and doubles with each further loss, up to kRankRaceBackOffMaxUs.
inline constexpr uint32_t kRankRaceBackOffFirstUs = 1000;
inline constexpr uint32_t kRankRaceBackOffMaxUs = 64000;
/// Duplicate-key answers to opening a key's row, each followed by a read that finds no row, after
/// which the insert fails as any other error would: the duplicate is then not the key's row.
inline constexpr int kRankDuplicatesWithoutRow = 3;

/// Reads the ten couple slots of one key: m_snN, f_snN, m_nickN, f_nickN, HeartPointN, midN.
std::string HeartReadStatement(const std::string& table, const std::string& key);
/// Columns per slot in HeartReadStatement's result, and the entry they give. SNs and points
/// are leading decimal integers (empty gives 0), nicknames are cut to 63 bytes, mid is true
/// for any non-zero number.
inline constexpr size_t kHeartSlotColumns = 6;
THeartrankinfo HeartSlotFromColumns(const std::string (&columns)[kHeartSlotColumns], int32_t position);
/// Opens the row of a key with the couple in slot 1.
std::string HeartInsertStatement(const std::string& table, const std::string& key, int32_t m_sn, int32_t f_sn,
                                 int32_t HeartPoint, bool mid);
/// Rewrites SNs, points and mid flags of all ten slots (slot 10 first) from the first ten
/// entries of candidates; missing entries are written as blanks.
std::string HeartUpdateStatement(const std::string& table, const std::string& key,
                                 const std::vector<THeartrankinfo>& candidates);

/// Reads the ten player slots of one key: rank_usersnN, rank_scroeN, rank_nickN, rank_midN.
std::string ScoreReadStatement(const std::string& table, const std::string& key);
/// Columns per slot in ScoreReadStatement's result, and the entry they give (score as signed
/// 64-bit decimal).
inline constexpr size_t kScoreSlotColumns = 4;
Trankinfo ScoreSlotFromColumns(const std::string (&columns)[kScoreSlotColumns], int32_t position);
/// Opens the row of a key with the player in slot 1; the score is printed unsigned.
std::string ScoreInsertStatement(const std::string& table, const std::string& key, int32_t usersn, int64_t score,
                                 bool mid);
/// Rewrites SNs, scores and mid flags of all ten slots (slot 10 first).
std::string ScoreUpdateStatement(const std::string& table, const std::string& key,
                                 const std::vector<Trankinfo>& candidates);

/// One stored row as read, for the compare-and-set rewrite: per slot the SQL literals of the
/// columns the server writes (couple: m_snN, f_snN, HeartPointN, midN; score: rank_usersnN,
/// rank_scroeN, rank_midN), slot 1 first. A literal is NULL, a decimal integer as the server
/// sent it, or an escaped quoted text.
using RowImage = std::vector<std::string>;
/// The literal for one column as read (isValue false for SQL NULL); text that is not a plain
/// decimal integer is quoted with escape, which must escape for the connection.
std::string ColumnLiteral(bool isValue, const std::string& text, std::string (*escape)(void*, const std::string&),
                          void* context);
/// " AND (<compare>)": the rewrite lands only on the rows that still hold what was read: every
/// written slot column compared with <=> to its image; several rows of one key are joined by OR.
///
/// Why every written column, when the database pays for each comparison: the rewrite writes all
/// ten slots, so it is only right when no other writer changed any of them since the read, and a
/// change by another server's merge can be confined to a few columns of any slot. A couple or a
/// player that improves in place changes one HeartPointN or rank_scroeN only; a new entry tying
/// one (RankMode other than 0), a 0-point couple below the empty slots, or the reversal of tied
/// entries changes SNs and leaves every point and score as it was. Even the mid flags are
/// needed: with RankMode other than 0, writers pushing tied entries out and back in can restore
/// every SN and point while a flag differs, and a compare without the flags would then write the
/// stale flag back. With every column compared, a row that merely returned
/// to what was read is harmless: the merge computed from the read is the merge of that row. A
/// smaller compare would need a smaller rewrite (only the slots that moved), which changes the
/// rewrite statement and saves nothing when a result enters at the top and moves every slot.
std::string HeartRowCompare(const std::vector<RowImage>& rows);
std::string ScoreRowCompare(const std::vector<RowImage>& rows);
/// The image of a row as HeartUpdateStatement / ScoreUpdateStatement leave it when rewriting it
/// to these entries (the first ten; missing ones are blanks): the literals they sent.
RowImage HeartWrittenImage(const std::vector<THeartrankinfo>& entries);
RowImage ScoreWrittenImage(const std::vector<Trankinfo>& entries);

/// Counts one play of a score key: creates its row of hot_music_rank with 1, or raises the row's
/// number by one, in one statement (the table's unique key on keyname decides which), so that two
/// servers that first count one key at once both count.
std::string HotMusicCountStatement(const std::string& key);
