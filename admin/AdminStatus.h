#pragma once
// What the administration page shows of the running server beyond the ban and broadcast dialog:
// the status panel (connected game servers, ranking queue, database pool, results per second,
// health), the leaderboard browser, the archive browser of the week and month tables and the chart
// of the most played songs. Read-only but for one confirmed action: the reset of the week or month
// tables now.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "admin/AdminContext.h"

class HttpServer;
struct HttpRequest;
struct HttpResponse;

/// Tasks finished per second over a short window of samples (time, finished count).
class RateWindow {
public:
    static constexpr int64_t kWindowMs = 5000;

    /// Adds a sample and gives the rate over the window; negative when no earlier sample within
    /// reach tells it yet (the first poll, or the first after a long pause). Any thread.
    double add(int64_t nowMs, uint64_t finished);

private:
    struct Sample {
        int64_t ms;
        uint64_t finished;
    };
    std::mutex mutex_;
    std::deque<Sample> samples_;  // guarded by mutex_; oldest first
};

/// A leaderboard the page asks for: one ranking key and its family.
struct LeaderboardQuery {
    int32_t roomKink = 0;
    int32_t gameMode = 0;
    uint16_t musicCode = 0;
    bool couple = false;
    int32_t teamMode = 0;  ///< 0 or 1; score family only
};

/// text as an integer in [low, high]: decimal digits only (no sign, no blank), at most 10 of them,
/// or 0x and at most 8 hexadecimal digits.
bool parseBoundedInt(const std::string& text, int64_t low, int64_t high, int64_t& value);

/// Reads the leaderboard parameters (room, mode, song, family; team optional, 0 by default), each
/// an integer in its range (family also couple or score). False with the offending parameter's name and rule in error.
bool parseLeaderboardQuery(const std::function<const std::string*(const char*)>& param, LeaderboardQuery& query,
                           std::string& error);

class AdminStatus {
public:
    /// Most entries the chart of the most played songs asks for.
    static constexpr int kMaxHotMusic = 50;

    /// context outlives the object.
    explicit AdminStatus(const AdminContext& context);
    ~AdminStatus();
    AdminStatus(const AdminStatus&) = delete;
    AdminStatus& operator=(const AdminStatus&) = delete;

    using LoginCheck = std::function<bool(const HttpRequest&, HttpResponse&)>;
    /// Adds GET /api/status, /api/leaderboard, /api/archive/periods, /api/archive and
    /// /api/hotmusic, and POST /api/period-reset ({"period": "week"|"month", "confirm": true}),
    /// each behind loggedIn. Before the server listens.
    void addRoutes(HttpServer& server, LoginCheck loggedIn);

    struct Health {
        bool database = false;
        bool listener = false;
        std::string reason;  ///< empty when both hold
    };
    /// The health state, the same check as /healthz (CheckHealth), at most a second old.
    /// Request threads.
    Health health();

private:
    const AdminContext context_;
    RateWindow rate_;
};
