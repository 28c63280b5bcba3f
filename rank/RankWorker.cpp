#include "rank/RankWorker.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "db/ConnectionPool.h"
#include "db/MySqlConnection.h"
#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "base/Charset.h"
#include "base/Metrics.h"
#include "rank/HotMusicCounter.h"
#include "rank/RankInfo.h"
#include "rank/HeartRankStore.h"
#include "rank/RankStatements.h"
#include "rank/ScoreRankStore.h"
#include "rank/ResultJournal.h"

namespace {

constexpr uint32_t kCountLineMs = 5000;

}  // namespace

bool SameRankKey(const RankTask& a, const RankTask& b) {
    if (a.Couple != b.Couple) return false;
    if (a.RoomKink != b.RoomKink || a.GameMode != b.GameMode || a.MusicCode != b.MusicCode) return false;
    return a.Couple || (a.TeamMode != 0) == (b.TeamMode != 0);
}

RankWorker::RankWorker(RankQueue& queue, ConnectionPool& connections, const RankSettings& settings,
                       std::shared_ptr<RankWorkerShared> shared)
    : queue_(queue), connections_(connections), settings_(settings), shared_(std::move(shared)) {}

namespace {
// Results entered together at most; the queue keeps the rest for the next take.
constexpr size_t kMaxCoalesced = 64;
}  // namespace

uint32_t RankWorker::Run() {
    Logger& log = Logger::GetInstance();
    uint32_t last = orvo::getTick();
    int32_t shown = 0;
    while (!stopRequested()) {
        const DatabaseBackOff::Turn turn = shared_->backOff.wait();
        if (!turn) break;  // a stop gave up
        // Results are recorded as busy while the queue still holds its lock, so that a bounded
        // stop finds each result either queued or here.
        auto record = [this](const RankTask& t) {
            std::lock_guard<std::mutex> lk(busyMutex_);
            busy_.push_back(t);
        };
        RankLease head = queue_.Take(record);
        if (!head) break;  // closed and drained, or abandoned
        std::vector<RankLease> results;
        results.push_back(std::move(head));
        const RankTask& key = *results.front();
        for (RankLease& t : queue_.TakeWhere([&key](const RankTask& t) { return SameRankKey(key, t); },
                                             kMaxCoalesced - 1, record)) {
            results.push_back(std::move(t));
        }

        MySqlConnection* db = connections_.GetConnect();
        std::vector<bool> waits(results.size(), true);
        if (!db) {
            // Once per try: while the database is away the back-off spaces the tries.
            log.log(2, "mysql Pool IsEmpty, ConnectCount [%d]!", connections_.connectionDelta.load());
        } else {
            shared_->backOff.succeeded();
            std::vector<RankTask*> batch;
            for (const RankLease& t : results) batch.push_back(t.get());
            waits = ProcessInsertTasks(batch, *db, settings_, &shared_->rowCaches, shared_->journal);
            // A connection whose statements met a database that was not available, or that could
            // not select its database, is closed: the next hand-out opens a fresh one.
            if (std::find(waits.begin(), waits.end(), true) != waits.end()) {
                connections_.Discard(db);
            } else {
                connections_.ReleaseConnect(db);
            }
        }

        // The finished results leave the busy list, and their leases finish them; the others wait
        // in the queue for the next try, in their order of arrival and still counted against its
        // bound.
        // Those that are through are marked in the journal first (entered, or written down).
        if (ResultJournal* journal = shared_->journal) {
            std::vector<uint64_t> through;
            std::vector<RankTask*> waiting;
            for (size_t r = 0; r < results.size(); ++r) {
                if (!waits[r]) through.push_back(results[r]->JournalId);
                else waiting.push_back(results[r].get());
            }
            journal->markProgress(waiting);
            journal->markDone(through);
        }
        std::vector<RankLease> again;
        for (size_t r = 0; r < results.size(); ++r) {
            if (waits[r]) {
                again.push_back(std::move(results[r]));
                continue;
            }
            {
                std::lock_guard<std::mutex> lk(busyMutex_);
                const uint64_t order = results[r]->QueueOrder;
                busy_.erase(std::remove_if(busy_.begin(), busy_.end(),
                                           [order](const RankTask& t) { return t.QueueOrder == order; }),
                            busy_.end());
            }
            results[r].reset();
        }
        if (!again.empty()) {
            // The busy list then holds exactly the results that wait; they leave it in the step
            // that queues them again.
            {
                std::lock_guard<std::mutex> lk(busyMutex_);
                busy_.clear();
                for (const RankLease& t : again) busy_.push_back(*t);
            }
            // The hold starts before the results are back, so that no other worker tries them at once.
            shared_->backOff.failed();
            const bool requeued = queue_.PutBack(std::move(again), [this] {
                std::lock_guard<std::mutex> lk(busyMutex_);
                busy_.clear();
            });
            // A stop gave up on the queue: it writes down what this worker still holds.
            if (!requeued) break;
            continue;
        }

        uint32_t now = orvo::getTick();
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

void RankWorker::ProcessInsertTask(const RankTask& task, MySqlConnection& db, const RankSettings& settings,
                                             RankRowCaches* caches) {
    RankTask copy = task;
    ProcessInsertTasks({&copy}, db, settings, caches, nullptr);
}

namespace {

uint8_t tableBit(int table) { return static_cast<uint8_t>(1u << table); }

}  // namespace

std::vector<bool> RankWorker::ProcessInsertTasks(const std::vector<RankTask*>& tasks, MySqlConnection& db,
                                                           const RankSettings& config, RankRowCaches* caches,
                                                           ResultJournal* journal) {
    std::vector<bool> waits(tasks.size(), false);
    if (tasks.empty()) return waits;
    const RankTask& head = *tasks.front();
    const int tables = RankTablesInUse(config);
    // Lines per table, written result by result, table by table: the order of one-by-one entry.
    std::vector<RankLines> lines(static_cast<size_t>(tables), RankLines(tasks.size()));
    for (int i = 0; i < tables; ++i) {
        const uint8_t bit = tableBit(i);
        // The results still to be entered into this table (a result that waited for the database
        // is not entered again where it already was).
        std::vector<size_t> todo;
        for (size_t r = 0; r < tasks.size(); ++r) {
            if (!waits[r] && !((tasks[r]->EnteredTables | tasks[r]->FailedTables) & bit)) todo.push_back(r);
        }
        if (todo.empty()) continue;
        RankLines table(todo.size());
        std::vector<EntryOutcome> outcomes;
        std::vector<PlayCount> plays;
        if (head.Couple) {
            std::vector<HeartResult> results;
            for (size_t r : todo) {
                const RankTask* t = tasks[r];
                results.push_back({t->SN, t->Nick.c_str(), t->FemaleSN, t->FemaleNick.c_str(), t->HeartPoint, t->MidMode});
            }
            InsertHeartRanks(db, config, kCoupleRankTables[i], head.RoomKink, head.GameMode, head.MusicCode, results,
                             outcomes, table, caches ? &caches->heart : nullptr);
        } else {
            std::vector<ScoreResult> results;
            std::vector<RankTask*> counting;
            for (size_t r : todo) {
                RankTask* t = tasks[r];
                results.push_back({t->SN, t->Nick.c_str(), t->Score, t->MidMode, !(t->CountedTables & bit)});
                if (!(t->CountedTables & bit)) counting.push_back(t);
            }
            // A count sent and never answered (the process ended meanwhile) is taken as counted
            // by the next start: the journal knows it was sent.
            // The database is selected first (the store's selection then costs nothing), so that
            // the next statement the connection sends is the first count.
            if (journal && config.bUpHotMusicRank && !counting.empty() && db.SelectDb(kRankDatabase) == 0)
                journal->markCounting(counting, bit);
            InsertScoreRanks(db, config, kScoreRankTables[i], head.RoomKink, head.GameMode, head.MusicCode, head.TeamMode,
                             results, outcomes, table, caches ? &caches->score : nullptr, &plays);
        }
        bool databaseAway = false;
        // Each table's counts are on record as soon as they are answered.
        if (journal && !head.Couple && config.bUpHotMusicRank) {
            for (size_t k = 0; k < todo.size() && k < plays.size(); ++k)
                if (plays[k] == PlayCount::Counted) tasks[todo[k]]->CountedTables |= bit;
            std::vector<RankTask*> answered;
            for (size_t r : todo) answered.push_back(tasks[r]);
            journal->markProgress(answered, bit);
        }
        for (size_t k = 0; k < todo.size(); ++k) {
            RankTask& t = *tasks[todo[k]];
            for (const auto& [channel, text] : table.of(k)) lines[static_cast<size_t>(i)].add(todo[k], channel, text);
            if (k < plays.size() && plays[k] == PlayCount::Counted) t.CountedTables |= bit;
            if (k < plays.size() && plays[k] == PlayCount::Failed) t.FailedPlays |= bit;
            if (table.retry(k)) {
                waits[todo[k]] = true;
                databaseAway = true;
            } else if (table.notEntered(k)) {
                t.FailedTables |= bit;
            } else {
                t.EnteredTables |= bit;
            }
        }
        // The database is not available: the results not yet through every table wait too.
        if (databaseAway) {
            for (size_t r = 0; r < tasks.size(); ++r) {
                const uint8_t done = tasks[r]->EnteredTables | tasks[r]->FailedTables;
                for (int j = i + 1; j < tables; ++j) {
                    if (!(done & tableBit(j))) waits[r] = true;
                }
            }
        }
    }
    for (size_t r = 0; r < tasks.size(); ++r) {
        for (const RankLines& table : lines) table.write(r);
    }
    // A finished result that was not entered into every table, or whose play could not be counted,
    // is written down whole, with the tables and plays still missing, so that the failed-statement
    // file can enter it again; the failed statement alone may not carry it (a read names only the
    // key).
    for (size_t r = 0; r < tasks.size(); ++r) {
        if (waits[r]) continue;
        const RankTask& t = *tasks[r];
        const bool failed = t.FailedTables != 0 || t.FailedPlays != 0;
        orvo::Metrics::Get().rankResult(head.Couple, !failed);
        if (failed) WriteNotEntered(t, config);
    }
    return waits;
}

RankWorkers::RankWorkers(RankQueue& queue, ConnectionPool& connections, const RankSettings& settings)
    : queue_(queue), connections_(connections), settings_(settings) {}

void RankWorkers::start(uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
        auto* worker = new RankWorker(queue_, connections_, settings_, shared_);
        workers_.push_back(worker);
        orvo::ThreadManager::GetInstance().start(worker);
    }
}

std::vector<RankTask> RankWorker::unfinished() {
    std::lock_guard<std::mutex> lk(busyMutex_);
    return busy_;
}

int RankTablesInUse(const RankSettings& settings) { return settings.MuitipleRank ? 3 : 1; }

std::string NotEnteredText(const RankTask& t, const RankSettings& settings) {
    const int tables = RankTablesInUse(settings);
    const auto& names = t.Couple ? kCoupleRankTables : kScoreRankTables;
    std::string missing;
    int plays = 0;
    for (int i = 0; i < tables; ++i) {
        if (!(t.EnteredTables & tableBit(i))) {
            if (!missing.empty()) missing += ',';
            missing += names[i];
        }
        if (!t.Couple && settings.bUpHotMusicRank && !(t.CountedTables & tableBit(i))) ++plays;
    }
    char at[32] = "-";
    const time_t received = static_cast<time_t>(t.ReceivedAt);
    struct tm local{};
    if (t.ReceivedAt > 0 && localtime_r(&received, &local)) std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S%z", &local);
    if (t.Couple) {
        return formatString(
            "-- result not entered: couple %s m_sn=%d m_nick=%s f_sn=%d f_nick=%s HeartPoint=%d MidMode=%d at=%s tables=%s",
            CoupleKey(t.RoomKink, t.GameMode, t.MusicCode).c_str(), t.SN, escapeWord(t.Nick).c_str(), t.FemaleSN,
            escapeWord(t.FemaleNick).c_str(), t.HeartPoint, t.MidMode ? 1 : 0, at, missing.c_str());
    }
    return formatString("-- result not entered: score %s sn=%d nick=%s Score=%lld MidMode=%d at=%s tables=%s plays=%d",
                        ScoreKey(t.RoomKink, t.GameMode, t.MusicCode, t.TeamMode ? 1 : 0).c_str(), t.SN,
                        escapeWord(t.Nick).c_str(), static_cast<long long>(t.Score), t.MidMode ? 1 : 0, at,
                        missing.c_str(), plays);
}

void WriteNotEntered(const RankTask& task, const RankSettings& settings) {
    const std::string text = NotEnteredText(task, settings);
    FailedStatementFile::GetInstance().write(text.data(), text.size());
    orvo::Metrics::Get().resultsWrittenDown.add();
}

bool RankWorkers::stop(uint32_t drainMs, size_t* writtenDown) {
    if (writtenDown) *writtenDown = 0;
    RankQueue& queue = queue_;
    queue.Close();
    const uint32_t start = orvo::getTick();
    std::vector<RankWorker*> running;
    for (RankWorker* worker : workers_) {
        const uint32_t spent = orvo::getTick() - start;
        if (!worker->joinFor(spent < drainMs ? drainMs - spent : 0)) running.push_back(worker);
    }
    workers_.clear();
    if (running.empty()) return true;

    // The rest is written down, so that no result is lost without a trace: the queued ones (also
    // those waiting for a database connection) are taken out here and no worker takes another;
    // the busy ones may still be in progress.
    queue.Abandon();
    shared_->backOff.abandon();
    std::vector<RankTask> left;
    while (RankLease task = queue.TryTake()) left.push_back(*task);
    for (RankWorker* worker : running) {
        for (RankTask& t : worker->unfinished()) left.push_back(std::move(t));
    }
    std::vector<uint64_t> ids;
    for (const RankTask& t : left) {
        WriteNotEntered(t, settings_);
        ids.push_back(t.JournalId);
    }
    // Written down, they leave the journal: the next start must not enter them a second time.
    if (ResultJournal* journal = shared_->journal) {
        journal->markDone(ids);
        journal->sync();
    }
    Logger::GetInstance().log(0, "rank workers still busy after %u ms: %d results not entered, written to the failed-statement file",
                              drainMs, static_cast<int>(left.size()));
    if (writtenDown) *writtenDown = left.size();
    return false;
}
