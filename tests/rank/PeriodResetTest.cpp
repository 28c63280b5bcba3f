// The week and month roll-over against the real local MariaDB: a boundary crossed while results
// stream in, a row kept in memory across a reset, two servers at one boundary, a boundary missed
// while no server ran, and the number of archived periods kept. The clock is the test's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Thread.h"
#include "db/MySqlConnection.h"
#include "db/ConnectionPool.h"
#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "rank/PeriodReset.h"
#include "rank/PeriodScheduler.h"
#include "rank/RankMerge.h"
#include "rank/RankRowCache.h"
#include "rank/RankSettings.h"
#include "rank/RankWorker.h"
#include "rank/RankStatements.h"
#include "rank/RankTask.h"
#include "support/TestEnv.h"

namespace {

std::string g_tempDir;

std::unique_ptr<MySqlConnection> connect(const testenv::DbSettings& s = testenv::db()) {
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), kRankDatabase, s.port, "gbk")) return nullptr;
    // On a cluster node a read waits for every write committed anywhere before it; elsewhere the
    // statement fails harmlessly.
    db->Execute("SET SESSION wsrep_sync_wait = 1");
    return db;
}

/// A pool of its own: one per simulated server.
std::unique_ptr<ConnectionPool> makePool(const testenv::DbSettings& s = testenv::db()) {
    auto pool = std::make_unique<ConnectionPool>();
    pool->host = s.host;
    pool->port = s.port;
    pool->user = s.user;
    pool->passwd = s.passwd;
    pool->dbname = kRankDatabase;
    pool->charset = "gbk";
    if (!pool->initialize(2)) return nullptr;
    return pool;
}

time_t utc(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return ::timegm(&tm);
}

// Wednesday of ISO week 2026-W51; the week ends on Monday 21 December, the month on 1 January.
const time_t kInWeek51 = utc(2026, 12, 16, 12, 0);
const time_t kInWeek52 = utc(2026, 12, 22, 12, 0);
const time_t kInJanuary = utc(2027, 1, 6, 12, 0);

std::unique_ptr<RankTask> resultOf(bool couple, int32_t sn, int32_t points, uint16_t music) {
    auto t = std::make_unique<RankTask>();
    t->Couple = couple;
    t->SN = sn;
    t->Nick = "n" + std::to_string(sn);
    t->FemaleSN = couple ? sn + 500000 : 0;
    t->FemaleNick = "f" + std::to_string(sn);
    t->RoomKink = 6;
    t->GameMode = 3;
    t->MusicCode = music;
    t->HeartPoint = points;
    t->Score = points;
    return t;
}

std::string keyOf(bool couple, uint16_t music) { return couple ? CoupleKey(6, 3, music) : ScoreKey(6, 3, music, 0); }

/// The SNs (male or player) in the slots of the rows that where selects, per key, in slot order.
std::map<std::string, std::vector<int32_t>> snsOf(MySqlConnection& db, const std::string& table, const std::string& where) {
    const bool couple = table.rfind("couple", 0) == 0;
    std::string columns = "keyname";
    for (size_t n = 1; n <= kRankSlots; ++n) columns += std::string(couple ? ",m_sn" : ",rank_usersn") + std::to_string(n);
    std::map<std::string, std::vector<int32_t>> out;
    EXPECT_TRUE(db.Query("SELECT %s FROM `%s` WHERE %s", columns.c_str(), table.c_str(), where.c_str())) << table;
    while (db.FetchRow()) {
        std::string key = db.readstr();
        std::vector<int32_t>& sns = out[key];
        for (size_t n = 0; n < kRankSlots; ++n) {
            int32_t sn = std::atoi(db.readstr().c_str());
            if (sn != 0) sns.push_back(sn);
        }
    }
    return out;
}

int64_t count(MySqlConnection& db, const std::string& sql) {
    if (!db.Query("%s", sql.c_str()) || !db.FetchRow()) return -1;
    return std::atoll(db.readstr().c_str());
}

void setFor(RankSettings& s, const char* week, const char* month, int32_t keep = 0) {
    s.MuitipleRank = true;
    s.WeekReset = week;
    s.MonthReset = month;
    s.ResetTimeZone = "UTC";
    s.ArchiveKeep = keep;
}

class PeriodResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = connect();
        ASSERT_TRUE(db) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
        clean();
    }
    /// Empties the tables of the database behind db of every period, archive and reset record.
    void clean() {
        exec("DROP TABLE IF EXISTS period_reset");
        for (const char* t : kPeriodTables) {
            for (const char* suffix : {"_archive", "_old", "_fresh", "_archive_new"})
                exec(std::string("DROP TABLE IF EXISTS `") + t + suffix + "`");
            exec(std::string("DELETE FROM `") + t + "`");
        }
        exec("DELETE FROM couple_rank_new");
        exec("DELETE FROM game_rank_new");
    }
    void exec(const std::string& sql) { ASSERT_GE(db->Execute("%s", sql.c_str()), 0) << sql; }

    /// Enters results of both families for keys music 1..keys, each its own SNs, perKey each.
    void enterSome(const RankSettings& s, int keys, int perKey, int32_t firstSn) {
        for (int j = 0; j < perKey; ++j) {
            for (int k = 1; k <= keys; ++k) {
                for (bool couple : {true, false}) {
                    auto t = resultOf(couple, firstSn + k * 100 + j, 10 + j, static_cast<uint16_t>(k));
                    RankWorker::ProcessInsertTask(*t, *db, s);
                }
            }
        }
    }

    std::unique_ptr<MySqlConnection> db;
};

// Results stream in from two writers (one per family, each with its kept rows) while the clock
// crosses the boundary and the reset runs. Every key gets fewer than ten results, each a player of
// its own, so every result must be in exactly one slot of the archived row or of the new one.
TEST_F(PeriodResetTest, BoundaryUnderSteadyResultsLosesAndDoublesNothing) {
    struct Case {
        const char* name;
        PeriodKind kind;
        const char* week;
        const char* month;
        time_t before;
        time_t after;
        const char* label;
    } cases[] = {
        {"week", PeriodKind::Week, "Mon 00:00", "off", kInWeek51, kInWeek52, "2026-W51"},
        {"month", PeriodKind::Month, "off", "1 00:00", kInWeek52, kInJanuary, "2026-12"},
    };
    constexpr int kKeys = 40;
    constexpr int kPerKey = 8;
    constexpr int kTotal = kKeys * kPerKey;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        RankSettings settings;
        setFor(settings, c.week, c.month);
        auto pool = makePool();
        ASSERT_TRUE(pool);
        std::atomic<time_t> now{c.before};
        PeriodScheduler scheduler(*pool, settings, "server-a", [&] { return now.load(); });
        EXPECT_TRUE(scheduler.check().empty()) << "the first boundary seen is only recorded";

        std::atomic<int> entered[2] = {0, 0};
        std::atomic<bool> swapped{false};
        RankRowCaches kept(1000);
        std::vector<std::thread> writers;
        for (int family = 0; family < 2; ++family) {
            writers.emplace_back([&, family] {
                auto own = connect();
                ASSERT_TRUE(own);
                for (int j = 0; j < kPerKey; ++j) {
                    for (int k = 1; k <= kKeys; ++k) {
                        // The last eighth waits for the swap, so that some results surely come after it;
                        // the reset begins after the first eighth, so most of them race it.
                        if (entered[family] == kTotal * 7 / 8) {
                            testenv::waitUntil([&] { return swapped.load(); });
                        }
                        auto t = resultOf(family == 0, 1000 + k * 100 + j, 10 + j, static_cast<uint16_t>(k));
                        RankWorker::ProcessInsertTask(*t, *own, settings, &kept);
                        ++entered[family];
                    }
                }
            });
        }
        ASSERT_TRUE(testenv::waitUntil([&] { return entered[0] >= kTotal / 8 && entered[1] >= kTotal / 8; }));
        now = c.after;
        std::vector<TableReset> done = scheduler.check();
        swapped = true;
        for (std::thread& w : writers) w.join();
        ASSERT_EQ(done.size(), 2u);
        for (const TableReset& t : done) {
            EXPECT_TRUE(t.performed) << t.table;
            EXPECT_EQ(t.error, "") << t.table;
            EXPECT_GT(t.rows, 0) << t.table;
        }
        EXPECT_GT(kept.heart.hits() + kept.score.hits(), 0u) << "kept rows were tried";

        for (int i = 0; i < 2; ++i) {
            const std::string table = periodTablesOf(c.kind)[i];
            SCOPED_TRACE(table);
            auto archived = snsOf(*db, table + "_archive", std::string("period = '") + c.label + "'");
            auto current = snsOf(*db, table, "1");
            for (int k = 1; k <= kKeys; ++k) {
                const std::string key = keyOf(i == 0, static_cast<uint16_t>(k));
                std::vector<int32_t> all = archived[key];
                all.insert(all.end(), current[key].begin(), current[key].end());
                std::sort(all.begin(), all.end());
                std::vector<int32_t> sent;
                for (int j = 0; j < kPerKey; ++j) sent.push_back(1000 + k * 100 + j);
                EXPECT_EQ(all, sent) << key;
            }
            EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM `" + table + "_archive` WHERE period <> '" + c.label + "'"), 0);
        }
        // The other kind's tables and the total tables hold every result still.
        const PeriodKind other = c.kind == PeriodKind::Week ? PeriodKind::Month : PeriodKind::Week;
        for (const std::string& table :
             {std::string(periodTablesOf(other)[0]), std::string(periodTablesOf(other)[1]), std::string("game_rank_new")}) {
            size_t slots = 0;
            for (auto& [key, sns] : snsOf(*db, table, "1")) slots += sns.size();
            EXPECT_EQ(slots, static_cast<size_t>(kTotal)) << table;
        }
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM period_reset WHERE action = 'reset' AND period = '" +
                                 std::string(c.label) + "' AND server = 'server-a' AND rows_archived > 0"),
                  2);
    }
}

// A row kept in memory from the ended period: the next result's compare-and-set against it finds
// no row in the new table, and the key is read again, so the new period holds that result alone.
TEST_F(PeriodResetTest, KeptRowOfTheEndedPeriodDoesNotComeBack) {
    RankSettings s;
    setFor(s, "Mon 00:00", "off");
    RankRowCaches kept(100);
    for (bool couple : {true, false}) {
        for (int j = 0; j < 3; ++j) {
            RankWorker::ProcessInsertTask(*resultOf(couple, 70 + j, 100 + j, 9), *db, s, &kept);
        }
    }
    PeriodResetRequest r;
    r.kind = PeriodKind::Week;
    r.label = r.claim = "2026-W51";
    r.at = kInWeek52;
    r.server = "test";
    for (const TableReset& t : resetPeriodTables(*db, r)) {
        EXPECT_TRUE(t.performed && t.error.empty()) << t.table << " " << t.error;
        EXPECT_EQ(t.rows, 1) << t.table;
    }
    const size_t hitsBefore = kept.heart.hits() + kept.score.hits();
    for (bool couple : {true, false}) {
        // Lower than every kept entry: merged into the kept row it would take slot 4.
        RankWorker::ProcessInsertTask(*resultOf(couple, 99, 1, 9), *db, s, &kept);
    }
    EXPECT_GT(kept.heart.hits() + kept.score.hits(), hitsBefore) << "the kept rows were tried";
    for (bool couple : {true, false}) {
        const std::string table = couple ? "couple_rank_week" : "game_rank_week";
        EXPECT_EQ(snsOf(*db, table, "1")[keyOf(couple, 9)], std::vector<int32_t>{99}) << table;
        EXPECT_EQ(snsOf(*db, table + "_archive", "period = '2026-W51'")[keyOf(couple, 9)],
                  (std::vector<int32_t>{72, 71, 70}))
            << table;
        EXPECT_EQ(snsOf(*db, couple ? "couple_rank_new" : "game_rank_new", "1")[keyOf(couple, 9)],
                  (std::vector<int32_t>{72, 71, 70, 99}));
    }
}

// Two servers on one database reach the same boundary at once: the database lets one perform each
// table's reset, and the other skips it.
TEST_F(PeriodResetTest, TwoServersAtOneBoundaryResetEachTableOnce) {
    RankSettings s;
    setFor(s, "Mon 00:00", "1 00:00");
    auto poolA = makePool();
    auto poolB = makePool();
    ASSERT_TRUE(poolA && poolB);
    std::atomic<time_t> now{kInWeek52};
    PeriodScheduler a(*poolA, s, "server-a", [&] { return now.load(); });
    PeriodScheduler b(*poolB, s, "server-b", [&] { return now.load(); });
    EXPECT_TRUE(a.check().empty());
    EXPECT_TRUE(b.check().empty());
    enterSome(s, 5, 3, 2000);
    now = kInJanuary;  // past a week and a month boundary
    std::vector<TableReset> doneA, doneB;
    std::thread ta([&] { doneA = a.check(); });
    std::thread tb([&] { doneB = b.check(); });
    ta.join();
    tb.join();
    std::map<std::string, int> performed;
    for (auto* done : {&doneA, &doneB}) {
        for (const TableReset& t : *done) {
            EXPECT_EQ(t.error, "") << t.table;
            if (t.performed) ++performed[t.table];
        }
    }
    for (const char* t : kPeriodTables) {
        EXPECT_EQ(performed[t], 1) << t;
        EXPECT_EQ(count(*db, std::string("SELECT COUNT(*) FROM `") + t + "_archive`"), 5) << t;
        EXPECT_EQ(count(*db, std::string("SELECT COUNT(*) FROM `") + t + "`"), 0) << t;
        EXPECT_EQ(count(*db, std::string("SELECT COUNT(*) FROM period_reset WHERE action = 'reset' AND tablename = '") +
                                 t + "'"),
                  1)
            << t;
    }
    EXPECT_TRUE(a.check().empty());
    EXPECT_TRUE(b.check().empty());
}

// Three servers, each on a node of its own of a Galera cluster, reach the same boundary at once.
// Named locks are not shared between nodes, so the record in period_reset alone, certified by the
// cluster, lets one server reset each table; every node then sees the same archive.
TEST_F(PeriodResetTest, ThreeServersOnThreeGaleraNodesResetEachTableOnce) {
    std::vector<testenv::DbSettings> nodes = testenv::galeraNodes();
    if (nodes.empty()) GTEST_SKIP() << testenv::kNoGalera;
    db = connect(nodes[0]);
    ASSERT_TRUE(db) << "Galera node 1 not reachable";
    clean();
    RankSettings s;
    setFor(s, "Mon 00:00", "1 00:00");
    std::atomic<time_t> now{kInWeek52};
    std::vector<std::unique_ptr<ConnectionPool>> pools;
    std::vector<std::unique_ptr<PeriodScheduler>> servers;
    for (size_t n = 0; n < nodes.size(); ++n) {
        pools.push_back(makePool(nodes[n]));
        ASSERT_TRUE(pools.back()) << "Galera node " << n + 1;
        servers.push_back(std::make_unique<PeriodScheduler>(*pools.back(), s, "server-" + std::to_string(n + 1),
                                                            [&] { return now.load(); }));
        EXPECT_TRUE(servers.back()->check().empty());
    }
    enterSome(s, 5, 3, 2000);
    now = kInJanuary;  // past a week and a month boundary
    std::vector<std::vector<TableReset>> done(servers.size());
    std::vector<std::thread> threads;
    for (size_t n = 0; n < servers.size(); ++n) threads.emplace_back([&, n] { done[n] = servers[n]->check(); });
    for (std::thread& t : threads) t.join();
    std::map<std::string, int> performed;
    for (const auto& one : done) {
        for (const TableReset& t : one) {
            EXPECT_EQ(t.error, "") << t.table;
            if (t.performed) ++performed[t.table];
        }
    }
    for (size_t n = 0; n < nodes.size(); ++n) {
        auto node = connect(nodes[n]);
        ASSERT_TRUE(node) << "Galera node " << n + 1;
        for (const char* t : kPeriodTables) {
            SCOPED_TRACE(std::string(t) + " on node " + std::to_string(n + 1));
            if (n == 0) {
                EXPECT_EQ(performed[t], 1);
            }
            EXPECT_EQ(count(*node, std::string("SELECT COUNT(*) FROM `") + t + "_archive`"), 5);
            EXPECT_EQ(count(*node, std::string("SELECT COUNT(*) FROM `") + t + "`"), 0);
            EXPECT_EQ(count(*node, std::string("SELECT COUNT(*) FROM period_reset WHERE action = 'reset' AND "
                                               "tablename = '") + t + "'"),
                      1);
        }
    }
    for (auto& server : servers) EXPECT_TRUE(server->check().empty());
}

// A server that starts after a boundary passed with no server running performs that reset, once;
// with ArchiveKeep=1 only the last period stays archived.
TEST_F(PeriodResetTest, BoundaryMissedWhileDownIsPerformedAtStartOnce) {
    RankSettings s;
    setFor(s, "Mon 00:00", "off", 1);
    auto pool = makePool();
    ASSERT_TRUE(pool);
    // A reset by hand before the resets were on does not make the first boundary a reset.
    PeriodResetRequest byHand;
    byHand.kind = PeriodKind::Week;
    byHand.label = "2026-W51";
    byHand.claim = "2026-W51+20261216T110000";
    byHand.at = kInWeek51 - 3600;
    byHand.server = "by hand";
    for (const TableReset& t : resetPeriodTables(*db, byHand)) EXPECT_TRUE(t.performed) << t.table << " " << t.error;
    enterSome(s, 1, 1, 6000);
    {
        PeriodScheduler before(*pool, s, "server-a", [] { return kInWeek51; });
        EXPECT_TRUE(before.check().empty());
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM couple_rank_week"), 1);
    enterSome(s, 4, 2, 3000);
    const time_t later = kInWeek52 + 7 * 86400;  // two boundaries passed: the last ended week is W52
    PeriodScheduler after(*pool, s, "server-b", [&] { return later; });
    std::vector<TableReset> done = after.check();
    ASSERT_EQ(done.size(), 2u);
    for (const TableReset& t : done) EXPECT_TRUE(t.performed && t.rows == 4) << t.table << " " << t.error;
    EXPECT_TRUE(after.check().empty());
    PeriodScheduler restarted(*pool, s, "server-c", [&] { return later; });
    EXPECT_TRUE(restarted.check().empty()) << "a restart does not reset the same period again";
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM couple_rank_week_archive WHERE period = '2026-W52'"), 4);

    enterSome(s, 2, 1, 4000);
    PeriodScheduler next(*pool, s, "server-c", [&] { return later + 7 * 86400; });
    done = next.check();
    ASSERT_EQ(done.size(), 2u);
    for (const TableReset& t : done) EXPECT_TRUE(t.performed && t.rows == 2) << t.table << " " << t.error;
    for (const char* t : {"couple_rank_week_archive", "game_rank_week_archive"}) {
        EXPECT_EQ(count(*db, std::string("SELECT COUNT(DISTINCT period) FROM ") + t), 1) << t;
        EXPECT_EQ(count(*db, std::string("SELECT COUNT(*) FROM ") + t + " WHERE period = '2026-W53'"), 2) << t;
    }
}

// A table that an interrupted reset left behind stops that table's reset, which is then not
// recorded: once the operator has dealt with it, the next try performs it.
TEST_F(PeriodResetTest, ResetThatCannotSwapIsNotRecordedAndIsTriedAgain) {
    RankSettings s;
    setFor(s, "Mon 00:00", "off");
    enterSome(s, 3, 1, 5000);
    exec("CREATE TABLE game_rank_week_old LIKE game_rank_week");
    PeriodResetRequest r;
    r.kind = PeriodKind::Week;
    r.label = r.claim = "2026-W51";
    r.at = kInWeek52;
    r.server = "test";
    std::vector<TableReset> first = resetPeriodTables(*db, r);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].performed && first[0].error.empty()) << first[0].error;
    EXPECT_FALSE(first[1].performed);
    EXPECT_NE(first[1].error.find("an earlier reset left `game_rank_week_old`"), std::string::npos) << first[1].error;
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM game_rank_week"), 3);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM period_reset WHERE tablename = 'game_rank_week'"), 0);

    exec("DROP TABLE game_rank_week_old");
    std::vector<TableReset> second = resetPeriodTables(*db, r);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FALSE(second[0].performed) << "recorded already";
    EXPECT_EQ(second[0].error, "");
    EXPECT_TRUE(second[1].performed && second[1].rows == 3) << second[1].error;
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM game_rank_week"), 0);
}

// Three weeks of play, a day at a time under the test's clock: every finished week is archived
// once, and its archived rows are the top tens the server's own merge computes from the results of
// that week alone.
TEST_F(PeriodResetTest, WeeksOfPlayLeaveOneArchivePerWeekEqualToItsTopTens) {
    RankSettings s;
    setFor(s, "Mon 00:00", "off");
    auto pool = makePool();
    ASSERT_TRUE(pool);
    std::atomic<time_t> now{kInWeek51};
    PeriodScheduler scheduler(*pool, s, "server-a", [&] { return now.load(); });
    RankRowCaches kept(100);
    const PeriodRule monday{1, 0};
    const ResetZone utcZone{false, 0};
    // Per week label and key, the row as one writer entering that week's results would leave it.
    std::map<std::string, std::map<std::string, std::vector<Trankinfo>>> expected;
    for (int day = 0; day < 21; ++day) {
        now = kInWeek51 + day * 86400;
        for (const TableReset& t : scheduler.check()) EXPECT_EQ(t.error, "") << t.table;
        const std::string week = currentPeriodLabel(PeriodKind::Week, monday, utcZone, now);
        for (int k = 1; k <= 2; ++k) {
            for (int i = 0; i < 6; ++i) {
                const int32_t sn = 100 + (day * 7 + i * 3 + k) % 15;
                const int32_t score = (day * 37 + k * 11 + i * 53) % 1000 + 1;
                RankWorker::ProcessInsertTask(*resultOf(false, sn, score, static_cast<uint16_t>(k)), *db, s,
                                                        &kept);
                Trankinfo e;
                e.usersn = sn;
                e.score = score;
                std::vector<Trankinfo>& row = expected[week][keyOf(false, static_cast<uint16_t>(k))];
                MergeOutcome<Trankinfo> m = MergePlayer(row, e, s.RankMode);
                if (m.changed) row = m.candidates;
            }
        }
    }
    ASSERT_EQ(expected.size(), 4u);  // 2026-W51, W52, W53 and 2027-W01, still under way
    EXPECT_EQ(count(*db, "SELECT COUNT(DISTINCT period) FROM game_rank_week_archive"), 3);
    std::string columns;
    for (size_t n = 1; n <= kRankSlots; ++n)
        columns += (n > 1 ? ",rank_usersn" : "rank_usersn") + std::to_string(n) + ",rank_scroe" + std::to_string(n);
    for (const auto& [week, keys] : expected) {
        const bool current = week == "2027-W01";
        for (const auto& [key, row] : keys) {
            SCOPED_TRACE(week + " " + key);
            std::string want;
            for (const Trankinfo& e : row) {
                if (e.usersn != 0) want += std::to_string(e.usersn) + ":" + std::to_string(e.score) + " ";
            }
            std::string sql = "SELECT " + columns + " FROM " +
                              (current ? std::string("game_rank_week WHERE 1")
                                       : "game_rank_week_archive WHERE period = '" + week + "'") +
                              " AND keyname = '" + key + "'";
            ASSERT_TRUE(db->Query("%s", sql.c_str()));
            ASSERT_EQ(db->NumRows(), 1u);
            ASSERT_TRUE(db->FetchRow());
            std::string got;
            for (size_t n = 0; n < kRankSlots; ++n) {
                std::string sn = db->readstr();
                std::string score = db->readstr();
                if (sn != "0") got += sn + ":" + score + " ";
            }
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/orvo-period-reset-XXXXXX";
    if (!::mkdtemp(dir)) return 2;
    g_tempDir = dir;
    orvo::setLockDir(g_tempDir + "/locks");
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = ::testing::GTEST_FLAG(list_tests);
    if (!listing) {
        FailedStatementFile::GetInstance().open(g_tempDir);
        Logger::GetInstance().open(g_tempDir + "/Qlog", -1);
    }
    int rc = RUN_ALL_TESTS();
    if (!listing) Logger::GetInstance().flush();
    std::error_code ignored;
    std::filesystem::remove_all(g_tempDir, ignored);
    return rc;
}
