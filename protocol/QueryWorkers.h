#pragma once
// The query workers: the list queries, the extended list queries (with their nickname look-ups)
// and the music-list operations of the game servers run on a small pool of threads of their own,
// so that a slow or frozen database never holds up a network thread (relays, keep-alives,
// registrations and accepts go on), and queries never wait behind queued ranking results.
//
// Jobs of one connection run one at a time, in the order they were posted: its replies keep the
// order of its requests. Connections take turns, one job each, so a busy one does not starve the
// others.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "net/Packet.h"

class QueryWorkers;
namespace orvo {
class ConnectionManager;
}

/// The connection a query came from, as its job sees it: its serial, by which the connection
/// manager finds it while it is open. The connection may close while the job waits or runs; its
/// serial is never given to another.
class QueryConnection {
public:
    /// True while the connection that asked is open. Query worker.
    bool open() const;
    /// Sends the built packet on the connection that asked if it is still open. True when queued;
    /// the packet goes back to the pool either way. Query worker.
    bool send(orvo::PacketPtr packet) const;

private:
    friend class QueryWorkers;
    QueryConnection(QueryWorkers& owner, uint64_t serial) : owner_(owner), serial_(serial) {}

    QueryWorkers& owner_;
    uint64_t serial_;
};

class QueryWorkers {
public:
    /// Jobs waiting at most; a post beyond is refused.
    static constexpr size_t kDefaultMaxQueued = 20000;
    /// Threads when the setting nQueryThreads is absent. A reply costs two statements (the row,
    /// then all its nicknames at once), so a worker mostly waits on the database: four of them
    /// keep the database of a two-core machine busy while the ranking workers enter results,
    /// and two or six answered no more there (list_query_bench). Each holds one pooled
    /// connection while it answers: four of the default ConnectCount of 20, beside the ranking
    /// workers' and the administration's, so no query opens a connection beyond the pool.
    static constexpr int32_t kDefaultThreads = 4;

    /// One query: runs on a query worker, takes its own database connection and replies through
    /// the connection it is given.
    using Job = std::function<void(const QueryConnection&)>;

    /// Workers whose replies go to the connections of connections, which outlives them (or their
    /// stop: a stopped worker reaches no connection).
    explicit QueryWorkers(orvo::ConnectionManager& connections, size_t maxQueued = kDefaultMaxQueued);
    /// Stops without a time limit.
    ~QueryWorkers();
    QueryWorkers(const QueryWorkers&) = delete;
    QueryWorkers& operator=(const QueryWorkers&) = delete;

    /// Queues the job of the connection with this serial. False when the queue is full (logged on
    /// channel 2 at most every 5 s, with the refused count) or stopped: the job is then destroyed
    /// unrun. A full queue still takes the job of a connection that holds less than its equal
    /// share (the bound over the connections with queued jobs), dropping the newest job of the
    /// connection that holds the most instead (counted and logged as refused, never answered):
    /// a flooding connection refuses its own queries, not the others'. Jobs may be posted before
    /// start. Any thread.
    bool post(uint64_t serial, Job job);

    /// Starts count threads (at least one) through the thread registry; reopens the queue after
    /// a stop. Main thread.
    void start(int32_t count);
    /// Refuses later posts, drops the queued jobs (logged on channel 0 when there were any) and
    /// wakes the idle threads; does not wait. Main thread, stop path.
    void close();
    /// close, then waits up to waitMs for the running jobs to end. A job still running then (a
    /// frozen database) is left to end on its own, and nothing it sends reaches a connection any
    /// more. True when every thread has ended. Main thread, stop path.
    bool stop(uint32_t waitMs);

    /// Runs every queued job on the calling thread, in the workers' order; the number run. For
    /// processes that start no threads (the fuzz target). Not while threads run.
    size_t runQueued();

    /// Jobs waiting, running ones not counted. Any thread.
    size_t queued() const;
    /// Jobs run to their end since the workers were made. Any thread.
    uint64_t finished() const { return finished_.load(std::memory_order_acquire); }
    /// Posts refused for a full queue, and jobs dropped for a fairer share, since the workers were
    /// made. Any thread.
    uint64_t refused() const { return refused_.load(std::memory_order_acquire); }

private:
    friend class QueryConnection;
    class Worker;

    // The queued jobs of one connection.
    struct Lane {
        std::deque<Job> jobs;
        bool running = false;  // a worker runs one of its jobs; the lane is then not runnable
    };

    /// Takes the newest job of the longest lane into dropped when the lane of serial holds less
    /// than its share of a full queue; false when it may not. With mutex_ held.
    bool makeRoomFor(uint64_t serial, Job& dropped);
    /// The next job in turn, its lane marked running; false when stopping (or, without wait, when
    /// nothing is runnable).
    bool take(bool wait, uint64_t& serial, Job& job);
    /// The running job of the lane has ended: the lane takes its turn again or goes.
    void done(uint64_t serial);
    void runWorker();
    bool serves(uint64_t serial);
    bool deliver(uint64_t serial, orvo::PacketPtr packet);

    orvo::ConnectionManager& connections_;
    const size_t maxQueued_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::unordered_map<uint64_t, Lane> lanes_;  // guarded by mutex_; by connection serial
    std::deque<uint64_t> runnable_;             // guarded by mutex_; lanes with jobs and none running
    size_t queued_ = 0;                         // guarded by mutex_
    bool stopping_ = false;                     // guarded by mutex_
    uint32_t lastRefusalLog_ = 0;               // guarded by mutex_; tick
    bool refusalLogged_ = false;                // guarded by mutex_
    uint64_t refusedShown_ = 0;                 // guarded by mutex_

    std::vector<Worker*> workers_;  // main thread; kept by the thread registry once started

    // Held shared by every check and send a job makes on a connection, exclusively by a stop
    // that gives up on a running job: afterwards no job reaches a connection. Taken before the
    // connection manager's lock.
    std::shared_mutex gate_;
    bool open_ = true;  // guarded by gate_

    std::atomic<uint64_t> finished_{0};
    std::atomic<uint64_t> refused_{0};
};
