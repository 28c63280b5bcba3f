/*
 * Builds two UPDATEs with the same player and name condition on two tables; a rename needs both,
 * or the songs and their list row end up under different names.
 */
#include "protocol/MusicListStatements.h"

std::string MusicRenameSongsStatement(uint32_t sn, const std::string& escapedOld, const std::string& escapedNew) {
    return "UPDATE my_music_list SET TableName = '" + escapedNew + "' WHERE UserSN = " + std::to_string(sn) +
           " AND TableName = '" + escapedOld + "'";
}

std::string MusicRenameListStatement(uint32_t sn, const std::string& escapedOld, const std::string& escapedNew) {
    return "UPDATE my_music_list_opt SET TableName = '" + escapedNew + "' WHERE UserSN = " + std::to_string(sn) +
           " AND TableName = '" + escapedOld + "'";
}
