// The texts of the rename's two statements: the same player and names in both, so that the songs
// follow their list.

#include "protocol/MusicListStatements.h"

#include <gtest/gtest.h>

namespace {

TEST(MusicListStatements, RenameMovesTheSongsAndTheListOfOnePlayer) {
    // Names arrive escaped; they are put between the quotes as they are.
    EXPECT_EQ(MusicRenameSongsStatement(4294967295u, "it\\'s", "\xD5\\\\"),
              "UPDATE my_music_list SET TableName = '\xD5\\\\' WHERE UserSN = 4294967295 AND TableName = 'it\\'s'");
    EXPECT_EQ(MusicRenameListStatement(1001, "best", "party"),
              "UPDATE my_music_list_opt SET TableName = 'party' WHERE UserSN = 1001 AND TableName = 'best'");
}

}  // namespace
