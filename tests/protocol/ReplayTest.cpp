// orvo-replay beside a server that goes on writing down, two replays of one file at once, a link
// planted beside the file, and lines whose values do not fit their fields: the real tool on the
// real database, the lines written by the server's own failed-statement file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolTestSupport.h"
#include "log/FailedStatementFile.h"

using namespace prototest;

namespace {

/// A score result line as the server writes it down, for the key room-1-music-0.
std::string scoreLine(uint32_t room, int music, int sn, int plays, const char* tables = "game_rank_new") {
    char text[256];
    std::snprintf(text, sizeof text,
                  "-- result not entered: score %u-1-%d-0 sn=%d nick=player Score=%d MidMode=0 at=2027-01-05T04:00:00+0000 "
                  "tables=%s plays=%d",
                  room, music, sn, 1000 + music, tables, plays);
    return text;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// The tool, run with an INI of the test database.
class Replay {
public:
    Replay() : process_({}, ORVO_REPLAY_BINARY) {}
    void start(const std::string& file) { process_.start({"--ini", process_.iniPath(), file}); }
    int wait() { return process_.wait(120); }
    int run(const std::string& file) {
        start(file);
        return wait();
    }
    int exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    std::string errors() const { return process_.stderrText(); }
    std::string dir() const { return process_.dir(); }

    int code(int status) {
        status_ = status;
        return exitCode();
    }

private:
    testenv::ServerProcess process_;
    int status_ = 0;
};

class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = connectDb();
        ASSERT_TRUE(db) << "local MariaDB not reachable; run scripts/localdb start and eval its env";
    }
    void clearRoom(uint32_t room) {
        const std::string keys = " WHERE keyname LIKE '" + std::to_string(room) + "-%'";
        for (const char* t : {"couple_rank_new", "game_rank_new", "game_rank_month", "game_rank_week", "hot_music_rank"})
            ASSERT_GE(db->ExecuteText(std::string("DELETE FROM ") + t + keys), 0);
    }
    std::string countOf(const char* table, uint32_t room) {
        return scalar(*db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE keyname LIKE '" + std::to_string(room) +
                               "-%'");
    }
    std::unique_ptr<MySqlConnection> db;
};

// The server writes down lines one after another while the tool replays the file again and again:
// every line ends in the file, replayed once, and its result in the table.
TEST_F(ReplayTest, LinesWrittenDownDuringAReplayAreKept) {
    constexpr uint32_t kRoom = 840;
    constexpr int kLines = 300;
    clearRoom(kRoom);
    Replay replay;
    FailedStatementFile file;
    file.open(replay.dir());
    std::atomic<bool> done{false};
    std::thread server([&] {
        for (int i = 0; i < kLines; ++i) {
            const std::string line = scoreLine(kRoom, i, 70000 + i, 0);
            file.write(line.data(), line.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return !file.path().empty(); }));
    int replays = 0;
    while (!done) {
        const int code = replay.code(replay.run(file.path()));
        EXPECT_TRUE(code == 0) << replay.errors();
        ++replays;
    }
    server.join();
    EXPECT_EQ(replay.code(replay.run(file.path())), 0) << replay.errors();
    file.close();

    const std::string text = testenv::readFile(file.path());
    EXPECT_EQ(count(text, "-- result replayed: score "), static_cast<size_t>(kLines)) << replays << " replays";
    EXPECT_EQ(count(text, "-- result not entered: "), 0u);
    EXPECT_EQ(count(text, "logFile Begin"), 1u);
    EXPECT_EQ(count(text, "logFile End"), 1u);
    EXPECT_EQ(countOf("game_rank_new", kRoom), std::to_string(kLines));
    std::printf("%d replays while %d lines were written down\n", replays, kLines);
}

// A second replay of a file that one replay is working on refuses at once, so no play is counted
// twice; the first one enters every line.
TEST_F(ReplayTest, ASecondReplayOfTheSameFileRefuses) {
    constexpr uint32_t kRoom = 841;
    constexpr int kLines = 300;
    clearRoom(kRoom);
    Replay first, second;
    const std::string path = first.dir() + "/sql_fail.log";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < kLines; ++i) out << scoreLine(kRoom, i, 71000 + i, 1) << "\r\n";
    }
    // The first replay waits on the first play's row, which this test holds.
    const std::string held = std::to_string(kRoom) + "-1-0-0";
    ASSERT_GE(db->ExecuteText("INSERT INTO hot_music_rank (keyname, number, updatetime) VALUES ('" + held +
                              "', 0, now())"),
              0);
    auto holder = connectDb();
    ASSERT_TRUE(holder);
    ASSERT_GE(holder->ExecuteText("BEGIN"), 0);
    ASSERT_GE(holder->ExecuteText("UPDATE hot_music_rank SET number = number WHERE keyname = '" + held + "'"), 0);
    first.start(path);
    ASSERT_TRUE(waitUntil([&] {
        return scalar(*db, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO hot_music_rank%'") !=
               "0";
    }));
    EXPECT_EQ(second.code(second.run(path)), 2);
    EXPECT_NE(second.errors().find("another orvo-replay is replaying"), std::string::npos) << second.errors();
    ASSERT_GE(holder->ExecuteText("COMMIT"), 0);
    EXPECT_EQ(first.code(first.wait()), 0) << first.errors();

    EXPECT_EQ(scalar(*db, "SELECT CONCAT(COUNT(*), ':', MIN(number), ':', MAX(number)) FROM hot_music_rank WHERE keyname LIKE '" +
                              std::to_string(kRoom) + "-%'"),
              std::to_string(kLines) + ":1:1");
    // Once through, a further replay enters nothing.
    EXPECT_EQ(second.code(second.run(path)), 0) << second.errors();
    EXPECT_EQ(scalar(*db, "SELECT SUM(number) FROM hot_music_rank WHERE keyname LIKE '" + std::to_string(kRoom) + "-%'"),
              std::to_string(kLines));
}

// A link planted where the rewritten file used to be made is not followed, and the file keeps its
// mode and owner.
TEST_F(ReplayTest, TheRewrittenFileIsMadeAfreshWithTheFilesMode) {
    constexpr uint32_t kRoom = 842;
    clearRoom(kRoom);
    Replay replay;
    const std::string path = replay.dir() + "/sql_fail.log";
    const std::string target = replay.dir() + "/target";
    {
        std::ofstream(target) << "keep";
        std::ofstream out(path, std::ios::binary);
        out << scoreLine(kRoom, 1, 72001, 0) << "\r\n";
    }
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(target.c_str(), (path + ".replay").c_str()), 0);
    EXPECT_EQ(replay.code(replay.run(path)), 0) << replay.errors();
    EXPECT_EQ(testenv::readFile(target), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(count(testenv::readFile(path), "-- result replayed: "), 1u);
    EXPECT_EQ(countOf("game_rank_new", kRoom), "1");
    // No temporary file is left behind.
    EXPECT_EQ(std::system(("ls '" + replay.dir() + "' | grep -q 'sql_fail.log.replay.'").c_str()) == 0, false);
}

// A value that does not fit its field refuses the line with its reason; nothing is entered and the
// line stays for the operator.
TEST_F(ReplayTest, OutOfRangeValuesRefuseTheLine) {
    constexpr uint32_t kRoom = 843;
    clearRoom(kRoom);
    const std::string couple = "-- result not entered: couple 843-1-%s-1 m_sn=%s m_nick=mm f_sn=%s f_nick=ff HeartPoint=%s "
                               "MidMode=%s at=2027-01-05T04:00:00+0000 tables=couple_rank_new";
    struct Case {
        const char* music;
        const char* m_sn;
        const char* f_sn;
        const char* points;
        const char* mid;
        const char* reason;
    };
    const Case cases[] = {
        {"1", "4294968301", "2", "10", "0", "m_sn=4294968301 is out of range"},
        {"2", "1", "-2147483649", "10", "0", "f_sn=-2147483649 is out of range"},
        {"3", "1", "2", "-2147483649", "0", "HeartPoint=-2147483649 is out of range"},
        {"4", "1", "2", "2147483648", "0", "HeartPoint=2147483648 is out of range"},
        {"5", "1", "2", "10", "2", "MidMode=2 is out of range"},
        {"65536", "1", "2", "10", "0", "has a part out of range"},
    };
    Replay replay;
    const std::string path = replay.dir() + "/sql_fail.log";
    {
        std::ofstream out(path, std::ios::binary);
        for (const Case& c : cases) {
            char line[512];
            std::snprintf(line, sizeof line, couple.c_str(), c.music, c.m_sn, c.f_sn, c.points, c.mid);
            out << line << "\r\n";
        }
        out << "-- result not entered: score 843-256-1-0 sn=1 nick=p Score=5 MidMode=0 at=2027-01-05T04:00:00+0000 "
               "tables=game_rank_new plays=0\r\n";
        out << "-- result not entered: score 843-1-1-0 sn=4294968301 nick=p Score=5 MidMode=0 at=2027-01-05T04:00:00+0000 "
               "tables=game_rank_new plays=0\r\n";
        out << "-- result not entered: score 843-1-2-0 sn=1 nick=p Score=9223372036854775808 MidMode=0 "
               "at=2027-01-05T04:00:00+0000 tables=game_rank_new plays=0\r\n";
    }
    const std::string before = testenv::readFile(path);
    EXPECT_EQ(replay.code(replay.run(path)), 1);
    const std::string errors = replay.errors();
    for (const Case& c : cases) EXPECT_NE(errors.find(c.reason), std::string::npos) << c.reason << "\n" << errors;
    EXPECT_NE(errors.find("sn=4294968301 is out of range"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Score=9223372036854775808 is out of range"), std::string::npos) << errors;
    EXPECT_EQ(count(errors, ": refused: "), std::size(cases) + 3) << errors;
    EXPECT_EQ(testenv::readFile(path), before);
    EXPECT_EQ(countOf("couple_rank_new", kRoom), "0");
    EXPECT_EQ(countOf("game_rank_new", kRoom), "0");
}

}  // namespace
