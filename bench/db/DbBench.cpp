// Cost of the database layer over the bare client library, against the local MariaDB
// (settings from ORVO_DB_HOST, ORVO_DB_PORT, ORVO_DB_USER, ORVO_DB_PASSWORD, as the tests use).
// Compare BM_QueryBareApi with BM_QueryWrapper from the same run: the wrapper adds the statement
// formatting, the slow-statement clock and the copies of the column texts.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "db/CMySqlDB.h"
#include "db/MySqlConnectPool.h"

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

void BM_PoolGetRelease(benchmark::State& state) {
    Settings s;
    MySqlConnectPool pool;
    pool.host = s.host;
    pool.user = s.user;
    pool.passwd = s.passwd;
    pool.port = s.port;
    if (!pool.initialize(4)) {
        state.SkipWithError("cannot reach the database");
        return;
    }
    for (auto _ : state) {
        CMySqlDB* db = pool.GetConnect();
        benchmark::DoNotOptimize(db);
        pool.ReleaseConnect(db);
    }
}
BENCHMARK(BM_PoolGetRelease)->UseRealTime();

void BM_QueryWrapper(benchmark::State& state) {
    Settings s;
    CMySqlDB db;
    if (!db.Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), nullptr, s.port)) {
        state.SkipWithError("cannot reach the database");
        return;
    }
    for (auto _ : state) {
        if (!db.Query("%s", kStatement) || !db.FetchRow()) {
            state.SkipWithError("query failed");
            break;
        }
        std::string a = db.readstr(), b = db.readstr(), c = db.readstr();
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(c.data());
    }
}
BENCHMARK(BM_QueryWrapper)->UseRealTime();

void BM_QueryBareApi(benchmark::State& state) {
    Settings s;
    MYSQL mysql;
    mysql_init(&mysql);
    mysql_options(&mysql, MYSQL_SET_CHARSET_NAME, "gbk");
    if (!mysql_real_connect(&mysql, s.host.c_str(), s.user.c_str(), s.passwd.c_str(), nullptr, s.port, nullptr, 0)) {
        state.SkipWithError("cannot reach the database");
        mysql_close(&mysql);
        return;
    }
    const unsigned long length = std::strlen(kStatement);
    for (auto _ : state) {
        MYSQL_RES* res = nullptr;
        MYSQL_ROW row = nullptr;
        if (mysql_real_query(&mysql, kStatement, length) != 0 || !(res = mysql_store_result(&mysql)) ||
            !(row = mysql_fetch_row(res))) {
            state.SkipWithError("query failed");
            if (res) mysql_free_result(res);
            break;
        }
        benchmark::DoNotOptimize(row[0]);
        benchmark::DoNotOptimize(row[1]);
        benchmark::DoNotOptimize(row[2]);
        mysql_free_result(res);
    }
    mysql_close(&mysql);
}
BENCHMARK(BM_QueryBareApi)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
