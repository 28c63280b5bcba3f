#pragma once
// Texts of the music-list statements that run inside a transaction (rename). The tables
// pelmar.my_music_list_opt and pelmar.my_music_list already exist; the server never creates them.
// Names are passed already escaped for the connection (MySqlConnection::Escape).

#include <cstdint>
#include <string>

/// Moves the songs of the player's list escapedOld to escapedNew.
std::string MusicRenameSongsStatement(uint32_t sn, const std::string& escapedOld, const std::string& escapedNew);
/// Renames the player's list row escapedOld to escapedNew.
std::string MusicRenameListStatement(uint32_t sn, const std::string& escapedOld, const std::string& escapedNew);
