// List queries through the whole server, against the bare database work a reply needs, in one run.
//
// The server runs in this process (network core, ranking workers, query workers), on the local
// MariaDB. kKeys couple keys and kKeys score keys are seeded in all three period tables, each
// row with ten players whose current nicknames are in vexora.userinfo (one slot per row is left
// out of userinfo, so that its stored nickname stands in). Then, side by side:
//
//   server    list queries (2, 30) or extended list queries (2, 31) from kConnections game
//             servers with kWindow queries each in flight, keys spread over the seeded ones; then
//             again with as many in flight as the bare parts have threads, whose latencies are
//             the ones to hold against the bare ones (more in flight only adds waiting);
//   described the same replies done bare through the C API from as many threads as the server
//             has query workers: the row's SELECT (three for an extended query), then one
//             SELECT UserNick ... WHERE UserSN = n per player;
//   floor     the row's SELECT(s), then the nicknames of all the reply's players in one
//             SELECT ... WHERE UserSN IN (...).
//
// Each is run without and with a background of kBackgroundPerSecond score results a second
// entering through the server. Reported: replies per second, p50 and p99 reply latency, and the
// ratios server/floor and server/described. Last, Logger::log from two threads against snprintf
// of the same line from two threads.
//
// ORVO_BENCH_QUERY_THREADS sets the query workers (and the bare threads); ORVO_BENCH_POOL the
// pooled connections (default 20, the server's default ConnectCount); ORVO_BENCH_SECONDS the
// time of each part (default 4).
//
// Loopback only; needs the local MariaDB: scripts/localdb start, then eval "$(scripts/localdb env)".

#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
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
#include "rank/RankInfo.h"
#include "rank/RankQueue.h"
#include "rank/RankWorker.h"
#include "rank/RankStatements.h"
#include "support/TestEnv.h"
#include "tools/GsClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeys = 200;
constexpr int32_t kRoom = 991, kBackgroundRoom = 992, kMode = 1;
constexpr int kConnections = 4;
constexpr int kWindow = 8;
constexpr int kBackgroundPerSecond = 200;
constexpr uint32_t kSnBase = 1500000000;  // players of the bench rows: kSnBase + key * 100 + slot
constexpr int kMissingSlot = 9;           // its players are not in userinfo

int g_queryThreads = QueryWorkers::kDefaultThreads;
int g_poolSize = 20;
int g_seconds = 4;
uint16_t g_port = 0;
std::unique_ptr<orvo::TcpServer> g_iocp;

RankWorkers& rankWorkers() {
    static RankWorkers workers(testenv::rankQueue(), testenv::pool(), testenv::settings());
    return workers;
}

std::unique_ptr<MySqlConnection> connect() {
    testenv::DbSettings s = testenv::db();
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), kRankDatabase, s.port, "gbk")) return nullptr;
    return db;
}

uint32_t maleSn(int key, int slot) { return kSnBase + static_cast<uint32_t>(key * 100 + slot); }
uint32_t femaleSn(int key, int slot) { return kSnBase + static_cast<uint32_t>(key * 100 + 50 + slot); }

bool run(MySqlConnection& db, const std::string& sql) { return db.ExecuteText(sql) >= 0; }

bool seed(MySqlConnection& db) {
    const std::string room = "keyname LIKE '" + std::to_string(kRoom) + "-%'";
    for (size_t t = 0; t < kRankPeriods; ++t) {
        if (!run(db, std::string("DELETE FROM ") + kCoupleRankTables[t] + " WHERE " + room)) return false;
        if (!run(db, std::string("DELETE FROM ") + kScoreRankTables[t] + " WHERE " + room)) return false;
        std::string couples = std::string("INSERT INTO ") + kCoupleRankTables[t] + " (keyname, lasttime";
        std::string players = std::string("INSERT INTO ") + kScoreRankTables[t] + " (keyname, lasttime";
        for (int s = 1; s <= 10; ++s) {
            const std::string n = std::to_string(s);
            couples += ", m_sn" + n + ", f_sn" + n + ", m_nick" + n + ", f_nick" + n + ", HeartPoint" + n;
            players += ", rank_usersn" + n + ", rank_scroe" + n + ", rank_nick" + n;
        }
        couples += ") VALUES ";
        players += ") VALUES ";
        for (int key = 0; key < kKeys; ++key) {
            const std::string sep = key ? "," : "";
            couples += sep + "('" + CoupleKey(kRoom, kMode, key) + "', now()";
            players += sep + "('" + ScoreKey(kRoom, kMode, key, 0) + "', now()";
            for (int s = 0; s < 10; ++s) {
                couples += ", " + std::to_string(maleSn(key, s)) + ", " + std::to_string(femaleSn(key, s)) +
                           ", 'stored_m', 'stored_f', " + std::to_string(1000 - s * 10);
                players += ", " + std::to_string(maleSn(key, s)) + ", " + std::to_string(100000 - s * 10) +
                           ", 'stored_p'";
            }
            couples += ")";
            players += ")";
        }
        if (!run(db, couples) || !run(db, players)) return false;
    }
    if (!run(db, "DELETE FROM vexora.userinfo WHERE UserSN BETWEEN " + std::to_string(kSnBase) + " AND " +
                     std::to_string(kSnBase + kKeys * 100)))
        return false;
    std::string nicks = "INSERT INTO vexora.userinfo (UserSN, UserNick) VALUES ";
    bool first = true;
    for (int key = 0; key < kKeys; ++key) {
        for (int s = 0; s < 10; ++s) {
            if (s == kMissingSlot) continue;
            for (uint32_t sn : {maleSn(key, s), femaleSn(key, s)}) {
                nicks += (first ? "(" : ",(") + std::to_string(sn) + ", 'player" + std::to_string(sn) + "')";
                first = false;
            }
        }
    }
    return run(db, nicks);
}

void unseed(MySqlConnection& db) {
    for (size_t t = 0; t < kRankPeriods; ++t) {
        for (const char* table : {kCoupleRankTables[t], kScoreRankTables[t]})
            for (int32_t room : {kRoom, kBackgroundRoom})
                run(db, std::string("DELETE FROM ") + table + " WHERE keyname LIKE '" + std::to_string(room) + "-%'");
    }
    run(db, "DELETE FROM vexora.userinfo WHERE UserSN BETWEEN " + std::to_string(kSnBase) + " AND " +
                std::to_string(kSnBase + kKeys * 100));
}

// ---- the server in this process ---------------------------------------------------------------

bool startBenchServer() {
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const uint16_t ioThreads = static_cast<uint16_t>(processors > 0 ? processors : 1);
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
    if (!g_iocp->serviceInit(0, ioThreads) || !g_iocp->serviceRun()) return false;
    g_port = g_iocp->boundPort();
    rankWorkers().start(ioThreads);
    testenv::queries().start(g_queryThreads);
    return true;
}

void stopBenchServer() {
    g_iocp->serviceStop();
    g_iocp->join();
    testenv::connections().closeAll();
    testenv::queries().stop(60000);
    rankWorkers().stop();
    g_iocp.reset();
}

std::unique_ptr<gsclient::Client> gsConnect(uint32_t gsNo) {
    auto gs = std::make_unique<gsclient::Client>();
    if (!gs->connect("127.0.0.1", g_port) || !gs->awaitServerInfo(gsclient::Millis(10000)) || !gs->registerGs(gsNo))
        return nullptr;
    return gs;
}

// ---- one part's figures -----------------------------------------------------------------------

struct Figures {
    double perSecond = 0;
    double p50 = 0, p99 = 0;  // ms
    bool failed = false;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

Figures figures(std::vector<std::vector<double>>& perThread, double seconds, bool failed) {
    std::vector<double> all;
    for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
    Figures f;
    f.perSecond = static_cast<double>(all.size()) / seconds;
    f.p50 = percentile(all, 0.50);
    f.p99 = percentile(all, 0.99);
    f.failed = failed;
    return f;
}

// Queries through the server: every game server keeps kWindow in flight until the time is up,
// then collects the replies still due. A reply is checked for its key's first nickname.
Figures serverQueries(bool extended, int window) {
    std::vector<std::unique_ptr<gsclient::Client>> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.push_back(gsConnect(static_cast<uint32_t>(c + 1)));
        if (!clients.back()) return Figures{0, 0, 0, true};
    }
    std::vector<std::vector<double>> ms(kConnections);
    std::atomic<bool> failed{false};
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(g_seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            gsclient::Client& gs = *clients[c];
            std::mt19937 rng(static_cast<uint32_t>(c + 1));
            std::map<uint32_t, std::pair<Clock::time_point, int>> due;  // ref1 -> sent, key
            uint32_t next = 1;
            auto send = [&] {
                gsclient::ListQuery q;
                q.ref1 = next++;
                q.sn = 1;
                q.roomKind = kRoom;
                q.gameMode = kMode;
                const int key = static_cast<int>(rng() % kKeys);
                q.musicCode = static_cast<uint16_t>(key);
                q.couple = (q.ref1 & 1) ? 1 : 0;
                due[q.ref1] = {Clock::now(), key};
                if (!(extended ? gs.extendedListQuery(q) : gs.listQuery(q))) failed = true;
            };
            for (int i = 0; i < window; ++i) send();
            while (!due.empty() && !failed) {
                gsclient::Frame frame;
                if (gs.receiveKind(frame, 2, extended ? 31 : 30, gsclient::Millis(30000)) != gsclient::RecvStatus::Ok) {
                    failed = true;
                    break;
                }
                uint32_t ref = 0;
                std::string firstNick;
                if (extended) {
                    auto r = gsclient::decodeExtendedListReply(frame);
                    if (!r) continue;
                    ref = r->ref1;
                    firstNick = r->family ? r->total.couples.at(0).maleNick : r->total.scores.at(0).nick;
                } else {
                    auto r = gsclient::decodeListReply(frame);
                    if (!r) continue;
                    ref = r->ref1;
                    firstNick = r->family ? r->list.couples.at(0).maleNick : r->list.scores.at(0).nick;
                }
                auto it = due.find(ref);
                if (it == due.end()) continue;
                if (firstNick != "player" + std::to_string(maleSn(it->second.second, 0))) failed = true;
                ms[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second.first).count());
                due.erase(it);
                if (Clock::now() < end) send();
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& c : clients) c->closeGracefully();
    return figures(ms, seconds, failed);
}

// The SNs of a row read by the couple or score read statement, in slot order.
bool readRow(MYSQL* mysql, const std::string& sql, bool couple, std::vector<uint32_t>& sns) {
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* res = mysql_store_result(mysql);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    if (row) {
        const size_t per = couple ? kHeartSlotColumns : kScoreSlotColumns;
        for (size_t s = 0; s < kRankSlots; ++s) {
            sns.push_back(static_cast<uint32_t>(std::strtoul(row[s * per] ? row[s * per] : "0", nullptr, 10)));
            if (couple) sns.push_back(static_cast<uint32_t>(std::strtoul(row[s * per + 1] ? row[s * per + 1] : "0", nullptr, 10)));
        }
    }
    if (res) mysql_free_result(res);
    return row != nullptr;
}

bool readAll(MYSQL* mysql, const std::string& sql, size_t& rows) {
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* res = mysql_store_result(mysql);
    if (!res) return false;
    while (mysql_fetch_row(res)) ++rows;
    mysql_free_result(res);
    return true;
}

// The bare replies: floor = one IN statement per reply, else one statement per player.
Figures bareQueries(bool extended, bool floor) {
    std::vector<std::unique_ptr<MySqlConnection>> conns;
    for (int t = 0; t < g_queryThreads; ++t) {
        conns.push_back(connect());
        if (!conns.back()) return Figures{0, 0, 0, true};
    }
    std::vector<std::vector<double>> ms(g_queryThreads);
    std::atomic<bool> failed{false};
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(g_seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < g_queryThreads; ++t) {
        threads.emplace_back([&, t] {
            MYSQL* mysql = conns[t]->handle();
            std::mt19937 rng(static_cast<uint32_t>(t + 100));
            std::vector<uint32_t> sns;
            for (uint32_t n = 1; Clock::now() < end && !failed; ++n) {
                const auto sent = Clock::now();
                const bool couple = n & 1;
                const int key = static_cast<int>(rng() % kKeys);
                const std::string keyText = couple ? CoupleKey(kRoom, kMode, key) : ScoreKey(kRoom, kMode, key, 0);
                sns.clear();
                for (size_t p = 0; p < (extended ? size_t{kRankPeriods} : size_t{1}); ++p) {
                    const std::string sql = couple ? HeartReadStatement(kCoupleRankTables[p], keyText)
                                                   : ScoreReadStatement(kScoreRankTables[p], keyText);
                    if (!readRow(mysql, sql, couple, sns)) failed = true;
                }
                size_t found = 0;
                if (floor) {
                    std::string in;
                    for (uint32_t sn : sns) in += (in.empty() ? "" : ",") + std::to_string(sn);
                    if (!readAll(mysql, "SELECT UserSN, UserNick FROM vexora.userinfo WHERE UserSN IN (" + in + ")", found))
                        failed = true;
                } else {
                    for (uint32_t sn : sns) {
                        if (!readAll(mysql, "SELECT UserNick FROM vexora.userinfo WHERE UserSN = " + std::to_string(sn),
                                     found))
                            failed = true;
                    }
                }
                ms[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        });
    }
    for (auto& th : threads) th.join();
    return figures(ms, std::chrono::duration<double>(Clock::now() - t0).count(), failed);
}

// Score results at a steady rate into keys of their own while `on`; the count sent.
class Background {
public:
    explicit Background(bool on) {
        if (!on) return;
        gs_ = gsConnect(200);
        if (!gs_) return;
        thread_ = std::thread([this] {
            auto next = Clock::now();
            for (uint32_t i = 0; !stop_; ++i) {
                gsclient::ScoreResult r;
                r.sn = kSnBase + 900000 + i % 5000;
                r.nick = "bg";
                r.roomKind = kBackgroundRoom;
                r.gameMode = kMode;
                r.musicCode = static_cast<uint16_t>(i % 500);
                r.score = 1000 + i;
                gs_->scoreResult(r);
                ++sent_;
                next += std::chrono::microseconds(1000000 / kBackgroundPerSecond);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Background() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (gs_) gs_->closeGracefully();
    }
    bool failed(bool on) const { return on && !gs_; }

private:
    std::unique_ptr<gsclient::Client> gs_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
};

// ---- the logger against snprintf --------------------------------------------------------------

constexpr int kLogLines = 200000;

// ns per line of each of two threads running body kLogLines times at once.
template <typename Body>
double perLine(Body body) {
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLogLines; ++i) body(t, i);
        });
    for (auto& th : threads) th.join();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kLogLines;
}

const char* const kLine = "查询榜单 [User%8x SN %d, RoomKink %8x, GameMode %d, MusicCode %d] %s";

void loggerAgainstSnprintf() {
    Logger& log = Logger::GetInstance();
    double best[2] = {1e18, 1e18};
    for (int round = 0; round < 3; ++round) {
        const double snp = perLine([](int t, int i) {
            char buf[512];
            std::snprintf(buf, sizeof buf, kLine, 0xABCDu + t, i, 0xB0B0, 1, i % 1000, "完成");
            asm volatile("" : : "r"(buf) : "memory");
        });
        const double logged = perLine([&](int t, int i) { log.log(6 + t, kLine, 0xABCDu + t, i, 0xB0B0, 1, i % 1000, "完成"); });
        best[0] = std::min(best[0], snp);
        best[1] = std::min(best[1], logged);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer catches up between rounds
    }
    std::printf("logger, 2 threads x %d lines, best of 3: snprintf %.0f ns/line, Logger::log %.0f ns/line, ratio %.2f (goal 3)\n",
                kLogLines, best[0], best[1], best[1] / best[0]);
}

void print(const char* name, const Figures& f) {
    std::printf("  %-28s %8.0f replies/s  p50 %6.2f ms  p99 %6.2f ms%s\n", name, f.perSecond, f.p50, f.p99,
                f.failed ? "  FAILED" : "");
}

}  // namespace

int main() {
    char dir[] = "/tmp/orvo-list-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    Logger::GetInstance().open(std::string(dir) + "/Qlog", -1);
    orvo::setLockDir(std::string(dir) + "/locks");
    FailedStatementFile::GetInstance().open(dir);
    if (const char* v = std::getenv("ORVO_BENCH_POOL")) g_poolSize = std::max(1, std::atoi(v));
    if (const char* v = std::getenv("ORVO_BENCH_QUERY_THREADS")) g_queryThreads = std::max(1, std::atoi(v));
    if (const char* v = std::getenv("ORVO_BENCH_SECONDS")) g_seconds = std::max(1, std::atoi(v));
    GameConfig& cfg = testenv::settings();
    cfg.RankMode = 0;
    cfg.MuitipleRank = true;
    cfg.bUpHotMusicRank = false;
    cfg.dwDebugSN.store(999999999);
    auto db = connect();
    if (!db || !seed(*db)) {
        std::fprintf(stderr, "seeding failed (is the local MariaDB running?)\n");
        return 1;
    }
    if (!startBenchServer()) {
        std::fprintf(stderr, "the server could not start\n");
        return 1;
    }
    std::printf("%d game servers x %d in flight, %d query workers = bare threads, %d pooled connections, %d s per part\n",
                kConnections, kWindow, g_queryThreads, g_poolSize, g_seconds);
    bool failed = false;
    for (bool loaded : {false, true}) {
        Background background(loaded);
        failed |= background.failed(loaded);
        for (bool extended : {false, true}) {
            std::printf("%s, %s:\n", extended ? "extended list queries (2,31)" : "list queries (2,30)",
                        loaded ? "background of 200 results/s" : "no background");
            const Figures server = serverQueries(extended, kWindow);
            // As many in flight as the bare parts have threads, for latencies that compare.
            const Figures paced = serverQueries(extended, std::max(1, g_queryThreads / kConnections));
            const Figures described = bareQueries(extended, false);
            const Figures floor = bareQueries(extended, true);
            print("server", server);
            print(("server, " + std::to_string(std::max(1, g_queryThreads / kConnections) * kConnections) +
                   " in flight").c_str(), paced);
            print("bare, one SELECT per player", described);
            print("bare floor, one IN statement", floor);
            std::printf("  server/floor %.2f (goal 0.9), server/described %.2f, p99 server at %d in flight/floor %.2f\n",
                        server.perSecond / floor.perSecond, server.perSecond / described.perSecond,
                        std::max(1, g_queryThreads / kConnections) * kConnections, paced.p99 / floor.p99);
            failed |= server.failed || paced.failed || described.failed || floor.failed;
        }
    }
    stopBenchServer();
    loggerAgainstSnprintf();
    unseed(*db);
    Logger::GetInstance().flush();
    std::filesystem::remove_all(dir);  // the logger's part alone writes over a hundred megabytes
    return failed ? 1 : 0;
}
