// Cost of the database layer over the bare client library, against the local MariaDB
// (settings from ORVO_DB_HOST, ORVO_DB_PORT, ORVO_DB_USER, ORVO_DB_PASSWORD, as the tests use).
// Compare BM_QueryBareApi with BM_QueryWrapper from the same run: the wrapper adds the statement
// formatting, the slow-statement clock and the copies of the column texts. On a loaded machine
// BM_QueryPaired is the steadier figure: it alternates both forms within each iteration and
// reports the ratio of their median round trips (bare / wrapper; 1.0 means no overhead). The bare
// client runs without and with automatic reconnection: the first ratio is the whole cost of the
// wrapper as configured, the second the wrapper's own code.

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/MySqlConnection.h"
#include "db/ConnectionPool.h"

namespace {

std::string env(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

struct Settings {
    std::string host = env("ORVO_DB_HOST", "127.0.0.1");
    int port = std::atoi(env("ORVO_DB_PORT", "3407").c_str());
    std::string user = env("ORVO_DB_USER", "orvo");
    std::string passwd = env("ORVO_DB_PASSWORD", "");
};

const char* const kStatement = "SELECT 1, 'ranking', 12345";

// With reconnect the client checks the socket (one poll) before every statement, as MySqlConnection does.
bool connectBare(MYSQL& mysql, const Settings& s, bool reconnect) {
    mysql_init(&mysql);
    my_bool on = reconnect ? 1 : 0;
    mysql_options(&mysql, MYSQL_OPT_RECONNECT, &on);
    mysql_options(&mysql, MYSQL_SET_CHARSET_NAME, "gbk");
    return mysql_real_connect(&mysql, s.host.c_str(), s.user.c_str(), s.passwd.c_str(), nullptr, s.port, nullptr, 0);
}

bool queryBare(MYSQL& mysql) {
    MYSQL_RES* res = nullptr;
    MYSQL_ROW row = nullptr;
    bool ok = mysql_real_query(&mysql, kStatement, std::strlen(kStatement)) == 0 &&
              (res = mysql_store_result(&mysql)) != nullptr && (row = mysql_fetch_row(res)) != nullptr;
    if (ok) {
        benchmark::DoNotOptimize(row[0]);
        benchmark::DoNotOptimize(row[1]);
        benchmark::DoNotOptimize(row[2]);
    }
    if (res) mysql_free_result(res);
    return ok;
}

bool queryWrapper(MySqlConnection& db) {
    if (!db.Query("%s", kStatement) || !db.FetchRow()) return false;
    std::string a = db.readstr(), b = db.readstr(), c = db.readstr();
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(c.data());
    return true;
}

void BM_PoolGetRelease(benchmark::State& state) {
    Settings s;
    spdlog::set_level(spdlog::level::err);  // the start-up lines of every repetition
    ConnectionPool pool;
    pool.host = s.host;
    pool.user = s.user;
    pool.passwd = s.passwd;
    pool.port = s.port;
    if (!pool.initialize(4)) {
        state.SkipWithError("cannot reach the database");
        return;
    }
    for (auto _ : state) {
        MySqlConnection* db = pool.GetConnect();
        benchmark::DoNotOptimize(db);
        pool.ReleaseConnect(db);
    }
}
BENCHMARK(BM_PoolGetRelease)->UseRealTime();

void BM_QueryWrapper(benchmark::State& state) {
    Settings s;
    MySqlConnection db;
    if (!db.Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), nullptr, s.port)) {
        state.SkipWithError("cannot reach the database");
        return;
    }
    for (auto _ : state) {
        if (!queryWrapper(db)) {
            state.SkipWithError("query failed");
            break;
        }
    }
}
BENCHMARK(BM_QueryWrapper)->UseRealTime();

void BM_QueryBareApi(benchmark::State& state) {
    Settings s;
    MYSQL mysql;
    if (connectBare(mysql, s, state.range(0) != 0)) {
        for (auto _ : state) {
            if (!queryBare(mysql)) {
                state.SkipWithError("query failed");
                break;
            }
        }
    } else {
        state.SkipWithError("cannot reach the database");
    }
    mysql_close(&mysql);
}
BENCHMARK(BM_QueryBareApi)->ArgName("reconnect")->Arg(0)->Arg(1)->UseRealTime();

void BM_QueryPaired(benchmark::State& state) {
    Settings s;
    MySqlConnection db;
    MYSQL mysql;
    if (!connectBare(mysql, s, state.range(0) != 0) ||
        !db.Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), nullptr, s.port)) {
        state.SkipWithError("cannot reach the database");
        mysql_close(&mysql);
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> bare, wrapped;
    bool swap = false;
    for (auto _ : state) {
        // The order flips every iteration so that neither form always runs on a warm path.
        for (int k = 0; k < 2; ++k) {
            bool wrapperTurn = (k == 0) == swap;
            auto t0 = Clock::now();
            bool ok = wrapperTurn ? queryWrapper(db) : queryBare(mysql);
            double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            if (!ok) {
                state.SkipWithError("query failed");
                break;
            }
            (wrapperTurn ? wrapped : bare).push_back(ns);
        }
        swap = !swap;
    }
    mysql_close(&mysql);
    if (bare.empty() || wrapped.empty()) return;
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    double b = median(bare), w = median(wrapped);
    state.counters["bare_ns"] = b;
    state.counters["wrapper_ns"] = w;
    state.counters["ratio"] = b / w;
}
BENCHMARK(BM_QueryPaired)->ArgName("reconnect")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
