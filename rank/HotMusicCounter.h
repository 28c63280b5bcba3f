#pragma once
// The hot-music counter: one play per score result and table, counted in hot_music_rank.

#include <string>

class MySqlConnection;

/// What became of one play.
enum class PlayCount {
    Counted,
    /// The database was not available now (db/SqlErrors.h): the play waits with its result.
    Waits,
    /// The statement failed for good; logged on channel 5 and counted in the metrics.
    Failed,
};

/// Adds one play to the key's row of hot_music_rank, creating the row with 1 on first use, in one
/// statement that cannot lose a play to another server counting the same key. The caller has
/// selected the ranking database and holds the key's ranking locks. The thread that holds db.
PlayCount CountHotMusic(MySqlConnection& db, const std::string& key);
