// Result ingest against the real local MariaDB: compare-and-set rewrites racing another writer,
// coalesced entry against one-by-one entry, a connection dropped inside the pool's idle window,
// and the lock files.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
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
#include "base/Thread.h"
#include "rank/HeartRankStore.h"
#include "rank/RankLockRegistry.h"
#include "rank/RankWorker.h"
#include "rank/RankStatements.h"
#include "rank/RankTask.h"
#include "rank/ScoreRankStore.h"
#include "support/TestEnv.h"

namespace {

// Set by main before the tests run and removed after them. It holds the logs, the failed-statement
// file and the lock folder.
std::string g_tempDir;

std::unique_ptr<MySqlConnection> connect() {
    testenv::DbSettings s = testenv::db();
    auto db = std::make_unique<MySqlConnection>();
    if (!db->Connect(s.host.c_str(), s.user.c_str(), s.passwd.c_str(), kRankDatabase, s.port, "gbk")) return nullptr;
    return db;
}

// Both the clean-up and the dump walk this list, so a table added to the rankings has to be added
// here to be emptied and compared. Names starting with "couple" get the couple columns.
const char* const kTables[] = {"couple_rank_new", "couple_rank_month", "couple_rank_week", "game_rank_new",
                               "game_rank_month", "game_rank_week",    "hot_music_rank"};

// Lists the columns of every slot from 1 to kRankSlots, each with a leading comma so that the list
// can follow keyname directly. Nicknames are left out, so comparisons made through tablesText
// don't cover them.
std::string slotColumns(bool couple) {
    std::string cols;
    for (size_t n = 1; n <= kRankSlots; ++n) {
        std::string k = std::to_string(n);
        cols += couple ? ",m_sn" + k + ",f_sn" + k + ",HeartPoint" + k + ",mid" + k
                       : ",rank_usersn" + k + ",rank_scroe" + k + ",rank_mid" + k;
    }
    return cols;
}

/// Every ranking row and hot-music count, as text.
std::string tablesText(MySqlConnection& db) {
    std::string out;
    for (const char* t : kTables) {
        const bool hot = std::string(t) == "hot_music_rank";
        const bool couple = std::string(t).rfind("couple", 0) == 0;
        std::string sql = std::string("SELECT CONCAT_WS(',', keyname") + (hot ? ",number" : slotColumns(couple)) +
                          ") FROM `" + t + "` ORDER BY keyname";
        if (!db.Query("%s", sql.c_str())) return "<read failed>";
        out += std::string(t) + ":";
        while (db.FetchRow()) out += " [" + db.readstr() + "]";
        out += "\n";
    }
    return out;
}

/// The lines every channel got since the marks, without their time stamps.
class LogCapture {
public:
    LogCapture() {
        // Flushing first puts lines still buffered from earlier work in front of the marks;
        // otherwise they would count as new.
        Logger::GetInstance().flush();
        for (int c = 0; c < 8; ++c) marks_[c] = size(c);
    }
    std::string lines() {
        Logger::GetInstance().flush();
        std::string out;
        // Removes only the bracketed stamp at the start of a line, as two runs being compared
        // write at different times. The channel number put in front still shows a line that moved
        // to another channel.
        static const std::regex stamp(R"(^\[[^\]]*\] )");
        for (int c = 0; c < 8; ++c) {
            std::ifstream in(Logger::GetInstance().channelPath(c), std::ios::binary);
            in.seekg(static_cast<std::streamoff>(marks_[c]));
            std::string line;
            while (std::getline(in, line)) out += std::to_string(c) + "| " + std::regex_replace(line, stamp, "") + "\n";
        }
        return out;
    }

private:
    static size_t size(int c) {
        std::error_code ec;
        auto n = std::filesystem::file_size(Logger::GetInstance().channelPath(c), ec);
        // A channel file that doesn't exist yet counts as empty, so once it is created it is read
        // from its start.
        return ec ? 0 : static_cast<size_t>(n);
    }
    size_t marks_[8] = {};
};

class RankIngestTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = connect();
        side = connect();
        ASSERT_TRUE(db && side) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
        clear();
        GameConfig& cfg = testenv::settings();
        cfg.RankMode = 0;
        cfg.MuitipleRank = false;
        cfg.bUpHotMusicRank = false;
        cfg.bOutRankLog = false;
        cfg.dwDebugSN.store(999999999);
    }
    void TearDown() override { testenv::settings().dwDebugSN.store(999999999); }

    void clear() {
        for (const char* t : kTables) ASSERT_GE(db->Execute("DELETE FROM `%s`", t), 0) << t;
    }
    void exec(MySqlConnection& on, const std::string& sql) { ASSERT_GE(on.Execute("%s", sql.c_str()), 0) << sql; }

    /// Waits until the server shows a statement starting with prefix running.
    bool runs(const std::string& prefix) {
        // Asks on a connection of its own, because the others may be inside a transaction or
        // blocked. The query itself begins with SELECT, so it doesn't match the UPDATE and INSERT
        // prefixes it is used to look for.
        auto watcher = connect();
        return testenv::waitUntil([&] {
            // The statement cannot end while the other writer holds the row: seen running, it waits.
            if (!watcher->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%s%%'",
                                watcher->Escape(prefix).c_str()) ||
                !watcher->FetchRow())
                return false;
            return watcher->readstr() != "0";
        });
    }

    std::unique_ptr<MySqlConnection> db;
    std::unique_ptr<MySqlConnection> side;
};

// Another writer (another server, machine or database node) changes the row between this
// writer's read and its rewrite: the rewrite finds the row changed, reads and merges again, and
// neither entry is lost. Likewise when the other writer creates the key's first row meanwhile: the
// duplicate key is the answer of a lost race, not an error, and is logged on no channel.
TEST_F(RankIngestTest, RewriteRacingAnotherWriterLosesNoEntry) {
    struct Case {
        const char* name;
        bool couple;
        bool rowExists;
    };
    const Case cases[] = {{"couple rewrite", true, true},
                          {"couple new row", true, false},
                          {"score rewrite", false, true},
                          {"score new row", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        const char* table = c.couple ? "couple_rank_new" : "game_rank_new";
        const std::string key = c.couple ? CoupleKey(3, 1, 77) : ScoreKey(3, 1, 77, 0);
        if (c.rowExists) {
            exec(*db, c.couple ? HeartInsertStatement(table, key, 11, 21, 100, false)
                               : ScoreInsertStatement(table, key, 11, 100, false));
        }
        // The other writer holds its change open, so this writer's read sees the row before it.
        exec(*side, "BEGIN");
        if (c.rowExists) {
            exec(*side, c.couple ? "UPDATE couple_rank_new SET m_sn2 = 12, f_sn2 = 22, HeartPoint2 = 90 WHERE keyname = '" +
                                       key + "'"
                                 : "UPDATE game_rank_new SET rank_usersn2 = 12, rank_scroe2 = 90 WHERE keyname = '" +
                                       key + "'");
        } else {
            exec(*side, c.couple ? HeartInsertStatement(table, key, 12, 22, 90, false)
                                 : ScoreInsertStatement(table, key, 12, 90, false));
        }
        int result = 0;
        LogCapture capture;
        std::thread writer([&] {
            auto own = connect();
            own->errorCallback = &logSqlError;
            result = c.couple ? InsertHeartRank(*own, testenv::settings(), table, 13, "mm", 23, "ff", 3, 1, 77, 95, false)
                              : InsertScoreRank(*own, testenv::settings(), table, 13, "pp", 3, 1, 77, 95, false, 0);
        });
        EXPECT_TRUE(runs(c.rowExists ? std::string("UPDATE `") + table : std::string("INSERT INTO `") + table));
        exec(*side, "COMMIT");
        writer.join();

        EXPECT_EQ(result, c.rowExists ? 2 : 1);
        EXPECT_EQ(capture.lines().find("Duplicate entry"), std::string::npos) << capture.lines();
        std::string row = tablesText(*db);
        if (c.couple) {
            const std::string expect = c.rowExists ? "[3-1-77-1,11,21,100,0,13,23,95,0,12,22,90,0,0,0,0,0"
                                                   : "[3-1-77-1,13,23,95,0,12,22,90,0";
            EXPECT_NE(row.find(expect), std::string::npos) << row;
        } else {
            const std::string expect = c.rowExists ? "[3-1-77-0,11,100,0,13,95,0,12,90,0,0,0,0"
                                                   : "[3-1-77-0,13,95,0,12,90,0,0,0,0";
            EXPECT_NE(row.find(expect), std::string::npos) << row;
        }
    }
}

// The rewrite sent is the described statement with the compare against the row as read appended.
TEST_F(RankIngestTest, StatementsSentKeepTheirDescribedTextWithTheCompareAppended) {
    const std::string key = CoupleKey(4, 2, 5);
    exec(*db, HeartInsertStatement("couple_rank_new", key, 11, 21, 100, false));
    auto own = connect();
    ASSERT_EQ(InsertHeartRank(*own, testenv::settings(), "couple_rank_new", 13, "mm", 23, "ff", 4, 2, 5, 150, true), 1);
    const std::string& sent = own->lastQuery();
    std::vector<THeartrankinfo> written(2);
    written[0].m_sn = 13;
    written[0].f_sn = 23;
    written[0].HeartPoint = 150;
    written[0].mid = true;
    written[1].m_sn = 11;
    written[1].f_sn = 21;
    written[1].HeartPoint = 100;
    const std::string plain = HeartUpdateStatement("couple_rank_new", key, written);
    ASSERT_EQ(sent.compare(0, plain.size(), plain), 0) << sent;
    EXPECT_EQ(sent.substr(plain.size(), 44), " AND (m_sn1 <=> 11 AND f_sn1 <=> 21 AND Hear") << sent;
    EXPECT_NE(sent.find("mid10 <=> 0)"), std::string::npos) << sent;
}

// One shape for both kinds of result, so that the case tables can mix them. For a couple, sn and
// sn2 are its two members; a score result ignores sn2.
struct Result {
    bool couple;
    int32_t sn, sn2;
    int64_t points;
    bool mid;
    int32_t team = 0;
};

// Room 6 and mode 3 are fixed, so the music code alone separates the keys: music 9 gives "6-3-9-1"
// for a couple. The points fill both HeartPoint and Score, and Couple decides which one counts.
std::unique_ptr<RankTask> taskOf(const Result& r, uint16_t music) {
    auto t = std::make_unique<RankTask>();
    t->Couple = r.couple;
    t->SN = r.sn;
    t->Nick = "n" + std::to_string(r.sn);
    t->FemaleSN = r.sn2;
    t->FemaleNick = "f" + std::to_string(r.sn2);
    t->RoomKink = 6;
    t->GameMode = 3;
    t->MusicCode = music;
    t->HeartPoint = static_cast<int32_t>(r.points);
    t->Score = r.points;
    t->MidMode = r.mid;
    t->TeamMode = r.team;
    return t;
}

// Results for one key entered together give the rows, counts and log lines of entering them one
// by one; so does entering them with the kept rows standing in for reads, one by one or together.
TEST_F(RankIngestTest, CoalescedEntryMatchesOneByOneEntry) {
    struct Case {
        const char* name;
        int32_t rankMode;
        bool multiple;
        bool hot;
        std::vector<std::string> seed;  // statements run first, "%s" is the key
        std::vector<Result> results;
    };
    const std::string coupleSeed =
        "INSERT INTO couple_rank_new (keyname, m_sn1, f_sn1, HeartPoint1, m_sn2, f_sn2, HeartPoint2, m_sn3, f_sn3, "
        "HeartPoint3, m_nick1) VALUES ('%s', 1, 2, 50, 3, 4, 40, 5, 6, 30, 'old')";
    const std::string scoreSeed =
        "INSERT INTO game_rank_new (keyname, rank_usersn1, rank_scroe1, rank_usersn2, rank_scroe2, rank_mid2) "
        "VALUES ('%s', 1, 500, 2, 400, 1)";
    const Case cases[] = {
        {"couple ties, RankMode 0",
         0,
         false,
         false,
         {coupleSeed},
         {{true, 7, 8, 30, false}, {true, 9, 10, 45, true}, {true, 9, 10, 45, false}, {true, 1, 2, 20, false},
          {true, 11, 12, 50, false}, {true, 0, 12, 99, false}}},
        {"couple ties, RankMode 1, every table",
         1,
         true,
         false,
         {coupleSeed},
         {{true, 7, 8, 30, false}, {true, 9, 10, 40, false}, {true, 9, 10, 60, false}, {true, 3, 4, 40, true}}},
        {"couple first row, then best per couple",
         0,
         false,
         false,
         {},
         {{true, 7, 8, 0, false}, {true, 7, 8, 10, false}, {true, 7, 8, 5, false}, {true, 7, 8, 15, true},
          {true, 9, 10, 15, false}}},
        {"score ties and mid, RankMode 0, hot music",
         0,
         false,
         true,
         {scoreSeed},
         {{false, 3, 0, 400, false}, {false, 4, 0, 400, true}, {false, 1, 0, 300, false}, {false, 5, 0, 0, false},
          {false, 3, 0, 450, false}}},
        {"score, RankMode 1, every table, hot music, first row",
         1,
         true,
         true,
         {},
         {{false, 3, 0, 0, false}, {false, 3, 0, 7, false}, {false, 4, 0, 7, false}, {false, 4, 0, 6, true},
          {false, 0, 0, 9, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameConfig& cfg = testenv::settings();
        cfg.RankMode = c.rankMode;
        cfg.MuitipleRank = c.multiple;
        cfg.bUpHotMusicRank = c.hot;
        cfg.bOutRankLog = true;
        std::string outcomes[4], lines[4];
        for (int mode = 0; mode < 4; ++mode) {
            const bool coalesced = (mode & 1) != 0;
            RankRowCaches kept(100);
            RankRowCaches* caches = (mode & 2) != 0 ? &kept : nullptr;
            clear();
            const uint16_t music = 40;
            const std::string key =
                c.results[0].couple ? CoupleKey(6, 3, music) : ScoreKey(6, 3, music, c.results[0].team);
            for (const std::string& s : c.seed) exec(*db, formatString(s.c_str(), key.c_str()));
            // One traced SN, so that its trace lines show up.
            std::vector<std::unique_ptr<RankTask>> tasks;
            for (const Result& r : c.results) tasks.push_back(taskOf(r, music));
            LogCapture log;
            cfg.dwDebugSN.store(static_cast<uint32_t>(c.results[1].sn));
            if (coalesced) {
                std::vector<RankTask*> batch;
                for (const auto& t : tasks) batch.push_back(t.get());
                RankWorker::ProcessInsertTasks(batch, *db, testenv::settings(), caches);
            } else {
                for (const auto& t : tasks) {
                    RankWorker::ProcessInsertTask(*t, *db, testenv::settings(), caches);
                }
            }
            cfg.dwDebugSN.store(999999999);
            outcomes[mode] = tablesText(*db);
            lines[mode] = log.lines();
            if (mode == 2 && !c.seed.empty()) {
                EXPECT_GT(kept.heart.hits() + kept.score.hits(), 0u) << "kept rows used";
            }
        }
        for (int mode = 1; mode < 4; ++mode) {
            SCOPED_TRACE(mode);
            EXPECT_EQ(outcomes[mode], outcomes[0]);
            EXPECT_EQ(lines[mode], lines[0]);
        }
        EXPECT_NE(lines[0], "") << "the traced SN writes lines";
    }
}

// A row that another writer changed, emptied or removed after this process kept it: the next
// result reads it again and gives the row, outcome and lines of a writer that keeps nothing.
TEST_F(RankIngestTest, KeptRowChangedByAnotherWriterIsReadAgain) {
    struct Case {
        const char* name;
        bool couple;
        std::string outside;  // run between the two results, "%s" is the key
        Result second;
    };
    const Case cases[] = {
        {"couple: a better couple entered elsewhere",
         true,
         "UPDATE couple_rank_new SET m_sn1 = 31, f_sn1 = 32, HeartPoint1 = 900 WHERE keyname = '%s'",
         {true, 21, 22, 500, false}},
        {"couple: row emptied, a result that the kept row would refuse",
         true,
         "UPDATE couple_rank_new SET " + [] {
             std::string set;
             for (size_t n = 1; n <= kRankSlots; ++n) {
                 std::string k = std::to_string(n);
                 set += std::string(n > 1 ? "," : "") + "m_sn" + k + "=0,f_sn" + k + "=0,HeartPoint" + k + "=0";
             }
             return set;
         }() + " WHERE keyname = '%s'",
         {true, 21, 22, 1, false}},
        {"couple: row removed", true, "DELETE FROM couple_rank_new WHERE keyname = '%s'", {true, 21, 22, 500, false}},
        {"score: a mid flag set elsewhere",
         false,
         "UPDATE game_rank_new SET rank_mid2 = 1 WHERE keyname = '%s'",
         {false, 9, 0, 450, false}},
    };
    GameConfig& cfg = testenv::settings();
    cfg.bOutRankLog = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rows[2], lines[2];
        for (int cached = 0; cached < 2; ++cached) {
            RankRowCaches kept(100);
            clear();
            const uint16_t music = 41;
            const std::string key = c.couple ? CoupleKey(6, 3, music) : ScoreKey(6, 3, music, 0);
            // Ten entries, so that a low result enters only an emptied row.
            for (int i = 0; i < 10; ++i) {
                auto t = taskOf({c.couple, 100 + i, 200 + i, 100 + 10 * i, false}, music);
                RankWorker::ProcessInsertTask(*t, *db, cfg, cached ? &kept : nullptr);
            }
            exec(*side, formatString(c.outside.c_str(), key.c_str()));
            LogCapture log;
            cfg.dwDebugSN.store(static_cast<uint32_t>(c.second.sn));
            RankWorker::ProcessInsertTask(*taskOf(c.second, music), *db, cfg, cached ? &kept : nullptr);
            cfg.dwDebugSN.store(999999999);
            rows[cached] = tablesText(*db);
            lines[cached] = log.lines();
            if (cached) {
                EXPECT_GT(kept.heart.hits() + kept.score.hits(), 0u) << "the kept row was tried";
            }
        }
        EXPECT_EQ(rows[1], rows[0]);
        EXPECT_EQ(lines[1], lines[0]);
    }
    cfg.bOutRankLog = false;
}

// A pooled connection the server dropped while idle inside the window is handed out untested;
// the result entered on it still lands.
TEST_F(RankIngestTest, ResultOnAConnectionDroppedInsideTheIdleWindowIsEntered) {
    ConnectionPool pool;
    testenv::DbSettings s = testenv::db();
    pool.host = s.host;
    pool.user = s.user;
    pool.passwd = s.passwd;
    pool.port = s.port;
    pool.dbname = kRankDatabase;
    pool.validateIdleMs = 600000;
    pool.setPingInterval(24 * 3600 * 1000);
    ASSERT_TRUE(pool.initialize(1));
    MySqlConnection* conn = pool.GetConnect();
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Query("SELECT CONNECTION_ID()") && conn->FetchRow());
    const std::string id = conn->readstr();
    pool.ReleaseConnect(conn);
    ASSERT_GE(side->Execute("KILL CONNECTION %s", id.c_str()), 0);
    ASSERT_TRUE(testenv::waitUntil([&] {
        return side->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %s", id.c_str()) &&
               side->FetchRow() && side->readstr() == "0";
    }));

    RankQueue queue;
    auto* worker = new RankWorker(queue, pool, testenv::settings(), std::make_shared<RankWorkerShared>());  // kept by the thread registry
    orvo::ThreadManager::GetInstance().start(worker);
    queue.Push(taskOf({true, 31, 32, 77, false}, 9));
    queue.Close();
    worker->join();
    EXPECT_NE(tablesText(*db).find("[6-3-9-1,31,32,77,0"), std::string::npos) << tablesText(*db);
}

// The count includes the "." and ".." entries and the descriptor of the listing itself. They are
// the same in each call, so only differences between two counts mean something.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Entering many keys keeps no descriptor per key: at most RankLockFilesKept() lock files stay open
// between acquisitions, unlocked. A lock file that cannot be opened is logged and the key is
// still entered.
TEST_F(RankIngestTest, LockFilesKeptAreBoundedAndFailuresAreLogged) {
    const size_t before = openDescriptors();
    const int keys = static_cast<int>(RankLockFilesKept()) + 100;
    for (int music = 0; music < keys; ++music) {
        RankKeyLock lock(12, 1, music, 1, 1);
        EXPECT_TRUE(lock.fileHeld());
    }
    EXPECT_LE(openDescriptors(), before + RankLockFilesKept() + 2);
    // A kept file holds no lock: another open description of it locks at once.
    {
        orvo::Mutex other(RankLockRegistry::LockFileName(12, 1, keys - 1, 1, 1));
        EXPECT_TRUE(other.tryLock());
        other.unlock();
    }

    const std::string saved = orvo::lockDir();
    const std::string blocked = g_tempDir + "/not-a-folder";
    std::ofstream(blocked) << "x";
    orvo::setLockDir(blocked);
    LogCapture log;
    {
        RankKeyLock lock(12, 1, 1, 1, 1);
        EXPECT_FALSE(lock.fileHeld());
    }
    auto own = connect();
    EXPECT_EQ(InsertHeartRank(*own, testenv::settings(), "couple_rank_new", 1, "mm", 2, "ff", 12, 1, 1, 5, false), 1);
    orvo::setLockDir(saved);
    const std::string text = log.lines();
    EXPECT_NE(text.find("rank lock " + blocked + "/" + RankLockRegistry::LockFileName(12, 1, 1, 1, 1) + " not taken"),
              std::string::npos)
        << text;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A frozen database (here: a listener that never answers) must not hold the stop: after the
// drain bound the results still queued and the one a worker is stuck with are written to the
// failed-statement file, their number logged, and the stop goes on.
TEST_F(RankIngestTest, StopWithAFrozenDatabaseWritesTheResultsDownWithinTheBound) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    ConnectionPool& pool = testenv::pool();
    pool.host = "127.0.0.1";
    pool.port = ntohs(addr.sin_port);
    pool.connectTimeout = 2;
    pool.errorCallback = [](int32_t code, const char*, const char*) { return code; };

    const std::string failedBefore = readAll(FailedStatementFile::GetInstance().path());
    LogCapture log;
    RankWorkers workers(testenv::rankQueue(), testenv::pool(), testenv::settings());
    workers.start(1);
    RankQueue& queue = testenv::rankQueue();
    for (int i = 0; i < 5; ++i) queue.Push(taskOf({true, 50 + i, 60 + i, 10 + i, false}, static_cast<uint16_t>(i)));
    EXPECT_FALSE(workers.stop(300));
    const std::string failed = readAll(FailedStatementFile::GetInstance().path()).substr(failedBefore.size());
    size_t written = 0;
    for (size_t at = failed.find("-- result not entered: couple "); at != std::string::npos;
         at = failed.find("-- result not entered: couple ", at + 1))
        ++written;
    EXPECT_EQ(written, 5u) << failed;
    EXPECT_NE(failed.find("6-3-4-1 m_sn=54 m_nick=n54 f_sn=64 f_nick=f64 HeartPoint=14 MidMode=0"), std::string::npos)
        << failed;
    EXPECT_NE(log.lines().find("results not entered, written to the failed-statement file"), std::string::npos);
    // The stuck worker gives up on its connection after its time-outs and ends.
    EXPECT_TRUE(testenv::waitUntil([&] { return queue.Pending() == 0; }));
    ::close(listener);
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/orvo-rank-ingest-XXXXXX";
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
