// Results from game servers through the whole server, against the bare database work they cost.
//
// The server runs in this process (network core, ranking queue and workers, one per processor),
// so that the bench can see when every result has been entered. kConnections game-server
// connections send couple and score results as fast as the server takes them, into 1,000 seeded
// couple keys and 1,000 seeded score keys; every result enters its key's top ten, so each one
// costs the pool's connection test, the database selection, the row read and the rewrite. The
// same statement sequence per result is then sent through the bare C API from as many threads as
// the server has ranking workers. The ratio of the two rates is what the server's own work
// (framing, queue, locks, merge, statement texts) leaves of the database's pace.
//
// Last, the latency of list queries (2, 30) while a fixed background of results comes in.
//
// The pool opens the server's default ConnectCount (20) connections; ORVO_BENCH_POOL sets another
// count. cpu_us_self and cpu_us_db are the CPU time per result of this process and of the database
// server (when its pid file lies beside ORVO_DB_SOCKET).
//
// Loopback only; needs the local MariaDB: scripts/localdb start, then eval "$(scripts/localdb env)".

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/GameConfig.h"
#include "support/ServerParts.h"
#include "db/MySqlConnection.h"
#include "db/ConnectionPool.h"
#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "net/TcpServer.h"
#include "net/Packet.h"
#include "net/ConnectionManager.h"
#include "protocol/User.h"
#include "rank/RankMerge.h"
#include "rank/RankQueue.h"
#include "rank/RankWorker.h"
#include "rank/RankStatements.h"
#include "support/TestEnv.h"
#include "tools/GsClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// seed() fills the keys in batches of 100 and checks for exactly 100 rows each time, so this must
// stay a multiple of 100.
constexpr int kKeys = 1000;
constexpr int kResultsPerKey = 4;  // per family and round; below ten, so each one enters the top ten
// 4 results for each of 1,000 keys make 4,000 per family, so a round of couples and scores has
// 8,000 results.
constexpr int kPerFamily = kKeys * kResultsPerKey;
// Must divide kKeys for a key to stay with one connection: sender c takes i = c, c + 4, c + 8 and
// so on, and i % 1000 then keeps the remainder c modulo 4.
constexpr int kConnections = 4;
constexpr int kRounds = 5;
// Key names starting with "990-" belong to the bench: seed() and the end of main() delete such
// rows from the server's own ranking tables.
constexpr int32_t kRoom = 990, kMode = 1;
constexpr const char* kBareCouple = "proto_bench_couple";
constexpr const char* kBareScore = "proto_bench_score";
constexpr int kLatencyQueries = 1000;
constexpr int kBackgroundPerSecond = 200;

// Set once by startBenchServer() and used for both sides, as the number of ranking workers and as
// the number of bare threads; the ratio compares like with like only while they agree.
uint16_t g_workers = 1;
std::unique_ptr<orvo::TcpServer> g_iocp;

// The ranking workers of the process's queue.
RankWorkers& rankWorkers() {
    // Built at the first call, which startBenchServer() makes after main() has changed the
    // settings and the pool has been opened.
    static RankWorkers workers(testenv::rankQueue(), testenv::pool(), testenv::settings());
    return workers;
}
// Connections opened at start: the server's default ConnectCount, or ORVO_BENCH_POOL.
int g_poolSize = 20;
pid_t g_dbPid = 0;  // the local MariaDB, when its pid file is found beside its socket

// CPU seconds (user + system) a process has used so far; 0 when unknown.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one. An unreadable file gives an empty text and
    // ends here with 0.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    // Both values are in clock ticks: with 100 ticks per second, 250 ticks are 2.5 s.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Adds the CPU time this process and the database used over a timed part, per result.
class CpuMeter {
public:
    // The readings are taken on construction, so the meter has to be made after seeding and right
    // before the clock is started.
    CpuMeter() : self_(cpuSeconds(::getpid())), db_(g_dbPid ? cpuSeconds(g_dbPid) : 0) {}
    void report(benchmark::State& state, double results) {
        // 2 s of CPU over 8,000 results are reported as 250 us. At 100 ticks per second, one tick
        // is 1.25 us per result, which is the resolution of the figure.
        state.counters["cpu_us_self"] = (cpuSeconds(::getpid()) - self_) * 1e6 / results;
        if (g_dbPid) state.counters["cpu_us_db"] = (cpuSeconds(g_dbPid) - db_) * 1e6 / results;
    }

private:
    double self_, db_;
};
// The port the system picked, known only once serviceInit() has bound it; gsConnect() reads it.
uint16_t g_port = 0;

// Gives the caller a connection of its own, outside the server's pool, or null when the database
// cannot be reached. The bare threads need one each, since a MYSQL handle must not be used by two
// threads at once.
std::unique_ptr<MySqlConnection> connect() {
    testenv::DbSettings s = testenv::db();
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), kRankDatabase, s.port, "gbk")) return nullptr;
    return db;
}

// ---- results and their seeded keys ----------------------------------------------------------

uint16_t musicOf(int i) { return static_cast<uint16_t>(i % kKeys); }

// The points start at 1000, above the best seeded entry (100), and grow with i, so a later result
// beats the earlier ones of its key. The numbers start above the seeded ones, whose largest with
// ten slots is 99,959, so no seeded player is met again.
THeartrankinfo coupleOf(int i) {
    THeartrankinfo e;
    e.m_sn = 100000 + i;
    e.f_sn = 200000 + i;
    e.HeartPoint = 1000 + i;
    CopyNick(e.m_nick, "mm");
    CopyNick(e.f_nick, "ff");
    return e;
}

// The score counterpart of coupleOf(): users start at 300000, clear of the seeded ones, and scores
// at 1000, above the seeded maximum of 100.
Trankinfo playerOf(int i) {
    Trankinfo e;
    e.usersn = 300000 + i;
    e.score = 1000 + i;
    CopyNick(e.nick, "pp");
    return e;
}

// The row as seed() writes it, best first. Key 7 begins with the pair 701 and 750 at 100 points,
// then 702 and 751 at 90. prepareSteps() starts its replay from the same values, so a change here
// reaches both the tables and the prepared statements.
std::vector<THeartrankinfo> seededCouples(int key) {
    std::vector<THeartrankinfo> row(kRankSlots);
    for (size_t s = 0; s < kRankSlots; ++s) {
        row[s].m_sn = key * 100 + static_cast<int32_t>(s) + 1;
        row[s].f_sn = key * 100 + static_cast<int32_t>(s) + 50;
        row[s].HeartPoint = 100 - static_cast<int32_t>(s) * 10;
        row[s].position = static_cast<int32_t>(s);
    }
    return row;
}

// Key 7 begins with user 701 at score 100, then 702 at 90; position repeats the slot index, as in
// the couple rows.
std::vector<Trankinfo> seededPlayers(int key) {
    std::vector<Trankinfo> row(kRankSlots);
    for (size_t s = 0; s < kRankSlots; ++s) {
        row[s].usersn = key * 100 + static_cast<int32_t>(s) + 1;
        row[s].score = 100 - static_cast<int64_t>(s) * 10;
        row[s].position = static_cast<int32_t>(s);
    }
    return row;
}

// Replaces the bench keys' rows of the couple and score tables by the seeded ones.
bool seed(MySqlConnection& db, const char* coupleTable, const char* scoreTable) {
    // Handed to Execute() as an argument and not as part of the format, because its percent sign
    // would otherwise be read as a conversion.
    std::string like = "keyname LIKE '" + std::to_string(kRoom) + "-%'";
    // Only a negative return is a failure; deleting nothing, as on a first run, is fine.
    if (db.Execute("DELETE FROM `%s` WHERE %s", coupleTable, like.c_str()) < 0) return false;
    if (db.Execute("DELETE FROM `%s` WHERE %s", scoreTable, like.c_str()) < 0) return false;
    for (int first = 0; first < kKeys; first += 100) {
        std::string couples = "INSERT INTO `" + std::string(coupleTable) + "` (keyname, lasttime";
        std::string players = "INSERT INTO `" + std::string(scoreTable) + "` (keyname, lasttime";
        // Column names count the slots from 1, the vectors from 0. The order of the columns within
        // a slot must match the order in which the value loops below append them.
        for (size_t s = 1; s <= kRankSlots; ++s) {
            std::string n = std::to_string(s);
            couples += ", m_sn" + n + ", f_sn" + n + ", m_nick" + n + ", f_nick" + n + ", HeartPoint" + n;
            players += ", rank_usersn" + n + ", rank_scroe" + n + ", rank_nick" + n;
        }
        couples += ") VALUES ";
        players += ") VALUES ";
        for (int key = first; key < first + 100; ++key) {
            std::string sep = key > first ? "," : "";
            couples += sep + "('" + CoupleKey(kRoom, kMode, key) + "', now()";
            for (const THeartrankinfo& e : seededCouples(key))
                couples += ", " + std::to_string(e.m_sn) + ", " + std::to_string(e.f_sn) + ", 'mm', 'ff', " +
                           std::to_string(e.HeartPoint);
            couples += ")";
            players += sep + "('" + ScoreKey(kRoom, kMode, key, 0) + "', now()";
            for (const Trankinfo& e : seededPlayers(key))
                players += ", " + std::to_string(e.usersn) + ", " + std::to_string(e.score) + ", 'pp'";
            players += ")";
        }
        // One statement carries 100 rows, so 1,000 keys take ten statements per table. Any other
        // count than 100 means the tables are not in the expected state, and the round is given
        // up.
        if (db.Execute("%s", couples.c_str()) != 100 || db.Execute("%s", players.c_str()) != 100) return false;
    }
    return true;
}

// ---- the server in this process ---------------------------------------------------------------

bool startBenchServer() {
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf() gives -1 when the number is unknown; one worker is used then.
    g_workers = static_cast<uint16_t>(processors > 0 ? processors : 1);
    ConnectionPool& pool = testenv::pool();
    testenv::DbSettings s = testenv::db();
    pool.host = s.host;
    pool.port = s.port;
    pool.user = s.user;
    pool.passwd = s.passwd;
    pool.dbname = kRankDatabase;
    if (!pool.initialize(g_poolSize)) return false;
    if (!orvo::PacketManager::GetInstance().fill(1000)) return false;
    orvo::ConnectionManager& connections = testenv::connections();
    connections.IdleTimeout = 600000;
    connections.AcceptTimeout = 600000;
    connections.init(50, gsConnectionCallback(testenv::userContext()));
    g_iocp = std::make_unique<orvo::TcpServer>(connections);
    // Port 0 lets the system choose a free one, so the bench does not collide with a server
    // already running on the machine.
    if (!g_iocp->serviceInit(0, g_workers) || !g_iocp->serviceRun()) return false;
    g_port = g_iocp->boundPort();
    rankWorkers().start(g_workers);
    testenv::queries().start(QueryWorkers::kDefaultThreads);  // the list queries are answered there
    return true;
}

// Takes in no more work before ending those who do it: the network stops first, then the
// connections close, and only then do the query and ranking workers stop. It expects a completed
// startBenchServer(), as g_iocp is used without a test.
void stopBenchServer() {
    g_iocp->serviceStop();
    g_iocp->join();
    testenv::connections().closeAll();
    testenv::queries().stop(60000);
    rankWorkers().stop();
    g_iocp.reset();
}

// Connects as a game server does: the server's greeting is awaited before the registration is
// sent. Null when any of the three steps fails. Callers give each open connection a number of its
// own: 1 to 4 for the senders, 100 and 101 for the latency part.
std::unique_ptr<gsclient::Client> gsConnect(uint32_t gsNo) {
    auto gs = std::make_unique<gsclient::Client>();
    if (!gs->connect("127.0.0.1", g_port) || !gs->awaitServerInfo(gsclient::Millis(10000)) || !gs->registerGs(gsNo))
        return nullptr;
    return gs;
}

// The round shifts the players and points, not the key. With i = 5 and round = 2 the index is
// 8005: pair 108005 and 208005, 9005 points, music code 5.
gsclient::CoupleResult coupleRequest(int i, int round) {
    THeartrankinfo c = coupleOf(i + round * kPerFamily);
    gsclient::CoupleResult r;
    r.maleSn = static_cast<uint32_t>(c.m_sn);
    r.maleNick = "mm";
    r.femaleSn = static_cast<uint32_t>(c.f_sn);
    r.femaleNick = "ff";
    r.roomKind = kRoom;
    r.gameMode = kMode;
    r.musicCode = musicOf(i);
    r.heartPoint = static_cast<uint32_t>(c.HeartPoint);
    return r;
}

// Same shift as for couples: i = 5 in round 2 gives user 308005 with score 9005 under music code
// 5.
gsclient::ScoreResult scoreRequest(int i, int round) {
    Trankinfo p = playerOf(i + round * kPerFamily);
    gsclient::ScoreResult r;
    r.sn = static_cast<uint32_t>(p.usersn);
    r.nick = "pp";
    r.roomKind = kRoom;
    r.gameMode = kMode;
    r.musicCode = musicOf(i);
    r.score = p.score;
    return r;
}

// Waits until the queue's running total of finished tasks reaches the target, which the caller
// must work out before sending; false once the limit has passed.
bool waitFinished(uint64_t target, std::chrono::seconds limit) {
    RankQueue& queue = testenv::rankQueue();
    auto deadline = Clock::now() + limit;
    while (queue.Finished() < target) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // at most 0.1% of a round
    }
    return true;
}

// Lives outside the benchmark function because each round is registered as a benchmark of its own
// and calls the function anew; a local counter would send the same players again.
int g_serverRound = 0;
double sentSeconds_ = 0;

// The measured time runs from the first send until the last result is in the database, as the
// queue counts it. Connecting and seeding fall outside, because the time is set by hand.
void BM_ServerResults(benchmark::State& state) {
    auto db = connect();
    if (!db) {
        state.SkipWithError("no database");
        return;
    }
    std::vector<std::unique_ptr<gsclient::Client>> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.push_back(gsConnect(static_cast<uint32_t>(c + 1)));
        if (!clients.back()) {
            state.SkipWithError("no connection to the server");
            return;
        }
    }
    for (auto _ : state) {
        if (!seed(*db, "couple_rank_new", "game_rank_new")) {
            state.SkipWithError("seeding failed");
            break;
        }
        // Distinct results per round, so that every one enters its key again.
        const int round = g_serverRound++;
        // The count covers the whole process, so the target is relative: 8,000 more than now. This
        // holds because the previous round was waited for and nothing else sends results
        // meanwhile.
        const uint64_t target = testenv::rankQueue().Finished() + 2 * kPerFamily;
        CpuMeter cpu;
        auto t0 = Clock::now();
        std::vector<std::thread> senders;
        for (int c = 0; c < kConnections; ++c) {
            // The sender's number is captured by value since the loop goes on changing it; the
            // rest is captured by reference and outlives the threads, which are joined below.
            senders.emplace_back([&, c] {
                for (int i = c; i < kPerFamily; i += kConnections) {
                    clients[c]->coupleResult(coupleRequest(i, round));
                    clients[c]->scoreResult(scoreRequest(i, round));
                }
            });
        }
        for (std::thread& t : senders) t.join();
        // Time until the clients had handed over everything; the remainder of the round is the
        // server working off what it has queued.
        sentSeconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!waitFinished(target, std::chrono::seconds(600))) {
            state.SkipWithError("results not entered in time");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        cpu.report(state, 2 * kPerFamily);
        state.counters["sent_ms"] = sentSeconds_ * 1000;
    }
    // Makes the library compute items_per_second, which RateReporter collects: 8,000 results in 4
    // s give 2,000.
    state.SetItemsProcessed(state.iterations() * 2 * kPerFamily);
    for (auto& c : clients) c->closeGracefully();
}

// ---- the same statements through the bare C API ------------------------------------------------

struct Step {
    // One result's row read and the UPDATE that follows it, as finished texts, so that building
    // them costs the bare side nothing while it is timed.
    std::string read;
    std::string rewrite;
};
std::vector<Step> g_steps;  // couples first, then scores; written before the timed part

// Replays the results in memory with the server's own merge, because the text of a key's second
// rewrite depends on what the first one left. The steps therefore fit only freshly seeded tables
// and must be run in order within a key. They match what the server receives in round 0.
void prepareSteps() {
    g_steps.clear();
    std::map<int, std::vector<THeartrankinfo>> couples;
    std::map<int, std::vector<Trankinfo>> players;
    for (int i = 0; i < kPerFamily; ++i) {
        int key = musicOf(i);
        // A key's first result starts from the seeded row; later ones find the row the previous
        // merge left.
        auto c = couples.try_emplace(key, seededCouples(key)).first;
        MergeOutcome<THeartrankinfo> merged = MergeCouple(c->second, coupleOf(i), 0);
        const std::string keyText = CoupleKey(kRoom, kMode, key);
        g_steps.push_back(
            {HeartReadStatement(kBareCouple, keyText), HeartUpdateStatement(kBareCouple, keyText, merged.candidates)});
        c->second = merged.candidates;
        // The merged row becomes the stored row for the key's next result, so its positions are
        // numbered by slot again, as in a seeded one. The merge must leave at least kRankSlots
        // entries.
        for (size_t s = 0; s < kRankSlots; ++s) c->second[s].position = static_cast<int32_t>(s);
    }
    for (int i = 0; i < kPerFamily; ++i) {
        int key = musicOf(i);
        auto p = players.try_emplace(key, seededPlayers(key)).first;
        MergeOutcome<Trankinfo> merged = MergePlayer(p->second, playerOf(i), 0);
        const std::string keyText = ScoreKey(kRoom, kMode, key, 0);
        g_steps.push_back(
            {ScoreReadStatement(kBareScore, keyText), ScoreUpdateStatement(kBareScore, keyText, merged.candidates)});
        p->second = merged.candidates;
        for (size_t s = 0; s < kRankSlots; ++s) p->second[s].position = static_cast<int32_t>(s);
    }
}

// Runs a SELECT and takes its whole result off the connection, without which the next statement
// would be refused as out of sync. True only if a row came back, so a key missing from the table
// counts as a failure.
bool readOff(MYSQL* mysql, const std::string& sql) {
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* res = mysql_store_result(mysql);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    benchmark::DoNotOptimize(row);
    if (res) mysql_free_result(res);
    return row != nullptr;
}

void BM_BareApi(benchmark::State& state) {
    std::vector<std::unique_ptr<MySqlConnection>> conns;
    for (int t = 0; t < g_workers; ++t) {
        conns.push_back(connect());
        if (!conns.back()) {
            state.SkipWithError("no database");
            return;
        }
    }
    static const std::string test = "select now()";
    for (auto _ : state) {
        // Uses the first thread's connection, which is free here since the threads have not been
        // started yet.
        if (!seed(*conns[0], kBareCouple, kBareScore)) {
            state.SkipWithError("seeding failed");
            break;
        }
        std::atomic<bool> failed{false};
        CpuMeter cpu;
        auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < g_workers; ++t) {
            // All steps of one key fall to one thread (kKeys is a multiple of the thread counts used),
            // in order, as the replay was worked out.
            threads.emplace_back([&, t] {
                MYSQL* mysql = conns[t]->handle();
                for (size_t i = 0; i < g_steps.size() && !failed; ++i) {
                    // Score steps begin at 4,000, a multiple of kKeys, so the remainder is the key
                    // in both families. With 4 workers, steps 1006 (couple) and 5006 (score) both
                    // have key 6 and go to thread 2.
                    if (static_cast<int>(i % kKeys) % g_workers != t) continue;
                    const Step& step = g_steps[i];
                    // The order follows the server's work per result: connection test, database
                    // selection, row read, rewrite. The chain ends at the first failure. An UPDATE
                    // that finds no row succeeds with 0 rows affected, hence the last check.
                    bool ok = readOff(mysql, test) && mysql_select_db(mysql, kRankDatabase) == 0 &&
                              readOff(mysql, step.read) &&
                              mysql_real_query(mysql, step.rewrite.data(), step.rewrite.size()) == 0 &&
                              mysql_affected_rows(mysql) == 1;
                    // The other threads see the flag before their next step and stop too, so a
                    // broken round ends early and reports no rate.
                    if (!ok) failed = true;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        if (failed) {
            state.SkipWithError("a bare statement failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        cpu.report(state, static_cast<double>(g_steps.size()));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_steps.size()));
}

// ---- list query latency under a fixed background of results ----------------------------------

double percentile(std::vector<double> v, double p) {
    // Must come before the index is worked out: size() - 1 would wrap around for an empty vector.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Picks the nearest rank without interpolating: of 1,000 values, p = 0.50 takes index 500 and
    // p = 0.99 gives 989.51, so index 989.
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// One connection asks and waits for each answer while another sends results, so a query never
// queues behind the load on its own connection. The figures are counters; the time the library
// prints covers all queries together.
void BM_ListQueryLatency(benchmark::State& state) {
    auto db = connect();
    auto asker = gsConnect(100);
    auto loader = gsConnect(101);
    if (!db || !asker || !loader || !seed(*db, "couple_rank_new", "game_rank_new")) {
        state.SkipWithError("no database or no connection");
        return;
    }
    const bool loaded = state.range(0) != 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        // Started in the idle case as well, where it returns at once, so that the join below needs
        // no condition.
        std::thread background([&] {
            if (!loaded) return;
            auto next = Clock::now();
            for (int i = 0; !stop; ++i) {
                // Rounds from 1000 on lie beyond those of BM_ServerResults, so the points
                // (4,001,000 for the first) beat whatever a key holds.
                loader->coupleResult(coupleRequest(i % kPerFamily, 1000 + i / kPerFamily));
                // 200 results per second are one every 5,000 us. The due time advances by a fixed
                // step and not from the moment of sending, so a late send is caught up and the
                // rate holds.
                next += std::chrono::microseconds(1000000 / kBackgroundPerSecond);
                std::this_thread::sleep_until(next);
            }
        });
        std::vector<double> ms;
        for (int q = 0; q < kLatencyQueries; ++q) {
            gsclient::ListQuery query;
            query.sn = static_cast<uint32_t>(q + 1);
            query.roomKind = kRoom;
            query.gameMode = kMode;
            // 7 and 1,000 share no divisor, so 1,000 queries visit every key once. Query 143 asks
            // for key 1 (1001 % 1000), and being odd it asks for the couple list.
            query.musicCode = static_cast<uint16_t>((q * 7) % kKeys);
            query.couple = q % 2;
            auto t0 = Clock::now();
            auto reply = asker->queryList(query, gsclient::Millis(30000));
            if (!reply || reply->list.result != 1) {
                state.SkipWithError("list query failed");
                // Leaves only the query loop: the background thread still has to be stopped and
                // joined, as destroying a running std::thread ends the process.
                break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        stop = true;
        background.join();
        state.counters["p50_ms"] = percentile(ms, 0.50);
        state.counters["p99_ms"] = percentile(ms, 0.99);
    }
}

class RateReporter : public benchmark::ConsoleReporter {
public:
    // Prints the run as usual, then keeps its rate under the full benchmark name, from which
    // main() pairs the two sides of a round. Runs without a rate are left out.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // A writable array, because mkdtemp() puts the chosen name in place of the X's.
    char dir[] = "/tmp/orvo-proto-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    Logger::GetInstance().open(std::string(dir) + "/Qlog", -1);
    orvo::setLockDir(std::string(dir) + "/locks");
    FailedStatementFile::GetInstance().open(dir);
    // A text that is not a number gives 0 and is raised to 1, so the pool is never asked for no
    // connections.
    if (const char* pool = std::getenv("ORVO_BENCH_POOL")) g_poolSize = std::max(1, std::atoi(pool));
    if (const char* socket = std::getenv("ORVO_DB_SOCKET")) {
        std::string pidFile = socket;
        // Keeps the folder and swaps the file name. Without a slash, rfind() returns npos, npos +
        // 1 is 0, and the name is looked up in the working directory.
        pidFile = pidFile.substr(0, pidFile.rfind('/') + 1) + "mysqld.pid";
        // If the file is missing, g_dbPid stays 0 and cpu_us_db is not reported.
        std::ifstream in(pidFile);
        in >> g_dbPid;
    }
    GameConfig& cfg = testenv::settings();
    cfg.RankMode = 0;
    cfg.MuitipleRank = false;
    cfg.bUpHotMusicRank = false;
    cfg.dwDebugSN.store(999999999);
    if (!startBenchServer()) {
        std::fprintf(stderr, "the server could not start (is the local MariaDB running?)\n");
        return 1;
    }
    {
        auto db = connect();
        // LIKE copies the columns and indexes but no rows, so the bare side updates tables built
        // like the server's. The server's two tables must exist already.
        if (!db || db->Execute("CREATE TABLE IF NOT EXISTS `%s` LIKE couple_rank_new", kBareCouple) < 0 ||
            db->Execute("CREATE TABLE IF NOT EXISTS `%s` LIKE game_rank_new", kBareScore) < 0) {
            std::fprintf(stderr, "bench tables could not be made\n");
            return 1;
        }
    }
    // Once is enough for all rounds, since BM_BareApi seeds the same rows again before each.
    prepareSteps();

    // Rounds of server and bare side by side, so that a drift of the shared machine shows in both.
    for (int round = 1; round <= kRounds; ++round) {
        std::string r = "/round" + std::to_string(round);
        // One iteration per registration gives every round a name and a rate of its own.
        // Benchmarks run in the order they are registered, which makes the sides alternate.
        benchmark::RegisterBenchmark(("ServerResults" + r).c_str(), BM_ServerResults)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BareApi" + r).c_str(), BM_BareApi)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // Registered after the rounds, so that the background results never run beside a measured
    // round.
    benchmark::RegisterBenchmark("ListQueryLatency/idle", BM_ListQueryLatency)
        ->Arg(0)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ListQueryLatency/background", BM_ListQueryLatency)
        ->Arg(1)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf(
        "%d game-server connections, %d ranking workers, %d pooled database connections, %d results per "
        "round, background %d results/s\n",
        kConnections, g_workers, g_poolSize, 2 * kPerFamily, kBackgroundPerSecond);
    std::vector<double> ratios;
    double serverSum = 0, bareSum = 0;
    for (int round = 1; round <= kRounds; ++round) {
        // The library appends these parts to the name for Iterations(1) and UseManualTime(). If
        // either setting changes above, this text must follow, or no rate is found.
        std::string suffix = "/round" + std::to_string(round) + "/iterations:1/manual_time";
        double server = reporter.rates["ServerResults" + suffix];
        double bare = reporter.rates["BareApi" + suffix];
        // A round that failed or was filtered out on the command line has no entry, and the lookup
        // gives 0; it is left out of both sums, so they cover the same rounds.
        if (server <= 0 || bare <= 0) continue;
        serverSum += server;
        bareSum += bare;
        ratios.push_back(server / bare);
        std::printf("round %d: server %.0f results/s, bare C API %.0f results/s, ratio %.3f\n", round, server, bare,
                    server / bare);
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        // Five rounds take the third ratio; with one left out, the mean of the second and third of
        // four. One disturbed round moves the median less than the ratio of sums.
        double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                          : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
        std::printf(
            "all rounds: server %.0f results/s, bare C API %.0f results/s, ratio of sums %.3f, median ratio "
            "%.3f (goal 0.85)\n",
            serverSum / ratios.size(), bareSum / ratios.size(), serverSum / bareSum, median);
    }
    // Comes before the clean-up, so that no ranking worker is still writing to the rows deleted
    // below.
    stopBenchServer();
    if (auto db = connect()) {
        // The same key prefix that seed() clears; rows of other rooms stay in the server's tables,
        // while the bare tables are dropped whole.
        std::string like = "keyname LIKE '" + std::to_string(kRoom) + "-%'";
        db->Execute("DELETE FROM couple_rank_new WHERE %s", like.c_str());
        db->Execute("DELETE FROM game_rank_new WHERE %s", like.c_str());
        db->Execute("DROP TABLE IF EXISTS `%s`", kBareCouple);
        db->Execute("DROP TABLE IF EXISTS `%s`", kBareScore);
    }
    benchmark::Shutdown();
    return 0;
}
