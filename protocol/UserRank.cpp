// Category 2: ranking results and list queries. Results become ranking tasks for the ranking
// workers; both list queries are answered by the query workers (protocol/QueryWorkers.h), so that
// no database work runs on the connection's strand and no query waits behind the results.

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "db/ConnectionPool.h"
#include "net/Packet.h"
#include "log/Logger.h"
#include "base/Metrics.h"
#include "protocol/ResultIntake.h"
#include "protocol/User.h"
#include "rank/HeartRankStore.h"
#include "rank/RankStatements.h"
#include "rank/ScoreRankStore.h"

using orvo::Packet;
using orvo::PacketManager;
using orvo::PacketPtr;

namespace {

enum RankOpcode : uint8_t {
    RANK_COUPLE_RESULT = 10,
    RANK_SCORE_RESULT = 11,
    RANK_LIST_QUERY = 30,
    RANK_EXTENDED_LIST_QUERY = 31,
};

// In a list query this value of the marker field says that the team mode byte after it counts. The
// plain list query accepts other values and then takes the team flag from the couple flag; the
// extended one refuses them.
constexpr uint16_t kExtendedMarker = 0xFFFF;

// The layout shared by the list query and the extended list query.
struct ListQuery {
    uint32_t ref1 = 0;
    uint32_t ref2 = 0;
    uint32_t sn = 0;
    uint32_t roomKink = 0;
    uint8_t gameMode = 0;
    uint16_t musicCode = 0;
    bool couple = false;
    uint16_t marker = 0;
    uint8_t teamMode = 0;
};

// Reads the fields in wire order, 23 bytes by the widths used, after the caller has taken the
// opcode. Each read moves the packet's position, so swapping two lines would shift the values of
// the fields that follow.
ListQuery readListQuery(Packet& p) {
    ListQuery q;
    q.ref1 = p.read32();
    q.ref2 = p.read32();
    q.sn = p.read32();
    q.roomKink = p.read32();
    q.gameMode = p.read8();
    q.musicCode = p.read16();
    q.couple = p.read8() != 0;
    q.marker = p.read16();
    q.teamMode = p.read8();
    return q;
}

// The debug number is loaded anew on each call, so two calls for the same request can differ when
// it changes in between.
bool traced(const UserContext& context, uint32_t sn) { return sn == context.rank.dwDebugSN.load(); }

constexpr uint8_t kRankCategory = 2;

// A query's time from its receipt to the end of its answer on a query worker.
void observeSince(orvo::Histogram& histogram, std::chrono::steady_clock::time_point received) {
    // The span includes the wait for a free query worker, not just the database time. Callers
    // record it after the answer function returns, so a query that ended early, with its
    // connection closed or no database connection free, is counted too.
    histogram.observe(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - received));
}

void logNoConnection(const ConnectionPool& pool) {
    Logger::GetInstance().log(2, "mysql Pool IsEmpty, ConnectCount [%d]!", pool.connectionDelta.load());
}

// The list query (30): the total table of the key, read and sent on a query worker.
void AnswerListQuery(const QueryConnection& to, const ListQuery& q, bool team, bool trace, const UserContext& context) {
    // Checked before a database connection is taken, so a query whose asker has gone does not
    // occupy one from the pool.
    if (!to.open()) return;
    Logger& log = Logger::GetInstance();
    ConnectionPool& pool = context.pool;
    // Holds the pooled connection until the function returns. It has to last beyond the ranking
    // query, because the send functions below are given db as well.
    ConnectGuard guard(pool);
    if (!guard) {
        logNoConnection(pool);
        return;
    }
    MySqlConnection* db = guard.get();
    const auto sn = static_cast<int32_t>(q.sn);
    // The wire value is unsigned and the ranking query takes it signed; the bits stay the same, so
    // 0xFFFFFFFF becomes -1.
    const auto roomKink = static_cast<int32_t>(q.roomKink);
    // The couple flag picks both the table set and the row type. The team flag matters only in the
    // score branch, so a value derived from the couple flag has no effect on a couple query.
    if (q.couple) {
        std::vector<THeartrankinfo> list;
        int32_t result =
            QueryHeartRank(*db, context.rank, kCoupleRankTables[kRankTotal], sn, roomKink, q.gameMode, q.musicCode, list);
        FitToTen(list);
        User::sendCoupleList(to, db, list, q.ref1, q.ref2, q.sn, result);
        if (trace) log.log(3, "发送心数榜 %d 完成", result);
    } else {
        std::vector<Trankinfo> list;
        int32_t result =
            QueryScoreRank(*db, context.rank, kScoreRankTables[kRankTotal], sn, roomKink, q.gameMode, q.musicCode, team ? 1 : 0,
                           list);
        FitToTen(list);
        User::sendScoreList(to, db, list, q.ref1, q.ref2, q.sn, result);
        if (trace) log.log(3, "发送分数榜 %d 完成", result);
    }
}

// The extended list query (31): the total, month and week lists of the key in one reply. Nothing
// runs and nothing is sent when the connection that asked has closed meanwhile, even if its
// session already serves another one.
void SendRankLists(const QueryConnection& to, const ListQuery& q, int32_t teamMode, const UserContext& context) {
    if (!to.open()) return;
    ConnectionPool& pool = context.pool;
    ConnectGuard guard(pool);
    if (!guard) {
        logNoConnection(pool);
        return;
    }
    MySqlConnection& db = *guard.get();
    const auto askerSN = static_cast<int32_t>(q.sn);
    const auto roomKink = static_cast<int32_t>(q.roomKink);
    // Filled by exactly one of the two branches below, with index 0 for total, 1 for month and 2
    // for week; the trace line at the end prints them in that order.
    int32_t results[3];
    // Taken before the three ranking queries, so that they do not run when there is no packet to
    // carry their result.
    PacketPtr packet = PacketManager::GetInstance().getPacket();
    if (!packet) return;
    packet->write8(kRankCategory).write8(RANK_EXTENDED_LIST_QUERY);
    packet->write32(q.ref1).write32(q.ref2).write32(q.sn);
    // The opcode is repeated in the body after the echoed references and user number, then come a
    // zero byte and the couple flag as 32 bits. The three lists follow directly, so this header
    // has to be written completely before either branch.
    packet->write8(RANK_EXTENDED_LIST_QUERY).write8(0).write32(q.couple ? 1 : 0);
    if (q.couple) {
        const auto& kTables = kCoupleRankTables;
        std::vector<THeartrankinfo> lists[3];
        for (int i = 0; i < 3; ++i) {
            results[i] = QueryHeartRank(db, context.rank, kTables[i], askerSN, roomKink, q.gameMode, q.musicCode, lists[i]);
            FitToTen(lists[i]);
        }
        // One look-up serves all three lists, so a player who appears in total, month and week is
        // asked for once. That is why the work is split into three passes: every list must be read
        // before the names are collected, and the names looked up before the first list is
        // written.
        ReplyNicks nicks;
        for (const auto& list : lists) nicks.addPlayers(list);
        nicks.lookUp(&db);
        // Lists are written in table order, each with the result of its own query.
        for (int i = 0; i < 3; ++i) writeCoupleList(nicks, lists[i], *packet, results[i]);
    } else {
        const auto& kTables = kScoreRankTables;
        std::vector<Trankinfo> lists[3];
        for (int i = 0; i < 3; ++i) {
            results[i] =
                QueryScoreRank(db, context.rank, kTables[i], askerSN, roomKink, q.gameMode, q.musicCode, teamMode, lists[i]);
            FitToTen(lists[i]);
        }
        ReplyNicks nicks;
        for (const auto& list : lists) nicks.addPlayers(list);
        nicks.lookUp(&db);
        for (int i = 0; i < 3; ++i) writeScoreList(nicks, lists[i], *packet, results[i]);
    }
    // The packet is given away here; the trace below uses only results and q.
    to.send(std::move(packet));

    if (traced(context, q.sn)) {
        Logger::GetInstance().log(
            3, q.couple ? "发送心数榜 总 月 周 [%d %d %d] 完成" : "发送分数榜 总 月 周 [%d %d %d] 完成", results[0],
            results[1], results[2]);
    }
}

}  // namespace

// Runs while the packet is being read, so it only decodes fields and hands the work on: results go
// to the result intake, queries to the query workers. Returns true for each opcode it knows, even
// when it refuses the request, and false for an unknown one.
bool User::rankPacketProc(Packet& packet) {
    Logger& log = Logger::GetInstance();
    const uint8_t opcode = packet.read8();
    switch (opcode) {
        case RANK_COUPLE_RESULT: {
            auto task = std::make_unique<RankTask>();
            // The skipped four-byte groups are not used, but they have to be stepped over for the
            // next read to start at the right field.
            packet.skip(4);
            const uint32_t maleRef = packet.read32();
            packet.skip(4);
            const uint32_t femaleRef = packet.read32();
            packet.skip(4);
            const uint32_t maleSN = packet.read32();
            // The man's number and nick go into the task's general SN and Nick fields, the woman's
            // into the Female ones. On the wire each nick follows its number directly.
            packet.readString(task->Nick);
            const uint32_t femaleSN = packet.read32();
            packet.readString(task->FemaleNick);
            task->SN = static_cast<int32_t>(maleSN);
            task->FemaleSN = static_cast<int32_t>(femaleSN);
            task->RoomKink = static_cast<int32_t>(packet.read32());
            task->GameMode = packet.read8();
            task->MusicCode = packet.read16();
            task->HeartPoint = static_cast<int32_t>(packet.read32());
            task->MidMode = packet.read8() != 0;
            task->TeamMode = packet.read8();
            task->Couple = true;
            // Either partner being the traced user is enough. The line is written before the push,
            // because the task is moved away there and can no longer be read.
            if (traced(context_, maleSN) || traced(context_, femaleSN)) {
                log.log(1,
                        "收到 心数榜 入榜请求 [user %8x-%8x,  男 %d-%s, 女 %d-%s, RoomKink %8x, GameMode %d, "
                        "MusicCode %d , HeartPoint %d, MidMode %d] 推入任务池",
                        maleRef, femaleRef, task->SN, task->Nick.c_str(), task->FemaleSN, task->FemaleNick.c_str(),
                        static_cast<uint32_t>(task->RoomKink), task->GameMode, task->MusicCode, task->HeartPoint,
                        task->MidMode ? 1 : 0);
            }
            context_.results.push(std::move(task), *connection_);
            return true;
        }
        case RANK_SCORE_RESULT: {
            auto task = std::make_unique<RankTask>();
            packet.skip(4);
            const uint32_t ref = packet.read32();
            const uint32_t sn = packet.read32();
            packet.readString(task->Nick);
            task->SN = static_cast<int32_t>(sn);
            task->RoomKink = static_cast<int32_t>(packet.read32());
            task->GameMode = packet.read8();
            task->MusicCode = packet.read16();
            // The score is read as 64 bits, unlike the 32-bit heart points of a couple result.
            task->Score = static_cast<int64_t>(packet.read64());
            task->MidMode = packet.read8() != 0;
            task->TeamMode = packet.read8();
            if (traced(context_, sn)) {
                log.log(1,
                        "收到 分数榜 入榜请求 [user %8x sn %d-%s , RoomKink %8x , GameMode %d , MusicCode %d , "
                        "Score %lld , MidMode %d] 推入任务池",
                        ref, task->SN, task->Nick.c_str(), static_cast<uint32_t>(task->RoomKink), task->GameMode,
                        task->MusicCode, static_cast<long long>(task->Score), task->MidMode ? 1 : 0);
            }
            context_.results.push(std::move(task), *connection_);
            return true;
        }
        case RANK_LIST_QUERY: {
            // Taken before decoding, so the measured latency starts at receipt and covers the time
            // spent queued.
            const auto received = std::chrono::steady_clock::now();
            const ListQuery q = readListQuery(packet);
            // Without the marker a score query reads the key of team part 0 (its Couple flag is clear).
            const bool team = q.marker == kExtendedMarker ? q.teamMode != 0 : q.couple;
            // Evaluated once and passed along, so the request line and the completion line are
            // either both written or both left out, even if the debug number changes while the
            // query waits.
            const bool trace = traced(context_, q.sn);
            if (trace) {
                log.log(3,
                        "收到 查询榜单请求 [User%8x SN %d, RoomKink %8x, GameMode %d, MusicCode %d, Couple %d "
                        "TeamMode %d]",
                        q.ref2, static_cast<int32_t>(q.sn), q.roomKink, q.gameMode, q.musicCode, q.couple ? 1 : 0,
                        team ? 1 : 0);
            }
            // The query runs later on another thread, so the decoded fields are copied into the
            // closure and the packet is not touched again. The context is captured by reference
            // and must outlive the queued query.
            postQuery([q, team, trace, received, &context = context_](const QueryConnection& to) {
                AnswerListQuery(to, q, team, trace, context);
                observeSince(orvo::Metrics::Get().listQueryLatency, received);
            });
            return true;
        }
        case RANK_EXTENDED_LIST_QUERY: {
            const ListQuery q = readListQuery(packet);
            // A request without the marker gets a log line but no reply, and it is not counted in
            // the latency histogram. It still returns true, since the opcode itself was
            // recognised.
            if (q.marker != kExtendedMarker) {
                log.log(3, "收到不符合的 查询请求 请查询 扩展版本");
                return true;
            }
            // Any nonzero team mode is reduced to 1, so a byte of 3 reads the same lists as a byte
            // of 1.
            const int32_t teamMode = q.teamMode != 0 ? 1 : 0;
            const auto received = std::chrono::steady_clock::now();
            if (traced(context_, q.sn)) {
                log.log(3,
                        "收到 查询榜单请求[User%8x SN %d,  RoomKink %8x, GameMode %d, MusicCode %d, Couple %d "
                        "TeamMode %d] 推入任务池",
                        q.ref2, static_cast<int32_t>(q.sn), q.roomKink, q.gameMode, q.musicCode, q.couple ? 1 : 0,
                        teamMode);
            }
            postQuery([q, teamMode, received, &context = context_](const QueryConnection& to) {
                SendRankLists(to, q, teamMode, context);
                observeSince(orvo::Metrics::Get().extendedQueryLatency, received);
            });
            return true;
        }
        default:
            return false;
    }
}
