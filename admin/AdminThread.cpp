/*
 * Works the AdminActions object from one thread, so that commands, timer passes and delivery ticks
 * never overlap. Other threads queue commands or read timer state under mutex_; Run takes the work
 * out, releases the mutex and calls into dlg_, which reaches back through the hooks set in the
 * constructor. Broadcasts have a lock of their own, so they can be shut off while a pass still
 * runs.
 */
#include "admin/AdminThread.h"

#include <algorithm>
#include <utility>

#include "db/ConnectionPool.h"
#include "net/Packet.h"

namespace {

// Signed distance from now to a tick, right across the 32-bit wrap.
int32_t ticksUntil(uint32_t tick, uint32_t now) { return static_cast<int32_t>(tick - now); }

constexpr uint32_t kDeliveryTickMs = 1000;

}  // namespace

// The hooks lock mutex_ and use timers_, both built after dlg_, so dlg_ may call them only once
// this constructor is done. Without a registry delivery_ stays null and sharing an item answers
// false.
AdminThread::AdminThread(Broadcaster broadcaster, const AdminContext& context)
    : context_(context),
      broadcaster_(std::move(broadcaster)),
      delivery_(context.registry ? std::make_unique<ServiceDelivery>(context.pool, *context.registry) : nullptr),
      dlg_(context.pool, AdminActions::Hooks{Broadcaster{[this](orvo::PacketPtr packet) { broadcast(std::move(packet)); }},
                          [this](uint32_t id, uint32_t ms) { setTimer(id, ms); },
                          [this](uint32_t id) { killTimer(id); }, [this] { return stopRequested(); },
                          [this](uint32_t sn) { context_.rank.dwDebugSN.store(sn); },
                          [this](AdminActions& dlg, const SharedItem& item) {
                              return delivery_ && delivery_->share(dlg, item);
                          }}) {}

// Keeps the lock through sendToAll, which is what makes closeBroadcasts wait; sendToAll must not
// call back into either method.
void AdminThread::broadcast(orvo::PacketPtr packet) {
    std::lock_guard<std::mutex> lk(broadcastLock_);
    if (!broadcastsClosed_ && broadcaster_.sendToAll) broadcaster_.sendToAll(std::move(packet));
}

void AdminThread::closeBroadcasts() {
    std::lock_guard<std::mutex> lk(broadcastLock_);
    broadcastsClosed_ = true;
}

void AdminThread::post(Command command) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        commands_.push_back(std::move(command));
    }
    wake_.notify_one();
}

size_t AdminThread::pending() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return commands_.size();
}

AdminThread::TimerState AdminThread::timer(uint32_t id) const {
    TimerState state;
    if (id < 1 || id > 2) return state;
    std::lock_guard<std::mutex> lk(mutex_);
    const Timer& t = timers_[id];
    state.running = t.running;
    state.periodMs = t.periodMs;
    if (t.running) {
        int32_t left = ticksUntil(t.due, orvo::getTick());
        state.dueInMs = left > 0 ? static_cast<uint32_t>(left) : 0;
    }
    return state;
}

// Also restarts a running timer, with a full period to its first event. No wake-up is given: Run
// works out its wait anew after a pass and sleeps at most 1000 ms.
void AdminThread::setTimer(uint32_t id, uint32_t periodMs) {
    if (id < 1 || id > 2) return;
    std::lock_guard<std::mutex> lk(mutex_);
    timers_[id] = Timer{true, periodMs, orvo::getTick() + periodMs};
}

void AdminThread::killTimer(uint32_t id) {
    if (id < 1 || id > 2) return;
    std::lock_guard<std::mutex> lk(mutex_);
    timers_[id].running = false;
}

void AdminThread::Stop() {
    Thread::Stop();
    // Without the lock the notification could fall between Run's look at the stop flag and its
    // sleep and be lost, and the thread would sleep out its wait.
    std::lock_guard<std::mutex> lk(mutex_);
    wake_.notify_all();
}

bool AdminThread::waitFor(const std::function<bool()>& ready) {
    while (!ready())
        if (waitStop(50)) return false;
    return true;
}

uint32_t AdminThread::Run() {
    // The server starts the thread once its settings are loaded and its pool is open; a thread
    // started earlier shows nothing and touches no database until both are there.
    if (!waitFor([this] { return context_.settings.loaded(); })) return 0;
    if (!waitFor([this] { return context_.pool.initialized(); })) return 0;
    ready_.store(true);

    std::unique_lock<std::mutex> lk(mutex_);
    uint32_t nextDelivery = orvo::getTick();
    while (!stopRequested()) {
        if (delivery_ && ticksUntil(nextDelivery, orvo::getTick()) <= 0) {
            // What the other servers' passes left for this one, between commands and timers.
            nextDelivery = orvo::getTick() + kDeliveryTickMs;
            // Delivery, commands and OnTimer all run with the mutex released: setTimer and
            // killTimer lock it again, which would deadlock, and post would block for a whole
            // pass.
            lk.unlock();
            delivery_->tick(dlg_);
            lk.lock();
            continue;
        }
        if (!commands_.empty()) {
            // Commands come before timers, as clicks come before timer messages.
            Command command = std::move(commands_.front());
            commands_.pop_front();
            busy_.store(true);
            lk.unlock();
            command(dlg_);
            busy_.store(false);
            lk.lock();
            continue;
        }
        uint32_t now = orvo::getTick();
        uint32_t fire = 0;
        int32_t wait = 1000;
        for (uint32_t id = 1; id <= 2; ++id) {
            Timer& t = timers_[id];
            if (!t.running) continue;
            int32_t left = ticksUntil(t.due, now);
            // One timer at most fires in a round, the lower id first; a second one that is due
            // keeps its tick for a later round.
            if (left <= 0 && fire == 0) {
                fire = id;
                // Missed events are not made up: a pass that outlasts the period delays the next.
                t.due += t.periodMs;
                // With period 1000 and due 5000, a check at 5300 leaves 6000 and keeps the beat;
                // at 7300 the 6000 is past too, so the next event is 8300.
                if (ticksUntil(t.due, now) <= 0) t.due = now + t.periodMs;
            } else if (left < wait) {
                wait = left > 0 ? left : 0;
            }
        }
        if (fire != 0) {
            busy_.store(true);
            lk.unlock();
            dlg_.OnTimer(fire);
            busy_.store(false);
            lk.lock();
            continue;
        }
        // No timer is due here, so wait is at least 0, as clamp requires. A delivery due in 400 ms
        // cuts a wait of 900 to 400.
        if (delivery_) wait = std::clamp<int32_t>(ticksUntil(nextDelivery, now), 0, wait);
        wake_.wait_for(lk, std::chrono::milliseconds(wait),
                       [this] { return !commands_.empty() || stopRequested(); });
    }
    return 0;
}
