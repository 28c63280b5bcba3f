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
        // A request of another reference after it: the requests of a connection are answered in
        // order, so every frame answering the first one arrives before the second one's reply.
        ASSERT_TRUE(gs->musicCreate(header(sn, ref + 1), ""));
        std::vector<gsclient::Frame> answers;
        for (;;) {
            gsclient::Frame f;
            ASSERT_EQ(gs->receiveWhere(
                          f, [](const gsclient::Frame& fr) { return gsclient::frameCategory(fr) == 3; }, kReplyWait),
                      gsclient::RecvStatus::Ok);
            if (refOf(f) == ref + 1) break;
            answers.push_back(f);
        }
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
        if (std::string(c.name).rfind("create", 0) == 0)
            ASSERT_TRUE(forAccount("REVOKE SELECT (UserSN) ON pelmar.my_music_list_opt FROM {}"));
        grantAll();
        ASSERT_GE(db->Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u AND TableName = ''", sn), 0);
        EXPECT_EQ(stored(*db, sn), c.after);
    }
    forAccount("DROP USER IF EXISTS {}");
}

}  // namespace
