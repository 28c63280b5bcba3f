// Which failed statements wait for the database and which are written off at once.

#include <gtest/gtest.h>

#include "base/Charset.h"
#include "db/SqlErrors.h"

namespace {

TEST(SqlErrors, TheDatabaseNotAvailableNowWaitsAndAStatementThatCannotSucceedDoesNot) {
    struct Case {
        unsigned error;
        SqlFailure expected;
        const char* what;
    };
    const Case cases[] = {
        {2002, SqlFailure::Transient, "can't connect through the socket"},
        {2003, SqlFailure::Transient, "can't connect to the server"},
        {2006, SqlFailure::Transient, "server has gone away"},
        {2013, SqlFailure::Transient, "lost connection during a statement"},
        {1927, SqlFailure::Transient, "connection killed"},
        {1290, SqlFailure::Transient, "read-only"},
        {1836, SqlFailure::Transient, "read-only replica"},
        {1205, SqlFailure::Transient, "lock wait time-out"},
        {1213, SqlFailure::Transient, "deadlock after its retries"},
        {1047, SqlFailure::Transient, "Galera node outside the primary component"},
        {1053, SqlFailure::Transient, "server shutting down"},
        {1040, SqlFailure::Transient, "too many connections"},
        {1044, SqlFailure::Transient, "the database cannot be selected"},
        {1142, SqlFailure::Transient, "a table's rights withdrawn"},
        {1146, SqlFailure::Permanent, "missing table"},
        {1054, SqlFailure::Permanent, "unknown column"},
        {1064, SqlFailure::Permanent, "syntax error"},
        {1264, SqlFailure::Permanent, "value out of range"},
        {1406, SqlFailure::Permanent, "data too long"},
        {1062, SqlFailure::Permanent, "duplicate key"},
        {0, SqlFailure::Permanent, "no error number at all"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifySqlError(c.error), c.expected) << c.error << " " << c.what;
    }
}

// A nickname written to a text line cannot break the line or forge a word, and reads back as it
// was, GBK characters (whose second byte may be a backslash) included.
TEST(SqlErrors, NicknamesInTextLinesAreEscapedAndReadBack) {
    struct Case {
        std::string nick;
        std::string written;
    };
    const Case cases[] = {
        {"Alice", "Alice"},
        {"a\r\n-- result not entered: x", "a\\r\\n--\\x20result\\x20not\\x20entered:\\x20x"},
        {"tab\tand\x01", "tab\\tand\\x01"},
        {"k=v\\", "k\\x3Dv\\\\"},
        {"\xCD\xE6\xBC\xD2", "\xCD\xE6\xBC\xD2"},
        {"\x81\x5C", "\x81\x5C"},  // a GBK character ending in the byte of a backslash
        {"lone\x81", "lone\\x81"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeWord(c.nick), c.written);
        std::string back;
        EXPECT_TRUE(unescapeWord(escapeWord(c.nick), back));
        EXPECT_EQ(back, c.nick);
    }
    std::string out;
    for (const char* broken : {"a\\", "a\\x4", "a\\xZZ", "a\\q"}) EXPECT_FALSE(unescapeWord(broken, out)) << broken;
}

}  // namespace
