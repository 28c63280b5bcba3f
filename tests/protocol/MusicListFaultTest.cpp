// Category 3 when one of its statements fails, against the real binary and the test database: the
// server runs as an account of its own whose rights on the two music-list tables are taken away
// one at a time, so that exactly the statements that need that right fail. A failed statement is
// never answered as "no lists", "no such list" or "not in the list"; a rename that fails half way
// leaves both tables as they were.

#include <gtest/gtest.h>

#include <functional>

#include "ProtocolTestSupport.h"

using namespace prototest;
using gsclient::MusicHeader;

namespace {

constexpr const char* kUser = "orvo_music_fault";
constexpr const char* kPassword = "music-fault-pw";
constexpr const char* kHosts[] = {"127.0.0.1", "localhost"};
constexpr uint32_t kGsNo = 3;

/// Runs a statement as the test database's administrator.
bool asAdmin(const std::string& sql) {
    std::unique_ptr<MySqlConnection> db = connectDb();
    return db && db->ExecuteText(sql) >= 0;
}

/// The same statement for the account at each of its hosts; "{}" stands for the account.
bool forAccount(const std::string& sql) {
    bool ok = true;
    for (const char* host : kHosts) {
        std::string text = sql;
        text.replace(text.find("{}"), 2, std::string("'") + kUser + "'@'" + host + "'");
        ok = asAdmin(text) && ok;
    }
    return ok;
}

/// Rights on the two tables only, granted per table, so that one right on one table can be taken.
void grantAll() {
    for (const char* table : {"my_music_list_opt", "my_music_list"})
        ASSERT_TRUE(forAccount(std::string("GRANT SELECT, INSERT, UPDATE, DELETE ON pelmar.") + table + " TO {}"));
    // The server keeps a row of its own there; not part of what is tested.
    ASSERT_TRUE(forAccount("GRANT CREATE, SELECT, INSERT, UPDATE, DELETE ON pelmar.server_registry TO {}"));
}

void makeAccount() {
    forAccount("DROP USER IF EXISTS {}");
    ASSERT_TRUE(forAccount(std::string("CREATE USER {} IDENTIFIED BY '") + kPassword + "'"));
    grantAll();
}

MusicHeader header(uint32_t sn, uint32_t ref) {
    MusicHeader h;
    h.ref = ref;
    h.userSn = sn;
    return h;
}

using Lists = std::map<std::string, std::vector<int>>;

/// The player's lists and their sorted codes, from the tables; songs of a name without a list
/// row come under "?" and the name.
Lists stored(MySqlConnection& db, uint32_t sn) {
    Lists out;
    const std::string where = " WHERE UserSN = " + std::to_string(sn);
    for (auto& row : rows(db, "SELECT TableName FROM my_music_list_opt" + where, 1)) out[row[0]];
    for (auto& row : rows(db, "SELECT TableName, MusicCode FROM my_music_list" + where, 2))
        out[out.count(row[0]) ? row[0] : "?" + row[0]].push_back(std::stoi(row[1]));
    for (auto& [name, codes] : out) std::sort(codes.begin(), codes.end());
    return out;
}

/// The reference in a music-list frame's header (after length, category, sub-opcode, GS number).
uint32_t refOf(const gsclient::Frame& f) {
    if (f.size() < 12) return 0;
    return uint32_t(f[8]) | uint32_t(f[9]) << 8 | uint32_t(f[10]) << 16 | uint32_t(f[11]) << 24;
}

/// Sends a request of reference marker (create an empty name) and gathers the category 3 frames
/// that arrive before its reply: the requests of a connection are answered in order, so these are
/// all the frames that answer the requests sent before it.
bool answersBefore(gsclient::Client& gs, uint32_t sn, uint32_t marker, std::vector<gsclient::Frame>& answers) {
    if (!gs.musicCreate(header(sn, marker), "")) return false;
    for (;;) {
        gsclient::Frame f;
        if (gs.receiveWhere(f, [](const gsclient::Frame& fr) { return gsclient::frameCategory(fr) == 3; },
                            kReplyWait) != gsclient::RecvStatus::Ok) {
            return false;
        }
        if (refOf(f) == marker) return true;
        answers.push_back(f);
    }
}

constexpr int32_t kNoReply = 100;  // not a result code: the request must go unanswered

struct Case {
    const char* name;
    const char* revoke;  // "<right> ON <table>": taken before the request, given back after it
    std::function<bool(gsclient::Client&, const MusicHeader&)> send;
    uint8_t op;
    int32_t expected;  // the reply's result, or kNoReply
    Lists after;       // the player's lists afterwards (seeded: "a" with 1 and 2, "b" empty)
};

TEST(MusicListFaults, AFailedStatementIsNeverAnsweredAsNoneAndRenameIsAllOrNothing) {
    makeAccount();
    auto db = connectDb();
    ASSERT_TRUE(db);
    Server server({{"MYSQL", {{"user", kUser}, {"passwd", kPassword}}}, {"SET", {{"nMaxFavorite", "3"}}}});
    ASSERT_TRUE(server.ready()) << server.process().stdoutText();
    auto gs = server.connect(kGsNo);
    ASSERT_TRUE(gs);

    const Lists seeded = {{"a", {1, 2}}, {"b", {}}};
    const Case cases[] = {
        {"send all, lists unreadable", "SELECT ON pelmar.my_music_list_opt",
         [](auto& c, auto& h) { return c.musicSendAll(h); }, gsclient::kMusicSendAll, kNoReply, seeded},
        {"send all, songs unreadable", "SELECT ON pelmar.my_music_list",
         [](auto& c, auto& h) { return c.musicSendAll(h); }, gsclient::kMusicSendAll, kNoReply, seeded},
        {"create, name look-up fails", "SELECT ON pelmar.my_music_list_opt",
         [](auto& c, auto& h) { return c.musicCreate(h, "a"); }, gsclient::kMusicCreate, -3, seeded},
        {"delete, songs cannot be deleted", "DELETE ON pelmar.my_music_list",
         [](auto& c, auto& h) { return c.musicDelete(h, "a"); }, gsclient::kMusicDelete, kNoReply, seeded},
        {"delete, list cannot be deleted", "DELETE ON pelmar.my_music_list_opt",
         [](auto& c, auto& h) { return c.musicDelete(h, "a"); }, gsclient::kMusicDelete, kNoReply,
         Lists{{"a", {}}, {"b", {}}}},
        {"rename, list cannot be renamed", "UPDATE ON pelmar.my_music_list_opt",
         [](auto& c, auto& h) { return c.musicRename(h, "a", "c"); }, gsclient::kMusicRename, kNoReply, seeded},
        {"rename, songs cannot be moved", "UPDATE ON pelmar.my_music_list",
         [](auto& c, auto& h) { return c.musicRename(h, "a", "c"); }, gsclient::kMusicRename, kNoReply, seeded},
        {"add, list unreadable", "SELECT ON pelmar.my_music_list_opt",
         [](auto& c, auto& h) { return c.musicAdd(h, "a", 3); }, gsclient::kMusicAdd, -2, seeded},
        {"move, target unreadable", "SELECT ON pelmar.my_music_list_opt",
         [](auto& c, auto& h) { return c.musicMove(h, "a", 1, "b"); }, gsclient::kMusicMove, -2, seeded},
        {"remove, song cannot be deleted", "DELETE ON pelmar.my_music_list",
         [](auto& c, auto& h) { return c.musicRemove(h, "a", 1); }, gsclient::kMusicRemove, kNoReply, seeded},
    };
    uint32_t sn = 7000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++sn;
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u", sn), 0);
        ASSERT_GE(db->Execute("DELETE FROM my_music_list WHERE UserSN = %u", sn), 0);
        ASSERT_EQ(db->Execute("INSERT INTO my_music_list_opt VALUES (NULL, %u, 'a', 3), (NULL, %u, 'b', 3)", sn, sn), 2);
        ASSERT_EQ(db->Execute("INSERT INTO my_music_list VALUES (NULL, %u, 'a', 1), (NULL, %u, 'a', 2)", sn, sn), 2);

        ASSERT_TRUE(forAccount(std::string("REVOKE ") + c.revoke + " FROM {}"));
        if (std::string(c.name).rfind("create", 0) == 0) {
            // Counting the lists still works; only the look-up of the name (all columns) fails.
            ASSERT_TRUE(forAccount("GRANT SELECT (UserSN) ON pelmar.my_music_list_opt TO {}"));
        }
        const uint32_t ref = 0xFA000000u + sn;
        ASSERT_TRUE(c.send(*gs, header(sn, ref)));
        std::vector<gsclient::Frame> answers;
        ASSERT_TRUE(answersBefore(*gs, sn, ref + 1, answers));
        if (c.expected == kNoReply) {
            EXPECT_TRUE(answers.empty()) << "answered: sub-opcode " << int(gsclient::frameSubOpcode(answers[0]));
        } else {
            ASSERT_EQ(answers.size(), 1u);
            auto r = gsclient::decodeMusicResult(answers[0]);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->header.ref, ref);
            EXPECT_EQ(r->op, c.op);
            EXPECT_EQ(r->result, c.expected);
        }
        if (std::string(c.name).rfind("create", 0) == 0) {
            ASSERT_TRUE(forAccount("REVOKE SELECT (UserSN) ON pelmar.my_music_list_opt FROM {}"));
        }
        grantAll();
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u AND TableName = ''", sn), 0);
        EXPECT_EQ(stored(*db, sn), c.after);
    }
    forAccount("DROP USER IF EXISTS {}");
}

/// The server's connection that runs a statement beginning with prefix, 0 while there is none.
std::string serverConnectionRunning(MySqlConnection& db, const std::string& prefix) {
    return scalar(db, std::string("SELECT IFNULL(MAX(id), 0) FROM information_schema.processlist WHERE user = '") +
                          kUser + "' AND info LIKE '" + prefix + "%'");
}

// The rename's second statement fails after its first has moved the songs: once as the victim of a
// deadlock (which rolls back the whole transaction, so the statement must not be sent again on its
// own), once because its connection is killed (the client library must not open a new one for
// it). Either way the list and its songs keep their name, and the request is not answered; the
// connection serves the next request.
TEST(MusicListFaults, ARenameThatFailsAfterMovingTheSongsLeavesBothTables) {
    makeAccount();
    auto db = connectDb();
    ASSERT_TRUE(db);
    Server server({{"MYSQL", {{"user", kUser}, {"passwd", kPassword}}}});
    ASSERT_TRUE(server.ready()) << server.process().stdoutText();
    auto gs = server.connect(kGsNo);
    ASSERT_TRUE(gs);

    const Lists seeded = {{"a", {1, 2}}, {"b", {}}};
    const uint32_t filler = 7900;  // list rows that make the other transaction the larger one
    for (bool deadlock : {true, false}) {
        SCOPED_TRACE(deadlock ? "deadlock" : "killed connection");
        const uint32_t sn = deadlock ? 7801 : 7802;
        for (uint32_t who : {sn, filler}) {
            ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u", who), 0);
            ASSERT_GE(db->Execute("DELETE FROM my_music_list WHERE UserSN = %u", who), 0);
        }
        ASSERT_EQ(db->Execute("INSERT INTO my_music_list_opt VALUES (NULL, %u, 'a', 3), (NULL, %u, 'b', 3)", sn, sn), 2);
        ASSERT_EQ(db->Execute("INSERT INTO my_music_list VALUES (NULL, %u, 'a', 1), (NULL, %u, 'a', 2)", sn, sn), 2);
        // Another transaction holds the list's row (and nothing of the songs' table), so the rename
        // moves the songs and then waits at its second statement.
        auto other = connectDb();
        ASSERT_TRUE(other);
        ASSERT_GE(other->ExecuteText("START TRANSACTION"), 0);
        std::string many;
        for (int i = 0; i < 50; ++i)
            many += std::string(i ? "," : "") + "(NULL, " + std::to_string(filler) + ", 'f" + std::to_string(i) + "', 1)";
        ASSERT_EQ(other->Execute("INSERT INTO my_music_list_opt VALUES %s", many.c_str()), 50);
        ASSERT_EQ(other->Execute("UPDATE my_music_list_opt SET MaxCount = 4 WHERE UserSN = %u AND TableName = 'a'", sn),
                  1);
        const uint32_t ref = 0xFB000000u + sn;
        ASSERT_TRUE(gs->musicRename(header(sn, ref), "a", "c"));
        std::string waiting;
        ASSERT_TRUE(waitUntil([&] {
            waiting = serverConnectionRunning(*db, "UPDATE my_music_list_opt SET TableName");
            return waiting != "0" && !waiting.empty();
        }));
        if (deadlock) {
            // Wants the songs the rename has moved: the smaller transaction, the rename, is undone.
            ASSERT_GE(other->Execute("UPDATE my_music_list SET MusicCode = MusicCode WHERE UserSN = %u", sn), 0);
        } else {
            ASSERT_GE(db->ExecuteText("KILL " + waiting), 0);
        }
        ASSERT_GE(other->ExecuteText("ROLLBACK"), 0);

        std::vector<gsclient::Frame> answers;
        ASSERT_TRUE(answersBefore(*gs, sn, ref + 1, answers));
        EXPECT_TRUE(answers.empty()) << "answered: sub-opcode " << int(gsclient::frameSubOpcode(answers[0]));
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u AND TableName = ''", sn), 0);
        EXPECT_EQ(stored(*db, sn), seeded);
    }
    forAccount("DROP USER IF EXISTS {}");
}

}  // namespace
