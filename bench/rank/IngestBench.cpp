// Result ingest, side by side in one run: couple results entered through the server's own path
// (the ranking queue, one ranking worker per processor, the connection pool with the default
// ConnectCount of 20, the default settings) against the bare C API from the same number of
// threads doing
//   (a) the described statements per result: select now(); USE pelmar; the row's SELECT; its UPDATE
//   (b) the floor: the row's SELECT and UPDATE alone;
//   (c) the floor with the compare-and-set: the row's SELECT and its UPDATE with every written
//       slot column compared to the row as read (what the database pays for the compare).
// The server side runs twice: as configured by default, and without kept ranking rows
// (nRankRowCache 0: every key read before its rewrite).
// Once with the results spread over 1,000 keys, once concentrated on 10 hot keys. Every result
// enters its key's top ten (ever higher points), so every one of them costs a rewrite.
//
// Besides results per second it reports the database's CPU per result (mariadbd's utime + stime
// from /proc, so the database must run on this machine), this process's own CPU per result
// (getrusage: on the server side the queue, workers, pool and the feeding and probing threads; on
// the bare side the client threads) and the latency of a list read (a pool
// connection taken, the key's row read with QueryHeartRank, the connection given back) made
// every few milliseconds while the server side runs: p50 and p99.
//
// Needs the local MariaDB: scripts/localdb start, then eval "$(scripts/localdb env)", then
//   build/release/bench/rank/ingest_bench [results per phase, default 3000] [rounds, default 2] [server]
// "server" runs the server side alone, for a profiler; its ratios then mean nothing.

#include <mysql.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/GameConfig.h"
#include "db/MySqlConnection.h"
#include "db/ConnectionPool.h"
#include "log/FailedStatementFile.h"
#include "base/Thread.h"
#include "rank/HeartRankStore.h"
#include "rank/RankMerge.h"
#include "rank/RankQueue.h"
#include "rank/RankWorker.h"
#include "rank/RankStatements.h"
#include "support/TestEnv.h"
#include "support/ServerParts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kRoom = 901, kMode = 1;
constexpr int kSpreadKeys = 1000;
constexpr int kHotKeys = 10;
constexpr const char* kServerTable = kCoupleRankTables[kRankTotal];
constexpr const char* kBareTable = "ingest_bench_bare";
// Results the feeding game servers keep in flight: the queue never holds more than this.
constexpr int32_t kInFlight = 64;

int g_threads = 2;

std::unique_ptr<MySqlConnection> connect(const char* database = kRankDatabase) {
    testenv::DbSettings s = testenv::db();
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), database, s.port, "gbk")) return nullptr;
    return db;
}

THeartrankinfo coupleOf(int i) {
    THeartrankinfo e;
    e.m_sn = 100000 + i;
    e.f_sn = 200000 + i;
    e.HeartPoint = 1000 + i;
    return e;
}

std::vector<THeartrankinfo> seededRow(int key) {
    std::vector<THeartrankinfo> row(kRankSlots);
    for (size_t s = 0; s < kRankSlots; ++s) {
        row[s].m_sn = key * 100 + static_cast<int32_t>(s) + 1;
        row[s].f_sn = key * 100 + static_cast<int32_t>(s) + 50;
        row[s].HeartPoint = 100 - static_cast<int32_t>(s) * 10;
        row[s].position = static_cast<int32_t>(s);
    }
    return row;
}

// The same 1,000 seeded keys in the table; rows of other keys stay as they are.
bool seed(MySqlConnection& db, const char* table) {
    if (db.Execute("DELETE FROM `%s` WHERE keyname LIKE '%d-%d-%%'", table, kRoom, kMode) < 0) return false;
    for (int first = 0; first < kSpreadKeys; first += 100) {
        std::string sql = "INSERT INTO `" + std::string(table) + "` (keyname, lasttime";
        for (size_t s = 1; s <= kRankSlots; ++s) {
            std::string n = std::to_string(s);
            sql += ", m_sn" + n + ", f_sn" + n + ", m_nick" + n + ", f_nick" + n + ", HeartPoint" + n;
        }
        sql += ") VALUES ";
        for (int key = first; key < first + 100; ++key) {
            if (key > first) sql += ",";
            sql += "('" + CoupleKey(kRoom, kMode, key) + "', now()";
            for (const THeartrankinfo& e : seededRow(key)) {
                sql += ", " + std::to_string(e.m_sn) + ", " + std::to_string(e.f_sn) + ", 'mm', 'ff', " +
                       std::to_string(e.HeartPoint);
            }
            sql += ")";
        }
        if (db.Execute("%s", sql.c_str()) != 100) return false;
    }
    return true;
}

// mariadbd's CPU time in seconds (utime + stime), or a negative number when it cannot be read.
double databaseCpuSeconds(int pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state(3) ... utime(14) stime(15).
    for (int k = 3; k <= 15 && fields >> f; ++k) {
        if (k == 14) utime = std::stoull(f);
        if (k == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This process's CPU time in seconds, every thread.
double ownCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int databasePid(MySqlConnection& db) {
    if (!db.Query("SELECT @@pid_file") || !db.FetchRow()) return -1;
    std::ifstream in(db.readstr());
    int pid = -1;
    in >> pid;
    return pid;
}

struct Outcome {
    double rate = 0;        // results per second
    double dbCpuUs = -1;    // database CPU per result, microseconds
    double ownCpuUs = -1;   // this process's CPU per result, microseconds
    double p50Ms = -1, p99Ms = -1;  // list reads while the phase ran (server side only)
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

int keyOf(int i, int keys) { return i % keys; }

// keptRows: the ranking rows the workers keep per family (the default, or 0 to read every key).
Outcome runServer(int results, int keys, int dbPid, size_t keptRows = RankWorkerShared::kDefaultRowCache) {
    ConnectionPool pool;
    testenv::DbSettings s = testenv::db();
    pool.host = s.host;
    pool.user = s.user;
    pool.passwd = s.passwd;
    pool.port = s.port;
    pool.dbname = testenv::settings().dbname;
    if (!pool.initialize(testenv::settings().ConnectCount)) return {};

    RankQueue queue;
    auto shared = std::make_shared<RankWorkerShared>();
    shared->rowCaches.setCapacity(keptRows);
    std::vector<RankWorker*> workers;
    for (int t = 0; t < g_threads; ++t) workers.push_back(new RankWorker(queue, pool, testenv::settings(), shared));

    std::atomic<bool> probing{true};
    std::vector<double> latencies;
    std::thread probe([&] {
        int n = 0;
        while (probing.load()) {
            auto t0 = Clock::now();
            MySqlConnection* db = pool.GetConnect();
            if (db) {
                std::vector<THeartrankinfo> list;
                QueryHeartRank(*db, testenv::settings(), kServerTable, 0, kRoom, kMode, static_cast<uint16_t>(keyOf(n++, keys)), list);
                pool.ReleaseConnect(db);
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    double cpu0 = databaseCpuSeconds(dbPid);
    const double own0 = ownCpuSeconds();
    auto t0 = Clock::now();
    for (RankWorker* w : workers) orvo::ThreadManager::GetInstance().start(w);
    for (int i = 0; i < results; ++i) {
        // The feeder waits as a game server's connection would, without spinning: a spinning
        // feeder takes a processor from the workers and the database.
        while (queue.Pending() >= kInFlight) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        THeartrankinfo c = coupleOf(i);
        auto task = std::make_unique<RankTask>();
        task->Couple = true;
        task->SN = c.m_sn;
        task->Nick = "mm";
        task->FemaleSN = c.f_sn;
        task->FemaleNick = "ff";
        task->RoomKink = kRoom;
        task->GameMode = kMode;
        task->MusicCode = static_cast<uint16_t>(keyOf(i, keys));
        task->HeartPoint = c.HeartPoint;
        queue.Push(std::move(task));
    }
    while (queue.Finished() < static_cast<uint64_t>(results)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu1 = databaseCpuSeconds(dbPid);
    const double own1 = ownCpuSeconds();
    probing.store(false);
    probe.join();
    queue.Close();
    for (RankWorker* w : workers) w->join();

    Outcome out;
    out.rate = results / seconds;
    if (cpu0 >= 0 && cpu1 >= 0) out.dbCpuUs = (cpu1 - cpu0) * 1e6 / results;
    out.ownCpuUs = (own1 - own0) * 1e6 / results;
    out.p50Ms = percentile(latencies, 0.50);
    out.p99Ms = percentile(latencies, 0.99);
    return out;
}

struct Step {
    std::string read;
    std::string rewrite;
    std::string compare;  // the compare-and-set against the row as read
};

RowImage imageOf(const std::vector<THeartrankinfo>& row) {
    RowImage image;
    for (size_t s = 0; s < kRankSlots; ++s) {
        const THeartrankinfo e = s < row.size() ? row[s] : THeartrankinfo{};
        for (long long v : {static_cast<long long>(e.m_sn), static_cast<long long>(e.f_sn),
                            static_cast<long long>(e.HeartPoint), e.mid ? 1LL : 0LL}) {
            image.push_back(std::to_string(v));
        }
    }
    return image;
}

// The bare side's statements, worked out before the timed run with the store's own merge.
std::vector<Step> bareSteps(int results, int keys) {
    std::map<int, std::vector<THeartrankinfo>> rows;
    std::vector<Step> steps(static_cast<size_t>(results));
    for (int i = 0; i < results; ++i) {
        int key = keyOf(i, keys);
        auto it = rows.find(key);
        if (it == rows.end()) it = rows.emplace(key, seededRow(key)).first;
        MergeOutcome<THeartrankinfo> merged = MergeCouple(it->second, coupleOf(i), 0);
        const std::string keyText = CoupleKey(kRoom, kMode, key);
        steps[i].read = HeartReadStatement(kBareTable, keyText);
        steps[i].rewrite = HeartUpdateStatement(kBareTable, keyText, merged.candidates);
        steps[i].compare = steps[i].rewrite + HeartRowCompare({imageOf(it->second)});
        it->second = merged.candidates;
        for (size_t s = 0; s < kRankSlots; ++s) it->second[s].position = static_cast<int32_t>(s);
    }
    return steps;
}

bool readAll(MYSQL* mysql, const char* text, size_t length) {
    if (mysql_real_query(mysql, text, length) != 0) return false;
    MYSQL_RES* res = mysql_store_result(mysql);
    if (!res) return false;
    MYSQL_ROW row = mysql_fetch_row(res);
    (void)row;
    mysql_free_result(res);
    return true;
}

enum class Bare { described, floor, compare };

// Each thread takes the steps of its own keys, in order: a key's steps were computed one after
// the other, and its compare-and-sets hold only in that order, whatever the number of threads.
Outcome runBare(const std::vector<Step>& steps, int keys, Bare kind, int dbPid) {
    std::vector<std::unique_ptr<MySqlConnection>> connections;
    for (int t = 0; t < g_threads; ++t) {
        connections.push_back(connect());
        if (!connections.back()) return {};
    }
    std::atomic<bool> failed{false};
    double cpu0 = databaseCpuSeconds(dbPid);
    const double own0 = ownCpuSeconds();
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < g_threads; ++t) {
        threads.emplace_back([&, t] {
            MYSQL* mysql = connections[t]->handle();
            static const char kNow[] = "select now()";
            for (size_t i = 0; i < steps.size(); ++i) {
                if (keyOf(static_cast<int>(i), keys) % g_threads != t) continue;
                const Step& step = steps[i];
                if (kind == Bare::described) {
                    if (!readAll(mysql, kNow, sizeof kNow - 1) || mysql_select_db(mysql, kRankDatabase) != 0) {
                        failed = true;
                        return;
                    }
                }
                const std::string& rewrite = kind == Bare::compare ? step.compare : step.rewrite;
                if (!readAll(mysql, step.read.data(), step.read.size()) ||
                    mysql_real_query(mysql, rewrite.data(), rewrite.size()) != 0 || mysql_affected_rows(mysql) != 1) {
                    failed = true;
                    return;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu1 = databaseCpuSeconds(dbPid);
    const double own1 = ownCpuSeconds();
    if (failed) return {};
    Outcome out;
    out.rate = static_cast<double>(steps.size()) / seconds;
    if (cpu0 >= 0 && cpu1 >= 0) out.dbCpuUs = (cpu1 - cpu0) * 1e6 / static_cast<double>(steps.size());
    out.ownCpuUs = (own1 - own0) * 1e6 / static_cast<double>(steps.size());
    return out;
}

// The floor's CPU per result (database and client) over the server's: on a machine where the
// two sides are bound by processors, the rate ratio tends to it, and it is steadier under load.
double cpuShare(const Outcome& floor, const Outcome& server) {
    const double s = server.dbCpuUs + server.ownCpuUs;
    return s > 0 ? (floor.dbCpuUs + floor.ownCpuUs) / s : 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int results = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    // "server" as the third argument runs the server side alone (for a profiler).
    const bool serverOnly = argc > 3 && std::string(argv[3]) == "server";
    // As the server does at start: the open-file limit up to the hard limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    g_threads = static_cast<int>(processors > 0 ? processors : 1);

    char dir[] = "/tmp/orvo-ingest-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    // The lock files go where the server keeps them by default: a folder in /dev/shm.
    char locks[] = "/dev/shm/orvo-ingest-bench-locks-XXXXXX";
    const bool shm = ::mkdtemp(locks) != nullptr;
    orvo::setLockDir(shm ? std::string(locks) : std::string(dir) + "/locks");
    FailedStatementFile::GetInstance().open(dir);
    spdlog::set_level(spdlog::level::err);
    // The defaults the server runs with, as its configuration file would leave them.
    GameConfig& config = testenv::settings();
    config.Load();  // no INI file beside the benchmark: every default
    config.dwDebugSN.store(999999999);

    auto admin = connect();
    if (!admin) {
        std::fprintf(stderr, "cannot reach the database (eval \"$(scripts/localdb env)\")\n");
        return 1;
    }
    if (admin->Execute("CREATE TABLE IF NOT EXISTS `%s` LIKE couple_rank_new", kBareTable) < 0) return 1;
    const int dbPid = databasePid(*admin);
    std::printf("ingest: %d results per phase, %d rounds, %d threads on each side, database pid %d\n", results, rounds,
                g_threads, dbPid);

    struct Shape {
        const char* name;
        int keys;
    };
    const Shape shapes[] = {{"spread", kSpreadKeys}, {"hot", kHotKeys}};
    for (const Shape& shape : shapes) {
        const std::vector<Step> steps = bareSteps(results, shape.keys);
        std::vector<double> vsDescribed, vsFloor, vsCompare, p50, p99, serverCpu, describedCpu, floorCpu, compareCpu,
            serverOwn, floorOwn, cpuRatio, unkeptVsFloor, unkeptCpuRatio;
        for (int round = 1; round <= rounds; ++round) {
            Outcome server, unkept, described, floor, compare;
            // The order alternates so that no side always inherits the other's after-effects.
            auto doServer = [&] {
                seed(*admin, kServerTable) && (server = runServer(results, shape.keys, dbPid), true);
                // The same without kept rows: every key read before its rewrite.
                seed(*admin, kServerTable) && (unkept = runServer(results, shape.keys, dbPid, 0), true);
            };
            auto doBare = [&] {
                if (serverOnly) {
                    described.rate = floor.rate = compare.rate = 1;
                    return;
                }
                if (seed(*admin, kBareTable)) described = runBare(steps, shape.keys, Bare::described, dbPid);
                if (seed(*admin, kBareTable)) floor = runBare(steps, shape.keys, Bare::floor, dbPid);
                if (seed(*admin, kBareTable)) compare = runBare(steps, shape.keys, Bare::compare, dbPid);
            };
            if (round % 2) {
                doServer();
                doBare();
            } else {
                doBare();
                doServer();
            }
            if (server.rate <= 0 || unkept.rate <= 0 || described.rate <= 0 || floor.rate <= 0 || compare.rate <= 0) {
                std::printf("%s round %d: a side failed\n", shape.name, round);
                continue;
            }
            std::printf("%s round %d: server %.0f/s, described %.0f/s, floor %.0f/s, floor+compare %.0f/s; "
                        "server/described %.2f, server/floor %.2f, server/(floor+compare) %.2f; database CPU per result "
                        "server %.0f us, described %.0f us, floor %.0f us, floor+compare %.0f us; own CPU per result "
                        "server %.0f us, floor %.0f us; CPU per result (database + own) floor/server %.2f; list read "
                        "p50 %.2f ms p99 %.2f ms; without kept rows: %.0f/s, server/floor %.2f, database CPU per "
                        "result %.0f us, CPU per result floor/server %.2f\n",
                        shape.name, round, server.rate, described.rate, floor.rate, compare.rate,
                        server.rate / described.rate, server.rate / floor.rate, server.rate / compare.rate,
                        server.dbCpuUs, described.dbCpuUs, floor.dbCpuUs, compare.dbCpuUs, server.ownCpuUs,
                        floor.ownCpuUs, cpuShare(floor, server), server.p50Ms, server.p99Ms, unkept.rate,
                        unkept.rate / floor.rate, unkept.dbCpuUs, cpuShare(floor, unkept));
            unkeptVsFloor.push_back(unkept.rate / floor.rate);
            unkeptCpuRatio.push_back(cpuShare(floor, unkept));
            vsDescribed.push_back(server.rate / described.rate);
            vsFloor.push_back(server.rate / floor.rate);
            vsCompare.push_back(server.rate / compare.rate);
            serverCpu.push_back(server.dbCpuUs);
            describedCpu.push_back(described.dbCpuUs);
            floorCpu.push_back(floor.dbCpuUs);
            compareCpu.push_back(compare.dbCpuUs);
            serverOwn.push_back(server.ownCpuUs);
            floorOwn.push_back(floor.ownCpuUs);
            cpuRatio.push_back(cpuShare(floor, server));
            p50.push_back(server.p50Ms);
            p99.push_back(server.p99Ms);
        }
        std::printf("%s median: server/described %.2f, server/floor %.2f, server/(floor+compare) %.2f; database CPU per "
                    "result server %.0f us, described %.0f us, floor %.0f us, floor+compare %.0f us; own CPU per result "
                    "server %.0f us, floor %.0f us; CPU per result (database + own) floor/server %.2f; list read p50 "
                    "%.2f ms p99 %.2f ms; without kept rows: server/floor %.2f, CPU per result floor/server %.2f\n",
                    shape.name, median(vsDescribed), median(vsFloor), median(vsCompare), median(serverCpu),
                    median(describedCpu), median(floorCpu), median(compareCpu), median(serverOwn), median(floorOwn),
                    median(cpuRatio), median(p50), median(p99), median(unkeptVsFloor), median(unkeptCpuRatio));
    }
    admin->Execute("DELETE FROM `%s` WHERE keyname LIKE '%d-%d-%%'", kServerTable, kRoom, kMode);
    admin->Execute("DROP TABLE IF EXISTS `%s`", kBareTable);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (shm) std::filesystem::remove_all(locks, ignored);
    return 0;
}
