/*
 * Builds the SQL text for the ranking rows and turns column texts read back into ranking entries;
 * no statement is run here. A row is read with a read statement, its columns become entries
 * through the SlotFromColumns functions, and the merged entries go back through an update
 * statement, or a first result through an insert. For a guarded rewrite, images made by
 * ColumnLiteral or the WrittenImage functions feed a RowCompare text that follows the update's
 * WHERE clause. The order of columns must agree between select and slot reader, and between
 * compare stems and images. Nothing is kept between calls except constants.
 */
#include "rank/RankStatements.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into a stack buffer first and goes to the heap only for longer text. The result of
// vsnprintf is the full length even when the output was cut, so 255 characters still fit here
// while 256 need the second pass. On a formatting error out stays as it was.
void appendf(std::string& out, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<size_t>(n));
        return;
    }
    size_t at = out.size();
    // One byte more than the text, because vsnprintf also writes a terminating zero; the last
    // resize drops it again. For n = 300 the string grows by 301 and ends 300 longer.
    out.resize(at + static_cast<size_t>(n) + 1);
    // The first vsnprintf used up the argument list, so it has to be started afresh before a
    // second pass.
    va_start(args, format);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    out.resize(at + static_cast<size_t>(n));
}

// The rewrite statements are built for every changed ranking; plain appends keep them cheap.
void put(std::string& out, std::string_view text) { out.append(text); }
void put(std::string& out, long long value) {
    // The longest value, the smallest 64-bit number, takes 20 characters with its sign, so
    // to_chars can't run out of room and its error code needs no check.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}
// The comma fold appends the parts strictly from left to right; overload resolution sends integers
// to the decimal put and strings to the text one.
template <typename... Parts>
void append(std::string& out, const Parts&... parts) {
    (put(out, parts), ...);
}

template <typename Entry>
const Entry& slotEntry(const std::vector<Entry>& candidates, size_t index) {
    // One shared blank serves every index past the end, so a short list needs no padding and the
    // returned reference stays valid without a copy.
    static const Entry blank{};
    return index < candidates.size() ? candidates[index] : blank;
}

// Stops at the first character that is not a digit: "12x" gives 12, and empty text or text without
// a leading number gives 0 rather than an error.
int32_t leadingInt(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// The indexes follow the select order of HeartReadStatement, nicknames before points; changing one
// without the other would put values into the wrong fields. The position isn't stored in the row,
// so the caller supplies it.
THeartrankinfo HeartSlotFromColumns(const std::string (&columns)[kHeartSlotColumns], int32_t position) {
    THeartrankinfo e;
    e.m_sn = leadingInt(columns[0]);
    e.f_sn = leadingInt(columns[1]);
    CopyNick(e.m_nick, columns[2]);
    CopyNick(e.f_nick, columns[3]);
    e.HeartPoint = leadingInt(columns[4]);
    e.mid = leadingInt(columns[5]) != 0;
    e.position = position;
    return e;
}

Trankinfo ScoreSlotFromColumns(const std::string (&columns)[kScoreSlotColumns], int32_t position) {
    Trankinfo e;
    e.usersn = leadingInt(columns[0]);
    // Scores are 64 bits wide, so leadingInt, which narrows to 32, would not do here.
    e.score = std::strtoll(columns[1].c_str(), nullptr, 10);
    CopyNick(e.nick, columns[2]);
    e.mid = leadingInt(columns[3]) != 0;
    e.position = position;
    return e;
}

std::string HeartReadStatement(const std::string& table, const std::string& key) {
    // The column list never changes; every insert and query starts from it.
    static const std::string columns = [] {
        std::string sql = "SELECT ";
        for (int n = 1; n <= static_cast<int>(kRankSlots); ++n) {
            if (n > 1) sql += ',';
            appendf(sql, "m_sn%d, f_sn%d, m_nick%d, f_nick%d, HeartPoint%d, mid%d", n, n, n, n, n, n);
        }
        return sql;
    }();
    std::string sql = columns;
    appendf(sql, "  FROM `%s` WHERE  `keyname` = '%s' ", table.c_str(), key.c_str());
    return sql;
}

std::string HeartInsertStatement(const std::string& table, const std::string& key, int32_t m_sn, int32_t f_sn,
                                 int32_t HeartPoint, bool mid) {
    std::string sql;
    // Only slot 1 is named, so slots 2 to 10 take the column defaults of the table.
    appendf(sql,
            "INSERT INTO `%s` (`keyname`,`m_sn1`, `f_sn1`, `HeartPoint1`,`mid1`, `lasttime`) "
            "VALUES( '%s',  %d, %d , %d , %d, now() ) ",
            table.c_str(), key.c_str(), m_sn, f_sn, HeartPoint, mid ? 1 : 0);
    return sql;
}

std::string HeartUpdateStatement(const std::string& table, const std::string& key,
                                 const std::vector<THeartrankinfo>& candidates) {
    std::string sql;
    sql.reserve(640 + table.size() + key.size());
    append(sql, "UPDATE `", table, "` SET ");
    for (int n = static_cast<int>(kRankSlots); n >= 1; --n) {
        // Slot n comes from candidates[n - 1]. With three candidates, slots 10 to 4 are written as
        // blanks, so no old entry survives below the new list; an eleventh candidate is ignored.
        const THeartrankinfo& e = slotEntry(candidates, static_cast<size_t>(n - 1));
        if (n < static_cast<int>(kRankSlots)) sql += ',';
        // "m_snN = %d, f_snN = %d,  HeartPointN = %d, midN = %d"
        append(sql, "m_sn", n, " = ", e.m_sn, ", f_sn", n, " = ", e.f_sn, ",  HeartPoint", n, " = ", e.HeartPoint,
               ", mid", n, " = ", e.mid ? 1 : 0);
    }
    // The WHERE clause comes last and has no closing semicolon, so a HeartRowCompare text, which
    // begins with AND, can be added directly behind it.
    append(sql, ", lasttime=now() WHERE `keyname` = '", key, "'");
    return sql;
}

std::string ScoreReadStatement(const std::string& table, const std::string& key) {
    static const std::string columns = [] {
        std::string sql = "SELECT ";
        for (int n = 1; n <= static_cast<int>(kRankSlots); ++n) {
            if (n > 1) sql += ',';
            appendf(sql, "rank_usersn%d,rank_scroe%d, rank_nick%d, rank_mid%d", n, n, n, n);
        }
        return sql;
    }();
    std::string sql = columns;
    appendf(sql, " FROM `%s` WHERE `keyname` = '%s' ", table.c_str(), key.c_str());
    return sql;
}

std::string ScoreInsertStatement(const std::string& table, const std::string& key, int32_t usersn, int64_t score,
                                 bool mid) {
    std::string sql;
    // Unlike the couple insert, this one sets no lasttime; that column is first set here by
    // ScoreUpdateStatement.
    appendf(sql, "INSERT INTO `%s` (`keyname`,`rank_usersn1`,`rank_scroe1`,`rank_mid1`)VALUES( '%s',  %d , %llu , %d)",
            table.c_str(), key.c_str(), usersn, static_cast<unsigned long long>(score), mid ? 1 : 0);
    return sql;
}

std::string ScoreUpdateStatement(const std::string& table, const std::string& key,
                                 const std::vector<Trankinfo>& candidates) {
    std::string sql;
    sql.reserve(640 + table.size() + key.size());
    append(sql, "UPDATE `", table, "` SET ");
    for (int n = static_cast<int>(kRankSlots); n >= 1; --n) {
        const Trankinfo& e = slotEntry(candidates, static_cast<size_t>(n - 1));
        if (n < static_cast<int>(kRankSlots)) sql += ',';
        // "rank_usersnN=%d, rank_scroeN=%I64d, rank_midN= %d"; only slot 10 has two blanks before its mid.
        append(sql, "rank_usersn", n, "=", e.usersn, ", rank_scroe", n, "=", static_cast<long long>(e.score),
               n == static_cast<int>(kRankSlots) ? ",  rank_mid" : ", rank_mid", n, "= ", e.mid ? 1 : 0);
    }
    append(sql, ", lasttime=now() WHERE `keyname` = '", key, "' ");
    return sql;
}

std::string ColumnLiteral(bool isValue, const std::string& text, std::string (*escape)(void*, const std::string&),
                          void* context) {
    if (!isValue) return "NULL";
    // Index of the first digit, 1 after a minus sign. "-5" is therefore plain, while "-" alone and
    // empty text have no digit and are quoted. The limit of 21 leaves room for a sign and 20
    // digits, the length of the largest unsigned 64-bit number.
    size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    bool plain = text.size() > digits && text.size() <= 21;
    for (size_t i = digits; plain && i < text.size(); ++i) plain = text[i] >= '0' && text[i] <= '9';
    if (plain) return text;
    return "'" + escape(context, text) + "'";
}

namespace {

std::string rowCompare(const std::vector<RowImage>& rows, const char* const* stems, size_t columns) {
    // The outer brackets keep the OR between rows inside the key condition; without them the
    // second image could match a row of another key. The list must hold at least one image, as an
    // empty one would leave empty brackets.
    std::string sql = " AND (";
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) sql += " OR ";
        if (rows.size() > 1) sql += '(';
        const RowImage& image = rows[r];
        for (size_t slot = 0; slot < kRankSlots; ++slot) {
            for (size_t c = 0; c < columns; ++c) {
                // Images are flat, slot by slot. For a couple row, HeartPoint of slot 2 is 1 * 4 +
                // 2 = 6.
                const size_t at = slot * columns + c;
                if (at > 0) sql += " AND ";
                // The <=> operator treats two NULLs as equal, where = would give NULL and the row
                // would never match. Positions past the end of a short image are compared with
                // NULL.
                append(sql, stems[c], static_cast<long long>(slot + 1), " <=> ",
                       at < image.size() ? std::string_view(image[at]) : std::string_view("NULL"));
            }
        }
        if (rows.size() > 1) sql += ')';
    }
    sql += ')';
    return sql;
}

}  // namespace

std::string HeartRowCompare(const std::vector<RowImage>& rows) {
    // Same order as the literals in HeartWrittenImage. Nicknames are absent because the update
    // doesn't write them.
    static const char* const stems[] = {"m_sn", "f_sn", "HeartPoint", "mid"};
    return rowCompare(rows, stems, 4);
}

std::string ScoreRowCompare(const std::vector<RowImage>& rows) {
    static const char* const stems[] = {"rank_usersn", "rank_scroe", "rank_mid"};
    return rowCompare(rows, stems, 3);
}

namespace {

// The image of ten slots, each slot's literals appended by put.
template <typename Entry, typename Put>
RowImage writtenImage(const std::vector<Entry>& entries, size_t perSlot, Put put) {
    RowImage image;
    image.reserve(kRankSlots * perSlot);
    // Runs over all slots whatever the list length, so a couple image has 40 literals and a score
    // image 30.
    for (size_t n = 0; n < kRankSlots; ++n) put(slotEntry(entries, n), image);
    return image;
}

}  // namespace

RowImage HeartWrittenImage(const std::vector<THeartrankinfo>& entries) {
    return writtenImage(entries, 4, [](const THeartrankinfo& e, RowImage& image) {
        image.insert(image.end(), {std::to_string(e.m_sn), std::to_string(e.f_sn), std::to_string(e.HeartPoint),
                                   e.mid ? "1" : "0"});
    });
}

RowImage ScoreWrittenImage(const std::vector<Trankinfo>& entries) {
    return writtenImage(entries, 3, [](const Trankinfo& e, RowImage& image) {
        // The score is signed here, as in ScoreUpdateStatement, so the literal matches the text
        // that was sent.
        image.insert(image.end(),
                     {std::to_string(e.usersn), std::to_string(static_cast<long long>(e.score)), e.mid ? "1" : "0"});
    });
}

std::string HotMusicCountStatement(const std::string& key) {
    std::string sql;
    // The database adds to its own stored number, so no earlier read is needed and concurrent
    // counts don't overwrite each other.
    appendf(sql,
            "INSERT INTO hot_music_rank (`keyname`,`number`,`updatetime`) VALUES( '%s',  1 ,  now() ) "
            "ON DUPLICATE KEY UPDATE number=number+1,updatetime=now()",
            key.c_str());
    return sql;
}
