#include "rank/RankSqlMessionThread.h"

#include <mutex>
#include <vector>

#include "db/MySqlConnectPool.h"
#include "db/CMySqlDB.h"
#include "log/CLogFile.h"
#include "log/Logger.h"
#include "base/Metrics.h"
#include "rank/RankInfo.h"
#include "rank/HeartRankStore.h"
#include "rank/RankStatements.h"
#include "rank/ScoreRankStore.h"

namespace {

constexpr uint32_t kCountLineMs = 5000;

}  // namespace

RankSqlMessionThread::RankSqlMessionThread(RankMessionPool& queue, MySqlConnectPool& connections,
                                           const RankSettings& settings)
    : queue_(queue), connections_(connections), settings_(settings) {}

namespace {
// Results entered together at most; the queue keeps the rest for the next take.
constexpr size_t kMaxCoalesced = 64;
}  // namespace

uint32_t RankSqlMessionThread::Run() {
    Logger& log = Logger::GetInstance();
    uint32_t last = NILOLIB2::getTick();
    int32_t shown = 0;
    while (!stopRequested()) {
        // Results are recorded as busy while the queue still holds its lock, so that a bounded
        // stop finds each result either queued or here.
        auto record = [this](const RankTask& t) {
            std::lock_guard<std::mutex> lk(busyMutex_);
            busy_.push_back(t);
        };
        std::unique_ptr<RankTask> task = queue_.Take(record);
        if (!task) break;  // closed and drained
        std::vector<std::unique_ptr<RankTask>> more = queue_.TakeSameKey(*task, kMaxCoalesced - 1, record);
        CMySqlDB* db = connections_.GetConnect();
        if (!db) {
            // Once per try: while the database is away the queue's back-off spaces the tries.
            log.log(2, "mysql Pool IsEmpty, ConnectCount [%d]!", connections_.connectCounter.load());
            std::vector<std::unique_ptr<RankTask>> results;
            results.push_back(std::move(task));
            for (auto& t : more) results.push_back(std::move(t));
            const size_t waiting = results.size();
            // The results wait in the queue for the next try, in their order of arrival and still
            // counted against its bound; they leave the busy list in the same step.
            const bool requeued = queue_.Defer(std::move(results), [this] {
                std::lock_guard<std::mutex> lk(busyMutex_);
                busy_.clear();
            });
            if (!requeued) {
                // A stop gave up on the queue: it writes down what this worker still holds.
                for (size_t i = 0; i < waiting; ++i) queue_.Finish();
                break;
            }
            continue;
        }
        queue_.ConnectionFound();
        if (more.empty()) {
            ProcessInsertTask(*task, *db, settings_, &queue_.RowCaches());
        } else {
            std::vector<const RankTask*> batch{task.get()};
            for (const auto& t : more) batch.push_back(t.get());
            ProcessInsertTasks(batch, *db, settings_, &queue_.RowCaches());
        }
        {
            std::lock_guard<std::mutex> lk(busyMutex_);
            busy_.clear();
        }
        task.reset();
        queue_.Finish();
        for (auto& t : more) {
            t.reset();
            queue_.Finish();
        }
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

void RankSqlMessionThread::ProcessInsertTask(const RankTask& task, CMySqlDB& db, const RankSettings& settings,
                                             RankRowCaches* caches) {
    ProcessInsertTasks({&task}, db, settings, caches);
}

void RankSqlMessionThread::ProcessInsertTasks(const std::vector<const RankTask*>& tasks, CMySqlDB& db,
                                              const RankSettings& config, RankRowCaches* caches) {
    if (tasks.empty()) return;
    const RankTask& head = *tasks.front();
    const int tables = config.MuitipleRank ? 3 : 1;
    // Lines per table, written result by result, table by table: the order of one-by-one entry.
    std::vector<RankLines> lines(static_cast<size_t>(tables), RankLines(tasks.size()));
    std::vector<int> outcomes;
    if (head.Couple) {
        const auto& kTables = kCoupleRankTables;
        std::vector<HeartResult> results;
        for (const RankTask* t : tasks) {
            results.push_back({t->SN, t->Nick.c_str(), t->FemaleSN, t->FemaleNick.c_str(), t->HeartPoint, t->MidMode});
        }
        for (int i = 0; i < tables; ++i) {
            InsertHeartRanks(db, config, kTables[i], head.RoomKink, head.GameMode, head.MusicCode, results, outcomes,
                             lines[i], caches ? &caches->heart : nullptr);
        }
    } else {
        const auto& kTables = kScoreRankTables;
        std::vector<ScoreResult> results;
        for (const RankTask* t : tasks) results.push_back({t->SN, t->Nick.c_str(), t->Score, t->MidMode});
        for (int i = 0; i < tables; ++i) {
            InsertScoreRanks(db, config, kTables[i], head.RoomKink, head.GameMode, head.MusicCode, head.TeamMode, results,
                             outcomes, lines[i], caches ? &caches->score : nullptr);
        }
    }
    for (size_t r = 0; r < tasks.size(); ++r) {
        for (const RankLines& table : lines) table.write(r);
    }
    // A result whose statement failed for good in any of its tables is written down whole, so
    // that the failed-statement file can enter it again; the failed statement alone may not
    // carry it (a read names only the key).
    for (size_t r = 0; r < tasks.size(); ++r) {
        bool failed = false;
        for (const RankLines& table : lines) failed = failed || table.notEntered(r);
        NILOLIB2::Metrics::Get().rankResult(head.Couple, !failed);
        if (!failed) continue;
        const std::string text = NotEnteredText(*tasks[r]);
        CLogFile::GetInstance().write(text.data(), text.size());
    }
}

RankWorkers::RankWorkers(RankMessionPool& queue, MySqlConnectPool& connections, const RankSettings& settings)
    : queue_(queue), connections_(connections), settings_(settings) {}

void RankWorkers::start(uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
        auto* worker = new RankSqlMessionThread(queue_, connections_, settings_);
        workers_.push_back(worker);
        NILOLIB2::ThreadManager::GetInstance().start(worker);
    }
}

std::vector<RankTask> RankSqlMessionThread::unfinished() {
    std::lock_guard<std::mutex> lk(busyMutex_);
    return busy_;
}

std::string NotEnteredText(const RankTask& t) {
    if (t.Couple) {
        return formatString("-- result not entered: couple %s m_sn=%d m_nick=%s f_sn=%d f_nick=%s HeartPoint=%d MidMode=%d",
                            CoupleKey(t.RoomKink, t.GameMode, t.MusicCode).c_str(), t.SN, t.Nick.c_str(), t.FemaleSN,
                            t.FemaleNick.c_str(), t.HeartPoint, t.MidMode ? 1 : 0);
    }
    return formatString("-- result not entered: score %s sn=%d nick=%s Score=%lld MidMode=%d",
                        ScoreKey(t.RoomKink, t.GameMode, t.MusicCode, t.TeamMode ? 1 : 0).c_str(), t.SN, t.Nick.c_str(),
                        static_cast<long long>(t.Score), t.MidMode ? 1 : 0);
}

bool RankWorkers::stop(uint32_t drainMs, size_t* writtenDown) {
    if (writtenDown) *writtenDown = 0;
    RankMessionPool& queue = queue_;
    queue.Close();
    const uint32_t start = NILOLIB2::getTick();
    std::vector<RankSqlMessionThread*> running;
    for (RankSqlMessionThread* worker : workers_) {
        const uint32_t spent = NILOLIB2::getTick() - start;
        if (!worker->joinFor(spent < drainMs ? drainMs - spent : 0)) running.push_back(worker);
    }
    workers_.clear();
    if (running.empty()) return true;

    // The rest is written down, so that no result is lost without a trace: the queued ones (also
    // those waiting for a database connection) are taken out here and no worker takes another;
    // the busy ones may still be in progress.
    queue.Abandon();
    std::vector<RankTask> left;
    while (std::unique_ptr<RankTask> task = queue.TryTake()) {
        left.push_back(*task);
        queue.Finish();
    }
    for (RankSqlMessionThread* worker : running) {
        for (RankTask& t : worker->unfinished()) left.push_back(std::move(t));
    }
    for (const RankTask& t : left) {
        const std::string text = NotEnteredText(t);
        CLogFile::GetInstance().write(text.data(), text.size());
    }
    Logger::GetInstance().log(0, "rank workers still busy after %u ms: %d results not entered, written to the failed-statement file",
                              drainMs, static_cast<int>(left.size()));
    if (writtenDown) *writtenDown = left.size();
    return false;
}
