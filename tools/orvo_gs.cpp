// orvo-gs: talks to a running Orvo Server as a game server would, one command per run.
// Exit codes: 0 done, 1 connection or protocol failure (including a reply that never came),
// 2 usage error, 3 the server answered but refused the request (a music-list result other than 1).

#include <langinfo.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Version.h"
#include "base/Charset.h"
#include "tools/GsClient.h"

using namespace gsclient;

namespace {

// Runs a single command against the server and turns the outcome into an exit code. main() fixes
// the text conversion and signal handling, parseOptions() splits the command line into options and
// command words, and run() checks and converts those words before it opens a connection. run()
// then waits for the server information, optionally registers, sends the request and hands any
// reply to printMessage(), which writes text or JSON. Usage problems travel as exceptions up to
// main(), while network and server failures come back as return values. The globals g_stop, g_utf8
// and g_json carry the state shared between these steps.
constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr int kRefused = 3;

// The argument counts described here are enforced separately by the arity table in run(), so a new
// command needs an entry in both places.
const char* const kHelp =
    "usage: orvo-gs [options] <command> [arguments]\n"
    "\n"
    "Talks to an Orvo Server as a game server would. Every command connects, waits for the\n"
    "server information packet, sends its request and prints the reply, if the request has one.\n"
    "\n"
    "options:\n"
    "  --host H       server host name or address (default 127.0.0.1)\n"
    "  --port P       server port (default: ORVO_LISTEN_PORT, else 7777)\n"
    "  --timeout S    seconds to wait for the connection and for each reply (default 10)\n"
    "  --gs N         register as GS number N before running the command\n"
    "  --ref R        the reference word put into ranking and music-list requests (default 0)\n"
    "  --seconds S    listen only: stop after S seconds (default: until Ctrl+C)\n"
    "  --json         print every reply and event as one JSON object a line (texts in UTF-8)\n"
    "  -h, --help     this text\n"
    "  --version      the tool's version\n"
    "\n"
    "commands (numbers may be decimal or 0x-hexadecimal):\n"
    "  info                                  print the server information\n"
    "      orvo-gs info\n"
    "  register N                            register as GS number N (no reply)\n"
    "      orvo-gs register 7\n"
    "  keepalive                             send a keep-alive (no reply)\n"
    "      orvo-gs keepalive\n"
    "  relay A B C                           value relay to the other game servers\n"
    "      orvo-gs --gs 2 relay 1 2 3\n"
    "  tagged VALUE FLAG                     tagged relay to the other game servers\n"
    "      orvo-gs --gs 2 tagged 500 1\n"
    "  couple MSN MNICK FSN FNICK ROOM MODE MUSIC POINTS MID TEAM\n"
    "                                        report a couple's heart points (no reply)\n"
    "      orvo-gs couple 1001 Alice 1002 Bella 0x10 1 305 880 0 0\n"
    "  score SN NICK ROOM MODE MUSIC SCORE MID TEAM\n"
    "                                        report a player's score (no reply)\n"
    "      orvo-gs score 1001 Alice 0x10 1 305 123456 0 1\n"
    "  list couple|score ROOM MODE MUSIC SN [TEAM]\n"
    "                                        top-ten list query; with TEAM the query carries\n"
    "                                        the 0xFFFF marker and the team byte\n"
    "      orvo-gs list score 0x10 1 305 1001 1\n"
    "  xlist couple|score ROOM MODE MUSIC SN [TEAM]\n"
    "                                        extended query: total, month and week lists\n"
    "      orvo-gs xlist couple 0x10 1 305 1001\n"
    "  lists SN                              send all music lists of player SN\n"
    "      orvo-gs lists 1001\n"
    "  create SN NAME                        create a music list\n"
    "      orvo-gs create 1001 favourites\n"
    "  delete SN NAME                        delete a music list and its songs\n"
    "      orvo-gs delete 1001 favourites\n"
    "  rename SN OLD NEW                     rename a music list\n"
    "      orvo-gs rename 1001 favourites best\n"
    "  add SN NAME CODE                      add a song to a list\n"
    "      orvo-gs add 1001 best 305\n"
    "  remove SN NAME CODE                   remove a song from a list\n"
    "      orvo-gs remove 1001 best 305\n"
    "  move SN SRC CODE DST                  move a song from one list to another\n"
    "      orvo-gs move 1001 best 305 party\n"
    "  listen [N]                            register as GS N (default: --gs, else 0) and print\n"
    "                                        every notice until Ctrl+C or --seconds\n"
    "      orvo-gs --seconds 60 listen 9\n"
    "\n"
    "Texts are GBK on the wire; with a UTF-8 locale they are shown as UTF-8 and arguments are\n"
    "converted from UTF-8 before they are sent.\n"
    "exit codes: 0 done, 1 connection or protocol failure (or no reply), 2 usage error,\n"
    "3 the server refused the request: a music-list command whose result is not 1 (for\n"
    "example delete's 0, \"no list deleted\", or create's -2, the most lists allowed)\n";

// Thrown for bad command lines and also for -h and --help. An empty text means that help was asked
// for: main() then prints kHelp to stdout and exits 0 instead of 2, so a real error must carry a
// non-empty text.
struct UsageError {
    std::string text;
};
// Carries no data. Throwing it leaves parseOptions() at once, so --version works without a command
// and without a connection.
struct VersionAsked {};

// Written by the signal handler and polled by the loop in listen(). volatile sig_atomic_t is the
// type that C++ lets a handler write while normal code reads it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Set once in main() before the arguments are parsed, because run() already converts nicknames
// while it checks them. While it is false, texts pass through byte for byte in both directions.
bool g_utf8 = false;

// For texts going out, such as nicknames and list names. Arguments that are compared with command
// words are not converted.
std::string toWire(const std::string& arg) { return g_utf8 ? utf8ToGbk(arg) : arg; }
// The reverse of toWire(), for text output only. The JSON functions call gbkToUtf8() directly,
// since JSON output is UTF-8 whatever the locale.
std::string shown(const std::string& wire) { return g_utf8 ? gbkToUtf8(wire) : wire; }

// Shared parser behind u8(), u16() and u32(). Base 0 lets the prefix choose the base: 305 is
// decimal, 0x10 gives 16, and a leading zero means octal, so 010 gives 8. The name in what ends up
// in the error, for example "bad port: 70000".
uint64_t parseUnsigned(const std::string& text, uint64_t max, const char* what) {
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Each test catches something the others miss. An empty text leaves end on the terminator, so
    // *end alone would accept it as 0. strtoull takes a minus sign and wraps the value round,
    // hence the look at the first character. *end refuses trailing characters as in 12x, and errno
    // reports values too big for the 64-bit type.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > max)
        throw UsageError{std::string("bad ") + what + ": " + text};
    return v;
}
// The limit is checked before the cast, so 0x100 is a usage error rather than being cut down to 0.
uint8_t u8(const std::string& t, const char* what) { return static_cast<uint8_t>(parseUnsigned(t, 0xff, what)); }
uint16_t u16(const std::string& t, const char* what) { return static_cast<uint16_t>(parseUnsigned(t, 0xffff, what)); }
uint32_t u32(const std::string& t, const char* what) {
    return static_cast<uint32_t>(parseUnsigned(t, 0xffffffffu, what));
}
// Separate from parseUnsigned() because a score may be negative. The only range limit is that of
// the 64-bit type, reported through errno. An argument such as -5 gets this far because
// parseOptions() treats only words starting with two dashes as options.
int64_t i64(const std::string& text, const char* what) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0) throw UsageError{std::string("bad ") + what + ": " + text};
    return v;
}

// Text for the result field of a ranking block. These codes differ from those of the music-list
// commands: -3 is a failed read statement here, but "nothing inserted" for adding a song in
// musicResultText().
std::string listResultText(int32_t r) {
    switch (r) {
    case 1: return "row read";
    case -3: return "read statement failed";
    case -4: return "fetching a row failed";
    case -5: return "no row for the key";
    default: return "unknown";
    }
}

// Looks up the text by operation first and result second, because one number means different
// things for different operations. For create (1), -2 gives "the player owns the most lists
// allowed"; for add (4), -2 gives "list full or count unreadable". Both the JSON and the text
// output use it, as does the refusal message in run().
std::string musicResultText(uint8_t op, int32_t r) {
    // One operation's texts for the results 1, 0, -1, -2 and -3, in that order. A null pointer
    // marks a result that has no text for that operation.
    struct Row {
        const char* ok;
        const char* zero;
        const char* m1;
        const char* m2;
        const char* m3;
    };
    // Indexed directly by opcode, so the order of the rows matters. Row 0 is an empty filler that
    // lets opcode 1 land on the "created" row.
    static const Row rows[7] = {
        {},
        {"created", nullptr, "a list of that name exists", "the player owns the most lists allowed",
         "count unreadable or nothing inserted"},
        {"deleted", "no list deleted", nullptr, nullptr, nullptr},
        {"renamed", "no list renamed", nullptr, nullptr, nullptr},
        {"added", nullptr, "no such list", "list full or count unreadable", "nothing inserted"},
        {"removed", nullptr, "nothing deleted", nullptr, nullptr},
        {"moved", nullptr, "no such target list", "target full or count unreadable", "nothing moved"},
    };
    const char* t = nullptr;
    // Opcodes outside 1 to 6 leave t null and come out as "unknown", as does a known opcode with a
    // result it has no text for, such as delete with -1.
    if (op >= 1 && op <= 6) {
        const Row& row = rows[op];
        t = r == 1 ? row.ok : r == 0 ? row.zero : r == -1 ? row.m1 : r == -2 ? row.m2 : r == -3 ? row.m3 : nullptr;
    }
    return t ? t : "unknown";
}

// Returns an empty string for a complete frame, so callers can append it to the line without a
// condition.
const char* truncatedMark(bool complete) { return complete ? "" : " [truncated frame]"; }

// Prints the block's own count and result first, then the entries that were decoded. The header
// count comes from its own field and is not computed from the vectors. The title also goes into
// the note on stderr.
void printBlock(const char* title, const ListBlock& b) {
    std::printf("%s: %u entries, result %d (%s)\n", title, b.count, b.result, listResultText(b.result).c_str());
    // Shared by both loops, so numbering would run on from couples into scores if a block held
    // both.
    int i = 1;
    for (const auto& e : b.couples)
        std::printf("  %2d. pos %3u  male %u \"%s\"  female %u \"%s\"  heart %d  mid %u\n", i++, e.position,
                    e.maleSn, shown(e.maleNick).c_str(), e.femaleSn, shown(e.femaleNick).c_str(), e.heartPoint,
                    e.mid);
    for (const auto& e : b.scores)
        std::printf("  %2d. pos %3u  sn %u \"%s\"  score %lld  mid %u\n", i++, e.position, e.sn,
                    shown(e.nick).c_str(), static_cast<long long>(e.score), e.mid);
    // Players the server found no nickname for: on a new database the player table is empty.
    bool players = false;
    // The note appears only when at least one entry has a non-zero player number and none of those
    // players has a nickname. With 1001 "" and 1002 "Bella", named becomes true and nothing is
    // said; entries whose numbers are all 0 leave players false, which also keeps it quiet. It
    // goes to stderr so that stdout holds just the reply.
    bool named = false;
    for (const auto& e : b.couples) {
        players = players || e.maleSn != 0 || e.femaleSn != 0;
        named = named || (e.maleSn != 0 && !e.maleNick.empty()) || (e.femaleSn != 0 && !e.femaleNick.empty());
    }
    for (const auto& e : b.scores) {
        players = players || e.sn != 0;
        named = named || (e.sn != 0 && !e.nick.empty());
    }
    if (players && !named)
        std::fprintf(stderr, "note: every nickname of the %s list is empty: the server finds the players' "
                             "nicknames in vexora.userinfo, which has none of them\n", title);
}

// Writes the start of a line without a newline; the caller adds the rest and ends it.
void printMusicHeader(const char* what, const MusicReplyHeader& h) {
    std::printf("%s (GS %d, ref %u, player %u)", what, h.gsNo, h.ref, h.userSn);
}

bool g_json = false;  // --json: the replies as JSON lines

// Puts one object on one line: indent -1 gives the compact form, and line breaks inside strings
// are escaped. The replace handler substitutes bytes that are not valid UTF-8, where the default
// handler would throw and lose the whole reply. Flushing each time lets a program reading through
// a pipe see an event as soon as it is printed.
void printJsonLine(const nlohmann::json& j) {
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

// JSON counterpart of printBlock(). The fields of an entry tell whether it is a couple or a score.
// entries starts as an explicit array, so an empty block gives [] and not null.
nlohmann::json jsonBlock(const ListBlock& b) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : b.couples)
        entries.push_back({{"position", e.position}, {"maleSn", e.maleSn}, {"maleNick", gbkToUtf8(e.maleNick)},
                           {"femaleSn", e.femaleSn}, {"femaleNick", gbkToUtf8(e.femaleNick)},
                           {"heartPoint", e.heartPoint}, {"mid", e.mid}});
    for (const auto& e : b.scores)
        entries.push_back({{"position", e.position}, {"sn", e.sn}, {"nick", gbkToUtf8(e.nick)},
                           {"score", static_cast<long long>(e.score)}, {"mid", e.mid}});
    return {{"count", b.count}, {"result", b.result}, {"entries", entries}};
}

nlohmann::json jsonMusicHeader(const MusicReplyHeader& h) {
    return {{"gs", h.gsNo}, {"ref", h.ref}, {"player", h.userSn}};
}

// One reply as a JSON object: "type" names it, the other fields are the decoded frame's.
void printMessageJson(const Message& m) {
    // Starts as null and becomes an object in the branch that matches the message. The is_object()
    // test further down relies on this: a kind without a branch prints nothing, not even a null
    // line.
    nlohmann::json j;
    if (auto* v = std::get_if<ServerInfo>(&m)) {
        j = {{"type", "server information"}, {"description", gbkToUtf8(v->description)}};
    } else if (auto* v = std::get_if<ValueRelay>(&m)) {
        j = {{"type", "value relay"}, {"a", v->a}, {"b", v->b}, {"c", v->c}};
    } else if (auto* v = std::get_if<TaggedRelay>(&m)) {
        j = {{"type", "tagged relay"}, {"gs", v->gsNo}, {"value", v->value}, {"flag", v->flag}};
    } else if (auto* v = std::get_if<PlayerNotice>(&m)) {
        // Both notices share one decoded type, and the sub-opcode tells them apart: 6 is a kick,
        // any other value is shown as a room message. printMessage() makes the same choice.
        j = {{"type", v->subOpcode == 6 ? "kick notice" : "room message"}, {"sn", v->sn}, {"text", gbkToUtf8(v->text)}};
    } else if (auto* v = std::get_if<ListReply>(&m)) {
        j = {{"type", "list reply"}, {"sn", v->sn}, {"ref1", v->ref1}, {"ref2", v->ref2},
             {"family", v->family ? "couple" : "score"}, {"total", jsonBlock(v->list)}};
    } else if (auto* v = std::get_if<ExtendedListReply>(&m)) {
        j = {{"type", "extended list reply"}, {"sn", v->sn}, {"ref1", v->ref1}, {"ref2", v->ref2},
             {"family", v->family ? "couple" : "score"}, {"total", jsonBlock(v->total)},
             {"month", jsonBlock(v->month)}, {"week", jsonBlock(v->week)}};
    } else if (auto* v = std::get_if<MusicSummary>(&m)) {
        nlohmann::json lists = nlohmann::json::array();
        for (const auto& item : v->lists) lists.push_back({{"index", item.index}, {"name", gbkToUtf8(item.name)}});
        j = {{"type", "music lists"}, {"header", jsonMusicHeader(v->header)}, {"count", v->count}, {"lists", lists}};
    } else if (auto* v = std::get_if<MusicListContent>(&m)) {
        j = {{"type", "music list"}, {"header", jsonMusicHeader(v->header)}, {"name", gbkToUtf8(v->name)},
             {"count", v->count}, {"codes", v->codes}};
    } else if (auto* v = std::get_if<MusicResult>(&m)) {
        // Indexed by opcode like the rows in musicResultText(), with an empty name in slot 0. The
        // same table stands in printMessage(), so a change to the opcodes touches both.
        static const char* const names[] = {"", "create", "delete", "rename", "add song", "remove song", "move song"};
        j = {{"type", names[v->op]}, {"header", jsonMusicHeader(v->header)}, {"result", v->result},
             {"resultText", musicResultText(v->op, v->result)}, {"name", gbkToUtf8(v->name)}};
        // name2 is the new name for a rename and the target list for a move. For other operations
        // the key is left out, so a reader has to test for it.
        if (v->op == kMusicRename || v->op == kMusicMove) j["name2"] = gbkToUtf8(v->name2);
        // Depends on the order of the opcodes: add, remove and move are the highest ones, and they
        // are the ones that carry a song.
        if (v->op >= kMusicAdd) j["song"] = v->musicCode;
    } else if (auto* v = std::get_if<UnknownFrame>(&m)) {
        j = {{"type", "frame"}, {"bytes", v->bytes}};
    }
    if (!j.is_object()) return;
    // A frame shorter than its kind: the fields it had, marked.
    std::visit([&j](const auto& x) {
        // The requires test is settled at compile time for each message type, so a type without a
        // complete member compiles too and simply never gets the mark. The key is added only for a
        // short frame; its absence means there is nothing to report.
        if constexpr (requires { x.complete; }) {
            if (!x.complete) j["truncated"] = true;
        }
    }, m);
    printJsonLine(j);
}

// Single exit for decoded messages, used for replies in run() and for notices in listen(). With
// --json it hands over to printMessageJson(), which flushes by itself; the text path flushes at
// its end so that notices show up promptly when stdout is a pipe.
void printMessage(const Message& m) {
    if (g_json) return printMessageJson(m);
    if (auto* v = std::get_if<ServerInfo>(&m)) {
        std::printf("server information: %s%s\n", shown(v->description).c_str(), truncatedMark(v->complete));
    } else if (auto* v = std::get_if<ValueRelay>(&m)) {
        std::printf("value relay: %u %u %u%s\n", v->a, v->b, v->c, truncatedMark(v->complete));
    } else if (auto* v = std::get_if<TaggedRelay>(&m)) {
        std::printf("tagged relay from GS %d: value %u flag %u%s\n", v->gsNo, v->value, v->flag,
                    truncatedMark(v->complete));
    } else if (auto* v = std::get_if<PlayerNotice>(&m)) {
        std::printf("%s: player %u \"%s\"%s\n", v->subOpcode == 6 ? "kick notice" : "room message", v->sn,
                    shown(v->text).c_str(), truncatedMark(v->complete));
    } else if (auto* v = std::get_if<ListReply>(&m)) {
        std::printf("list reply for player %u (ref %u/%u), %s lists%s\n", v->sn, v->ref1, v->ref2,
                    v->family ? "couple" : "score", truncatedMark(v->complete));
        printBlock("total", v->list);
    } else if (auto* v = std::get_if<ExtendedListReply>(&m)) {
        std::printf("extended list reply for player %u (ref %u/%u), %s lists%s\n", v->sn, v->ref1, v->ref2,
                    v->family ? "couple" : "score", truncatedMark(v->complete));
        printBlock("total", v->total);
        printBlock("month", v->month);
        printBlock("week", v->week);
    } else if (auto* v = std::get_if<MusicSummary>(&m)) {
        printMusicHeader("music lists", v->header);
        std::printf(": %u%s\n", v->count, truncatedMark(v->complete));
        for (const auto& item : v->lists) std::printf("  [%u] \"%s\"\n", item.index, shown(item.name).c_str());
    } else if (auto* v = std::get_if<MusicListContent>(&m)) {
        printMusicHeader("music list", v->header);
        std::printf(" \"%s\": %u songs", shown(v->name).c_str(), v->count);
        // The first code is preceded by a colon and the later ones by a space, so codes 305 and
        // 306 print as "2 songs: 305 306". An empty list prints no colon at all and ends after "0
        // songs".
        for (size_t i = 0; i < v->codes.size(); ++i) std::printf("%s%u", i ? " " : ": ", v->codes[i]);
        std::printf("%s\n", truncatedMark(v->complete));
    } else if (auto* v = std::get_if<MusicResult>(&m)) {
        static const char* const names[] = {"", "create", "delete", "rename", "add song", "remove song", "move song"};
        printMusicHeader(names[v->op], v->header);
        std::printf(": result %d (%s), list \"%s\"", v->result, musicResultText(v->op, v->result).c_str(),
                    shown(v->name).c_str());
        // Rename and move are handled on separate lines because the song has to stand between the
        // two names of a move: list "best", song 305 -> "party". A rename has no song, so its new
        // name follows the old one directly.
        if (v->op == kMusicRename) std::printf(" -> \"%s\"", shown(v->name2).c_str());
        if (v->op >= kMusicAdd) std::printf(", song %u", v->musicCode);
        if (v->op == kMusicMove) std::printf(" -> \"%s\"", shown(v->name2).c_str());
        std::printf("%s\n", truncatedMark(v->complete));
    } else if (auto* v = std::get_if<UnknownFrame>(&m)) {
        std::printf("frame of %zu bytes:", v->bytes.size());
        for (uint8_t b : v->bytes) std::printf(" %02x", b);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// Everything parseOptions() collects except --json, which goes straight into g_json.
struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 7777;
    Millis timeout{10000};
    // Tells --gs 0 apart from no --gs at all, since 0 is a number that can be registered.
    bool hasGs = false;
    uint32_t gs = 0;
    uint32_t ref = 0;
    // A negative value means no limit. 0 is a real limit: listen() registers, skips its loop and
    // ends with success.
    long seconds = -1;
    std::vector<std::string> args;  // the command and its arguments
};

// The port of the server that scripts/run starts, so that the tool finds it without --port.
uint16_t defaultPort() {
    const char* env = std::getenv("ORVO_LISTEN_PORT");
    // An empty variable counts as unset. Any other text must be a valid port.
    if (!env || !*env) return 7777;
    try {
        return u16(env, "ORVO_LISTEN_PORT");
    } catch (const UsageError& e) {
        // Adds the origin of the value, since the user did not type it: 99999 gives "bad
        // ORVO_LISTEN_PORT: 99999 (from the environment)".
        throw UsageError{e.text + " (from the environment)"};
    }
}

// Walks through all words once, so options may stand before, between or after the command's
// arguments. The first problem ends the walk. A repeated option overwrites the earlier value.
Options parseOptions(int argc, char** argv) {
    Options o;
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h") throw UsageError{};
        if (a == "--json") {
            g_json = true;
            continue;
        }
        // Only words with two leading dashes and something after them are options. Everything else
        // is kept in order for the command, including negative numbers such as -5 and a bare "--".
        if (a.rfind("--", 0) != 0 || a.size() == 2) {
            o.args.push_back(a);
            continue;
        }
        std::string name = a, value;
        bool inlineValue = false;
        // Accepts both --port=7777 and --port 7777. Only the first equals sign splits, so a value
        // may contain more of them, and an inline value may be empty.
        if (auto eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        // Tested before a value is fetched, because --help and --version take none and would
        // otherwise fail with "missing value" as the last word.
        if (name == "--help") throw UsageError{};
        if (name == "--version") throw VersionAsked{};
        if (!inlineValue) {
            if (i + 1 >= argc) throw UsageError{"missing value for " + name};
            // Moves i past the value so that it is not read again as an argument. The next word is
            // taken whatever it looks like, even if it starts with dashes.
            value = argv[++i];
        }
        if (name == "--host") o.host = value;
        else if (name == "--port") o.port = u16(value, "port"), portGiven = true;
        else if (name == "--timeout") o.timeout = Millis(1000 * parseUnsigned(value, 86400, "timeout"));
        else if (name == "--gs") o.hasGs = true, o.gs = u32(value, "GS number");
        else if (name == "--ref") o.ref = u32(value, "reference");
        else if (name == "--seconds") o.seconds = static_cast<long>(parseUnsigned(value, 1u << 30, "seconds"));
        else throw UsageError{"unknown option " + name};
    }
    if (o.args.empty()) throw UsageError{"no command given"};
    // Read only when --port is absent, so a malformed environment variable cannot stop a run that
    // names its port.
    if (!portGiven) o.port = defaultPort();
    return o;
}

// a[0] is the command itself and is not counted. The subtraction needs a non-empty vector, which
// parseOptions() ensures by refusing a line without a command.
void needArgs(const std::vector<std::string>& a, size_t min, size_t max) {
    size_t n = a.size() - 1;
    if (n < min || n > max) throw UsageError{"wrong number of arguments for " + a[0]};
}

// Returns the exit code so that callers can report and leave in one statement. Where sending
// failed there is no receive status to show, and callers pass RecvStatus::Error.
int fail(const char* what, RecvStatus s) {
    std::fprintf(stderr, "orvo-gs: %s: %s\n", what, toString(s));
    return kFailure;
}

// Finishes the commands that get no answer. The request has already been sent when this runs,
// since the call sits in the argument list and its result arrives as sent. Success therefore means
// that the client reported the sending as done, not that the server accepted the request.
int sendOnly(Client& c, bool sent, const char* what) {
    if (!sent) {
        std::fprintf(stderr, "orvo-gs: sending the %s failed\n", what);
        return kFailure;
    }
    if (g_json) printJsonLine({{"type", "sent"}, {"request", what}});
    else std::printf("sent %s (the server does not answer it)\n", what);
    c.closeGracefully();
    return kOk;
}

// Builds the query for both list and xlist. It reads up to a[5] without checking, so the arity
// check in run() has to come first. The one reference from --ref fills both reference fields.
ListQuery parseQuery(const std::vector<std::string>& a, uint32_t ref) {
    ListQuery q;
    if (a[1] != "couple" && a[1] != "score") throw UsageError{"expected couple or score, got " + a[1]};
    q.couple = a[1] == "couple" ? 1 : 0;
    q.roomKind = u32(a[2], "room kind");
    q.gameMode = u8(a[3], "game mode");
    q.musicCode = u16(a[4], "music code");
    q.sn = u32(a[5], "SN");
    q.ref1 = ref;
    q.ref2 = ref;
    // a holds 6 words without a team and 7 with one. For "list score 0x10 1 305 1001 1" a[6] is
    // "1", so the marker is set and teamMode becomes 1. Without it both fields keep the defaults
    // of ListQuery.
    if (a.size() > 6) {
        q.marker = kExtendedMarker;
        q.teamMode = u8(a[6], "team");
    }
    return q;
}

// Registers first, then alternates between receiving and looking at the clock until a signal, the
// deadline or an error. Reaching the deadline or being stopped by a signal counts as success; a
// lost connection or a failed keep-alive returns kFailure.
int listen(Client& c, const Options& o, uint32_t gsNo) {
    if (!c.registerGs(gsNo)) return fail("registration", RecvStatus::Error);
    if (g_json) printJsonLine({{"type", "listening"}, {"gs", gsNo}});
    else std::printf("registered as GS %u, listening%s\n", gsNo, o.seconds >= 0 ? "" : " until Ctrl+C");
    std::fflush(stdout);
    using Clock = std::chrono::steady_clock;
    const auto deadline = o.seconds >= 0 ? Clock::now() + std::chrono::seconds(o.seconds) : Clock::time_point::max();
    // Well inside the server's idle time-out.
    constexpr auto kKeepAliveEvery = std::chrono::seconds(30);
    auto nextKeepAlive = Clock::now() + kKeepAliveEvery;
    while (!g_stop && Clock::now() < deadline) {
        // Waiting at most one second per round keeps the loop looking at g_stop and the keep-alive
        // time even when nothing arrives. Near the end the remaining time is shorter and wins:
        // with 300 ms left, the wait is about 300 ms.
        auto wait = std::min<Clock::duration>(std::chrono::seconds(1), deadline - Clock::now());
        Frame f;
        // duration_cast drops fractions of a millisecond, so a remainder below 1 ms would become a
        // wait of 0. The extra millisecond prevents that, and the deadline may be passed by about
        // as much.
        RecvStatus s = c.receive(f, std::chrono::duration_cast<Millis>(wait) + Millis(1));
        if (s == RecvStatus::Ok) printMessage(decode(f));
        else if (s != RecvStatus::Timeout) return fail("listening", s);
        // Checked after every round, with or without a frame, so that steady traffic cannot hold
        // back the keep-alive. The next time is counted from this sending, not from the planned
        // moment.
        if (Clock::now() >= nextKeepAlive) {
            if (!c.keepAlive()) return fail("keep-alive", RecvStatus::Error);
            nextKeepAlive = Clock::now() + kKeepAliveEvery;
        }
    }
    c.close();
    return kOk;
}

// Works in a fixed order: arity, argument values, connection, server information, optional
// registration, request, reply. A new command needs a row in the arity table, parsing if it has
// arguments, and a branch that sends it.
int run(const Options& o) {
    const auto& a = o.args;
    const std::string& cmd = a[0];
    // Check the arguments before touching the network, so that usage errors are always exit 2.
    static const struct {
        const char* name;
        size_t min, max;
    } arity[] = {{"info", 0, 0},   {"register", 1, 1}, {"keepalive", 0, 0}, {"relay", 3, 3}, {"tagged", 2, 2},
                 {"couple", 10, 10}, {"score", 8, 8},  {"list", 5, 6},      {"xlist", 5, 6}, {"lists", 1, 1},
                 {"create", 2, 2}, {"delete", 2, 2},   {"rename", 3, 3},    {"add", 3, 3},   {"remove", 3, 3},
                 {"move", 4, 4},   {"listen", 0, 1}};
    bool known = false;
    for (const auto& e : arity)
        if (cmd == e.name) {
            needArgs(a, e.min, e.max);
            known = true;
        }
    if (!known) throw UsageError{"unknown command " + cmd};

    // Parse every argument before connecting as well.
    CoupleResult couple;
    ScoreResult score;
    ListQuery query;
    MusicHeader mh;
    mh.ref = o.ref;
    // Plain numbers of the small commands, with a meaning that depends on cmd: n1 is a GS number
    // for register and listen, a value for relay and tagged, and a song code for add, remove and
    // move.
    uint32_t n1 = 0, n2 = 0, n3 = 0;
    if (cmd == "register") n1 = u32(a[1], "GS number");
    else if (cmd == "relay") n1 = u32(a[1], "A"), n2 = u32(a[2], "B"), n3 = u32(a[3], "C");
    else if (cmd == "tagged") n1 = u32(a[1], "value"), n2 = u8(a[2], "flag");
    else if (cmd == "couple") {
        couple.maleRef = couple.femaleRef = o.ref;
        couple.maleSn = u32(a[1], "male SN");
        couple.maleNick = toWire(a[2]);
        couple.femaleSn = u32(a[3], "female SN");
        couple.femaleNick = toWire(a[4]);
        couple.roomKind = u32(a[5], "room kind");
        couple.gameMode = u8(a[6], "game mode");
        couple.musicCode = u16(a[7], "music code");
        couple.heartPoint = u32(a[8], "heart points");
        couple.midMode = u8(a[9], "mid");
        couple.teamMode = u8(a[10], "team");
    } else if (cmd == "score") {
        score.ref = o.ref;
        score.sn = u32(a[1], "SN");
        score.nick = toWire(a[2]);
        score.roomKind = u32(a[3], "room kind");
        score.gameMode = u8(a[4], "game mode");
        score.musicCode = u16(a[5], "music code");
        score.score = i64(a[6], "score");
        score.midMode = u8(a[7], "mid");
        score.teamMode = u8(a[8], "team");
    } else if (cmd == "list" || cmd == "xlist") {
        query = parseQuery(a, o.ref);
    } else if (cmd == "lists" || cmd == "create" || cmd == "delete" || cmd == "rename" || cmd == "add" ||
               cmd == "remove" || cmd == "move") {
        // The names stay in a and are converted when the request is sent. The code is a[3] in all
        // three song commands: "move 1001 best 305 party" has best in a[2], 305 in a[3] and party
        // in a[4].
        mh.userSn = u32(a[1], "SN");
        if (cmd == "add" || cmd == "remove") n1 = u32(a[3], "music code");
        if (cmd == "move") n1 = u32(a[3], "music code");
    } else if (cmd == "listen") {
        // An explicit number wins over --gs: "--gs 2 listen 9" registers as 9, "--gs 2 listen" as
        // 2, and a plain "listen" as 0.
        n1 = a.size() > 1 ? u32(a[1], "GS number") : (o.hasGs ? o.gs : 0);
    }

    Client c;
    std::string error;
    if (!c.connect(o.host, o.port, o.timeout, &error)) {
        std::fprintf(stderr, "orvo-gs: %s\n", error.c_str());
        return kFailure;
    }
    // Every command waits for this packet before sending anything. For info it is also the whole
    // answer, so that command ends here and ignores --gs.
    auto info = c.awaitServerInfo(o.timeout);
    if (!info) return fail("waiting for the server information", c.lastStatus());
    if (cmd == "info") {
        printMessage(*info);
        c.closeGracefully();
        return kOk;
    }
    // register and listen are left out because they send their own registration, which would
    // otherwise follow a first one with the --gs number.
    if (o.hasGs && cmd != "register" && cmd != "listen" && !c.registerGs(o.gs))
        return fail("registration", RecvStatus::Error);

    if (cmd == "listen") return listen(c, o, n1);
    if (cmd == "register") return sendOnly(c, c.registerGs(n1), "registration");
    if (cmd == "keepalive") return sendOnly(c, c.keepAlive(), "keep-alive");
    if (cmd == "relay") return sendOnly(c, c.valueRelay(n1, n2, n3), "value relay");
    // The cast loses nothing, since u8() already limited the flag to 255.
    if (cmd == "tagged") return sendOnly(c, c.taggedRelay(n1, static_cast<uint8_t>(n2)), "tagged relay");
    if (cmd == "couple") return sendOnly(c, c.coupleResult(couple), "couple result");
    if (cmd == "score") return sendOnly(c, c.scoreResult(score), "score result");

    if (cmd == "list" || cmd == "xlist") {
        if (cmd == "list") {
            auto r = c.queryList(query, o.timeout);
            if (!r) return fail("waiting for the list reply", c.lastStatus());
            printMessage(*r);
        } else {
            auto r = c.queryExtendedList(query, o.timeout);
            if (!r) return fail("waiting for the extended list reply", c.lastStatus());
            printMessage(*r);
        }
        c.closeGracefully();
        return kOk;
    }
    if (cmd == "lists") {
        auto r = c.queryAllLists(mh, o.timeout);
        if (!r) return fail("waiting for the music lists", c.lastStatus());
        // The summary is printed before the lists it announces; with --json each of them becomes a
        // line of its own.
        printMessage(r->summary);
        for (const auto& l : r->lists) printMessage(l);
        c.closeGracefully();
        return kOk;
    }

    // op is set together with the sending because awaitMusicResult() is told which operation's
    // reply to wait for, and the refusal text below depends on it too.
    uint8_t op = 0;
    bool sent = false;
    if (cmd == "create") op = kMusicCreate, sent = c.musicCreate(mh, toWire(a[2]));
    else if (cmd == "delete") op = kMusicDelete, sent = c.musicDelete(mh, toWire(a[2]));
    else if (cmd == "rename") op = kMusicRename, sent = c.musicRename(mh, toWire(a[2]), toWire(a[3]));
    else if (cmd == "add") op = kMusicAdd, sent = c.musicAdd(mh, toWire(a[2]), n1);
    else if (cmd == "remove") op = kMusicRemove, sent = c.musicRemove(mh, toWire(a[2]), n1);
    else if (cmd == "move") op = kMusicMove, sent = c.musicMove(mh, toWire(a[2]), n1, toWire(a[4]));
    if (!sent) return fail("sending the request", RecvStatus::Error);
    auto r = c.awaitMusicResult(op, o.timeout);
    if (!r) return fail("waiting for the music-list reply", c.lastStatus());
    printMessage(*r);
    c.closeGracefully();
    // The reply has been printed by now, so a refusal shows the full answer on stdout and the
    // reason on stderr. Deleting a list that does not exist returns 0, which prints "no list
    // deleted" and exits with 3, not 1, because the exchange itself worked.
    if (r->result != 1) {
        std::fprintf(stderr, "orvo-gs: the server refused the request: result %d (%s)\n", r->result,
                     musicResultText(op, r->result).c_str());
        return kRefused;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Without this call the program stays in the "C" locale, and nl_langinfo() would not report
    // the character set of the user's environment.
    std::setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    g_utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);

    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: a waiting poll returns so that the loop can stop
    // Both signals only set g_stop, so a listen ended by Ctrl+C or by SIGTERM leaves its loop
    // normally, closes the connection and exits with 0.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    try {
        // Parsing stays inside the try block together with the run, because both throw UsageError
        // and parsing also throws VersionAsked.
        return run(parseOptions(argc, argv));
    } catch (const VersionAsked&) {
        std::printf("orvo-gs %s\n", ORVO_VERSION_TEXT);
        return kOk;
    } catch (const UsageError& e) {
        // Help that was asked for is normal output, so it goes to stdout with exit code 0. An
        // actual usage error goes to stderr with a short hint instead of the full text.
        if (e.text.empty()) {
            std::fputs(kHelp, stdout);
            return kOk;
        }
        std::fprintf(stderr, "orvo-gs: %s\nTry 'orvo-gs --help'.\n", e.text.c_str());
        return kUsage;
    }
}
