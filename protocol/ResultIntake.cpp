#include "protocol/ResultIntake.h"

#include <ctime>

#include "base/Thread.h"
#include "log/Logger.h"
#include "rank/ResultJournal.h"

namespace {
// The bound's line on channel 4 comes at most this often.
constexpr uint32_t kBoundLineMs = 5000;
}  // namespace

ResultIntake::ResultIntake(RankQueue& queue) : queue_(queue) {
    queue_.OnBelowLowWater([this] { gate_.open(); });
}

ResultIntake::~ResultIntake() { queue_.OnBelowLowWater(nullptr); }

void ResultIntake::push(std::unique_ptr<RankTask> task, orvo::Connection& sender) {
    // Written before it is queued: a process that ends now enters it at its next start. A journal
    // that cannot be written has said so; the result is queued all the same.
    if (journal_ && task) {
        if (task->ReceivedAt == 0) task->ReceivedAt = static_cast<int64_t>(std::time(nullptr));
        journal_->append(*task);
    }
    afterPush(queue_.Push(std::move(task)), &sender);
}

void ResultIntake::afterPush(const RankQueue::PushAnswer& answer, orvo::Connection* sender) {
    if (answer.outcome != RankQueue::PushOutcome::OverBound) return;
    gate_.holdSender(sender);
    // The queue may have drained below its low water before the gate shut: the callback then
    // found the gate open, and the queue no longer crowded is the sign to open it here. Both sides
    // use sequentially consistent operations, so at least one of them sees the other.
    if (!queue_.Crowded()) gate_.open();
    const uint32_t now = orvo::getTick();
    uint32_t last = boundLineTick_.load(std::memory_order_relaxed);
    if ((!boundLineShown_.load(std::memory_order_relaxed) || now - last >= kBoundLineMs) &&
        boundLineTick_.compare_exchange_strong(last, now)) {
        boundLineShown_.store(true, std::memory_order_relaxed);
        Logger::GetInstance().log(4, "rank queue over its bound of %d (%d pending): reading paused for the connections that send results",
                                  queue_.Bound(), answer.pending);
    }
}
