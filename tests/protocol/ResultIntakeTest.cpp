// The intake of the ranking queue without sockets: a push over the bound holds the pushers until
// the queue is below its low water, also when the workers drain it while the push is under way.

#include "protocol/ResultIntake.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "net/NetTestSupport.h"

namespace {

std::unique_ptr<RankTask> result(int32_t sn) {
    auto t = std::make_unique<RankTask>();
    t->SN = sn;
    return t;
}

// The connection the results come from: one without a socket, which a hold only marks.
orvo::Connection& sender() {
    static asio::io_context io;
    static orvo::ConnectionPtr connection =
        orvo::Connection::create(io, asio::ip::tcp::socket(io), orvo::nextConnectionSerial(), 0, 0, "", nullptr);
    return *connection;
}

TEST(ResultIntake, APushOverTheBoundHoldsUntilTheQueueIsBelowItsLowWater) {
    nettest::LogWatch log;
    RankQueue queue;
    queue.SetBound(4);
    ASSERT_EQ(queue.LowWater(), 3);
    ResultIntake intake(queue);
    for (int32_t sn = 1; sn <= 4; ++sn) intake.push(result(sn), sender());
    EXPECT_FALSE(intake.holding());
    intake.push(result(5), sender());
    EXPECT_TRUE(intake.holding());
    EXPECT_TRUE(log.waitFor(
        "rank queue over its bound of 4 (5 pending): reading paused for the connections that send results"));
    for (int pending = 5; pending > 2; --pending) {
        EXPECT_TRUE(intake.holding()) << pending << " pending";
        ASSERT_TRUE(queue.Take());
    }
    EXPECT_FALSE(intake.holding());
    EXPECT_EQ(queue.Pending(), 2);
}

// The workers drain the queue below its low water between the push and the hold: the queue's
// call came while nothing was held yet, and the hold must not wait for another.
TEST(ResultIntake, AHoldOvertakenByTheDrainLetsGoAtOnce) {
    nettest::openTestLog();
    RankQueue queue;
    queue.SetBound(4);
    ResultIntake intake(queue);
    for (int32_t sn = 1; sn <= 4; ++sn) intake.push(result(sn), sender());
    const RankQueue::PushAnswer over = queue.Push(result(5));
    ASSERT_EQ(over.outcome, RankQueue::PushOutcome::OverBound);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Take());
    intake.afterPush(over, &sender());
    EXPECT_FALSE(intake.holding());
}

// A worker draining the queue crosses the push that goes over the bound: whichever comes first,
// the pushers are never left held over an empty queue.
TEST(ResultIntake, ADrainCrossingThePushNeverLeavesThePushersHeld) {
    nettest::openTestLog();
    RankQueue queue;
    queue.SetBound(2);
    ResultIntake intake(queue);
    for (int round = 0; round < 500; ++round) {
        intake.push(result(1), sender());
        intake.push(result(2), sender());
        std::thread worker([&] {
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Take());
        });
        intake.push(result(3), sender());
        worker.join();
        ASSERT_EQ(queue.Pending(), 0);
        ASSERT_FALSE(intake.holding()) << "round " << round;
    }
}

}  // namespace
