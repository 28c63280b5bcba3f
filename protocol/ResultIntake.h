#pragma once
// Where the results of the game servers enter the ranking queue, and the flow control of the
// queue's bound: a connection whose result finds the queue over its bound is not read again
// until the queue has drained below its low water, so that TCP flow control holds that game
// server back while the other connections are read on.

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/Connection.h"
#include "rank/RankQueue.h"

class ResultJournal;

class ResultIntake {
public:
    /// Takes the queue's below-low-water callback; the queue outlives the intake, and the intake
    /// outlives every push and finish. Start-up thread, before the first push.
    explicit ResultIntake(RankQueue& queue);
    ~ResultIntake();
    ResultIntake(const ResultIntake&) = delete;
    ResultIntake& operator=(const ResultIntake&) = delete;

    /// Journals every result before it is queued from now on (null: none). Start-up thread,
    /// before the first push; the journal outlives every push.
    void setJournal(ResultJournal* journal) { journal_ = journal; }

    /// Appends a result that arrived on sender to the journal (if any), then pushes it. When the queue answers OverBound, sender is held
    /// (its next receive waits) until the queue is below its low water, and "rank queue over its
    /// bound ..." goes to channel 4 at most every 5 s. A result the closed queue refuses is
    /// dropped. The strand of sender, inside the receive that produced the result.
    void push(std::unique_ptr<RankTask> task, orvo::Connection& sender);
    /// What push does with the queue's answer: on OverBound holds sender (if any) and logs the
    /// bound's line. Also for an answer the workers have overtaken (the queue already below its
    /// low water): then nothing stays held. The strand of sender; any thread without one.
    void afterPush(const RankQueue::PushAnswer& answer, orvo::Connection* sender);

    RankQueue& queue() const { return queue_; }
    /// True from a push over the bound until the queue is below its low water: the connections
    /// that push meanwhile are held too. Any thread.
    bool holding() const { return gate_.shut(); }
    /// The connections held now. Any thread.
    size_t held() const { return gate_.held(); }

private:
    RankQueue& queue_;
    ResultJournal* journal_ = nullptr;
    orvo::ReceiveGate gate_;
    std::atomic<uint32_t> boundLineTick_{0};
    std::atomic<bool> boundLineShown_{false};
};
