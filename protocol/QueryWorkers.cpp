#include "protocol/QueryWorkers.h"

#include <algorithm>
#include <utility>

#include "base/Metrics.h"
#include "log/Logger.h"
#include "net/Packet.h"
#include "base/Thread.h"
#include "protocol/User.h"

namespace {
constexpr uint32_t kRefusalLogMs = 5000;
}  // namespace

class QueryWorkers::Worker : public orvo::Thread {
public:
    explicit Worker(QueryWorkers& owner) : owner_(owner) {}
    uint32_t Run() override {
        owner_.runWorker();
        return 0;
    }

private:
    QueryWorkers& owner_;
};

bool QueryConnection::open() const { return owner_.serves(serial_); }

bool QueryConnection::send(orvo::PacketPtr packet) const { return owner_.deliver(serial_, std::move(packet)); }

QueryWorkers::QueryWorkers(orvo::ConnectionManager& connections, size_t maxQueued)
    : connections_(connections), maxQueued_(std::max<size_t>(maxQueued, 1)) {}

// The threads hold a reference to this object, so it has to outlast them.
QueryWorkers::~QueryWorkers() { stop(UINT32_MAX); }

bool QueryWorkers::post(uint64_t serial, Job job) {
    uint64_t refused = 0;
    size_t waiting = 0;
    bool accepted = true;
    bool wake = false;
    Job dropped;  // destroyed after the lock is released
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stopping_) return false;
        bool full = queued_ >= maxQueued_;
        // A full queue still takes the job of a connection below its equal share of the queue,
        // in place of the newest job of the connection that holds the most: a few flooding
        // connections cannot shut the others out.
        if (full && makeRoomFor(serial, dropped)) full = false;
        if (full || dropped) {
            refused = refused_.fetch_add(1, std::memory_order_acq_rel) + 1;
            orvo::Metrics::Get().queriesRefused.add();
            const uint32_t now = orvo::getTick();
            if (refusalLogged_ && now - lastRefusalLog_ < kRefusalLogMs) {
                refused = 0;
            } else {
                refusalLogged_ = true;
                lastRefusalLog_ = now;
                waiting = queued_;
                const uint64_t shown = refusedShown_;
                refusedShown_ = refused;
                refused -= shown;
            }
        }
        if (full) {
            accepted = false;
        } else {
            Lane& lane = lanes_[serial];
            lane.jobs.push_back(std::move(job));
            if (!dropped) ++queued_;
            orvo::Metrics::Get().queriesQueued.store(static_cast<int64_t>(queued_), std::memory_order_relaxed);
            // A lane already running or runnable takes the job in turn; a new one wakes a worker.
            wake = !lane.running && lane.jobs.size() == 1;
            if (wake) runnable_.push_back(serial);
        }
    }
    if (refused) {
        Logger::GetInstance().log(2, "Query queue full [%d queued]: %llu queries refused, not answered",
                                  static_cast<int>(waiting), static_cast<unsigned long long>(refused));
    }
    if (wake) ready_.notify_one();
    return accepted;
}

bool QueryWorkers::makeRoomFor(uint64_t serial, Job& dropped) {
    auto mine = lanes_.find(serial);
    const size_t held = mine == lanes_.end() ? 0 : mine->second.jobs.size();
    const size_t lanes = lanes_.size() + (mine == lanes_.end() ? 1 : 0);
    if (held >= maxQueued_ / lanes) return false;  // at or above its share: the flooder's own case, O(1)
    auto longest = lanes_.end();
    for (auto it = lanes_.begin(); it != lanes_.end(); ++it)
        if (longest == lanes_.end() || it->second.jobs.size() > longest->second.jobs.size()) longest = it;
    // The longest keeps at least one job, so it stays runnable (or running) as it was.
    if (longest == lanes_.end() || longest->first == serial || longest->second.jobs.size() <= held + 1) return false;
    dropped = std::move(longest->second.jobs.back());
    longest->second.jobs.pop_back();
    return true;
}

bool QueryWorkers::take(bool wait, uint64_t& serial, Job& job) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (wait) ready_.wait(lk, [&] { return stopping_ || !runnable_.empty(); });
    if (stopping_ || runnable_.empty()) return false;
    serial = runnable_.front();
    runnable_.pop_front();
    Lane& lane = lanes_[serial];
    job = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    lane.running = true;
    --queued_;
    orvo::Metrics::Get().queriesQueued.store(static_cast<int64_t>(queued_), std::memory_order_relaxed);
    return true;
}

void QueryWorkers::done(uint64_t serial) {
    finished_.fetch_add(1, std::memory_order_acq_rel);
    // No wake-up for a lane that goes back in turn: the caller takes the next runnable job right
    // after this, without waiting, so one is always taken; waking an idle worker as well cost a
    // thread switch per reply of a busy connection and mostly found nothing left to take.
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = lanes_.find(serial);
    if (it == lanes_.end()) return;
    it->second.running = false;
    if (it->second.jobs.empty()) {
        lanes_.erase(it);
    } else {
        runnable_.push_back(serial);  // behind the lanes already waiting: connections take turns
    }
}

void QueryWorkers::runWorker() {
    uint64_t serial = 0;
    Job job;
    while (take(true, serial, job)) {
        job(QueryConnection(*this, serial));
        job = nullptr;
        done(serial);
    }
}

size_t QueryWorkers::runQueued() {
    size_t count = 0;
    uint64_t serial = 0;
    Job job;
    while (take(false, serial, job)) {
        job(QueryConnection(*this, serial));
        job = nullptr;
        done(serial);
        ++count;
    }
    return count;
}

void QueryWorkers::start(int32_t count) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = false;
    }
    {
        std::unique_lock<std::shared_mutex> lk(gate_);
        open_ = true;
    }
    for (int32_t i = 0; i < std::max(count, 1); ++i) {
        auto* worker = new Worker(*this);
        workers_.push_back(worker);
        orvo::ThreadManager::GetInstance().start(worker);
    }
}

void QueryWorkers::close() {
    std::unordered_map<uint64_t, Lane> dropped;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
        count = queued_;
        queued_ = 0;
        orvo::Metrics::Get().queriesQueued.store(0, std::memory_order_relaxed);
        runnable_.clear();
        // A running lane stays, emptied, for its worker's done().
        for (auto it = lanes_.begin(); it != lanes_.end();) {
            if (it->second.running) {
                Lane& kept = dropped[it->first];
                kept.jobs.swap(it->second.jobs);
                ++it;
            } else {
                dropped.emplace(it->first, std::move(it->second));
                it = lanes_.erase(it);
            }
        }
    }
    ready_.notify_all();
    dropped.clear();  // the jobs' captures are destroyed outside the lock
    if (count > 0) {
        Logger::GetInstance().log(0, "query workers stop: %d queued queries dropped, not answered",
                                  static_cast<int>(count));
    }
}

bool QueryWorkers::stop(uint32_t waitMs) {
    close();
    const uint32_t begun = orvo::getTick();
    std::vector<Worker*> running;  // kept: a later stop (the destructor's) waits for them again
    for (Worker* worker : workers_) {
        const uint32_t spent = orvo::getTick() - begun;
        if (!worker->joinFor(spent < waitMs ? waitMs - spent : 0)) running.push_back(worker);
    }
    workers_.swap(running);
    if (workers_.empty()) return true;
    {
        std::unique_lock<std::shared_mutex> lk(gate_);
        open_ = false;
    }
    Logger::GetInstance().log(0, "query workers stop: %d still running after %u ms, left to end on their own",
                              static_cast<int>(workers_.size()), waitMs);
    return false;
}

size_t QueryWorkers::queued() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return queued_;
}

bool QueryWorkers::serves(uint64_t serial) {
    std::shared_lock<std::shared_mutex> lk(gate_);
    return open_ && User::servesConnection(connections_, serial);
}

bool QueryWorkers::deliver(uint64_t serial, orvo::PacketPtr packet) {
    if (!packet) return false;
    std::shared_lock<std::shared_mutex> lk(gate_);
    if (!open_) return false;
    return User::sendToConnection(connections_, serial, std::move(packet));
}
