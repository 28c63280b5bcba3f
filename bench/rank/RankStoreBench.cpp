// Couple results entered through InsertHeartRank from two threads, against the same statement
// sequence (select the database, read the key's row, rewrite it) sent through the bare C API
// from two threads. Both start from the same seeded table of 1,000 keys, and every result
// enters its key's top ten, so every result costs the three round trips on both sides. The
// ratio of the two rates shows what the store's own work (key, lock, parsing, merge, statement
// text) costs on top of the round trips.
//
// Needs the local MariaDB: scripts/localdb start, then eval "$(scripts/localdb env)".

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/GameConfig.h"
#include "db/MySqlConnection.h"
#include "log/FailedStatementFile.h"
#include "base/Thread.h"
#include "rank/HeartRankStore.h"
#include "rank/RankMerge.h"
#include "rank/RankStatements.h"
#include "support/TestEnv.h"
#include "support/ServerParts.h"

namespace {

constexpr int kKeys = 1000;
constexpr int kThreads = 2;
constexpr int kPerThread = 1000;
constexpr int32_t kRoom = 900, kMode = 1;
constexpr const char* kStoreTable = "rank_bench_store";
constexpr const char* kBareTable = "rank_bench_bare";

double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Client CPU per result, so that the store's own work can be told apart from the database's
// time even when other work on the machine makes the wall-clock rates drift.
void countCpu(benchmark::State& state, double cpuMicros) {
    state.counters["client_cpu_us"] = benchmark::Counter(cpuMicros, benchmark::Counter::kAvgIterations);
}

std::unique_ptr<MySqlConnection> connect() {
    testenv::DbSettings s = testenv::db();
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), kRankDatabase, s.port, "gbk")) return nullptr;
    return db;
}

// Result i goes to key i % kKeys with ever higher points, so it always takes slot 1. Thread t
// enters results t, t + 2, ...; as kKeys is even, all results of one key come from one thread,
// in order, so the replay below sees the same row contents as the store did.
int resultIndex(int thread, int64_t iteration) { return static_cast<int>(iteration) * kThreads + thread; }
uint16_t musicOf(int i) { return static_cast<uint16_t>(i % kKeys); }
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

bool seed(const char* table) {
    auto db = connect();
    if (!db) return false;
    if (db->Execute("DROP TABLE IF EXISTS `%s`", table) < 0) return false;
    if (db->Execute("CREATE TABLE `%s` LIKE couple_rank_new", table) < 0) return false;
    for (int first = 0; first < kKeys; first += 100) {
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
        if (db->Execute("%s", sql.c_str()) != 100) return false;
    }
    return true;
}

void SetupStore(const benchmark::State&) {
    if (!seed(kStoreTable)) std::fprintf(stderr, "seeding %s failed\n", kStoreTable);
}

// The replay's statements, worked out before the timed run with the same merge the store uses.
struct Step {
    std::string read;
    std::string rewrite;
};
std::vector<Step> g_steps;  // index = result index; written by the setup, read-only while timed

void SetupBare(const benchmark::State&) {
    if (!seed(kBareTable)) std::fprintf(stderr, "seeding %s failed\n", kBareTable);
    std::map<int, std::vector<THeartrankinfo>> rows;
    g_steps.assign(kThreads * kPerThread, {});
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        int key = musicOf(i);
        auto it = rows.find(key);
        if (it == rows.end()) it = rows.emplace(key, seededRow(key)).first;
        MergeOutcome<THeartrankinfo> merged = MergeCouple(it->second, coupleOf(i), 0);
        const std::string keyText = CoupleKey(kRoom, kMode, key);
        g_steps[i].read = HeartReadStatement(kBareTable, keyText);
        g_steps[i].rewrite = HeartUpdateStatement(kBareTable, keyText, merged.candidates);
        it->second = merged.candidates;
        for (size_t s = 0; s < kRankSlots; ++s) it->second[s].position = static_cast<int32_t>(s);
    }
}

void BM_InsertHeartRank(benchmark::State& state) {
    auto db = connect();
    if (!db) {
        state.SkipWithError("no database");
        return;
    }
    int64_t n = 0;
    double cpu0 = threadCpuMicros();
    for (auto _ : state) {
        int i = resultIndex(state.thread_index(), n++);
        THeartrankinfo c = coupleOf(i);
        int r = InsertHeartRank(*db, testenv::settings(), kStoreTable, c.m_sn, "mm", c.f_sn, "ff", kRoom, kMode, musicOf(i), c.HeartPoint,
                                false);
        if (r != 1) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    countCpu(state, threadCpuMicros() - cpu0);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareApiReplay(benchmark::State& state) {
    auto db = connect();
    if (!db) {
        state.SkipWithError("no database");
        return;
    }
    MYSQL* mysql = db->handle();
    int64_t n = 0;
    double cpu0 = threadCpuMicros();
    for (auto _ : state) {
        const Step& step = g_steps[resultIndex(state.thread_index(), n++)];
        mysql_select_db(mysql, kRankDatabase);
        if (mysql_real_query(mysql, step.read.data(), step.read.size()) != 0) {
            state.SkipWithError(mysql_error(mysql));
            break;
        }
        MYSQL_RES* res = mysql_store_result(mysql);
        MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
        benchmark::DoNotOptimize(row);
        if (res) mysql_free_result(res);
        if (mysql_real_query(mysql, step.rewrite.data(), step.rewrite.size()) != 0 || mysql_affected_rows(mysql) != 1) {
            state.SkipWithError("rewrite failed");
            break;
        }
    }
    countCpu(state, threadCpuMicros() - cpu0);
    state.SetItemsProcessed(state.iterations());
}

constexpr int kRounds = 10;

/// Prints the console table and keeps the rates for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
            auto cpu = run.counters.find("client_cpu_us");
            if (cpu != run.counters.end()) cpuPerResult[run.benchmark_name()] = cpu->second.value;
        }
    }
    std::map<std::string, double> rates;
    std::map<std::string, double> cpuPerResult;  // microseconds
};

std::string slotColumns() {
    std::string cols = "keyname";
    for (size_t s = 1; s <= kRankSlots; ++s) {
        std::string n = std::to_string(s);
        cols += ",m_sn" + n + ",f_sn" + n + ",HeartPoint" + n + ",mid" + n;
    }
    return cols;
}

std::string tableDigest(MySqlConnection& db, const char* table) {
    std::string sql = "SELECT MD5(GROUP_CONCAT(CONCAT_WS(',', " + slotColumns() +
                      ") ORDER BY keyname SEPARATOR ';')) FROM `" + table + "`";
    db.Execute("SET SESSION group_concat_max_len = 67108864");
    if (!db.Query("%s", sql.c_str()) || !db.FetchRow()) return "<none>";
    return db.readstr();
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/orvo-rank-bench-XXXXXX";
    if (::mkdtemp(dir)) {
        orvo::setLockDir(std::string(dir) + "/locks");
        FailedStatementFile::GetInstance().open(dir);
    }
    GameConfig& cfg = testenv::settings();
    cfg.RankMode = 0;
    cfg.dwDebugSN.store(999999999);

    // Rounds of store and replay side by side, so that a drift of the shared machine shows in both.
    // Odd rounds run the store first, even rounds the replay, so that neither always inherits
    // the other's after-effects in the database.
    for (int round = 1; round <= kRounds; ++round) {
        std::string r = "/round" + std::to_string(round);
        auto store = [&] {
            benchmark::RegisterBenchmark(("InsertHeartRank" + r).c_str(), BM_InsertHeartRank)
                ->Setup(SetupStore)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime();
        };
        auto bare = [&] {
            benchmark::RegisterBenchmark(("BareApiReplay" + r).c_str(), BM_BareApiReplay)
                ->Setup(SetupBare)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime();
        };
        if (round % 2) {
            store();
            bare();
        } else {
            bare();
            store();
        }
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<double> ratios, shares;
    double storeSum = 0, bareSum = 0;
    for (int round = 1; round <= kRounds; ++round) {
        std::string suffix = "/round" + std::to_string(round) + "/iterations:" + std::to_string(kPerThread) +
                             "/real_time/threads:" + std::to_string(kThreads);
        double store = reporter.rates["InsertHeartRank" + suffix];
        double bare = reporter.rates["BareApiReplay" + suffix];
        if (store <= 0 || bare <= 0) continue;
        storeSum += store;
        bareSum += bare;
        ratios.push_back(store / bare);
        // The store's own work per result: its client CPU beyond the replay's, against the time
        // one result takes on one thread of the replay (three round trips).
        double ownMicros =
            reporter.cpuPerResult["InsertHeartRank" + suffix] - reporter.cpuPerResult["BareApiReplay" + suffix];
        double roundTripMicros = 1e6 * kThreads / bare;
        shares.push_back(ownMicros / roundTripMicros);
        std::printf("round %d: InsertHeartRank %.0f results/s, bare C API %.0f results/s, ratio %.3f; "
                    "own work %.1f us of %.1f us per result (%.1f%%)\n",
                    round, store, bare, store / bare, ownMicros, roundTripMicros, 100 * shares.back());
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                          : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
        std::sort(shares.begin(), shares.end());
        std::printf("all rounds: InsertHeartRank %.0f results/s, bare C API %.0f results/s, ratio of sums %.3f, "
                    "median ratio %.3f, median own-work share %.1f%%\n",
                    storeSum / ratios.size(), bareSum / ratios.size(), storeSum / bareSum, median,
                    100 * shares[shares.size() / 2]);
    }
    auto db = connect();
    if (db) {
        std::string a = tableDigest(*db, kStoreTable), b = tableDigest(*db, kBareTable);
        std::printf("final tables %s\n", a == b ? "agree" : "DIFFER");
        db->Execute("DROP TABLE IF EXISTS `%s`", kStoreTable);
        db->Execute("DROP TABLE IF EXISTS `%s`", kBareTable);
    }
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
