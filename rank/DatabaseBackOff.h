#pragma once
// How the ranking workers of one queue wait out a database that gave them no connection: the
// first failed try holds every worker for kFirstRetryMs, each further one for twice as long up to
// kLastRetryMs. When a hold is over one worker tries again (its turn is the probe) while the
// others wait for its outcome; a try that gets a connection ends the back-off for all.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class DatabaseBackOff {
public:
    static constexpr uint32_t kFirstRetryMs = 100;
    static constexpr uint32_t kLastRetryMs = 2000;

    DatabaseBackOff() = default;
    DatabaseBackOff(const DatabaseBackOff&) = delete;
    DatabaseBackOff& operator=(const DatabaseBackOff&) = delete;

    /// Leave to try the database. A probe that ends without an outcome (failed or succeeded), for
    /// example because its worker found the queue closed and empty, hands the probe to the next
    /// worker that waits. The thread that waited for it.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();
        /// False once the back-off is abandoned.
        explicit operator bool() const { return owner_ != nullptr; }
        /// True when this turn tries the database after a hold.
        bool probe() const { return probe_ != 0; }

    private:
        friend class DatabaseBackOff;
        Turn(DatabaseBackOff* owner, uint64_t probe) : owner_(owner), probe_(probe) {}
        DatabaseBackOff* owner_ = nullptr;
        uint64_t probe_ = 0;
    };

    /// At once while no try has failed; otherwise waits until the hold is over and no other
    /// worker is probing. An empty turn once abandoned. Any thread.
    Turn wait();
    /// A try found no connection, or its statements found the database not available now
    /// (db/SqlErrors.h): a hold starts unless one is still running (several workers failing at
    /// once make one hold), and the probe, if any, is over. Any thread.
    void failed();
    /// A try got a connection: the back-off ends. Any thread.
    void succeeded();
    /// Every wait ends at once with an empty turn, now and later (a stop that gives up). Any thread.
    void abandon();

private:
    void releaseProbe(uint64_t probe);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;               // guarded by mutex_; waits last until holdFrom_ + holdMs_
    bool probing_ = false;               // guarded by mutex_; one worker is trying after a hold
    bool abandoned_ = false;             // guarded by mutex_
    uint32_t holdFrom_ = 0;              // guarded by mutex_
    uint32_t holdMs_ = 0;                // guarded by mutex_
    uint32_t retryMs_ = kFirstRetryMs;   // guarded by mutex_; the next hold's length
    uint64_t probe_ = 0;                 // guarded by mutex_; the number of the latest probe
    std::atomic<bool> backingOff_{false};  // written under mutex_: a hold, a probe or an abandon is on
};
