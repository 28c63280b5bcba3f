/*
 * Takes pending rows from two tables, announces them to the game servers and marks them as
 * handled. loadPending reads a table: OnLoad publishes the result as the list that OnOK later
 * walks, while OnTimer works through its own batch at once. Either way a row reaches BanUser or
 * BroadcastRoomMessage, which offers it to hooks_.share first and otherwise sends the notice and
 * sets the mark itself. The mark keeps a row out of the next load, so a row whose mark failed is
 * loaded again. list_ and lastLoad_ are shared with reader threads under listLock_, which is not
 * held during database work.
 */
#include "admin/AdminActions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "admin/AdminLog.h"
#include "base/Charset.h"
#include "db/ConnectionPool.h"
#include "net/Packet.h"
#include "protocol/GsPackets.h"

namespace {

// The list's first column as a number: leading digits with an optional sign, anything else 0.
int32_t columnAsInt(const std::string& text) {
    return static_cast<int32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The statement sent exactly so, with its two blanks after FROM.
constexpr const char* kPendingBans = "SELECT usersn, usernick FROM  autoblock WHERE block = 0 ";

// Reads the pending rows of one table, one record per row made by readRow from the current row.
// The records are emptied only once a connection is had, so a pass without one leaves them alone.
template <typename Record, typename ReadRow>
LoadOutcome loadPending(ConnectionPool& pool, std::vector<Record>& records, const char* statement, ReadRow readRow) {
    // The guard lives until the function returns because readRow reads the current row straight
    // from its connection.
    ConnectGuard db(pool);
    if (!db) {
        ADMIN_LOG(2, "mysql Pool IsEmpty, ConnectCount [%d]!", pool.connectionDelta.load());
        return LoadOutcome::NoConnection;
    }
    records.clear();
    db->SelectDb("pelmar");
    // The statement goes in as an argument rather than as the format, so a percent sign inside it
    // is not taken for a conversion. From here on an early return leaves records empty.
    if (!db->Query("%s", statement)) return LoadOutcome::QueryFailed;
    if (db->NumRows() == 0) return LoadOutcome::NoRows;
    while (db->FetchRow()) records.push_back(readRow(*db.get()));
    return LoadOutcome::Rows;
}

}  // namespace

// Strips the blanks at both ends and then accepts digits alone: a sign, an inner blank or an empty
// text is refused. value is written only on success, so a refused text leaves the caller's
// variable as it was.
bool parseDebugSN(const std::string& text, uint32_t& value) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // 4294967295 has ten digits, so a longer text is refused before any arithmetic and v stays
    // below 10^10, far inside 64 bits. Leading zeros count towards the ten.
    if (begin == end || end - begin > 10) return false;
    uint64_t v = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    // Ten digits can still be too many: 4294967296 passes the length test and is refused here.
    if (v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

const char* debugSNRefusedText() { return "DebugSN 须为 0 到 4294967295 之间的无符号整数, 未修改"; }

AdminActions::AdminActions(ConnectionPool& pool, Hooks hooks) : pool_(pool), hooks_(std::move(hooks)) {}

// The check boxes are stored before the SN is parsed, so a refused SN does not hold back a box the
// operator has just changed. The handlers rely on this and ignore the result.
bool AdminActions::UpdateData(const TDlgControls& controls) {
    bAutoProcess.store(controls.autoProcess);
    bBan.store(controls.ban);
    bRoomBroadcast.store(controls.roomBroadcast);
    uint32_t sn = 0;
    if (!parseDebugSN(controls.debugSN, sn)) {
        AdminLog::GetInstance().note(debugSNRefusedText());
        return false;
    }
    if (hooks_.setDebugSN) hooks_.setDebugSN(sn);
    return true;
}

// The rows are read into a local vector without the lock, so threads reading the list do not wait
// for the database. The lock is taken just for the swap.
void AdminActions::OnLoad() {
    std::vector<TListRow> rows;
    LoadOutcome outcome = loadPending(pool_, rows, kPendingBans, [](MySqlConnection& db) {
        TListRow row;
        // The two reads follow the column order of kPendingBans; changing one means changing the
        // other.
        row.usersn = db.readstr();  // the column's text as read, shown as it is
        row.usernick = db.readstr();
        return row;
    });
    if (outcome == LoadOutcome::NoRows) ADMIN_LOG(2, "读取到0行!");
    std::lock_guard<std::mutex> lk(listLock_);
    // Without a connection rows is empty for lack of an answer, so the old list stays. After
    // NoRows or QueryFailed the empty vector does replace it.
    if (outcome != LoadOutcome::NoConnection) list_ = std::move(rows);
    lastLoad_ = outcome;
}

// Walks the copy that listRows returns. BanUser can reach dropHandledRows, which locks listLock_
// and erases from list_, so looping over list_ itself would invalidate the iterator, and holding
// the lock here would deadlock.
void AdminActions::OnOK() {
    // Every row listed when OK was pressed is sent once, also those that an earlier ban of the
    // same player took off the list meanwhile.
    for (const TListRow& row : listRows()) {
        if (stopping()) break;
        BanUser(columnAsInt(row.usersn), row.usernick);
        // The pause follows each row, also one taken over by the share hook: 100 rows occupy the
        // administration thread for at least 3 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(kOkPauseMs));
    }
}

void AdminActions::BanUser(int32_t usersn, const std::string& usernick) {
    // Read once, so the hook and the local path work with the same value even if the check box
    // variable changes meanwhile.
    const bool blockMember = bBan.load();
    if (hooks_.share && hooks_.share(*this, SharedItem{SharedItem::Kind::Ban, usersn, usernick, blockMember})) return;
    // The notice goes out before the mark. If the mark then fails, the row is still pending and a
    // later pass sends the notice again, rather than the row being closed without one.
    SendBan(usersn, usernick);
    MarkBan(usersn, usernick, blockMember);
}

void AdminActions::SendBan(int32_t usersn, const std::string& usernick) {
    ADMIN_LOG(5, "正在广播 踢出 SN %d Nick %s", usersn, usernick.c_str());
    send(buildKickNotice(static_cast<uint32_t>(usersn), usernick));
}

// Works on the blockMember it is given and not on bBan, so a ban carried out later keeps the
// choice made when it was picked up. Without a connection it returns false and the list keeps its
// row.
bool AdminActions::MarkBan(int32_t usersn, const std::string& usernick, bool blockMember) {
    uint64_t marked = 0;
    bool markRan = false;
    {
        ConnectGuard db(pool_);
        if (db) {
            // The escaped copy is for the quoted SQL text; the log lines and the list comparison
            // need the raw nickname.
            std::string nick = db->Escape(usernick);
            if (blockMember) {
                db->SelectDb("vexoralogin");
                // The nickname must be byte-equal: the column's collation ignores case and trailing
                // blanks and would block other accounts. An empty nickname names no account, so
                // only the SN counts then. A failed statement leaves nothing blocked, whatever the
                // client reports as affected.
                bool updated =
                    usernick.empty()
                        ? db->Query("UPDATE member SET block = 1 WHERE id = %d", usersn)
                        : db->Query("UPDATE member SET block = 1 WHERE usernick = BINARY '%s' OR id = %d", nick.c_str(),
                                    usersn);
                if (updated && db->AffectedRows() != 0) ADMIN_LOG(5, "SN %d Nick %s 已封号", usersn, usernick.c_str());
            }
            // Needed in both cases: the branch above leaves the connection on the other database,
            // and without that branch nothing has selected one yet in this call.
            db->SelectDb("pelmar");
            if (db->Query("UPDATE autoblock SET block = 1 WHERE usernick = '%s' OR usersn = %d", nick.c_str(),
                          usersn)) {
                marked = db->AffectedRows();
                markRan = true;
            }
        }
    }
    // Whether this call marked the rows or someone else did before, none is pending any more.
    if (markRan) dropHandledRows(usersn, usernick);
    if (marked != 0) {
        ADMIN_LOG(5, "设置完成");
        return true;
    }
    ADMIN_LOG(5, "未设置..");
    // No row changed, but the result still tells a statement that ran (true) from a database that
    // could not be used (false).
    return markRan;
}

void AdminActions::BroadcastRoomMessage(int32_t usersn, const std::string& msg) {
    if (hooks_.share && hooks_.share(*this, SharedItem{SharedItem::Kind::RoomMessage, usersn, msg, false})) return;
    SendRoomMessage(usersn, msg);
    MarkRoomMessage(usersn);
}

void AdminActions::SendRoomMessage(int32_t usersn, const std::string& msg) {
    ADMIN_LOG(5, "正在广播 房间消息 SN %d msg %s", usersn, msg.c_str());
    // This test concerns the log line alone; msg is passed on below at its full length.
    if (msg.size() > orvo::Packet::kMaxString)
        ADMIN_LOG(5, "room message SN %d cut from %zu to %zu bytes to fit its packet", usersn, msg.size(),
                  gbkPrefixLength(msg, orvo::Packet::kMaxString));
    send(buildRoomMessage(static_cast<uint32_t>(usersn), msg));
}

// Rows are matched by SN alone, so one call marks every message of that SN. With two loaded
// messages of one player, the first call marks both; the second may change nothing and still
// returns true because its statement ran.
bool AdminActions::MarkRoomMessage(int32_t usersn) {
    uint64_t marked = 0;
    bool markRan = false;
    {
        ConnectGuard db(pool_);
        if (db) {
            db->SelectDb("pelmar");
            if (db->Query("update broad_msg set bup = 1 WHERE `usersn` = %d ", usersn)) {
                marked = db->AffectedRows();
                markRan = true;
            }
        }
    }
    if (marked != 0) {
        ADMIN_LOG(5, "bup 设置完成");
        return true;
    }
    ADMIN_LOG(5, "bup 未设置..");
    return markRan;
}

// The outcome is dropped here. Without a connection records keeps its former content, so pass an
// empty vector, as OnTimer does, if that must read as nothing to do.
void AdminActions::LoadPendingBans(std::vector<TBlockUser>& records) {
    loadPending(pool_, records, kPendingBans, [](MySqlConnection& db) {
        TBlockUser rec;
        rec.usersn = columnAsInt(db.readstr());
        rec.usernick = db.readstr();
        return rec;
    });
}

void AdminActions::LoadRoomMessages(std::vector<TRoomMsg>& records) {
    loadPending(pool_, records, "SELECT usersn, msg FROM broad_msg WHERE bup = 0 ", [](MySqlConnection& db) {
        TRoomMsg rec;
        rec.usersn = columnAsInt(db.readstr());
        rec.msg = db.readstr();
        return rec;
    });
}

// Acts on the value UpdateData has just stored, whether or not the SN was accepted.
void AdminActions::OnAutoProcess(const TDlgControls& controls) {
    UpdateData(controls);
    if (bAutoProcess.load()) {
        // Stopping first means that ticking the box again starts a fresh period instead of relying
        // on the state of an earlier timer.
        if (hooks_.killTimer) hooks_.killTimer(kAutoProcessTimer);
        if (hooks_.setTimer) hooks_.setTimer(kAutoProcessTimer, kTimerPeriodMs);
        ADMIN_LOG(5, "自动处理已开始");
    } else {
        if (hooks_.killTimer) hooks_.killTimer(kAutoProcessTimer);
        ADMIN_LOG(5, "自动处理已关闭");
    }
}

void AdminActions::OnRoomBroadcastCheck(const TDlgControls& controls) {
    UpdateData(controls);
    if (bRoomBroadcast.load()) {
        if (hooks_.killTimer) hooks_.killTimer(kRoomBroadcastTimer);
        if (hooks_.setTimer) hooks_.setTimer(kRoomBroadcastTimer, kTimerPeriodMs);
        ADMIN_LOG(5, "房间广播已开始");
    } else {
        if (hooks_.killTimer) hooks_.killTimer(kRoomBroadcastTimer);
        ADMIN_LOG(5, "房间广播已关闭");
    }
}

// No timer is involved: the stored flag takes effect when BanUser next reads it.
void AdminActions::OnBanCheck(const TDlgControls& controls) {
    UpdateData(controls);
    if (bBan.load())
        ADMIN_LOG(5, "已设为封号");
    else
        ADMIN_LOG(5, "封号已关闭");
}

void AdminActions::OnSetDebugSN(const TDlgControls& controls) { UpdateData(controls); }

// An empty batch stands alike for no rows, a failed statement and no connection, and ends the pass
// quietly. Other ids do nothing.
void AdminActions::OnTimer(uint32_t id) {
    if (id == kAutoProcessTimer) {
        std::vector<TBlockUser> records;
        LoadPendingBans(records);
        if (records.empty()) return;
        ADMIN_LOG(6, "读取 %d 组 待处理", static_cast<int>(records.size()));
        for (const auto& rec : records) {
            // Rows not reached before a stop have not been marked by this pass, so they stay
            // pending in the table.
            if (stopping()) return;
            BanUser(rec.usersn, rec.usernick);
        }
    } else if (id == kRoomBroadcastTimer) {
        std::vector<TRoomMsg> records;
        LoadRoomMessages(records);
        if (records.empty()) return;
        ADMIN_LOG(6, "房间消息 %d 组 待处理", static_cast<int>(records.size()));
        for (const auto& rec : records) {
            if (stopping()) return;
            BroadcastRoomMessage(rec.usersn, rec.msg);
        }
    }
}

void AdminActions::dropHandledRows(int32_t usersn, const std::string& usernick) {
    std::lock_guard<std::mutex> lk(listLock_);
    std::erase_if(list_, [&](const TListRow& row) {
        // The list holds the SN as text, so it is converted the same way as when OnOK passed it
        // on: "042" and 42 match.
        return columnAsInt(row.usersn) == usersn || row.usernick == usernick;
    });
}

LoadOutcome AdminActions::lastLoad() const {
    std::lock_guard<std::mutex> lk(listLock_);
    return lastLoad_;
}

std::vector<TListRow> AdminActions::listRows() const {
    std::lock_guard<std::mutex> lk(listLock_);
    return list_;
}

std::vector<TListRow> AdminActions::listPage(size_t offset, size_t limit, size_t& total) const {
    std::lock_guard<std::mutex> lk(listLock_);
    total = list_.size();
    // total is already set, so a page past the end still reports the size. The test also keeps the
    // unsigned subtraction below from wrapping.
    if (offset >= list_.size()) return {};
    auto first = list_.begin() + static_cast<std::ptrdiff_t>(offset);
    // The last page is cut to what is left: 25 rows, offset 20 and limit 10 give 5 rows.
    return std::vector<TListRow>(first, first + static_cast<std::ptrdiff_t>(std::min(limit, list_.size() - offset)));
}

void AdminActions::send(orvo::PacketPtr packet) {
    if (!packet) return;  // no packet to be had: nothing is sent, the row is still marked below
    if (hooks_.broadcaster.sendToAll) hooks_.broadcaster.sendToAll(std::move(packet));
}
