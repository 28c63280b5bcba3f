/*
 * Runs a background loop that compares the clock with the week and month boundaries and resets the
 * ranking tables once a boundary has passed. The thread first loads the last reset times into the
 * metrics, then calls check() until stop() is called. For a kind that is on, checkKind works out
 * the label of the ended period and uses it as the claim in period_reset, so the database decides
 * which server does the work. The labels in done_ spare later checks the database, and retryAt_
 * spaces out attempts after a failure.
 */
#include "rank/PeriodScheduler.h"

#include <chrono>

#include "base/Metrics.h"
#include "db/MySqlConnection.h"
#include "db/ConnectionPool.h"
#include "log/Logger.h"
#include "rank/RankSettings.h"

namespace {

constexpr std::chrono::seconds kRetryAfterFailure{60};

}  // namespace

PeriodScheduler::PeriodScheduler(ConnectionPool& pool, const RankSettings& settings, std::string server, Clock clock)
    : pool_(pool), server_(std::move(server)), clock_(std::move(clock)), keep_(settings.ArchiveKeep) {
    // The settings were checked at start; a value that does not parse leaves its reset off.
    if (!parseWeekReset(settings.WeekReset, week_)) week_.reset();
    if (!parseMonthReset(settings.MonthReset, month_)) month_.reset();
    if (!parseResetZone(settings.ResetTimeZone, zone_)) zone_ = ResetZone{};
}

// The thread uses this object's members, so it must be joined before they are destroyed.
PeriodScheduler::~PeriodScheduler() { stop(); }

void PeriodScheduler::start(uint32_t intervalMs) {
    if (thread_.joinable() || !enabled()) return;
    thread_ = std::thread([this, intervalMs] {
        {
            // Resets that other servers (or this one before a restart) performed.
            ConnectGuard guard(pool_);
            std::string error;
            if (guard && ensurePeriodResetTable(*guard.get(), error)) {
                std::vector<time_t> last = lastResetTimes(*guard.get());
                orvo::Metrics& metrics = orvo::Metrics::Get();
                for (size_t i = 0; i < last.size(); ++i) metrics.periodLastReset[i].store(static_cast<int64_t>(last[i]));
            }
            if (guard && !pool_.dbname.empty()) guard->SelectDb(pool_.dbname.c_str());
        }
        std::unique_lock<std::mutex> lk(mutex_);
        while (!stopping_) {
            // The mutex is free during a check, so stop() can set the flag while a reset runs;
            // join() then waits for that reset to finish.
            lk.unlock();
            check();
            lk.lock();
            // The predicate catches a stop() that came during check(), when nobody was waiting to
            // be notified.
            wake_.wait_for(lk, std::chrono::milliseconds(intervalMs), [this] { return stopping_; });
        }
    });
}

void PeriodScheduler::stop() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::vector<TableReset> PeriodScheduler::check() {
    std::vector<TableReset> out;
    if (week_) checkKind(PeriodKind::Week, *week_, out);
    if (month_) checkKind(PeriodKind::Month, *month_, out);
    return out;
}

void PeriodScheduler::checkKind(PeriodKind kind, const PeriodRule& rule, std::vector<TableReset>& out) {
    const size_t k = kind == PeriodKind::Week ? 0 : 1;
    if (std::chrono::steady_clock::now() < retryAt_[k]) return;
    const time_t now = clock_();
    const time_t boundary = lastBoundary(kind, rule, zone_, now);
    const std::string label = endedPeriodLabel(kind, rule, zone_, boundary);
    const char* const* tables = periodTablesOf(kind);
    // With "2026-W51" in both slots, checks end here without taking a connection until the label
    // changes.
    if (done_[periodTableSlot(tables[0])] == label && done_[periodTableSlot(tables[1])] == label) return;

    ConnectGuard guard(pool_);
    if (!guard) return;  // tried again at the next check
    MySqlConnection& db = *guard.get();
    std::string error;
    if (!ensurePeriodResetTable(db, error)) {
        if (!pool_.dbname.empty()) db.SelectDb(pool_.dbname.c_str());
        return;
    }
    for (int i = 0; i < 2; ++i) {
        bool failed = false;
        // A first boundary recorded here makes the reset below lose its claim and skip the table.
        // A failed lookup must not count as "no record", or a due reset would be skipped.
        if (neverReset(db, tables[i], failed) && !failed) recordFirstBoundary(db, tables[i], label, now, server_);
    }
    PeriodResetRequest request;
    request.kind = kind;
    request.label = label;
    request.claim = label;
    request.at = now;
    request.server = server_;
    request.keep = keep_;
    std::vector<TableReset> done = resetPeriodTables(db, request);
    // The pooled connection goes back with the database the pool opened it on.
    if (!pool_.dbname.empty()) db.SelectDb(pool_.dbname.c_str());
    orvo::Metrics& metrics = orvo::Metrics::Get();
    for (TableReset& t : done) {
        const int slot = periodTableSlot(t.table);
        // A table skipped because its reset was already recorded counts as done too.
        if (t.error.empty() || t.performed) done_[slot] = label;
        if (t.performed) metrics.periodLastReset[static_cast<size_t>(slot)].store(static_cast<int64_t>(now));
        // One failed table delays both tables of its kind, but not the other kind.
        if (!t.error.empty()) retryAt_[k] = std::chrono::steady_clock::now() + kRetryAfterFailure;
        // This moves t away, so it must stay the last use.
        if (t.performed || !t.error.empty()) out.push_back(std::move(t));
    }
}
