#pragma once
// The game-server session: the protocol's state of one game-server connection (the server
// information it is greeted with, the registration deadline, packet framing, dispatch by category,
// the GS number, the relays), and the set of the sessions of one server.
//
// A session is made by the connection callback (gsConnectionCallback) on its connection's strand
// when the connection is accepted; the connection's message and close callbacks hold it, and it
// holds its connection. Its connection's close lets the callbacks go and takes the session out of
// the server's GsSessions, which ends both.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/Connection.h"
#include "net/ConnectionManager.h"
#include "net/Packet.h"
#include "protocol/MessageProcedure.h"
#include "protocol/ProtocolSettings.h"
#include "protocol/QueryWorkers.h"
#include "protocol/RelayLimiter.h"
#include "rank/RankInfo.h"
#include "rank/RankSettings.h"

class MySqlConnection;
class ConnectionPool;
class ResultIntake;
class User;

/// The game-server sessions of one server, in the order their connections were accepted: what the
/// relays, the broadcasts and the administration walk. The application makes one; it outlives
/// every session.
class GsSessions {
public:
    GsSessions() = default;
    GsSessions(const GsSessions&) = delete;
    GsSessions& operator=(const GsSessions&) = delete;

    /// Calls visit(user) for every session whose connection is open, holding the set's lock for
    /// the whole walk. visit may send, but must not close a connection in place or walk the set
    /// again. Any thread.
    template <typename Visit>
    void forEach(Visit&& visit);
    /// Sessions in the set, their connections open or closing. Any thread.
    size_t size() const;

private:
    friend class User;
    /// A session joins once greeted, and leaves at its connection's close. Its strand.
    void add(std::shared_ptr<User> user);
    void remove(const User* user);

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<User>> users_;  // guarded by lock_
};

/// What the game-server sessions work with: their settings, the database pool of the queries,
/// the intake of the ranking queue (protocol/ResultIntake.h), the query workers and the set the
/// sessions join. The application makes one; it outlives every User made with it.
struct UserContext {
    const ProtocolSettings& settings;
    const RankSettings& rank;
    ConnectionPool& pool;
    ResultIntake& results;
    QueryWorkers& queries;
    GsSessions& sessions;
};

class User : public MessageProcedure, public std::enable_shared_from_this<User> {
public:
    /// Largest packet a game server may send, length word included; smallest is 3.
    static constexpr int kMaxPacketLength = 2048;
    static constexpr int kMinPacketLength = 3;

    /// The session of connection. Handler entries 1 (gsPacketProc), 2 (rankPacketProc) and 3
    /// (musicListPacketProc); gsNo -1. The connection's strand.
    User(const UserContext& context, orvo::ConnectionPtr connection);
    ~User() override;

    /// Greets the game server with the server information (1, 7, 0 and the host's description),
    /// joins the set of sessions and, when the connection's manager checks its connections, gives
    /// it the manager's AcceptTimeout to register (category 1, opcode 1); one that has not
    /// registered by then is closed. Always true. Strand.
    bool onAccept();
    /// Cuts the held bytes of the connection's receive buffer into packets and dispatches each,
    /// then posts the next receive; closes the connection on a framing error. Strand.
    void recvProcess(uint32_t bytes, int channel);
    /// The connection has closed: clears active, reports the refused relays and leaves the set of
    /// sessions. Strand.
    void onClosed();
    /// Logs the connection's error line and asks a worker to close it. Any thread.
    void onError(const char* location, int line, uint32_t key) { connection_->onError(location, line, key); }
    /// Sets the channel of this session's lines and of its connection's. Strand.
    void setLogChannel(int channel) override;

    /// The connection this session serves, for as long as the session lives. Any thread.
    orvo::Connection& connection() const { return *connection_; }

    /// Category 1: registration, keep-alive and the relays to the other game servers. Strand.
    bool gsPacketProc(orvo::Packet& packet);
    /// Category 2: ranking results and queries (protocol/UserRank.cpp). Results go to the ranking
    /// queue, queries to the query workers; no database work here. Strand.
    bool rankPacketProc(orvo::Packet& packet);
    /// Category 3: music lists (protocol/UserMusicList.cpp), run by the query workers. Strand.
    bool musicListPacketProc(orvo::Packet& packet);

    /// List reply (2, 30) of the couple family to the connection that asked: the references, sn,
    /// family 1 and one list block of its first ten entries (blanks for missing ones).
    /// db (or null) serves the nickname look-up, one statement for the whole list. Query worker.
    static void sendCoupleList(const QueryConnection& to, MySqlConnection* db, const std::vector<THeartrankinfo>& list,
                               uint32_t ref1, uint32_t ref2, uint32_t sn, int32_t result);
    /// The same for the score family (family 0). Query worker.
    static void sendScoreList(const QueryConnection& to, MySqlConnection* db, const std::vector<Trankinfo>& list,
                              uint32_t ref1, uint32_t ref2, uint32_t sn, int32_t result);

    /// True while the connection with this serial is open. It is found by the serial in constant
    /// time; a closed one is not found, and serials are never reused. Any thread.
    static bool servesConnection(orvo::ConnectionManager& connections, uint64_t serial);
    /// Sends the built packet on the connection with this serial if it is still open (found as in
    /// servesConnection). True when queued; the packet goes back to the pool either way. Any
    /// thread.
    static bool sendToConnection(orvo::ConnectionManager& connections, uint64_t serial, orvo::PacketPtr packet);

    /// 1 while the connection is open and has sent a packet; 0 before and after its close.
    std::atomic<int32_t> active{0};
    /// The peer has registered (category 1, opcode 1). Written on the strand, read by monitoring.
    std::atomic<bool> LoginCompleted{false};
    /// The GS number the peer registered with; kUnregistered until it registers. Written on the
    /// strand, read by any thread.
    std::atomic<int32_t> gsNo{kUnregistered};
    static constexpr int32_t kUnregistered = -1;

private:
    /// The registration deadline has passed: closes the connection unless it has registered. Strand.
    void registrationDue(uint32_t timeout);

    /// Hands a query of this connection to the query workers (QueryWorkers::post); the replies of
    /// one connection keep the order of its requests. Strand.
    void postQuery(QueryWorkers::Job job);

    /// True when this connection may relay now (setting nRelayRate); a refused relay is dropped
    /// and counted, and the count is logged on channel 2 once a minute at most. Strand.
    bool relayAllowed();
    /// Logs the refused relays not reported yet. Strand.
    void reportRefusedRelays(uint64_t count);
    /// Relays a category-1 frame of opcode with these fields to the other game servers. Inside a
    /// receive it joins the relays made so far by that receive, which go out together when it is
    /// done (flushRelays): one walk of the sessions and one append per session for all of them,
    /// each session getting them in the order they were made. Strand.
    template <typename... Fields>
    void relayToOtherGs(uint8_t opcode, Fields... fields);
    /// Sends the gathered relays to every open session of the set whose gsNo differs from this
    /// one's, under the set's lock. Before gsNo changes and at the end of every receive. Strand.
    void flushRelays();

    std::vector<uint8_t> relayBatch_;  // strand; whole frames
    uint32_t relayBatchFrames_ = 0;    // strand
    bool receiving_ = false;           // strand; inside recvProcess

    const UserContext& context_;
    const orvo::ConnectionPtr connection_;
    RelayLimiter relayLimiter_;  // strand
};

template <typename Visit>
void GsSessions::forEach(Visit&& visit) {
    std::lock_guard<std::mutex> lk(lock_);
    for (const std::shared_ptr<User>& user : users_)
        if (user->connection().connected()) visit(*user);
}

/// The connection callback of the server: makes the User of each new connection with context
/// (which must outlive every connection) and hands it the connection's receives and close; false
/// (the connection is refused) when no User could be made. The connection's strand.
orvo::Connection::ConnectionCallback gsConnectionCallback(const UserContext& context);

/// The nickname a ranking reply shows for sn: "虚位以待" for SN 0; storedNick without a
/// connection, when the look-up fails or finds no row; else the UserNick of the player's userinfo
/// row, read on whatever database db has selected. The thread that holds db.
std::string getUserNick(MySqlConnection* db, uint32_t sn, const std::string& storedNick);

/// The nicknames a ranking reply shows, read for all of its players with one statement. The
/// thread that holds the connection.
class ReplyNicks {
public:
    /// Adds the players of the first ten entries of a list (SN 0 and repeats are skipped).
    void addPlayers(const std::vector<THeartrankinfo>& list);
    void addPlayers(const std::vector<Trankinfo>& list);
    void add(uint32_t sn);
    /// SELECT UserSN, UserNick FROM vexora.userinfo WHERE UserSN IN (the players added).
    std::string statement() const;
    /// Reads the current nicknames of the players added with one statement on db (none without
    /// a connection or without players). A failed statement finds nobody. A statement slower
    /// than 1000 ms is logged on channel 5 with the SNs it asked for.
    void lookUp(MySqlConnection* db);
    /// "虚位以待" for SN 0; the current nickname when the look-up found the player (empty for a
    /// NULL one); else storedNick.
    std::string nickOf(uint32_t sn, const std::string& storedNick) const;

private:
    std::vector<uint32_t> sns_;
    std::unordered_map<uint32_t, std::string> found_;
};

/// Appends one list block of couple entries: count 10, the first ten entries (blanks for missing
/// ones) with the nicknames of nicks, the result code.
void writeCoupleList(const ReplyNicks& nicks, const std::vector<THeartrankinfo>& list, orvo::Packet& packet,
                     int32_t result);
/// The same with score entries.
void writeScoreList(const ReplyNicks& nicks, const std::vector<Trankinfo>& list, orvo::Packet& packet,
                    int32_t result);

/// One music list of a player as sent by "send all lists".
struct MusicListInfo {
    std::string name;  ///< GBK, as stored
    int32_t MaxCount = 0;
    std::vector<uint16_t> codes;  ///< at most MaxCount + 1, in the order the database gives them
};

/// Reads the player's lists from pelmar (selected on db) with their codes. False when a statement
/// or a fetch failed: then lists is not what the tables hold. The thread that holds db.
bool loadMusicLists(MySqlConnection& db, std::vector<MusicListInfo>& lists, uint32_t sn);
