/*
 * Keeps one constant table of INI settings, each row with its default, range, rule and effect
 * text, and answers lookups and builds documents from it. Exact lookups ignore case; the
 * suggestion lookup instead scores every row by edit distance and returns the closest. The INI
 * writer walks the rows in table order, takes each value from a callback and puts the row's
 * explanation above it; the packaged INI is that same walk with a few values replaced. The README
 * table is made from the same rows, so one edit to a row changes lookups, INI and README together.
 * Nothing here is modified after construction, so the calls need no order among themselves.
 */
#include "app/SettingsTable.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// The range bounds are 64-bit so that one type holds both the lowest signed value, -2147483648,
// and the highest unsigned one, 4294967295, which dwDebugSN needs.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kUint32Max = std::numeric_limits<uint32_t>::max();

// Row order matters: it is the order of the INI and of the README table, and it decides ties in
// nearestSetting. Rows of one section must stay together, since settingsIni writes a heading
// whenever the section changes from row to row. Defaults are text as the INI would spell them,
// numbers included. Rows holding text have the range 0, 0 and a null rule. After the effect come
// the optional fields: a default to show in place of the real one, a flag set on the two passwords
// and the metrics token, and the flag for SIGHUP.
const Setting kSettings[] = {
    {"MYSQL", "host", "127.0.0.1", 0, 0, nullptr,
     "database server address"},
    {"MYSQL", "port", "3306", 1, 65535, "a port is a whole number from 1 to 65535",
     "database server TCP port"},
    {"MYSQL", "user", "root", 0, 0, nullptr,
     "database account"},
    {"MYSQL", "passwd", "vkdq", 0, 0, nullptr,
     "database password (keep the INI readable by the server's account only)", nullptr, true},
    {"MYSQL", "dbname", "pelmar", 0, 0, nullptr,
     "default database named when a connection opens"},
    {"MYSQL", "ConnectCount", "20", 0, kInt32Max, "a count is a whole number from 0 to 2147483647",
     "connections opened at start; the pool grows on demand beyond it"},
    {"MYSQL", "charset", "gbk", 0, 0, nullptr,
     "character set of every database connection; texts are escaped in it"},
    {"MYSQL", "ValidateIdleMs", "500", 0, kInt32Max, "a time is a whole number of milliseconds from 0 to 2147483647",
     "a pooled connection idle longer than this (ms) is tested with a query before it serves; 0 tests every hand-out"},
    {"MYSQL", "ConnectTimeout", "5", 0, kInt32Max, "a time-out is a whole number of seconds from 0 to 2147483647",
     "seconds to open a database connection; 0 leaves the client library's default"},
    {"MYSQL", "ReadTimeout", "30", 0, kInt32Max, "a time-out is a whole number of seconds from 0 to 2147483647",
     "seconds one network read of a statement may take; 0 waits without limit"},
    {"MYSQL", "WriteTimeout", "30", 0, kInt32Max, "a time-out is a whole number of seconds from 0 to 2147483647",
     "seconds one network write of a statement may take; 0 waits without limit"},
    {"SET", "listenPort", "7777", 1, 65535, "a port is a whole number from 1 to 65535",
     "TCP port for game servers; one server per port and machine"},
    {"SET", "listenAddress", "", 0, 0, nullptr,
     "IPv4 address the game-server port listens on; empty: every address"},
    {"SET", "GsAllowList", "", 0, 0, nullptr,
     "IPv4 addresses and networks (`10.0.0.7, 10.1.0.0/16`) game servers may connect from (`0.0.0.0/0`: every address); others are reset at once and logged once a minute per address (\"Refused address : %s\", channel 0); empty: loopback peers (127.0.0.0/8) only, every other peer is refused and its line names `GsAllowList`, and `--check-config` says so. The shipped INIs leave it empty: list the game servers before they connect from other machines", nullptr, false, true},
    {"SET", "GsMaxPerAddress", "16", 0, kInt32Max, "a limit is a whole number from 0 (no limit) to 2147483647",
     "sessions one peer address may hold at once, every loopback address (127.0.0.0/8) counting as one peer; a further connection from it is reset at once and logged once a minute per address (\"Too many sessions : %s holds %u, the most GsMaxPerAddress allows\", channel 0); 0: no limit. \"Empty UserPool : %s\" (no free session) is logged once a minute per address as well. All refusal lines together are at most 20 a minute; the next one after a pause says how many were left out (\"refusal lines resume: N left out, ...\")"},
    {"SET", "nSessionPool", "50", 1, 100000, "a count of sessions is a whole number from 1 to 100000",
     "game-server connections the server serves at once; a further connection is closed at once and \"Empty UserPool : %s\" is logged; a connection and its session are made at its accept and go at its close, and an idle one costs a few KB resident (see \"Several servers, one service\" in the README)"},
    {"SET", "nRelayRate", "1000", 0, kInt32Max, "a rate is a whole number of relays a second from 0 to 2147483647",
     "relays (category 1, sub-opcodes 0 and 5) one connection may have fanned out per second, in bursts of up to one second's worth; the excess is dropped and logged on channel 2 once a minute per connection and at its close; 0: no limit", nullptr, false, true},
    {"SET", "nRankQueueMax", "50000", 0, kInt32Max, "a limit is a whole number from 0 to 2147483647",
     "results (including those waiting for a database connection) that may be pending; a connection whose result finds more is not read again until fewer than three quarters of it are pending, so that TCP flow control holds the game server back (other connections are read on); logged on channel 4 at most every 5 s; 0: no bound. What a held connection has sent is still read at a stop and before the connection is cut for a full send queue"},
    {"SET", "nRankRowCache", "4096", 0, 1000000, "a count of rows is a whole number from 0 to 1000000",
     "ranking rows per family (couple, score) that the server keeps as it last read or wrote them, so that the next result for such a key is written with its compare-and-set against the kept row instead of reading the row first; a row another server or node changed meanwhile makes that write match nothing, and the key is then read and merged as usual, so the kept rows never change what is stored; about 3 KB a row; 0: read every key before each rewrite"},
    {"SET", "nQueryThreads", "4", 1, 256, "a count of threads is a whole number from 1 to 256",
     "threads that answer the list queries (category 2, sub-opcodes 30 and 31) and the music-list requests, apart from the network threads and the ranking workers; one connection's queries are answered one after the other, in order; from 1 to 256"},
    {"SET", "RankMode", "0", kInt32Min, kInt32Max, "a whole number of 32 bits",
     "tie order of equal points or scores; the entry in first place keeps it among its equals: 0 puts a new result below every entry it ties with; any other value puts it right below a tied first place and above the other entries it ties with, and every re-sort (each rewrite and each list read) turns the order of those other tied entries around"},
    {"SET", "MuitipleRank", "0", kInt32Min, kInt32Max, "a whole number of 32 bits (0 off, other values on)",
     "non-zero: every result also enters the month and week tables"},
    {"SET", "bUpHotMusicRank", "0", kInt32Min, kInt32Max, "a whole number of 32 bits (0 off, other values on)",
     "non-zero: every score result counts a play in `hot_music_rank` (once per table)"},
    {"SET", "bOutRankLog", "0", kInt32Min, kInt32Max, "a whole number of 32 bits (0 off, other values on)",
     "non-zero: every new couple ranking row is logged"},
    {"SET", "dwDebugSN", "10000", 0, kUint32Max, "a player SN is a whole number from 0 to 4294967295",
     "player SN whose ranking and music-list traffic is traced in the log; changeable from the administration page", nullptr, false, true},
    {"SET", "nMaxFavorite", "100", 0, kInt32Max, "a limit is a whole number from 0 to 2147483647",
     "song limit stored with each new music list"},
    {"SET", "nMaxTable", "5", 0, kInt32Max, "a limit is a whole number from 0 to 2147483647",
     "most music lists one player may own"},
    {"SET", "LockDir", "/dev/shm/orvo-locks", 0, 0, nullptr,
     "folder of the lock files behind the machine-wide named locks (per-key ranking locks, one server per port); the packaged INI uses `/run/orvo-server`, the unit's runtime folder. Made mode 0700 (files 0600) when missing; a folder that is a link, belongs to another user or that other users may write is refused at start. A key's lock file that another process holds for more than 5 s is given up with a line on channel 5 (\"rank lock <file> not taken: held by another process for 5000 ms; ...\"); the key is then entered under the in-process lock and the compare-and-set of the rewrite"},
    {"SET", "RankLockStripes", "1024", 0, 65536, "a count of lock files is a whole number from 0 to 65536",
     "lock files the ranking keys share in `LockDir` (`RankStripe_<n>`, n = the FNV-1a hash of the key's lock name `Mutex_RoomKink-GameMode-MusicCode-a-b` modulo this count), so the folder holds at most this many however many keys there are; keys of one file wait for each other. Every server sharing `LockDir` must use the same count; 0: one file per key, named by its lock name (the files are never removed)"},
    {"SET", "LockGroup", "", 0, 0, nullptr,
     "a group whose members' servers share `LockDir` (several servers of one group, running as different users, on one machine): the folder is made mode 0770 in that group (files 0640) and may belong to any member; empty: the folder is the server user's alone"},
    {"SET", "AdminListen", "127.0.0.1:7780", 0, 0, nullptr,
     "address and port of the administration page (7780 for 7777)", "127.0.0.1:`listenPort`+3"},
    {"SET", "AdminPassword", "", 0, 0, nullptr,
     "password of the administration page; empty turns the page off", nullptr, true},
    {"SET", "AdminHostNames", "", 0, 0, nullptr,
     "further host names the page answers to, comma-separated (the name a proxy or the operators use); its listen address, and `localhost` on loopback, are always accepted"},
    {"SET", "AdminTrustedProxy", "", 0, 0, nullptr,
     "IP address of a TLS proxy in front of the page: its requests are judged by `X-Forwarded-For` and `X-Forwarded-Proto`; empty: no proxy, both headers ignored"},
    {"SET", "MetricsToken", "", 0, 0, nullptr,
     "bearer token that lets a scraper read `/metrics` from beyond loopback; empty: loopback (or the page's login) only. Never logged", nullptr, true},
    {"SET", "MetricsListen", "", 0, 0, nullptr,
     "address:port of a listener of its own that serves `/metrics` and `/healthz` without a password or token (for a scraper or a load balancer's health check), whether or not `AdminPassword` is set; the page's `/metrics` stays as it is; empty: off. Keep it on loopback or a monitoring network"},
    {"SET", "StopDrainMs", "10000", 0, kInt32Max, "a time is a whole number of milliseconds from 0 to 2147483647",
     "how long a stop may take to read what the game servers have sent and to let the ranking workers enter the queued results. A stop accepts no more connections, reads every connection (also one held back by `nRankQueueMax`) until it closes or has been quiet for 200 ms, and only then closes them; the ranking workers enter results meanwhile. What is left when the time runs out is written to the failed-statement file (one \"-- result not entered: ...\" line each); \"stop drain: N frames read from the connections, M results written down as not entered\" on channel 0 tells how many frames the stop read and how many results it wrote down. A second SIGINT or SIGTERM during a stop ends the process at once"},
    {"SET", "JournalSync", "everysec", 0, 0, nullptr,
     "the result journal (`journal/` in the working folder): every result a game server sends is written there before it is queued, and marked once every one of its tables has it; a server that ended without its stop (killed, crashed, a power cut) enters at its next start, before it serves, what the journal holds unmarked (a play already counted for a table is not counted again), and a torn last record is ignored with a line on channel 0. When the records reach the disk: `everysec` flushes once a second (a killed process loses nothing, a power cut at most the last second), `always` before each result is queued (it holds the game server's connection for the flush), `off`: no journal. A journal that cannot be written stops the start"},
    {"SET", "StartWithoutDatabase", "0", 0, 1, "0 or 1",
     "1: a server whose database does not answer at start serves all the same (registration, relays, notices; results are journaled and wait, list queries are answered as during an outage, `/healthz` answers 503 with the reason) and opens its connections as soon as the database answers; 0: it ends (\"MySqlConnectPool::initialize failed !\"). The packaged INI sets 1"},
    {"SET", "WorkDir", "", 0, 0, nullptr,
     "working folder (logs, failed statements, crash reports); empty: the executable's folder; `-w` comes first. Read at start"},
    {"SET", "nLogKeepDays", "30", 0, 36500, "a number of days from 0 to 36500",
     "run folders of the channel log whose newest file is older than this many days are removed (0 to 36500; 0 keeps them)", nullptr, false, true},
    {"SET", "nLogKeepMB", "1024", 0, 16777216, "a number of megabytes from 0 to 16777216",
     "the run folders together stay below this many megabytes, the oldest removed first, never the running server's (0 to 16777216; 0 no bound)", nullptr, false, true},
    {"SET", "LogFileMaxMB", "256", 0, 1048576, "a number of megabytes from 0 to 1048576",
     "a channel file that reaches this many megabytes is renamed `Orvo_Server.logN.log.1` (`.2`, ... for later ones) and a new one begun, within the run; the pieces count for `nLogKeepMB`, which removes the oldest pieces of the running folder too (never a channel's newest file); 0: the files grow for the whole run", nullptr, false, true},
    {"SET", "LogCharset", "GBK", 0, 0, nullptr,
     "character set of the channel log files and the failed-statement file: GBK, or UTF-8 (converted as each line is written); the console copy follows the locale either way"},
    {"SET", "CrashCore", "own", 0, 0, nullptr,
     "the core file of a crash: `own` writes one of its own (mode 0600) beside the text report; `system` leaves it to the system's handler (systemd-coredump, read with `coredumpctl`) and raises the core size limit to its hard limit at start (the units allow it); the text report is written either way. Read at start"},
    {"PERIOD", "WeekReset", "off", 0, 0, nullptr,
     "when the week tables (`couple_rank_week`, `game_rank_week`) roll over: a weekday and a time (`Mon 00:00`); the rows go to `<table>_archive` under the label of the week the period began in (`2026-W51`, ISO weeks) and the table starts empty; off: never (another job may clear the tables)"},
    {"PERIOD", "MonthReset", "off", 0, 0, nullptr,
     "when the month tables (`couple_rank_month`, `game_rank_month`) roll over: a day of the month from 1 to 28 and a time (`1 00:00`); archived under the label of the month the period began in (`2026-12`)"},
    {"PERIOD", "ResetTimeZone", "local", 0, 0, nullptr,
     "the zone `WeekReset` and `MonthReset` are read in: `local` (the machine's), `UTC`, or a fixed offset `UTC+08:00` / `UTC-5`"},
    {"PERIOD", "ArchiveKeep", "0", 0, kInt32Max, "a count of periods is a whole number from 0 (all) to 2147483647",
     "archived periods kept per archive table; older ones are deleted after each reset; 0: all"},
};

// The example INI differs from the defaults where a packaged server runs differently: its own
// database account, the service's runtime folder, and the month and week tables on.
struct PackagedValue {
    // Section and key have to name a row of kSettings, though case may differ. An entry that
    // matches no row is simply never used, and nothing reports it.
    const char* section;
    const char* key;
    // Replaces the row's default in the packaged INI only; settingDefault and the "default:" line
    // of the output still give the table's value.
    const char* value;
};
// Only the differences belong here, because a row without an entry is written with its own
// default. Should two entries name the same key, the later one wins, as packagedIni runs through
// the whole list.
const PackagedValue kPackaged[] = {
    {"MYSQL", "user", "orvo"},
    {"MYSQL", "passwd", "change-me"},
    {"SET", "MuitipleRank", "1"},
    {"SET", "bUpHotMusicRank", "1"},
    {"SET", "LockDir", "/run/orvo-server"},
    {"SET", "StartWithoutDatabase", "1"},
};

// settingsIni puts "; " before each of these lines, so they carry no comment sign themselves. They
// are not wrapped, so the breaks here are the breaks in the output. The text ends without a
// newline because a final one would add an empty comment line.
const char* const kPackagedHeader =
    "Orvo Server settings, read at start; SIGHUP (systemctl reload orvo-server) applies dwDebugSN,\n"
    "GsAllowList, nRelayRate, nLogKeepDays, nLogKeepMB and LogFileMaxMB again and names the others\n"
    "that changed.\n"
    "Installed as /etc/orvo/orvo-server.ini, readable by root and the group orvo only: it holds the\n"
    "database password and the administration password.\n"
    "Every key may be left out and then takes the default named above it; orvo-server --print-config\n"
    "prints this file with the values a server would use.";

// Both pointers must be non-null, as strcasecmp reads them straight away. Every name comparison in
// the lookups goes through here, so [mysql] HOST finds the row of [MYSQL] host.
bool sameLetters(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

// Takes its argument by value and changes that copy, so the caller's string keeps its case.
std::string lower(std::string s) {
    // Only A to Z is changed, whatever the locale; other bytes pass through. For 'P' the sum is 80
    // - 65 + 97 = 112, which is 'p'.
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Levenshtein distance: the fewest single-character insertions, deletions and replacements that
// turn a into b. It keeps one row of the usual matrix instead of all of it, so memory grows with b
// alone, and time with the product of both lengths. Case counts as a difference, which is why
// nearestSetting lowers both names first.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    // Row zero: reaching the first j characters of b from an empty string takes j insertions. With
    // a empty the outer loop does not run, and the result is the length of b.
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Saved before row[0] is overwritten, because the first column still needs the previous
        // row's value as its diagonal neighbour.
        size_t diagonal = row[0];
        // Turning the first i characters of a into an empty string takes i deletions.
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the diagonal neighbour of the next column, so it has to be kept
            // before the assignment below replaces it.
            size_t above = row[j];
            // At this point row[j] still belongs to the previous row (delete from a), row[j - 1]
            // already to this one (insert into a), and diagonal is the cell for both prefixes one
            // shorter (keep or replace). For "ab" against "b", the first pass gives min(2, 2, 0 +
            // 1) = 1 and the second min(2, 3, 1 + 0) = 1, so the distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Markdown to comment text: the backticks go.
std::string plain(const char* markdown) {
    std::string s;
    for (const char* p = markdown; *p; ++p)
        if (*p != '`') s += *p;
    return s;
}

// Words wrapped to lines of at most 100 characters, each starting with "; ".
void appendComment(std::string& out, const std::string& text) {
    // The width includes the leading ";" and the spaces but not the newline.
    constexpr size_t kWidth = 100;
    // A line holding only ";" has length 1, and the wrap test below uses that to tell a line
    // without words from one with some.
    std::string line = ";";
    size_t i = 0;
    while (i < text.size()) {
        // Only spaces separate words. A newline inside the text would be copied as it is, and what
        // follows it would start without the comment sign, so callers pass text without newlines.
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(i, end - i);
        i = end + 1;
        // Two spaces in a row, or a leading one, yield an empty word; dropping it reduces such
        // runs to a single space.
        if (word.empty()) continue;
        // The extra 1 is the space before the word: a line of 95 characters takes a word of 4
        // (exactly 100) but wraps before one of 5. The first condition keeps a word too long for
        // any line from leaving a bare ";" line before it; such a word gets a line to itself and
        // runs past the width uncut.
        if (line.size() > 1 && line.size() + 1 + word.size() > kWidth) {
            out += line + "\n";
            line = ";";
        }
        line += " " + word;
    }
    // Writes the last, partly filled line. Empty text therefore still gives one line with a lone
    // ";".
    out += line + "\n";
}

}  // namespace

// The span points into the static table, so it stays valid for the whole run and callers may keep
// it or pointers to its rows.
std::span<const Setting> settingsTable() { return kSettings; }

// Scans the table from the top and returns the first row where section and key both match,
// ignoring case, or null when none does. The pointer refers to the static table and must not be
// freed. A second row with the same names would never be found.
const Setting* findSetting(const std::string& section, const std::string& key) {
    for (const Setting& s : kSettings)
        if (sameLetters(s.section, section.c_str()) && sameLetters(s.key, key.c_str())) return &s;
    return nullptr;
}

// Meant for names fixed in the code, not for names read from a file: an unknown pair ends the
// process instead of returning null. For input that may be wrong, findSetting is the call to use.
// The returned text is a literal and outlives every caller.
const char* settingDefault(const char* section, const char* key) {
    const Setting* s = findSetting(section, key);
    if (!s) std::abort();
    return s->defaultValue;
}

// Returns the closest row as "[section] key", spelled as in the table. There is no cut-off, so
// even a name unlike any key gets an answer, and a caller that wants only near matches has to
// judge that itself.
std::string nearestSetting(const std::string& section, const std::string& key) {
    const Setting* best = nullptr;
    // Starting at the maximum lets the first row always win the comparison, so best is non-null
    // after the loop as long as the table has a row.
    size_t bestCost = std::numeric_limits<size_t>::max();
    const std::string wanted = lower(key);
    for (const Setting& s : kSettings) {
        // Another section costs one edit more than the same key in its own.
        size_t cost = editDistance(wanted, lower(s.key)) * 2 + (sameLetters(s.section, section.c_str()) ? 0 : 1);
        // Edits weigh 2 and a different section 1, so the section only decides between keys
        // equally far away. For [SET] Port, the row [MYSQL] port costs 0 * 2 + 1 = 1, while any
        // key of [SET] is at least one edit off and costs 2 or more. The strict comparison keeps
        // the earlier row on a tie.
        if (cost < bestCost) bestCost = cost, best = &s;
    }
    return "[" + std::string(best->section) + "] " + best->key;
}

// Builds the INI text in table order: the header as comments, then for each row its effect, its
// default with rule, and its key line. valueOf is asked once per row written and its pointer is
// used at once, so it may point to a buffer that the next call overwrites. A null pointer means
// the value is withheld, which differs from an empty string: that gives a plain "key=" line. An
// include that is empty as a function lets every row through.
std::string settingsIni(const std::string& header,
                        const std::function<const std::string*(const Setting&)>& valueOf,
                        const std::function<bool(const Setting&)>& include) {
    std::string out;
    size_t start = 0;
    // The test is <= so that the last line is written without a newline after it: "a\nb" has size
    // 3, gives "a" from 0 and "b" from 2, then start is 4 and the loop ends. An empty header still
    // yields one "; " line.
    while (start <= header.size()) {
        size_t end = header.find('\n', start);
        if (end == std::string::npos) end = header.size();
        out += "; " + header.substr(start, end - start) + "\n";
        start = end + 1;
    }
    // No row has an empty section name, so the first row written always gets its heading.
    const char* section = "";
    for (const Setting& s : kSettings) {
        // Comes before the heading test, so a section whose rows are all left out gets no heading
        // either.
        if (include && !include(s)) continue;
        if (std::string(section) != s.section) {
            section = s.section;
            out += "\n[" + std::string(section) + "]\n";
        }
        out += "\n";
        appendComment(out, plain(s.effect));
        // First choice is the shown default, then the real one, then "(empty)". AdminListen thus
        // shows how its port follows from listenPort rather than the fixed number in its row.
        std::string shown = s.shownDefault ? plain(s.shownDefault) : *s.defaultValue ? s.defaultValue : "(empty)";
        std::string facts = "default: " + shown;
        // Text rows have a null rule, from which no std::string may be built, so the rule is read
        // only for numbers. For [MYSQL] port the line becomes "default: 3306; a port is a whole
        // number from 1 to 65535".
        if (s.isNumber()) facts += "; " + std::string(s.rule);
        if (s.reloads) facts += "; SIGHUP applies a change";
        appendComment(out, facts);
        if (const std::string* value = valueOf(s)) out += std::string(s.key) + "=" + *value + "\n";
        else
            // Left as a comment, the key would take its default in a copy of this output: the line
            // says where its value is and that it goes here.
            out += "; " + std::string(s.key) +
                   "=<not shown: the value set in the settings file named at the top; write it here and remove "
                   "the \"; \" in front>\n";
    }
    return out;
}

// The callback hands out the address of this one local string and refills it for every row, which
// works because settingsIni copies the value into its output before it asks for the next.
std::string packagedIni() {
    std::string value;
    return settingsIni(kPackagedHeader, [&value](const Setting& s) {
        // The default goes in first, so a row without a packaged entry keeps it and nothing
        // remains from the row before.
        value = s.defaultValue;
        for (const PackagedValue& p : kPackaged)
            if (sameLetters(p.section, s.section) && sameLetters(p.key, s.key)) value = p.value;
        return &value;
    });
}

// Uses the effect texts as they stand, backticks included. A "|" in a key, default or effect would
// start a new column in Markdown, so rows must not contain one. Ranges and rules are not part of
// this table; a limit shows up here only where the effect text mentions it.
std::string readmeSettingsTable() {
    std::string out = "| section | key | default | effect |\n|---|---|---|---|\n";
    for (const Setting& s : kSettings) {
        // Same order of choice as in settingsIni, but without plain(), so the backticks of a shown
        // default remain.
        std::string shown = s.shownDefault ? s.shownDefault : *s.defaultValue ? s.defaultValue : "(empty)";
        out += "| " + std::string(s.section) + " | `" + s.key + "` | " + shown + " | " + s.effect + " |\n";
    }
    return out;
}
