// Category 3: the players' music lists in pelmar.my_music_list_opt (one row per list) and
// pelmar.my_music_list (one row per song). The request is read on the connection's strand and run
// by the query workers (protocol/QueryWorkers.h), which answer it on the connection that asked;
// list names from requests and rows go into statements only escaped.
//
// A statement that fails is never answered as "none" or "not there": where the operation has a
// result code for a failed read or write it gets that code (create -3, add and move -2 for a list
// that could not be read), and where it has none (send all lists, delete, rename, remove song) the
// request gets no reply, as when no database connection is free.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db/ConnectionPool.h"
#include "log/Logger.h"
#include "protocol/MusicListStatements.h"
#include "protocol/User.h"

using orvo::Packet;
using orvo::PacketManager;
using orvo::PacketPtr;

namespace {

// The sub-opcode of requests and replies alike. The values also index kNoConnectionLine, and
// musicListPacketProc refuses whatever lies above MUSIC_MOVE, so a new operation needs an entry
// there and a new upper bound.
enum MusicOpcode : uint8_t {
    MUSIC_SEND_ALL = 0,
    MUSIC_CREATE = 1,
    MUSIC_DELETE = 2,
    MUSIC_RENAME = 3,
    MUSIC_ADD = 4,
    MUSIC_REMOVE = 5,
    MUSIC_MOVE = 6,
};

constexpr uint8_t kMusicCategory = 3;
constexpr const char* kListDatabase = "pelmar";
// Value in the result field of a list's packet in "send all lists"; never an add-song result.
constexpr int32_t kListContent = 2;
// Most song codes sent for one list; at two bytes each, 2000 codes take 4000 bytes of the packet.
constexpr size_t kMaxCodesSent = 2000;
// The summary counts its lists in one byte.
constexpr size_t kMaxListsSent = 255;
// Line numbers of the "no connection" line, one per operation.
constexpr int kNoConnectionLine[] = {828, 947, 981, 1016, 1053, 1089, 1123};

// Text without leading digits gives 0, so an empty column reads as zero; values beyond 64 bits
// stop at the limit of the type.
int64_t decimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// A count or MaxCount: the statement ran, gave a row that could be fetched; its first column.
bool readNumber(MySqlConnection& db, int64_t& value) {
    if (db.NumRows() == 0 || !db.FetchRow()) return false;
    value = decimal(db.readstr());
    return true;
}

bool queryNumber(MySqlConnection& db, int64_t& value, const char* format, uint32_t sn, const std::string& escapedName) {
    return db.Query(format, sn, escapedName.c_str()) && readNumber(db, value);
}

bool querySongCount(MySqlConnection& db, uint32_t sn, const std::string& escapedName, int64_t& count) {
    return queryNumber(db, count, "SELECT COUNT(*) FROM my_music_list WHERE UserSN = %u AND TableName = '%s'", sn,
                       escapedName);
}

// Whether one more song fits the list: -1 the list does not exist (no MaxCount, or 0), -2 it is
// full, or it or its songs cannot be read, 1 it fits.
int32_t roomForSong(MySqlConnection& db, uint32_t sn, const std::string& escapedName) {
    if (!db.Query("SELECT MaxCount FROM my_music_list_opt WHERE UserSN = %u AND TableName = '%s'", sn,
                  escapedName.c_str())) {
        return -2;  // a failed read is not "no such list"
    }
    int64_t maxCount = 0;
    if (!readNumber(db, maxCount) || maxCount == 0) return -1;
    db.SelectDb(kListDatabase);
    int64_t count = 0;
    if (!querySongCount(db, sn, escapedName, count) || count >= maxCount) return -2;
    return 1;
}

// One statement of the rename's transaction, sent once and not through the connection's retry:
// a statement sent again after its transaction was rolled back (a deadlock) would run on its own.
int64_t executeOnce(MySqlConnection& db, const std::string& text) {
    db.FreeResult();
    if (mysql_real_query(db.handle(), text.data(), static_cast<unsigned long>(text.size())) != 0) {
        db.ReportError(text.c_str(), static_cast<int32_t>(mysql_errno(db.handle())));
        return -1;
    }
    return static_cast<int64_t>(mysql_affected_rows(db.handle()));
}

// While it lives, the client library does not open a lost connection again by itself: a statement
// of a transaction must fail with its connection, not run on a new one outside the transaction.
class NoReconnect {
public:
    explicit NoReconnect(MySqlConnection& db) : db_(db) { set(0); }
    ~NoReconnect() { set(1); }
    NoReconnect(const NoReconnect&) = delete;
    NoReconnect& operator=(const NoReconnect&) = delete;

private:
    void set(my_bool on) { mysql_options(db_.handle(), MYSQL_OPT_RECONNECT, &on); }
    MySqlConnection& db_;
};

// Renames the list with its songs in one transaction. False when a statement failed or the commit
// did not answer success: then nothing was changed (or, for a commit that lost its connection, it
// is not known), and renamed is not set. Else renamed holds the list rows renamed.
bool renameList(MySqlConnection& db, uint32_t sn, const std::string& oldEscaped, const std::string& newEscaped,
                int64_t& renamed) {
    // Started with the connection's retry: a START TRANSACTION sent again, on a connection opened
    // again, is harmless.
    if (db.ExecuteText("START TRANSACTION") < 0) return false;
    NoReconnect noReconnect(db);
    const unsigned long thread = mysql_thread_id(db.handle());
    bool ok = db.SelectDb(kListDatabase) == 0 && mysql_thread_id(db.handle()) == thread;
    int64_t list = -1;
    ok = ok && executeOnce(db, MusicRenameSongsStatement(sn, oldEscaped, newEscaped)) >= 0;
    ok = ok && (list = executeOnce(db, MusicRenameListStatement(sn, oldEscaped, newEscaped))) >= 0;
    if (!ok) {
        executeOnce(db, "ROLLBACK");
        return false;
    }
    // Sent once: a commit sent again after it failed commits nothing and would answer success.
    static constexpr char kCommit[] = "COMMIT";
    if (mysql_real_query(db.handle(), kCommit, sizeof kCommit - 1) != 0) {
        db.ReportError(kCommit, static_cast<int32_t>(mysql_errno(db.handle())));
        return false;
    }
    renamed = list;
    return true;
}

}  // namespace

bool loadMusicLists(MySqlConnection& db, std::vector<MusicListInfo>& lists, uint32_t sn) {
    db.SelectDb(kListDatabase);
    if (!db.Query("SELECT TableName , MaxCount FROM my_music_list_opt WHERE UserSN = %u", sn)) return false;
    if (db.NumRows() == 0 || !db.FetchRow()) return true;
    do {
        MusicListInfo info;
        info.name = db.readstr();
        info.MaxCount = static_cast<int32_t>(decimal(db.readstr()));
        lists.push_back(std::move(info));
    } while (db.FetchRow());

    for (MusicListInfo& list : lists) {
        if (!db.Query("SELECT MusicCode FROM my_music_list WHERE UserSN = %u AND TableName = '%s'", sn,
                      db.Escape(list.name).c_str())) {
            return false;  // not a list without songs
        }
        // One code more than the limit at most: enough to show that the list is over it.
        bool more = false;
        while ((more = db.FetchRow())) {
            list.codes.push_back(static_cast<uint16_t>(decimal(db.readstr())));
            if (static_cast<int64_t>(list.codes.size()) > list.MaxCount) break;
        }
        if (!more && mysql_errno(db.handle()) != 0) return false;  // a fetch error: the codes are not all there
    }
    return true;
}

namespace {

// One music-list request as read on the strand; the names and the code as the operation needs them.
struct MusicRequest {
    uint8_t opcode = 0;
    uint32_t ref = 0;
    uint32_t sn = 0;
    int32_t gsNo = -1;  // of the connection when the request arrived; the replies carry it
    std::string name;   // the list; the source list of a move; the old name of a rename
    std::string other;  // the new name of a rename; the target list of a move
    uint32_t code = 0;
};

void RunMusicRequest(const QueryConnection& to, const MusicRequest& req, const UserContext& context) {
    Logger& log = Logger::GetInstance();
    const ProtocolSettings& config = context.settings;
    const uint8_t opcode = req.opcode;
    const uint32_t ref = req.ref;
    const uint32_t sn = req.sn;
    // Reading a player's lists is of no use once the connection has gone; a change is made all the same.
    if (opcode == MUSIC_SEND_ALL && !to.open()) return;
    ConnectionPool& pool = context.pool;
    ConnectGuard guard(pool);
    if (!guard) {
        log.log(2, "mysql Pool IsEmpty, ConnectCount [%d]! %s %d", pool.connectionDelta.load(), "user",
                kNoConnectionLine[opcode]);
        return;
    }
    MySqlConnection& db = *guard.get();
    const bool trace = sn == context.rank.dwDebugSN.load();
    // The common reply header; op is the reply's sub-opcode.
    auto reply = [&](uint8_t op) -> PacketPtr {
        PacketPtr p = PacketManager::GetInstance().getPacket();
        if (!p) return nullptr;
        p->write8(kMusicCategory).write8(op).write32(static_cast<uint32_t>(req.gsNo));
        p->write32(ref).write32(sn);
        return p;
    };
    auto send = [&](PacketPtr p) {
        if (p) to.send(std::move(p));
    };
    if (opcode != MUSIC_SEND_ALL) db.SelectDb(kListDatabase);  // loadMusicLists selects it itself

    switch (opcode) {
        case MUSIC_SEND_ALL: {
            std::vector<MusicListInfo> lists;
            if (!loadMusicLists(db, lists, sn)) break;  // no reply: not "no lists"
            if (lists.size() > kMaxListsSent) lists.resize(kMaxListsSent);
            PacketPtr summary = reply(MUSIC_SEND_ALL);
            if (summary) {
                summary->write8(static_cast<uint8_t>(lists.size()));
                for (size_t i = 0; i < lists.size(); ++i)
                    summary->write8(static_cast<uint8_t>(i)).writeString(lists[i].name).write16(0);
            }
            send(std::move(summary));
            for (const MusicListInfo& list : lists) {
                size_t count = list.codes.size();
                if (count > kMaxCodesSent) {
                    log.log(3, "用户SN %d 歌单 table [%d] big size , limit count 2000  ", static_cast<int32_t>(sn),
                            static_cast<int>(count));
                    count = kMaxCodesSent;
                }
                PacketPtr content = reply(MUSIC_ADD);
                if (!content) continue;
                content->write32(static_cast<uint32_t>(kListContent)).writeString(list.name);
                content->write16(static_cast<uint16_t>(count));
                for (size_t i = 0; i < count; ++i) content->write16(list.codes[i]);
                send(std::move(content));
            }
            if (trace) log.log(3, "发送所有歌单 table [%d]", static_cast<int>(lists.size()));
            break;
        }
        case MUSIC_CREATE: {
            const std::string& name = req.name;
            const std::string escaped = db.Escape(name);
            int32_t result;
            int64_t owned = 0;
            if (!(db.Query("SELECT COUNT(*) FROM my_music_list_opt WHERE UserSN = %u", sn) && readNumber(db, owned))) {
                result = -3;
            } else if (owned >= config.nMaxTable) {
                result = -2;
            } else if (!db.Query("SELECT * FROM my_music_list_opt WHERE UserSN = %u AND TableName = '%s'", sn,
                                 escaped.c_str())) {
                result = -3;  // not known whether the name is taken
            } else if (db.NumRows() > 0) {
                result = -1;
            } else {
                int32_t added = db.Execute("INSERT INTO my_music_list_opt VALUES (NULL, %u, '%s', %d)", sn,
                                           escaped.c_str(), config.nMaxFavorite);
                result = added >= 1 ? 1 : -3;
            }
            PacketPtr p = reply(MUSIC_CREATE);
            if (p) p->write32(static_cast<uint32_t>(result)).writeString(name);
            send(std::move(p));
            if (trace) log.log(1, "回复 创建新歌单 请求 [%s] r %d", name.c_str(), result);
            break;
        }
        case MUSIC_DELETE: {
            const std::string& name = req.name;
            const std::string escaped = db.Escape(name);
            // The songs go first; when they cannot be counted or deleted the list stays, and a failed
            // statement gets no reply.
            if (!db.Query("SELECT COUNT(*) FROM my_music_list WHERE UserSN = %u AND TableName = '%s'", sn,
                          escaped.c_str())) {
                break;
            }
            int64_t songs = 0;
            readNumber(db, songs);
            if (songs > 0 &&
                db.Execute("DELETE FROM my_music_list WHERE UserSN = %u AND TableName = '%s'", sn, escaped.c_str()) < 0) {
                break;
            }
            int32_t deleted =
                db.Execute("DELETE FROM my_music_list_opt WHERE UserSN = %u AND TableName = '%s'", sn, escaped.c_str());
            if (deleted < 0) break;
            int32_t result = deleted >= 1 ? 1 : 0;
            PacketPtr p = reply(MUSIC_DELETE);
            if (p) p->write32(static_cast<uint32_t>(result)).writeString(name);
            send(std::move(p));
            if (trace) log.log(1, "回复 删除歌单 请求 [%s] r %d", name.c_str(), result);
            break;
        }
        case MUSIC_RENAME: {
            const std::string& oldName = req.name;
            const std::string& newName = req.other;
            const std::string oldEscaped = db.Escape(oldName);
            const std::string newEscaped = db.Escape(newName);
            int64_t renamed = 0;
            if (!renameList(db, sn, oldEscaped, newEscaped, renamed)) break;  // no reply: not "no such list"
            int32_t result = renamed >= 1 ? 1 : 0;
            PacketPtr p = reply(MUSIC_RENAME);
            if (p) p->write32(static_cast<uint32_t>(result)).writeString(oldName).writeString(newName);
            send(std::move(p));
            if (trace) log.log(1, "回复 改变歌单名 请求 [%s]-[%s] r %d", oldName.c_str(), newName.c_str(), result);
            break;
        }
        case MUSIC_ADD: {
            const std::string& name = req.name;
            const uint32_t code = req.code;
            const std::string escaped = db.Escape(name);
            int32_t result = roomForSong(db, sn, escaped);
            if (result == 1) {
                int32_t added =
                    db.Execute("INSERT INTO my_music_list VALUES (NULL, %u, '%s', %u)", sn, escaped.c_str(), code);
                result = added >= 1 ? 1 : -3;
            }
            PacketPtr p = reply(MUSIC_ADD);
            if (p) p->write32(static_cast<uint32_t>(result)).writeString(name).write32(code);
            send(std::move(p));
            if (trace) log.log(1, "回复 歌单加歌 [%s] [r %d, %d]", name.c_str(), result, static_cast<int32_t>(code));
            break;
        }
        case MUSIC_REMOVE: {
            const std::string& name = req.name;
            const uint32_t code = req.code;
            int32_t removed =
                db.Execute("DELETE FROM my_music_list WHERE UserSN = %u AND TableName = '%s' AND MusicCode = %u", sn,
                           db.Escape(name).c_str(), code);
            if (removed < 0) break;  // no reply: not "not in the list"
            int32_t result = removed >= 1 ? 1 : -1;
            PacketPtr p = reply(MUSIC_REMOVE);
            if (p) p->write32(static_cast<uint32_t>(result)).writeString(name).write32(code);
            send(std::move(p));
            if (trace) log.log(1, "回复 歌单删歌 [%s] [r %d, %d]", name.c_str(), result, static_cast<int32_t>(code));
            break;
        }
        case MUSIC_MOVE: {
            const std::string& source = req.name;
            const uint32_t code = req.code;
            const std::string& target = req.other;
            const std::string targetEscaped = db.Escape(target);
            int32_t result = roomForSong(db, sn, targetEscaped);
            if (result == 1) {
                int32_t moved = db.Execute(
                    "UPDATE my_music_list SET TableName = '%s' WHERE UserSN = %u AND "
                    "TableName = '%s' AND MusicCode = %u",
                    targetEscaped.c_str(), sn, db.Escape(source).c_str(), code);
                result = moved >= 1 ? 1 : -3;
            }
            PacketPtr p = reply(MUSIC_MOVE);
            if (p) p->write32(static_cast<uint32_t>(result)).writeString(source).write32(code).writeString(target);
            send(std::move(p));
            if (trace) {
                log.log(1, "回复 移动歌曲 [%s]->[%s] [r %d, %d]", source.c_str(), target.c_str(), result,
                        static_cast<int32_t>(code));
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

// Reads the request on the strand and leaves the work to a query worker. It returns true even for
// an unknown opcode, since recvProcess answers a false from dispatch with onError.
bool User::musicListPacketProc(Packet& packet) {
    MusicRequest req;
    req.opcode = packet.read8();
    // These four bytes are not used; the replies carry the gsNo of this connection instead.
    packet.skip(4);
    req.ref = packet.read32();
    req.sn = packet.read32();
    if (req.opcode > MUSIC_MOVE) {
        Logger::GetInstance().log(2, "MyMusicList 不支持的 opc %d  ", req.opcode);
        return true;
    }
    switch (req.opcode) {
        case MUSIC_CREATE:
        case MUSIC_DELETE:
            packet.readString(req.name);
            break;
        case MUSIC_RENAME:
            packet.readString(req.name);
            packet.readString(req.other);
            break;
        case MUSIC_ADD:
        case MUSIC_REMOVE:
            packet.readString(req.name);
            req.code = packet.read32();
            break;
        // The code sits between the two names here, and the reply repeats that order.
        case MUSIC_MOVE:
            packet.readString(req.name);
            req.code = packet.read32();
            packet.readString(req.other);
            break;
        default:
            break;
    }
    // Taken now because the session may be closed, and its gsNo cleared, before a worker gets to
    // the job.
    req.gsNo = gsNo.load(std::memory_order_relaxed);
    // The job owns the request and refers to the context, which outlives the User; it does not
    // capture this.
    postQuery([req = std::move(req), &context = context_](const QueryConnection& to) {
        RunMusicRequest(to, req, context);
    });
    return true;
}
