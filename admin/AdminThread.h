#pragma once
// The one administration thread: runs the operator's commands and the two timers of AdminActions one
// after another, so a handling pass always runs to its end before the next command or timer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "admin/AdminContext.h"
#include "admin/AdminActions.h"
#include "admin/ServiceDelivery.h"
#include "base/Thread.h"

class AdminThread : public orvo::Thread {
public:
    using Command = std::function<void(AdminActions&)>;

    struct TimerState {
        bool running = false;
        uint32_t periodMs = 0;
        uint32_t dueInMs = 0;  ///< time left to the next event, 0 when due now
    };

    /// context outlives the thread.
    AdminThread(Broadcaster broadcaster, const AdminContext& context);

    /// Queues a command for the thread; commands wait until the settings are loaded and the
    /// database pool is ready. Any thread.
    void post(Command command);

    /// Any thread.
    TimerState timer(uint32_t id) const;
    /// True while a command or a timer pass runs. Any thread.
    bool busy() const { return busy_.load(); }
    size_t pending() const;
    /// True once the settings are loaded and the pool is ready. Any thread.
    bool ready() const { return ready_.load(); }
    /// The logic; its state readers may be used from any thread.
    AdminActions& dlg() { return dlg_; }
    /// What the administration works with. Any thread.
    const AdminContext& context() const { return context_; }

    uint32_t Run() override;
    /// Asks the thread to end: a running pass ends between two rows, queued commands are dropped.
    void Stop() override;
    /// From now on the passes broadcast nothing: a packet handed to the broadcast goes back to the
    /// pool. Waits for a broadcast under way. For the stop path, so that a pass that is still
    /// running (a slow database) never reaches the sessions once they are gone. Any thread.
    void closeBroadcasts();

private:
    struct Timer {
        bool running = false;
        uint32_t periodMs = 0;
        uint32_t due = 0;  // tick of the next event
    };

    void setTimer(uint32_t id, uint32_t periodMs);
    void killTimer(uint32_t id);
    /// Waits until the predicate holds, checking now and then; false when a stop came first.
    bool waitFor(const std::function<bool()>& ready);

    void broadcast(orvo::PacketPtr packet);

    const AdminContext context_;
    Broadcaster broadcaster_;
    std::mutex broadcastLock_;       // held for a whole broadcast
    bool broadcastsClosed_ = false;  // guarded by broadcastLock_
    // With a registry: the bans and room messages of the service, ticked by this thread.
    std::unique_ptr<ServiceDelivery> delivery_;
    AdminActions dlg_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Command> commands_;  // guarded by mutex_
    Timer timers_[3];               // guarded by mutex_; entries 1 and 2 are used

    std::atomic<bool> busy_{false};
    std::atomic<bool> ready_{false};
};
