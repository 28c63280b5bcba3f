/*
 * Answers health probes and Prometheus scrapes, on the administration page's server and on a
 * listener of its own. A probe goes through CheckHealth to the one HealthCheck kept for its pool,
 * which pings the database over a private connection and reuses a recent answer. A scrape goes to
 * MetricsText, which reads the process-wide counters and the live objects behind AdminContext and
 * writes them out family by family. The page's /metrics passes a login throttle and a token check
 * first, while the separate listener checks the Host header instead. The build version must be
 * set, and a MetricsListener's host names made, before requests are served, because handlers read
 * both without a lock.
 */
#include "admin/AdminMetrics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <mysql.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "admin/AdminAuth.h"
#include "admin/HttpServer.h"
#include "db/ConnectionPool.h"
#include "log/CrashReporter.h"
#include "db/SqlErrors.h"
#include "base/Metrics.h"
#include "protocol/User.h"
#include "rank/PeriodReset.h"
#include "rank/RankQueue.h"

using orvo::Metrics;

namespace {

using Clock = std::chrono::steady_clock;

// The health check's own database connection: a ping on a pooled one would wait for a free
// connection under load, and a probe must never take one from the game servers.
class HealthCheck {
public:
    explicit HealthCheck(ConnectionPool& pool) : pool_(pool) {}

    // The mutex is held through run(), so callers that arrive during a check block here and then
    // find its fresh answer. It also covers db_ and error_, which the private methods use without
    // locking anything themselves.
    HealthReport check() {
        std::lock_guard<std::mutex> lk(mutex_);
        const Clock::time_point now = Clock::now();
        // checked_ is needed besides the time: checkedAt_ starts at the clock's epoch, and a
        // steady clock that has only just started could make the empty first report look fresh.
        // For example, a check that begins at 0 ms and ends at 1500 ms is reused for calls before
        // 2500 ms.
        if (checked_ && now - checkedAt_ < std::chrono::milliseconds(kHealthCacheMs)) return last_;
        last_ = run();
        // Kept from the end of the check: a slow one does not leave the next caller a stale
        // answer to check again at once.
        checkedAt_ = Clock::now();
        checked_ = true;
        return last_;
    }

private:
    // The database is asked even when the listener is down, so that databaseUp, which /metrics
    // shows as orvo_db_up, is renewed by each check. If both fail, the reason names the listener
    // only, but the two flags still tell them apart.
    HealthReport run() {
        HealthReport r;
        r.listener = Metrics::Get().gsListening.load(std::memory_order_relaxed);
        std::string databaseReason;
        r.database = databaseAnswers(databaseReason);
        Metrics::Get().databaseUp.store(r.database, std::memory_order_relaxed);
        r.ok = r.listener && r.database;
        r.reason = !r.listener ? "the game-server listener is not running" : r.database ? "ok" : databaseReason;
        return r;
    }

    // Keeps one connection from check to check: opened when db_ is null, pinged each time, dropped
    // when the ping fails. After a lost connection the current check therefore reports failure,
    // and the next one tries to connect again. reason is filled only when the result is false.
    bool databaseAnswers(std::string& reason) {
        ConnectionPool& pool = pool_;
        if (!pool.initialized()) {
            reason = "the database connections are not open yet";
            return false;
        }
        if (!db_ && !connect(pool)) {
            reason = "the database does not answer (error " + std::to_string(error_) + ")";
            return false;
        }
        // The error number is read before close(), because it lives in the handle that close()
        // frees.
        if (mysql_ping(db_) != 0) {
            error_ = mysql_errno(db_);
            close();
            reason = "the database does not answer (error " + std::to_string(error_) + ")";
            return false;
        }
        // The connection stays open here, since the server did answer the ping; the next check
        // pings it again without a new login.
        if (!NodeReadyForStatements(db_)) {
            reason = "the database node is not ready for statements (wsrep_ready is not ON)";
            return false;
        }
        return true;
    }

    // Expects db_ to be null, as a handle still held would be overwritten and leaked. On failure
    // db_ is null again and error_ holds the reason's number.
    bool connect(const ConnectionPool& pool) {
        db_ = mysql_init(nullptr);
        // Without a handle there is no client error to read, so error_ becomes 0 and the report
        // says "error 0" instead of repeating the number of an earlier failure.
        if (!db_) {
            error_ = 0;
            return false;
        }
        // No reconnect inside the ping: a failed ping closes the connection and the next check
        // opens a new one, each step bounded by the time-outs.
        my_bool reconnect = 0;
        // The options go between mysql_init and mysql_real_connect, because the connect and its
        // time-outs take them from the handle at that moment.
        unsigned timeout = kHealthTimeoutSeconds;
        mysql_options(db_, MYSQL_OPT_RECONNECT, &reconnect);
        mysql_options(db_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_options(db_, MYSQL_OPT_READ_TIMEOUT, &timeout);
        mysql_options(db_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
        if (!pool.charset.empty()) mysql_options(db_, MYSQL_SET_CHARSET_NAME, pool.charset.c_str());
        // No default database is chosen: a ping needs none, and a missing schema does not make the
        // check fail.
        if (mysql_real_connect(db_, pool.host.c_str(), pool.user.c_str(), pool.passwd.c_str(), nullptr,
                               static_cast<unsigned>(pool.port), nullptr, 0)) {
            return true;
        }
        // A handle whose connect failed must still be closed, and its error number has to be taken
        // first.
        error_ = mysql_errno(db_);
        close();
        return false;
    }

    // Resetting db_ to null is what makes the next check connect anew, and it makes a second call
    // harmless.
    void close() {
        if (db_) mysql_close(db_);
        db_ = nullptr;
    }

    ConnectionPool& pool_;
    std::mutex mutex_;
    HealthReport last_;              // guarded by mutex_
    Clock::time_point checkedAt_{};  // guarded by mutex_
    bool checked_ = false;           // guarded by mutex_
    MYSQL* db_ = nullptr;            // guarded by mutex_
    unsigned error_ = 0;             // guarded by mutex_; the client library's last error number
};

// The text exposition format, one family at a time.
class Exposition {
public:
    // Must be called once per metric name and before that name's samples, as the format wants the
    // HELP and TYPE lines ahead of them. The help text goes out as it stands, so it must not hold
    // a line break.
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // The two overloads make callers convert their values: a plain int64_t would fit uint64_t and
    // double equally well and not compile. Counts go out as exact integers, the double form with
    // six decimals.
    void sample(const char* name, const std::string& labels, uint64_t value) { line(name, labels, std::to_string(value)); }
    void sample(const char* name, const std::string& labels, double value) {
        char text[48];
        std::snprintf(text, sizeof text, "%.6f", value);
        line(name, labels, text);
    }
    /// A histogram's buckets (cumulative), sum and count, each with the given labels.
    void histogram(const char* name, const std::string& labels, const orvo::Histogram::Snapshot& s) {
        const std::string bucket = std::string(name) + "_bucket";
        // The le label follows the caller's labels, so a comma is needed only when there are some:
        // query="list",le="0.5" against le="0.5".
        const std::string sep = labels.empty() ? "" : labels + ",";
        uint64_t cumulative = 0;
        for (size_t i = 0; i < s.buckets.size(); ++i) {
            // The snapshot counts each bucket alone, while the format wants the number of
            // observations up to each bound. Buckets of 3, 2 and 1 are written as 3, 5 and 6.
            cumulative += s.buckets[i];
            char le[32];
            // Bounds are kept in microseconds and named in seconds, so 2500 becomes le="0.0025".
            // The bucket after the last bound takes everything longer and is named +Inf.
            if (i < orvo::Histogram::kBounds)
                std::snprintf(le, sizeof le, "%g", static_cast<double>(orvo::Histogram::kBoundsUs[i]) / 1e6);
            else
                std::snprintf(le, sizeof le, "+Inf");
            line(bucket.c_str(), sep + "le=\"" + le + "\"", std::to_string(cumulative));
        }
        // Whole microseconds, written exactly.
        char sum[48];
        // Splitting the integer avoids the rounding a double brings to large sums. The zero
        // padding matters: 2000005 µs must read 2.000005, not 2.5.
        std::snprintf(sum, sizeof sum, "%llu.%06llu", static_cast<unsigned long long>(s.sumUs / 1000000),
                      static_cast<unsigned long long>(s.sumUs % 1000000));
        line((std::string(name) + "_sum").c_str(), labels, sum);
        sample((std::string(name) + "_count").c_str(), labels, s.count);
    }
    // Moves the text out, so the object is finished after this call.
    std::string take() { return std::move(out_); }

private:
    // Labels arrive ready-made, without the braces, and are not escaped here; a value that may
    // hold quotes or backslashes has to go through labelValue first. A sample without labels gets
    // no braces at all, as in "orvo_rank_queue_depth 7".
    void line(const char* name, const std::string& labels, const std::string& value) {
        out_ += name;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }
    std::string out_;
};

// The second number in statm is the resident size in pages, so 2560 pages of 4096 bytes give
// 10485760. An unreadable file gives 0, which the scrape then shows as the value.
uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". Opening the directory takes a
// descriptor that is listed too, hence the one subtracted at the end. Returns 0 when the directory
// cannot be opened, which happens also when no descriptor is left.
uint64_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    uint64_t n = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // the listing's own descriptor
}

// Takes the token out of an Authorization value; the scheme's case does not matter and blanks
// around the token are dropped. "Bearer  abc " has its token from index 8 to 10 and gives "abc".
// Another scheme, or a scheme with nothing after it, gives an empty string, which metricsAccess
// refuses.
std::string bearerToken(const std::string& authorization) {
    static const char kScheme[] = "bearer ";
    const size_t n = sizeof kScheme - 1;
    if (authorization.size() < n || ::strncasecmp(authorization.c_str(), kScheme, n) != 0) return {};
    size_t begin = authorization.find_first_not_of(' ', n);
    if (begin == std::string::npos) return {};
    size_t end = authorization.find_last_not_of(' ');
    return authorization.substr(begin, end - begin + 1);
}

// Steady-clock milliseconds for the login throttle. They do not jump when the system time is set,
// but mean nothing as a date; only differences between two readings count.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Shared by both listeners. Probes go by the status, 200 or 503, and the reason is there for
// people. no-store keeps a cache on the way from answering with an old state.
void answerHealth(ConnectionPool& pool, HttpResponse& res) {
    HealthReport health = CheckHealth(pool);
    res.status = health.ok ? 200 : 503;
    res.setHeader("Cache-Control", "no-store");
    res.setContent(health.reason + "\n", "text/plain; charset=utf-8");
}

// Seconds since the epoch at which the process started: its start in clock ticks after boot
// (field 22 of /proc/self/stat) plus the boot time; 0 when /proc does not tell.
uint64_t processStartSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name (field 2) may hold spaces; the fields after it start past its ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // The text after ") " begins with field 3, so the loop counts from 3 and reaches the start
    // time on its twentieth read. If the line ends earlier, startTicks stays 0 and the result is
    // the boot time.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) startTicks = std::strtoull(field.c_str(), nullptr, 10);
    std::ifstream proc("/proc/stat");
    unsigned long long boot = 0;
    while (std::getline(proc, line))
        if (line.rfind("btime ", 0) == 0) boot = std::strtoull(line.c_str() + 6, nullptr, 10);
    long hz = ::sysconf(_SC_CLK_TCK);
    if (!boot || hz <= 0) return 0;
    // Ticks become whole seconds, fractions dropped: with 100 ticks a second, 12345 ticks after a
    // boot at 1700000000 give 1700000123.
    return boot + startTicks / static_cast<unsigned long long>(hz);
}

// The one string that setBuildVersion writes and MetricsText reads, with no lock around it. Until
// it is set, the label reads version="".
std::string& buildVersion() {
    static std::string version;
    return version;
}

// A label value with its backslashes, quotes and line breaks escaped.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

// Finds or makes the pool's HealthCheck, then runs it. The map is keyed by the pool's address and
// the check keeps a reference to the pool, so a pool must stay alive for as long as it may be
// probed.
HealthReport CheckHealth(ConnectionPool& pool) {
    // One check per pool, never destroyed: request threads and the registry's heartbeat may still
    // probe while the process ends. The map is never destroyed either, so that the checks stay
    // reachable (and are not taken for leaks) after the static objects are gone.
    static std::mutex checksLock;
    static auto* checks = new std::map<const ConnectionPool*, HealthCheck*>;  // guarded by checksLock
    HealthCheck* check;
    {
        std::lock_guard<std::mutex> lk(checksLock);
        // Indexing the map adds a null entry for a pool not seen before, and the reference lets
        // the new check be stored without a second lookup.
        HealthCheck*& slot = (*checks)[&pool];
        if (!slot) slot = new HealthCheck(pool);
        check = slot;
    }
    // Runs after checksLock is released: a check can wait on the network, and holding the lock
    // would stall probes of other pools too. The pointer stays good because entries are never
    // removed.
    return check->check();
}

// Takes a bare numeric address only: a host name, an empty string, or an address with a port or
// brackets fails both parses and counts as not loopback.
bool isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The header decides alone when it is there: a wrong token is refused even from loopback or with
// the page's login, and so is any scheme other than Bearer. Login and address count only when no
// header was sent.
MetricsAccess metricsAccess(const std::string& remoteAddr, const std::string& authorization,
                            const std::string& token, bool loggedIn) {
    // A credential that is presented must be right, wherever the request comes from.
    if (!authorization.empty()) {
        std::string given = bearerToken(authorization);
        return !given.empty() && passwordMatches(given, token) ? MetricsAccess::Allowed : MetricsAccess::Refused;
    }
    return loggedIn || isLoopbackAddress(remoteAddr) ? MetricsAccess::Allowed : MetricsAccess::Refused;
}

// Values are read one after another while the server works, so a scrape is not a picture of one
// instant, and related numbers can be slightly out of step. Each family() must stand directly
// before its own samples; a new metric needs both.
std::string MetricsText(const AdminContext& context) {
    Metrics& m = Metrics::Get();
    Exposition e;

    e.family("orvo_build_info", "gauge", "Always 1; the label names the server's version.");
    e.sample("orvo_build_info", "version=\"" + labelValue(buildVersion()) + "\"", uint64_t{1});

    e.family("orvo_game_server_listener_up", "gauge", "1 while the game-server listener accepts connections.");
    e.sample("orvo_game_server_listener_up", "", uint64_t{m.gsListening.load(std::memory_order_relaxed) ? 1u : 0u});

    uint64_t connected = 0, registered = 0;
    // Both numbers come from a single pass, so registered can never exceed connected within one
    // scrape.
    context.sessions.forEach([&](const User& user) {
        ++connected;
        if (user.LoginCompleted.load(std::memory_order_relaxed)) ++registered;
    });
    e.family("orvo_game_servers_connected", "gauge", "Game-server connections open now.");
    e.sample("orvo_game_servers_connected", "", connected);
    e.family("orvo_game_servers_registered", "gauge", "Open game-server connections that have registered a GS number.");
    e.sample("orvo_game_servers_registered", "", registered);

    e.family("orvo_game_server_connections_accepted_total", "counter", "Game-server connections accepted.");
    e.sample("orvo_game_server_connections_accepted_total", "", m.connectionsAccepted.value());
    e.family("orvo_game_server_connections_refused_total", "counter",
             "Game-server connections reset at once: address not on GsAllowList (empty: not loopback), "
             "address holding GsMaxPerAddress sessions, or no free session.");
    e.sample("orvo_game_server_connections_refused_total", "reason=\"allow_list\"", m.refusedByAllowList.value());
    e.sample("orvo_game_server_connections_refused_total", "reason=\"per_address\"", m.refusedPerAddress.value());
    e.sample("orvo_game_server_connections_refused_total", "reason=\"no_session\"", m.refusedPoolEmpty.value());

    // Named as the protocol guide names the categories 1, 2 and 3.
    static const char* const kKinds[orvo::FrameCounters::kKinds] = {"other", "game_server", "ranking", "music_list"};
    e.family("orvo_frames_received_total", "counter", "Frames received from game servers, by category (1 game_server, 2 ranking, 3 music_list, other).");
    // k is both the counter's index and the index of its label, so the order of kKinds must follow
    // the categories: index 2 is written as category="ranking", index 0 as "other".
    for (size_t k = 0; k < orvo::FrameCounters::kKinds; ++k)
        e.sample("orvo_frames_received_total", std::string("category=\"") + kKinds[k] + "\"", m.framesIn.value(k));
    e.family("orvo_frames_sent_total", "counter", "Frames queued for game servers, by category (1 game_server, 2 ranking, 3 music_list, other).");
    for (size_t k = 0; k < orvo::FrameCounters::kKinds; ++k)
        e.sample("orvo_frames_sent_total", std::string("category=\"") + kKinds[k] + "\"", m.framesOut.value(k));

    e.family("orvo_relays_total", "counter",
             "Relays of game servers (category 1): fanned out to the others, or dropped by nRelayRate.");
    e.sample("orvo_relays_total", "outcome=\"forwarded\"", m.relaysForwarded.value());
    e.sample("orvo_relays_total", "outcome=\"refused\"", m.relaysRefused.value());

    // The position here must match the family index of resultsEntered and resultsFailed: 0 is
    // couple, 1 is score.
    static const char* const kFamilies[2] = {"family=\"couple\"", "family=\"score\""};
    e.family("orvo_rank_results_entered_total", "counter", "Ranking results entered into every table, by family.");
    for (size_t f = 0; f < 2; ++f) e.sample("orvo_rank_results_entered_total", kFamilies[f], m.resultsEntered[f].value());
    e.family("orvo_rank_results_failed_total", "counter",
             "Ranking results not entered because a statement failed for good, by family.");
    for (size_t f = 0; f < 2; ++f) e.sample("orvo_rank_results_failed_total", kFamilies[f], m.resultsFailed[f].value());

    e.family("orvo_rank_queue_depth", "gauge", "Ranking tasks queued or being worked on.");
    // Signed counts are held at 0 before the cast, here and below. Unsigned, a -1 would turn into
    // 18446744073709551615 and wreck a graph.
    e.sample("orvo_rank_queue_depth", "", static_cast<uint64_t>(std::max(0, context.rankQueue.Pending())));
    e.family("orvo_rank_tasks_dropped_total", "counter", "Ranking tasks that could not be queued.");
    e.sample("orvo_rank_tasks_dropped_total", "", m.tasksDropped.value());
    e.family("orvo_rank_results_waiting", "gauge",
             "Ranking results waiting to be tried again because the database was not available.");
    e.sample("orvo_rank_results_waiting", "", static_cast<uint64_t>(std::max<int64_t>(0, m.resultsWaiting.load())));
    e.family("orvo_rank_results_retried_total", "counter",
             "Times a ranking result was sent back to wait for the database (no connection, or a statement "
             "that failed because the database was not available).");
    e.sample("orvo_rank_results_retried_total", "", m.resultsRetried.value());
    e.family("orvo_rank_results_written_down_total", "counter",
             "Ranking results written to the failed-statement file as not entered.");
    e.sample("orvo_rank_results_written_down_total", "", m.resultsWrittenDown.value());
    e.family("orvo_period_last_reset_seconds", "gauge",
             "Time (seconds since the epoch) of the last reset of each week and month table; 0: none yet.");
    for (size_t i = 0; i < kPeriodTableCount; ++i)
        e.sample("orvo_period_last_reset_seconds", std::string("table=\"") + kPeriodTables[i] + "\"",
                 static_cast<uint64_t>(std::max<int64_t>(0, m.periodLastReset[i].load())));
    e.family("orvo_hot_music_counts_failed_total", "counter", "Plays that could not be counted in hot_music_rank.");
    e.sample("orvo_hot_music_counts_failed_total", "", m.playCountsFailed.value());

    ConnectionPool& pool = context.pool;
    // The two counts are taken separately, and a connection may change hands in between. If idle
    // is read as 5 and open then as 4, in_use comes out as 0 rather than as a huge number.
    const auto idle = static_cast<int64_t>(pool.idleCount());
    const int64_t open = pool.openCount();
    e.family("orvo_db_pool_connections", "gauge", "Database connections of the pool, lent out or idle.");
    e.sample("orvo_db_pool_connections", "state=\"in_use\"", static_cast<uint64_t>(std::max<int64_t>(0, open - idle)));
    e.sample("orvo_db_pool_connections", "state=\"idle\"", static_cast<uint64_t>(idle));

    e.family("orvo_db_pool_configured_connections", "gauge", "Database connections opened at start (ConnectCount).");
    e.sample("orvo_db_pool_configured_connections", "",
             static_cast<uint64_t>(std::max<int32_t>(0, context.settings.ConnectCount)));
    // As last seen: a scrape never waits for the database.
    e.family("orvo_db_up", "gauge",
             "1 when the database answered the last health check or keep-alive ping of the pool (every 30 s).");
    e.sample("orvo_db_up", "", uint64_t{m.databaseUp.load(std::memory_order_relaxed) ? 1u : 0u});

    e.family("orvo_query_queue_depth", "gauge", "List queries and music-list requests waiting for a query worker.");
    e.sample("orvo_query_queue_depth", "",
             static_cast<uint64_t>(std::max<int64_t>(0, m.queriesQueued.load(std::memory_order_relaxed))));
    e.family("orvo_queries_refused_total", "counter", "Queries refused unanswered because the query queue was full.");
    e.sample("orvo_queries_refused_total", "", m.queriesRefused.value());
    e.family("orvo_receive_pauses_total", "counter",
             "Times the ranking queue reached nRankQueueMax and the connections sending results stopped being read.");
    e.sample("orvo_receive_pauses_total", "", m.receivePauses.value());
    e.family("orvo_failed_statement_lines_total", "counter", "Lines written to the failed-statement file.");
    e.sample("orvo_failed_statement_lines_total", "", m.failedStatementLines.value());
    e.family("orvo_admin_logins_failed_total", "counter",
             "Wrong passwords at the page's login and wrong bearer tokens at /metrics.");
    e.sample("orvo_admin_logins_failed_total", "", m.loginsFailed.value());

    e.family("orvo_db_statement_duration_seconds", "histogram", "Time of each database statement, its rows read.");
    e.histogram("orvo_db_statement_duration_seconds", "", m.statementLatency.snapshot());
    e.family("orvo_list_query_duration_seconds", "histogram",
             "Time from a list query's receipt to its reply: plain (2, 30) and extended (2, 31, queue wait included).");
    // Both kinds of query share one family, told apart by their label, so the family is declared
    // once and followed by two histograms.
    e.histogram("orvo_list_query_duration_seconds", "query=\"list\"", m.listQueryLatency.snapshot());
    e.histogram("orvo_list_query_duration_seconds", "query=\"extended\"", m.extendedQueryLatency.snapshot());

    e.family("orvo_log_lines_dropped_total", "counter", "Channel-log lines that were not written.");
    e.sample("orvo_log_lines_dropped_total", "", m.logLinesDropped.value());

    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        e.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
        // Seconds and microseconds are summed apart and then joined: 1.7 s of user and 2.6 s of
        // system time give 3 + 1300000 / 1e6 = 4.3. If getrusage fails, the whole family is left
        // out instead of showing 0, which would look like a counter reset.
        e.sample("process_cpu_seconds_total", "",
                 static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    }
    // Worked out at the first scrape and then kept, so the start time reads the same in each
    // scrape. A 0 from an unreadable /proc is kept as well.
    static const uint64_t startSeconds = processStartSeconds();
    e.family("process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds.");
    e.sample("process_start_time_seconds", "", startSeconds);
    e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    e.sample("process_resident_memory_bytes", "", residentBytes());
    e.family("process_open_fds", "gauge", "Number of open file descriptors.");
    e.sample("process_open_fds", "", openDescriptors());
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // The soft limit, which is the one that makes opening a descriptor fail.
        e.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        e.sample("process_max_fds", "", static_cast<uint64_t>(files.rlim_cur));
    }
    return e.take();
}

// The handlers live as long as the server, so what they capture matters: context is copied, but
// its members refer to the same shared objects, while token and throttle are held by reference.
void addMonitoringRoutes(HttpServer& server, const AdminContext& context, const std::string& token,
                         LoginThrottle& throttle, std::function<bool(const HttpRequest&)> loggedIn,
                         std::function<std::string(const HttpRequest&)> clientAddress) {
    // Binds to the pool itself and not to the context parameter, so the caller's AdminContext need
    // not outlive this call.
    server.get("/healthz", [&pool = context.pool](const HttpRequest&, HttpResponse& res) {
        answerHealth(pool, res);
    });

    server.get("/metrics", [context, &token, &throttle, loggedIn = std::move(loggedIn),
                            clientAddress = std::move(clientAddress)](const HttpRequest& req,
                                                                      HttpResponse& res) {
        res.setHeader("Cache-Control", "no-store");
        const std::string authorization = req.header("Authorization");
        const std::string from = clientAddress(req);
        if (!authorization.empty()) {
            // Checked and counted as one step, as for the page's login.
            int64_t wait = throttle.attempt(from, nowMs());
            // The throttle comes before the token is looked at, so an address that has to wait
            // gets 429 even with the right token. Requests without the header never touch the
            // throttle.
            if (wait > 0) {
                res.status = 429;
                // Retry-After is in whole seconds, so the milliseconds are rounded up: 1 gives 1,
                // 1000 gives 1, 1500 gives 2. Rounding down would tell a client with under a
                // second left to retry at once.
                res.setHeader("Retry-After", std::to_string((wait + 999) / 1000));
                res.setContent("too many failed logins\n", "text/plain; charset=utf-8");
                return;
            }
        }
        if (metricsAccess(from, authorization, token, loggedIn(req)) != MetricsAccess::Allowed) {
            // Only a credential that was presented counts as a failed login; a plain request
            // without one gets its 401 uncounted.
            if (!authorization.empty()) Metrics::Get().loginsFailed.add();
            res.status = 401;
            res.setHeader("WWW-Authenticate", "Bearer realm=\"orvo-metrics\"");
            res.setContent("a bearer token or the page's login is needed\n", "text/plain; charset=utf-8");
            return;
        }
        // With the header present, getting here means the token matched, so the attempt counted
        // above is reported as a success. Without the header no attempt was made and there is
        // nothing to report.
        if (!authorization.empty()) throttle.succeeded(from);
        res.setContent(MetricsText(context), "text/plain; version=0.0.4; charset=utf-8");
    });
}

void setBuildVersion(const std::string& version) { buildVersion() = version; }

// The limits are small because both routes are short GETs that use no request body. Eight
// addresses at their full share of 8 connections reach the total of 64.
HttpLimits MetricsListener::limits() {
    HttpLimits l;
    l.maxBody = 1024;
    l.perAddressConnections = 8;
    l.connections = 64;
    l.threads = kThreads;
    l.idleSeconds = 5;
    l.requestDeadline = std::chrono::milliseconds(5000);
    return l;
}

// Sets up the host check and the routes but opens no port; that is left to start. The host check
// captures this, which holds because the class cannot be copied.
MetricsListener::MetricsListener(const AdminContext& context)
    : context_(context), server_(std::make_unique<HttpServer>(limits())) {
    HttpServer& s = *server_;
    // The page's rule: a site whose name was pointed at this address (DNS rebinding) reads nothing.
    s.setPreRouting([this](const HttpRequest& req, HttpResponse& res) {
        // Returning false lets the request go on to its route; true ends it with the 421 set here.
        // The check covers both routes, and they ask for nothing else.
        if (hosts_.allows(req.header("Host"))) return false;
        res.status = 421;
        res.setHeader("Cache-Control", "no-store");
        res.setContent("unknown host name\n", "text/plain; charset=utf-8");
        return true;
    });
    s.get("/healthz", [&pool = context.pool](const HttpRequest&, HttpResponse& res) { answerHealth(pool, res); });
    s.get("/metrics", [context](const HttpRequest&, HttpResponse& res) {
        res.setHeader("Cache-Control", "no-store");
        res.setContent(MetricsText(context), "text/plain; version=0.0.4; charset=utf-8");
    });
}

// Stops the server while hosts_ and context_ still exist, since running handlers may use them.
MetricsListener::~MetricsListener() { stop(); }

bool MetricsListener::start(const std::string& host, int port) {
    // Must come before server_->start: the serving threads read hosts_ without a lock, so it may
    // not change once they run.
    hosts_ = PageHosts(host, context_.settings.AdminHostNames);
    return server_->start(host, port);
}

const std::string& MetricsListener::error() const { return server_->error(); }

int MetricsListener::port() const { return server_->port(); }

// Also called by the destructor, so after an explicit stop the server is told to stop a second
// time, and one that never started is told once.
void MetricsListener::stop() {
    if (server_) server_->stop();
}
