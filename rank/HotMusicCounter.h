#pragma once
// The hot-music counter: one play per score result and table, counted in hot_music_rank.

#include <string>

class CMySqlDB;

/// Adds one play to the key's row of hot_music_rank, creating the row with 1 on first use.
/// The caller has selected the ranking database and holds the key's ranking locks, so two counts
/// for one key never run at once on this machine. Failures are logged; nothing is retried.
/// The thread that holds db.
void CountHotMusic(CMySqlDB& db, const std::string& key);
