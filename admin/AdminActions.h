#pragma once
// The ban and broadcast logic behind the administration page: loads pending bans and room
// messages from the database, pushes kick and room-message notices to every game server and marks
// the rows done, by the operator's command or on the two 8-second timers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "admin/Broadcaster.h"

class ConnectionPool;

/// One row of `autoblock` with block = 0.
struct TBlockUser {
    int32_t usersn = 0;
    std::string usernick;  ///< GBK
};

/// One row of `broad_msg` with bup = 0.
struct TRoomMsg {
    int32_t usersn = 0;
    std::string msg;  ///< GBK
};

/// One row of the list: the texts of its two columns "usersn" and "usernick" (GBK).
struct TListRow {
    std::string usersn;
    std::string usernick;
};

/// The values of the page's controls when the operator acted: the three check boxes and the text
/// of the DebugSN box.
struct TDlgControls {
    bool autoProcess = false;
    bool ban = false;
    bool roomBroadcast = false;
    std::string debugSN;  ///< as typed (UTF-8 or ASCII digits)
};

/// How the last OnLoad ended, for the page: a load that could not reach the database is shown as
/// such rather than as an empty list.
enum class LoadOutcome {
    None,          ///< no load yet
    Rows,          ///< the list holds the pending bans read
    NoRows,        ///< the table has no pending ban
    NoConnection,  ///< no connection to be had; the list kept its rows
    QueryFailed,   ///< the statement failed; the list was emptied
};

/// A pending row handed to the service's delivery: a ban (payload the nickname) or a room
/// message (payload the message), both GBK.
struct SharedItem {
    enum class Kind { Ban, RoomMessage };
    Kind kind = Kind::Ban;
    int32_t usersn = 0;
    std::string payload;
    bool blockMember = false;  ///< a ban also blocks the account (the ban check box when picked up)
};

/// True when text is an unsigned 32-bit decimal number (blanks around it allowed).
bool parseDebugSN(const std::string& text, uint32_t& value);
/// The operator's message when the DebugSN text is refused (GBK).
const char* debugSNRefusedText();

class AdminActions {
public:
    static constexpr uint32_t kAutoProcessTimer = 1;
    static constexpr uint32_t kRoomBroadcastTimer = 2;
    static constexpr uint32_t kTimerPeriodMs = 8000;
    static constexpr uint32_t kOkPauseMs = 30;

    struct Hooks {
        Broadcaster broadcaster;
        /// Starts (or restarts) timer id with the period; it then calls OnTimer(id) on this
        /// object's thread every period.
        std::function<void(uint32_t id, uint32_t periodMs)> setTimer;
        std::function<void(uint32_t id)> killTimer;
        /// True once the administration is being stopped: a pass over many rows ends between two
        /// rows. Unset: never.
        std::function<bool()> stopRequested;
        /// Takes a new traced SN (SET dwDebugSN) from the page. Unset: the SN is checked only.
        std::function<void(uint32_t sn)> setDebugSN;
        /// Offers a pending row to the delivery across the servers of the service; true when it
        /// took the row over (it then sends and marks through the Send and Mark operations),
        /// false when this server handles it alone, as the only live server. Unset: alone.
        std::function<bool(AdminActions& dlg, const SharedItem& item)> share;
    };

    /// pool lends the connections of the loads and marks; it outlives this object.
    AdminActions(ConnectionPool& pool, Hooks hooks);

    // Event handlers. All run on the administration thread, one at a time.
    void OnLoad();
    void OnOK();
    void OnAutoProcess(const TDlgControls& controls);
    void OnBanCheck(const TDlgControls& controls);
    void OnRoomBroadcastCheck(const TDlgControls& controls);
    void OnSetDebugSN(const TDlgControls& controls);
    void OnTimer(uint32_t id);

    // Operations of the handlers. Administration thread.
    void LoadPendingBans(std::vector<TBlockUser>& records);
    void LoadRoomMessages(std::vector<TRoomMsg>& records);
    void BanUser(int32_t usersn, const std::string& usernick);
    void BroadcastRoomMessage(int32_t usersn, const std::string& msg);
    /// The two halves of BanUser and BroadcastRoomMessage: the notice to this server's game
    /// servers, and the marks of the row as handled, each with its log lines. A mark is true when
    /// its statement ran (whether or not it changed a row), false when the database did not take it.
    void SendBan(int32_t usersn, const std::string& usernick);
    bool MarkBan(int32_t usersn, const std::string& usernick, bool blockMember);
    void SendRoomMessage(int32_t usersn, const std::string& msg);
    bool MarkRoomMessage(int32_t usersn);

    /// The list's rows as they stand. Any thread.
    std::vector<TListRow> listRows() const;
    /// At most limit rows of the list from offset on, and in total how many it holds. Any thread.
    std::vector<TListRow> listPage(size_t offset, size_t limit, size_t& total) const;
    /// How the last load ended. Any thread.
    LoadOutcome lastLoad() const;

    // The check boxes' variables: written by the administration thread, read by any thread.
    std::atomic<bool> bAutoProcess{false};
    std::atomic<bool> bBan{false};
    std::atomic<bool> bRoomBroadcast{false};

private:
    /// Reads the controls into their variables; a DebugSN text that is no unsigned number is
    /// refused with a message to the operator and dwDebugSN keeps its value.
    bool UpdateData(const TDlgControls& controls);
    /// Takes the rows of a ban that the database no longer holds as pending (its mark statement
    /// ran) off the list: the same SN or the same nickname, as the mark statement matches them.
    void dropHandledRows(int32_t usersn, const std::string& usernick);
    /// Hands a built notice to the broadcast; a null packet is passed over.
    void send(orvo::PacketPtr packet);
    bool stopping() const { return hooks_.stopRequested && hooks_.stopRequested(); }

    ConnectionPool& pool_;
    Hooks hooks_;
    mutable std::mutex listLock_;
    std::vector<TListRow> list_;  // guarded by listLock_; changed only by the administration thread
    LoadOutcome lastLoad_ = LoadOutcome::None;  // guarded by listLock_
};
