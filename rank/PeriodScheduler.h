#pragma once
// The thread that performs the week and month resets when their boundaries pass (and, at start,
// a boundary that passed while no server ran). Its idea of now comes from the clock it is given.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rank/PeriodReset.h"
#include "rank/PeriodSchedule.h"

class ConnectionPool;
struct RankSettings;

class PeriodScheduler {
public:
    using Clock = std::function<time_t()>;

    /// server names this server in period_reset. clock gives now (time(nullptr) in the server).
    PeriodScheduler(ConnectionPool& pool, const RankSettings& settings, std::string server, Clock clock);
    ~PeriodScheduler();
    PeriodScheduler(const PeriodScheduler&) = delete;
    PeriodScheduler& operator=(const PeriodScheduler&) = delete;

    /// True when WeekReset or MonthReset is on. After construction.
    bool enabled() const { return week_.has_value() || month_.has_value(); }

    /// Starts the thread, which checks the boundaries at once and then every intervalMs. Main thread.
    void start(uint32_t intervalMs = 1000);
    /// Ends the thread (a reset under way is finished first). Main thread.
    void stop();

    /// One check: for each kind that is on, resets its tables for the period that ended at the
    /// latest boundary, unless that reset is recorded already. The first check on a database that
    /// has no record of a table only records the boundary. Returns the tables reset or failed.
    /// The scheduler's thread, or a test that has not started it.
    std::vector<TableReset> check();

private:
    void checkKind(PeriodKind kind, const PeriodRule& rule, std::vector<TableReset>& out);

    ConnectionPool& pool_;
    std::string server_;
    Clock clock_;
    std::optional<PeriodRule> week_;
    std::optional<PeriodRule> month_;
    ResetZone zone_;
    int32_t keep_;
    // The last claim known to be done per table slot; only the checking thread touches it.
    std::string done_[kPeriodTableCount];
    // After a failed reset of a kind (week 0, month 1), its next try; only the checking thread
    // touches it. A failure that lasts is then tried, and logged, once a minute, not every check.
    std::chrono::steady_clock::time_point retryAt_[2];

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
};
