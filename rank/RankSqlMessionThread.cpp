#include "rank/RankSqlMessionThread.h"

#include <mutex>
#include <vector>

#include "app/GameConfig.h"
#include "db/MySqlConnectPool.h"
#include "log/Logger.h"
#include "nilolib/Packet.h"
#include "protocol/User.h"
#include "rank/HeartRankStore.h"
#include "rank/ScoreRankStore.h"

using NILOLIB2::Packet;
using NILOLIB2::PacketManager;

namespace {

constexpr uint32_t kCountLineMs = 5000;
constexpr uint8_t kRankCategory = 2;
constexpr uint8_t kExtendedListReply = 31;

// The workers started for the process's queue; main thread only.
std::vector<RankSqlMessionThread*> g_workers;

}  // namespace

RankSqlMessionThread::RankSqlMessionThread(RankMessionPool& queue)
    : RankSqlMessionThread(queue, MySqlConnectPool::GetInstance()) {}

RankSqlMessionThread::RankSqlMessionThread(RankMessionPool& queue, MySqlConnectPool& connections)
    : queue_(queue), connections_(connections) {}

uint32_t RankSqlMessionThread::Run() {
    Logger& log = Logger::GetInstance();
    uint32_t last = NILOLIB2::getTick();
    int32_t shown = 0;
    while (!stopRequested()) {
        std::unique_ptr<RankTask> task = queue_.Take();
        if (!task) break;  // closed and drained
        CMySqlDB* db = connections_.GetConnect();
        if (!db) {
            log.log(2, "mysql Pool IsEmpty, ConnectCount [%d]!", connections_.connectCounter.load());
        } else if (task->IsQuery) {
            SendRankLists(*task, *db);
        } else {
            ProcessInsertTask(*task, *db);
        }
        task.reset();
        queue_.Finish();
        connections_.ReleaseConnect(db);

        uint32_t now = NILOLIB2::getTick();
        if (now - last >= kCountLineMs) {
            last = now;
            int32_t pending = queue_.Pending();
            if (pending != shown) {
                shown = pending;
                log.log(4, "[当前任务数] : %d", pending);
            }
        }
    }
    return 0;
}

void RankSqlMessionThread::ProcessInsertTask(const RankTask& task, CMySqlDB& db) {
    GameConfig& config = GameConfig::GetInstance();
    if (task.Couple) {
        static const char* const kTables[] = {"couple_rank_new", "couple_rank_month", "couple_rank_week"};
        for (const char* table : kTables) {
            InsertHeartRank(db, table, task.SN, task.Nick.c_str(), task.FemaleSN, task.FemaleNick.c_str(),
                            task.RoomKink, task.GameMode, task.MusicCode, task.HeartPoint, task.MidMode);
            if (!config.MuitipleRank) break;
        }
        return;
    }
    static const char* const kTables[] = {"game_rank_new", "game_rank_month", "game_rank_week"};
    for (const char* table : kTables) {
        InsertScoreRank(db, table, task.SN, task.Nick.c_str(), task.RoomKink, task.GameMode, task.MusicCode, task.Score,
                        task.MidMode, task.TeamMode);
        if (!config.MuitipleRank) break;
    }
}

void RankSqlMessionThread::SendRankLists(const RankTask& task, CMySqlDB& db) {
    if (!task.Asker || !User::servesConnection(task.Asker, task.AskerSerial)) return;

    int32_t results[3];
    Packet* packet = PacketManager::GetInstance().getPacket();
    if (!packet) return;
    packet->write8(kRankCategory).write8(kExtendedListReply);
    packet->write32(task.UserRef[0]).write32(task.UserRef[1]).write32(static_cast<uint32_t>(task.AskerSN));
    packet->write8(kExtendedListReply).write8(0).write32(task.Couple ? 1 : 0);
    if (task.Couple) {
        static const char* const kTables[] = {"couple_rank_new", "couple_rank_month", "couple_rank_week"};
        std::vector<THeartrankinfo> lists[3];
        for (int i = 0; i < 3; ++i) {
            results[i] =
                QueryHeartRank(db, kTables[i], task.AskerSN, task.RoomKink, task.GameMode, task.MusicCode, lists[i]);
            FitToTen(lists[i]);
        }
        for (int i = 0; i < 3; ++i) writeCoupleList(&db, lists[i], packet, results[i]);
    } else {
        static const char* const kTables[] = {"game_rank_new", "game_rank_month", "game_rank_week"};
        std::vector<Trankinfo> lists[3];
        for (int i = 0; i < 3; ++i) {
            results[i] = QueryScoreRank(db, kTables[i], task.AskerSN, task.RoomKink, task.GameMode, task.MusicCode,
                                        task.TeamMode, lists[i]);
            FitToTen(lists[i]);
        }
        for (int i = 0; i < 3; ++i) writeScoreList(&db, lists[i], packet, results[i]);
    }
    User::sendToConnection(task.Asker, task.AskerSerial, packet);

    if (static_cast<uint32_t>(task.AskerSN) == GameConfig::GetInstance().dwDebugSN.load()) {
        Logger::GetInstance().log(
            3, task.Couple ? "发送心数榜 总 月 周 [%d %d %d] 完成" : "发送分数榜 总 月 周 [%d %d %d] 完成", results[0],
            results[1], results[2]);
    }
}

void StartRankWorkers(uint16_t count) {
    RankMessionPool& queue = RankMessionPool::GetInstance();
    for (uint16_t i = 0; i < count; ++i) {
        auto* worker = new RankSqlMessionThread(queue);
        g_workers.push_back(worker);
        NILOLIB2::ThreadManager::GetInstance().start(worker);
    }
}

void StopRankWorkers() {
    RankMessionPool::GetInstance().Close();
    // The thread objects stay with the thread registry.
    for (RankSqlMessionThread* worker : g_workers) worker->join();
    g_workers.clear();
}
