/*
 * Serves the JSON behind the administration page: live state, leaderboards, archived periods, play
 * counts and a manual period reset. addRoutes registers one handler per path; a handler checks the
 * login, validates its parameters, calls one of the functions above it to fill a json body, and
 * hands that to sendJson. The database functions borrow a pooled connection through a ConnectGuard
 * and return the HTTP status, 503 when the database cannot answer. The service list is different:
 * it puts its error inside the status body, so the rest of that answer still goes out. Between
 * requests the results rate depends on the samples that RateWindow keeps under its own lock.
 */
#include "admin/AdminStatus.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ctime>
#include <optional>
#include <vector>

#include "base/Charset.h"
#include "base/Metrics.h"
#include "admin/AdminMetrics.h"
#include "admin/HttpServer.h"
#include "admin/ServerRegistry.h"
#include "db/ConnectionPool.h"
#include "log/Logger.h"
#include "protocol/User.h"
#include "rank/HeartRankStore.h"
#include "rank/PeriodReset.h"
#include "rank/PeriodSchedule.h"
#include "rank/RankQueue.h"
#include "rank/RankStatements.h"
#include "rank/ScoreRankStore.h"

namespace {

using nlohmann::json;

// The game's player table, where the current nicknames live (as in the ranking replies).
constexpr const char* kUserDatabase = "vexora";

// Parallel to kCoupleRankTables and kScoreRankTables: leaderboard uses one index for the table it
// reads and the name it answers with, so the orders must stay the same.
const char* const kListNames[] = {"total", "month", "week"};

// The steady clock does not jump when the system time is set, so differences cannot turn negative.
// A single value has no calendar meaning.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sendJson(HttpResponse& res, int status, const json& body) {
    res.status = status;
    res.setHeader("Cache-Control", "no-store");
    // With the default strict handler dump throws on text that is not valid UTF-8; replace writes
    // the substitute character instead, so one damaged nickname cannot fail a whole answer.
    res.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

std::string ipv4Text(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // The address is already in network byte order, which is what s_addr holds, so it is not
    // converted here.
    a.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Milliseconds from tick to now; a tick a moment after now (written meanwhile) counts as 0.
uint32_t since(uint32_t now, uint32_t tick) {
    // Unsigned subtraction stays right when the tick counter wraps: now 5 and tick 0xFFFFFFFB give
    // 10. A tick slightly ahead gives a huge value instead, now 100 and tick 103 give 0xFFFFFFFD,
    // which the next line turns into 0.
    const uint32_t elapsed = now - tick;
    return elapsed > 0x80000000u ? 0 : elapsed;
}

// Every game-server session whose connection is open, in accept order. Read under the set's
// lock; only atomics of the sessions and constants and atomics of their connections are read.
json gameServers(GsSessions& sessions) {
    json list = json::array();
    // Taken once, before the walk, so all entries are measured against the same moment. A session
    // that receives data during the walk can then have a newer tick, the case since() maps to 0.
    const uint32_t now = orvo::getTick();
    sessions.forEach([&](const User& user) {
        const orvo::Connection& c = user.connection();
        // The acquire load comes before the read of gsNo and keeps that relaxed read from moving
        // ahead of it. The number is reported only for a session seen as registered.
        const bool registered = user.LoginCompleted.load(std::memory_order_acquire);
        json entry{{"address", ipv4Text(c.peerAddress())},
                   {"registered", registered},
                   {"idleMs", since(now, c.lastRecvTime.load(std::memory_order_relaxed))},
                   {"connectedMs", since(now, c.acceptTime())}};
        if (registered) entry["gsNo"] = user.gsNo.load(std::memory_order_relaxed);
        list.push_back(std::move(entry));
    });
    return list;
}

json poolState(const AdminContext& context) {
    ConnectionPool& pool = context.pool;
    const AdminSettings& config = context.settings;
    // ConnectCount is a plain integer filled by another thread. It may be read only after loaded()
    // has returned true; until then 0 stands in for it.
    const int64_t configured = config.loaded() ? config.ConnectCount : 0;
    const int64_t idle = static_cast<int64_t>(pool.idleCount());
    // The connections opened at start are not counted by connectionDelta; it counts the ones
    // opened later less the ones dropped since.
    const int64_t open = std::max<int64_t>(0, configured + pool.connectionDelta.load());
    // Example: 8 configured and a delta of -2 make 6 open; with 4 idle, 2 are in use. The idle
    // count and the delta are read at different moments and may disagree, so open is raised to at
    // least idle and inUse never drops below 0. Before the settings are loaded, 8 idle connections
    // still show as 8 open.
    return json{{"ready", pool.initialized()},
                {"configured", configured},
                {"open", std::max(open, idle)},
                {"idle", idle},
                {"inUse", std::max<int64_t>(0, open - idle)}};
}

// Every server of the registry that is live or went away within the hour, with what it last
// reported; null with a reason when the database cannot tell.
json serviceServers(const AdminContext& context) {
    ConnectionPool& pool = context.pool;
    if (!pool.initialized()) return json{{"error", "database not ready"}};
    ConnectGuard db(pool);
    if (!db) return json{{"error", "no database connection"}};
    bool failed = false;
    // The failed flag separates a registry that could not be read from one that has no rows; the
    // latter gives an empty servers array.
    std::vector<RegisteredServer> list = ServerRegistry::list(*db.get(), failed);
    if (failed) return json{{"error", "the server registry could not be read"}};
    // The registry pointer may be null, so it is tested before its id is used to mark this
    // server's own row.
    const std::string self = context.registry ? context.registry->id() : "";
    json servers = json::array();
    size_t live = 0;
    for (const RegisteredServer& r : list) {
        if (r.live) ++live;
        servers.push_back(json{{"id", r.id},
                               {"host", gbkToUtf8(r.host)},
                               {"gsPort", r.gsPort},
                               {"page", gbkToUtf8(r.page)},
                               {"version", r.version},
                               {"started", r.started},
                               {"heartbeat", r.heartbeat},
                               {"heartbeatAgeSeconds", r.heartbeatAge},
                               {"gameServers", r.gameServers},
                               {"queueDepth", r.queueDepth},
                               {"health", gbkToUtf8(r.health)},
                               {"live", r.live},
                               {"stopped", r.stopped},
                               {"self", r.id == self}});
    }
    return json{{"self", self}, {"live", live}, {"servers", servers}};
}

// The entries of one list, with the nicknames its players have now, read with one statement.
json coupleEntries(MySqlConnection& db, const std::vector<THeartrankinfo>& list) {
    // All serials are collected before the lookup so that one call covers the whole list. The
    // lookup runs on the given connection, and the callers select the user database on it first.
    ReplyNicks nicks;
    for (const THeartrankinfo& e : list) {
        nicks.add(static_cast<uint32_t>(e.m_sn));
        nicks.add(static_cast<uint32_t>(e.f_sn));
    }
    nicks.lookUp(&db);
    json out = json::array();
    for (const THeartrankinfo& e : list) {
        if (out.size() == kRankSlots) break;
        // A slot with both serials 0 is empty and is skipped; one with a single serial is kept.
        // The rank counts the entries written, not the slots, so a list of pair, empty slot, pair
        // gets ranks 1 and 2 without a gap.
        if (e.m_sn == 0 && e.f_sn == 0) continue;
        out.push_back(json{{"rank", out.size() + 1},
                           {"m_sn", static_cast<uint32_t>(e.m_sn)},
                           {"m_nick", gbkToUtf8(nicks.nickOf(static_cast<uint32_t>(e.m_sn), e.m_nick))},
                           {"f_sn", static_cast<uint32_t>(e.f_sn)},
                           {"f_nick", gbkToUtf8(nicks.nickOf(static_cast<uint32_t>(e.f_sn), e.f_nick))},
                           {"points", e.HeartPoint},
                           {"mid", e.mid}});
    }
    return out;
}

// The score counterpart of coupleEntries, with one player per slot: the same order of collecting,
// looking up and writing, and a serial of 0 marks the empty slot.
json scoreEntries(MySqlConnection& db, const std::vector<Trankinfo>& list) {
    ReplyNicks nicks;
    for (const Trankinfo& e : list) nicks.add(static_cast<uint32_t>(e.usersn));
    nicks.lookUp(&db);
    json out = json::array();
    for (const Trankinfo& e : list) {
        if (out.size() == kRankSlots) break;
        if (e.usersn == 0) continue;
        out.push_back(json{{"rank", out.size() + 1},
                           {"sn", static_cast<uint32_t>(e.usersn)},
                           {"nick", gbkToUtf8(nicks.nickOf(static_cast<uint32_t>(e.usersn), e.nick))},
                           {"score", e.score},
                           {"mid", e.mid}});
    }
    return out;
}

// The three lists of one key: the ranking store's own reads, then the nicknames as the ranking
// replies show them. 200, or 503 when the database could not answer.
int leaderboard(const AdminContext& context, const LeaderboardQuery& q, json& out) {
    ConnectionPool& pool = context.pool;
    if (!pool.initialized()) {
        out = json{{"error", "database not ready"}, {"database", false}};
        return 503;
    }
    ConnectGuard guard(pool);
    if (!guard) {
        out = json{{"error", "no database connection"}, {"database", false}};
        return 503;
    }
    MySqlConnection& db = *guard.get();
    json lists = json::object();
    // The three lists succeed or fail together: the first one that cannot be read ends the loop
    // with 503, and the lists already built are not sent.
    for (size_t i = 0; i < 3; ++i) {
        int result = 0;
        if (q.couple) {
            std::vector<THeartrankinfo> list;
            result = QueryHeartRank(db, context.rank, kCoupleRankTables[i], 0, q.roomKink, q.gameMode, q.musicCode, list);
            // Both 1 and -5 count as a list that can be shown. The check after the branches must
            // accept the same two values, or a list would be built and then refused, or left out
            // without an error.
            if (result == 1 || result == -5) {
                // The nickname lookup in coupleEntries needs the user database, so the connection
                // is switched after the ranking has been read into list and before the entries are
                // built.
                db.SelectDb(kUserDatabase);
                lists[kListNames[i]] = coupleEntries(db, list);
            }
        } else {
            std::vector<Trankinfo> list;
            result = QueryScoreRank(db, context.rank, kScoreRankTables[i], 0, q.roomKink, q.gameMode, q.musicCode, q.teamMode, list);
            if (result == 1 || result == -5) {
                db.SelectDb(kUserDatabase);
                lists[kListNames[i]] = scoreEntries(db, list);
            }
        }
        if (result != 1 && result != -5) {
            out = json{{"error", "the ranking could not be read"}, {"database", false}, {"table", kListNames[i]}};
            return 503;
        }
    }
    out = json{{"family", q.couple ? "couple" : "score"},
               {"rankMode", context.rank.RankMode},
               {"key", q.couple ? CoupleKey(q.roomKink, q.gameMode, q.musicCode)
                                : ScoreKey(q.roomKink, q.gameMode, q.musicCode, q.teamMode)},
               {"lists", lists}};
    return 200;
}

// A period label as the resets write it ("2026-W51", "2026-12"); nothing else reaches a statement.
bool isPeriodLabel(const std::string& p) {
    // The index is checked against the length before each character is read. Only the shape
    // counts: "2026-12" is four digits, a dash and two digits, "2026-W51" has a W before the last
    // two. archiveBoard puts the label between quotes in its SQL text, so it relies on this check
    // having passed.
    auto digits = [&p](size_t from, size_t n) {
        for (size_t i = from; i < from + n; ++i) {
            if (i >= p.size() || p[i] < '0' || p[i] > '9') return false;
        }
        return true;
    };
    if (p.size() == 7) return digits(0, 4) && p[4] == '-' && digits(5, 2);
    return p.size() == 8 && digits(0, 4) && p[4] == '-' && p[5] == 'W' && digits(6, 2);
}

// The archived periods of a period table, newest first.
int archivePeriods(ConnectionPool& pool, const std::string& table, json& out) {
    // The table name goes into the statements as it is, so callers must have matched it against
    // the known period tables first, as the route does with periodTable.
    if (!pool.initialized()) {
        out = json{{"error", "database not ready"}, {"database", false}};
        return 503;
    }
    ConnectGuard db(pool);
    if (!db) {
        out = json{{"error", "no database connection"}, {"database", false}};
        return 503;
    }
    db->SelectDb(kRankDatabase);
    json periods = json::array();
    bool failed = false;
    bool exists = false;
    {
        // Asking for the table first tells a missing archive from a failed read. If no archive
        // table exists, neither branch below is taken and the answer is 200 with an empty list.
        failed = !db->Query("SHOW TABLES LIKE '%s_archive'", table.c_str());
        exists = !failed && db->NumRows() > 0;
    }
    // Labels have fixed widths with the year first, so descending text order is also newest first:
    // "2026-W51" comes before "2026-W50".
    if (exists && db->Query("SELECT DISTINCT period FROM `%s_archive` ORDER BY period DESC", table.c_str())) {
        while (db->FetchRow()) periods.push_back(db->readstr());
    } else if (exists || failed) {
        // Reached when the existence query failed, or when the table exists but its periods could
        // not be selected.
        out = json{{"error", "the archive could not be read"}, {"database", false}};
        return 503;
    }
    out = json{{"table", table}, {"periods", periods}};
    return 200;
}

// One key's archived top ten of a period (its last archived row when a period was reset more than
// once), with the nicknames the players have now.
int archiveBoard(const AdminContext& context, const std::string& table, const std::string& period,
                 const LeaderboardQuery& q, json& out) {
    ConnectionPool& pool = context.pool;
    if (!pool.initialized()) {
        out = json{{"error", "database not ready"}, {"database", false}};
        return 503;
    }
    ConnectGuard guard(pool);
    if (!guard) {
        out = json{{"error", "no database connection"}, {"database", false}};
        return 503;
    }
    MySqlConnection& db = *guard.get();
    db.SelectDb(kRankDatabase);
    // A starts-with test: rfind from position 0 can match only at the beginning. The table name
    // alone decides the family here; q.couple is not consulted.
    const bool couple = table.rfind("couple", 0) == 0;
    const std::string key = couple ? CoupleKey(q.roomKink, q.gameMode, q.musicCode)
                                   : ScoreKey(q.roomKink, q.gameMode, q.musicCode, q.teamMode);
    const std::string archive = table + "_archive";
    std::string sql = couple ? HeartReadStatement(archive, key) : ScoreReadStatement(archive, key);
    // The condition is appended to the read statement, so that statement has to end inside its
    // WHERE clause. Of several archived rows the latest reset wins, and archive_id decides between
    // rows with the same reset_at.
    sql += " AND period = '" + period + "' ORDER BY reset_at DESC, archive_id DESC LIMIT 1";
    if (!db.QueryText(sql)) {
        out = json{{"error", "the archive could not be read"}, {"database", false}};
        return 503;
    }
    json entries = json::array();
    // No row for this key and period is not an error: entries stays an empty array and the status
    // is 200.
    if (db.FetchRow()) {
        if (couple) {
            std::vector<THeartrankinfo> list;
            // The row is consumed from left to right, so each slot must read exactly its own
            // number of columns or the following slots would shift. The whole row is copied into
            // list before the nickname lookup runs another statement on the same connection.
            for (int i = 0; i < static_cast<int>(kRankSlots); ++i) {
                std::string columns[kHeartSlotColumns];
                for (std::string& c : columns) db.readstr(c);
                list.push_back(HeartSlotFromColumns(columns, i));
            }
            db.SelectDb(kUserDatabase);
            entries = coupleEntries(db, list);
        } else {
            std::vector<Trankinfo> list;
            for (int i = 0; i < static_cast<int>(kRankSlots); ++i) {
                std::string columns[kScoreSlotColumns];
                for (std::string& c : columns) db.readstr(c);
                list.push_back(ScoreSlotFromColumns(columns, i));
            }
            db.SelectDb(kUserDatabase);
            entries = scoreEntries(db, list);
        }
    }
    out = json{{"table", table}, {"period", period}, {"family", couple ? "couple" : "score"}, {"key", key},
               {"entries", entries}};
    return 200;
}

// Resets the week or month tables now, as --reset-period does, for the page's confirmed action.
int resetNow(const AdminContext& context, PeriodKind kind, json& out) {
    ConnectionPool& pool = context.pool;
    if (!pool.initialized()) {
        out = json{{"error", "database not ready"}, {"database", false}};
        return 503;
    }
    ConnectGuard guard(pool);
    if (!guard) {
        out = json{{"error", "no database connection"}, {"database", false}};
        return 503;
    }
    MySqlConnection& db = *guard.get();
    std::optional<PeriodRule> rule;
    if (kind == PeriodKind::Week) {
        parseWeekReset(context.rank.WeekReset, rule);
    } else {
        parseMonthReset(context.rank.MonthReset, rule);
    }
    // The parsers can leave the rule empty. Dereferencing it for the label needs a value, so a
    // default rule takes its place and a manual reset works without a configured schedule.
    if (!rule) rule = PeriodRule{1, 0};
    ResetZone zone;
    parseResetZone(context.rank.ResetTimeZone, zone);
    // Read once and used for the label, the stamp, the request and the metric, so a reset that
    // runs across a period boundary still carries one consistent time.
    const time_t now = std::time(nullptr);
    char stamp[32];
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    PeriodResetRequest request;
    request.kind = kind;
    request.label = currentPeriodLabel(kind, *rule, zone, now);
    // The claim joins the label and the UTC second, so a reset at 09:30:00 UTC ends in T093000.
    // Repeating the reset in a later second gives a different claim under the same label.
    request.claim = request.label + "+" + stamp;
    request.at = now;
    request.server = "administration page";
    request.keep = context.rank.ArchiveKeep;
    json tables = json::array();
    bool ok = true;
    for (const TableReset& t : resetPeriodTables(db, request)) {
        tables.push_back(json{{"table", t.table}, {"performed", t.performed}, {"rows", t.rows}, {"error", gbkToUtf8(t.error)}});
        // One table that was not performed or reported an error makes the whole answer 500. The
        // loop still goes on, so the body tells the outcome of each table.
        if (!t.performed || !t.error.empty()) ok = false;
        const int slot = periodTableSlot(t.table);
        // The slot is an index into the metrics array, so a negative one, for a name that is no
        // period table, must not be used. The time is stored for performed resets only.
        if (t.performed && slot >= 0) orvo::Metrics::Get().periodLastReset[static_cast<size_t>(slot)].store(now);
    }
    db.SelectDb(kRankDatabase);
    out = json{{"period", request.label}, {"tables", tables}};
    return ok ? 200 : 500;
}

// The most played score keys of hot_music_rank; keyname is "RoomKink-GameMode-MusicCode-TeamMode".
int hotMusic(ConnectionPool& pool, int top, json& out) {
    if (!pool.initialized()) {
        out = json{{"error", "database not ready"}, {"database", false}};
        return 503;
    }
    ConnectGuard db(pool);
    if (!db) {
        out = json{{"error", "no database connection"}, {"database", false}};
        return 503;
    }
    db->SelectDb(kRankDatabase);
    // The key name breaks ties, so songs with equal counts keep the same order between requests
    // and at the LIMIT cut.
    if (!db->Query("SELECT keyname, number FROM hot_music_rank ORDER BY number DESC, keyname LIMIT %d", top)) {
        out = json{{"error", "the play counts could not be read"}, {"database", false}};
        return 503;
    }
    json songs = json::array();
    while (db->FetchRow()) {
        std::string key = db->readstr();
        // parseBoundedInt leaves its output alone when it fails, so a count that is not a number
        // from 0 to INT32_MAX is shown as 0.
        int64_t plays = 0;
        parseBoundedInt(db->readstr(), 0, INT32_MAX, plays);
        json entry{{"key", gbkToUtf8(key)}, {"plays", plays}};
        int parts[4] = {};
        // "3-1-120-0" gives room 3, mode 1, song 120 and team 0. A key that does not yield four
        // numbers is still listed, with only its text and its count.
        if (std::sscanf(key.c_str(), "%d-%d-%d-%d", &parts[0], &parts[1], &parts[2], &parts[3]) == 4) {
            entry["room"] = parts[0];
            entry["mode"] = parts[1];
            entry["song"] = parts[2];
            entry["team"] = parts[3];
        }
        songs.push_back(std::move(entry));
    }
    out = json{{"songs", songs}};
    return 200;
}

}  // namespace

// Adds a sample and returns the finished results per second since the base sample, or -1 while
// there is no rate. All callers feed the same samples, so the lock covers both the trimming and
// the calculation.
double RateWindow::add(int64_t now, uint64_t finished) {
    std::lock_guard<std::mutex> lk(mutex_);
    samples_.push_back({now, finished});
    // Keep the newest sample that is at least a window old as the base; forget samples from
    // before a long pause, which would spread the rate over the pause.
    while (samples_.size() > 2 && now - samples_[1].ms >= kWindowMs) samples_.pop_front();
    while (samples_.size() > 1 && now - samples_.front().ms > 3 * kWindowMs) samples_.pop_front();
    const Sample& base = samples_.front();
    // The first call has nothing to compare with, and two calls in the same millisecond would
    // divide by zero; both give -1, which the status route sends as null.
    if (samples_.size() < 2 || now - base.ms <= 0) return -1;
    // A counter lower than the base counts as no progress; subtracting would wrap to a huge
    // unsigned number. Example: 100 finished at 0 ms and 150 at 5000 ms give 50 * 1000 / 5000 = 10
    // per second.
    const uint64_t done = finished >= base.finished ? finished - base.finished : 0;
    return static_cast<double>(done) * 1000.0 / static_cast<double>(now - base.ms);
}

// Reads unsigned decimal or 0x text and writes value only on success, so callers can preset a
// default. A sign is refused in either form.
bool parseBoundedInt(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    int64_t v = 0;
    // "0x" without digits does not enter this branch; it is read as decimal and refused at the x.
    // "0x1F" gives 1 * 16 + 15 = 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Ten characters leave eight hexadecimal digits, at most 4294967295. The decimal branch
        // also stops at ten characters, so v cannot overflow before the range check.
        if (text.size() > 10) return false;
        for (size_t i = 2; i < text.size(); ++i) {
            // Setting bit 0x20 turns 'A' to 'F' into 'a' to 'f' and leaves '0' to '9' as they are,
            // so one comparison serves both cases.
            const char c = static_cast<char>(text[i] | 0x20);
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            v = v * 16 + digit;
        }
    } else {
        if (text.empty() || text.size() > 10) return false;
        for (char c : text) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
    }
    if (v < low || v > high) return false;
    value = v;
    return true;
}

// param returns null for an absent parameter. On failure error names the first field that was
// refused and q is left unchanged, since it is written only after the whole table has passed.
bool parseLeaderboardQuery(const std::function<const std::string*(const char*)>& param, LeaderboardQuery& q,
                           std::string& error) {
    struct Field {
        const char* name;
        int64_t low;
        int64_t high;
        bool required;
    };
    // The ranges of the key parts as the game servers send them.
    static const Field fields[] = {{"room", 0, INT32_MAX, true},
                                   {"mode", 0, 255, true},
                                   {"song", 0, 65535, true},
                                   {"family", 0, 1, true},
                                   {"team", 0, 1, false}};
    // Same order as fields, and index 3 is the family in the loop below. The zeros matter for the
    // optional team, which stays 0 when it is absent.
    int64_t values[5] = {};
    for (size_t i = 0; i < std::size(fields); ++i) {
        const Field& f = fields[i];
        const std::string* text = param(f.name);
        // The family by its word as well, as the replies and orvo-gs name it.
        static const std::string kScore = "0", kCouple = "1";
        // text is pointed at a static string, which outlives the loop pass, so "couple" then goes
        // through the same range check as "1".
        if (text && i == 3 && *text == "score") text = &kScore;
        if (text && i == 3 && *text == "couple") text = &kCouple;
        if (!text) {
            if (!f.required) continue;
            error = std::string(f.name) + " is missing";
            return false;
        }
        if (!parseBoundedInt(*text, f.low, f.high, values[i])) {
            error = std::string(f.name) + " must be an integer from " + std::to_string(f.low) + " to " +
                    std::to_string(f.high) + " (decimal or 0x-hexadecimal)" + (i == 3 ? ", or couple or score" : "");
            return false;
        }
    }
    q.roomKink = static_cast<int32_t>(values[0]);
    q.gameMode = static_cast<int32_t>(values[1]);
    // The upper limit of 65535 in the field table makes this narrowing lossless; a wider range
    // there would cut off song codes here.
    q.musicCode = static_cast<uint16_t>(values[2]);
    q.couple = values[3] == 1;
    q.teamMode = static_cast<int32_t>(values[4]);
    return true;
}

AdminStatus::AdminStatus(const AdminContext& context) : context_(context) {}
AdminStatus::~AdminStatus() = default;

AdminStatus::Health AdminStatus::health() {
    const HealthReport report = CheckHealth(context_.pool);
    return Health{report.database, report.listener, report.ok ? std::string() : report.reason};
}

// The handlers capture this, so this object must outlive the routes on the server. When loggedIn
// returns false a handler returns without writing anything, which leaves the refusal to loggedIn
// itself.
void AdminStatus::addRoutes(HttpServer& s, LoginCheck loggedIn) {
    s.get("/api/status", [this, loggedIn](const HttpRequest& req, HttpResponse& res) {
        if (!loggedIn(req, res)) return;
        RankQueue& queue = context_.rankQueue;
        // Read once, so the rate sample and the finished count in the body come from the same
        // value.
        const uint64_t finished = queue.Finished();
        const double perSecond = rate_.add(nowMs(), finished);
        const Health h = health();
        json servers = gameServers(context_.sessions);
        json body{{"health", json{{"ok", h.database && h.listener},
                                  {"database", h.database},
                                  {"listener", h.listener},
                                  {"reason", gbkToUtf8(h.reason)}}},
                  {"gameServers", json{{"count", servers.size()}, {"list", servers}}},
                  {"queue", json{{"pending", queue.Pending()}, {"finished", finished}}},
                  {"pool", poolState(context_)},
                  {"service", serviceServers(context_)}};
        body["resultsPerSecond"] = perSecond < 0 ? json(nullptr) : json(perSecond);
        // List replies sent since the start (plain and extended list queries): the page draws
        // their rate from successive answers.
        const orvo::Metrics& m = orvo::Metrics::Get();
        body["listReplies"] = m.listQueryLatency.snapshot().count + m.extendedQueryLatency.snapshot().count;
        sendJson(res, 200, body);
    });

    s.get("/api/leaderboard", [this, loggedIn](const HttpRequest& req, HttpResponse& res) {
        if (!loggedIn(req, res)) return;
        auto param = [&req](const char* name) -> const std::string* {
            auto it = req.params.find(name);
            return it == req.params.end() ? nullptr : &it->second;
        };
        LeaderboardQuery q;
        std::string error;
        if (!parseLeaderboardQuery(param, q, error)) {
            sendJson(res, 400, json{{"error", error}});
            return;
        }
        json out;
        int status = leaderboard(context_, q, out);
        sendJson(res, status, out);
    });

    // Accepts only names that periodTableSlot knows. Both archive routes depend on it, because the
    // name becomes part of their SQL text.
    auto periodTable = [](const HttpRequest& req, std::string& table) {
        if (!req.hasParam("table")) return false;
        table = req.paramValue("table");
        return periodTableSlot(table) >= 0;
    };

    s.get("/api/archive/periods", [this, loggedIn, periodTable](const HttpRequest& req, HttpResponse& res) {
        if (!loggedIn(req, res)) return;
        std::string table;
        if (!periodTable(req, table)) {
            sendJson(res, 400, json{{"error", "table must be a week or month ranking table"}});
            return;
        }
        json out;
        int status = archivePeriods(context_.pool, table, out);
        sendJson(res, status, out);
    });

    s.get("/api/archive", [this, loggedIn, periodTable](const HttpRequest& req, HttpResponse& res) {
        if (!loggedIn(req, res)) return;
        std::string table;
        if (!periodTable(req, table)) {
            sendJson(res, 400, json{{"error", "table must be a week or month ranking table"}});
            return;
        }
        const std::string period = req.hasParam("period") ? req.paramValue("period") : "";
        if (!isPeriodLabel(period)) {
            sendJson(res, 400, json{{"error", "period must be a label such as 2026-W51 or 2026-12"}});
            return;
        }
        auto param = [&req](const char* name) -> const std::string* {
            auto it = req.params.find(name);
            return it == req.params.end() ? nullptr : &it->second;
        };
        // The family is the table's.
        const std::string family = table.rfind("couple", 0) == 0 ? "1" : "0";
        // Replaces whatever family the request carries with the one taken from the table name, so
        // the key is parsed for the right kind of table and the caller may leave the parameter
        // out.
        auto paramOrFamily = [&](const char* name) -> const std::string* {
            return std::string(name) == "family" ? &family : param(name);
        };
        LeaderboardQuery q;
        std::string error;
        if (!parseLeaderboardQuery(paramOrFamily, q, error)) {
            sendJson(res, 400, json{{"error", error}});
            return;
        }
        json out;
        int status = archiveBoard(context_, table, period, q, out);
        sendJson(res, status, out);
    });

    s.post("/api/period-reset", [this, loggedIn](const HttpRequest& req, HttpResponse& res) {
        if (!loggedIn(req, res)) return;
        // With exceptions turned off, a body that is not JSON yields a discarded value. It is no
        // object, so period becomes empty and confirmed false, and the request ends in the 400
        // below.
        json body = json::parse(req.body, nullptr, false);
        const std::string period = body.is_object() && body.contains("period") && body["period"].is_string()
                                       ? body["period"].get<std::string>()
                                       : "";
        // This check has to come before get<bool>(), which throws on another type: "true" as text
        // or 1 is answered with 400 here.
        if (body.is_object() && body.contains("confirm") && !body["confirm"].is_boolean()) {
            sendJson(res, 400, json{{"error", "confirm must be true or false (a JSON boolean, not a text or a number)"}});
            return;
        }
        const bool confirmed = body.is_object() && body.contains("confirm") && body["confirm"].get<bool>();
        // Nothing is reset unless the period is exactly week or month and confirm is true; a
        // missing confirm counts as false.
        if ((period != "week" && period != "month") || !confirmed) {
            sendJson(res, 400, json{{"error", "period must be week or month, and confirm true"}});
            return;
        }
        json out;
        int status = resetNow(context_, period == "week" ? PeriodKind::Week : PeriodKind::Month, out);
        sendJson(res, status, out);
    });

    s.get("/api/hotmusic", [this, loggedIn](const HttpRequest& req, HttpResponse& res) {
        if (!loggedIn(req, res)) return;
        int64_t top = 10;
        // Without the parameter the preset 10 stays. The upper bound also limits the LIMIT clause
        // and makes the later cast to int fit.
        if (req.hasParam("top") && !parseBoundedInt(req.paramValue("top"), 1, kMaxHotMusic, top)) {
            sendJson(res, 400, json{{"error", "top must be an integer from 1 to " + std::to_string(kMaxHotMusic)}});
            return;
        }
        json out;
        int status = hotMusic(context_.pool, static_cast<int>(top), out);
        sendJson(res, status, out);
    });
}
