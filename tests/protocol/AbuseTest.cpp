// Hostile game servers against the real binary: a relay flood, and connections from addresses
// the server does not listen on or does not allow.

#include <atomic>
#include <regex>
#include <thread>

#include "protocol/ProtocolTestSupport.h"

using namespace prototest;

namespace {

using Clock = std::chrono::steady_clock;

// Every "N relays dropped" count logged for the given GS number, in order.
std::vector<uint64_t> droppedCounts(testenv::ServerProcess& p, int gsNo) {
    std::string text = p.channel(2);
    std::regex line("Relay flood GS " + std::to_string(gsNo) + ", Ip 127\\.0\\.0\\.1 : (\\d+) relays dropped");
    std::vector<uint64_t> counts;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        counts.push_back(std::stoull((*it)[1]));
    return counts;
}

TEST(RelayFlood, TheFloodIsCutAtTheSenderAndASlowReceiverStaysServed) {
    const uint32_t rate = 1000;
    Server server({{"SET", {{"nRelayRate", std::to_string(rate)}}}});
    ASSERT_TRUE(server.ready());
    auto flooder = server.connect(1);
    auto receiver = server.connect(2);
    ASSERT_TRUE(flooder && receiver);
    uint64_t sent = 0;
    // Both registrations are in once a relay from 1 reaches 2.
    ASSERT_TRUE(flooder->valueRelay(7, 7, 7));
    ++sent;
    gsclient::Frame frame;
    ASSERT_EQ(receiver->receiveKind(frame, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);

    // The receiver reads one relay a millisecond at best: far slower than a flood arrives.
    const uint32_t kMarker = 0xFFFFFFFFu;
    std::atomic<uint64_t> received{1};
    std::atomic<bool> sawMarker{false}, stop{false};
    std::atomic<int> lastStatus{static_cast<int>(gsclient::RecvStatus::Ok)};
    std::thread reader([&] {
        while (!stop) {
            gsclient::Frame f;
            auto status = receiver->receive(f, 50ms);
            if (status == gsclient::RecvStatus::Timeout) continue;
            lastStatus = static_cast<int>(status);
            if (status != gsclient::RecvStatus::Ok) return;
            if (auto relay = gsclient::decodeValueRelay(f)) {
                ++received;
                if (relay->a == kMarker) sawMarker = true;
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    // The flood: batches of 4096 relays for 3 s at most, 300 batches (17 MB) at most.
    const auto start = Clock::now();
    gsclient::Frame batch;
    for (uint32_t i = 0; i < 4096; ++i) {
        gsclient::Frame f = gsclient::encodeValueRelay(i, 0, 0);
        batch.insert(batch.end(), f.begin(), f.end());
    }
    for (int n = 0; n < 300 && Clock::now() - start < 3s; ++n) {
        ASSERT_TRUE(flooder->sendRaw(batch.data(), batch.size()));
        sent += 4096;
    }
    // Once the budget has refilled, the flooder's relays go through again.
    EXPECT_TRUE(waitUntil([&] {
        ++sent;
        return flooder->valueRelay(kMarker, 0, 0) &&
               waitUntil([&] { return sawMarker.load() || lastStatus != 0; }, std::chrono::seconds(1));
    }));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // The close reports what was refused since the first line. Every relay is then accounted for:
    // either delivered to the receiver, which stayed connected throughout, or logged as dropped.
    flooder->close();
    auto accounted = [&] {
        uint64_t dropped = 0;
        for (uint64_t n : droppedCounts(server.process(), 1)) dropped += n;
        return received + dropped == sent;
    };
    EXPECT_TRUE(waitUntil(accounted)) << "sent " << sent << ", received " << received;
    stop = true;
    reader.join();
    EXPECT_EQ(lastStatus, static_cast<int>(gsclient::RecvStatus::Ok)) << "the receiver was disconnected";
    EXPECT_GE(received, rate);  // the first second's burst at least
    // The server cannot refill the budget faster than time passes.
    EXPECT_LE(received, static_cast<uint64_t>(rate * (elapsed + 1)) + 1) << "in " << elapsed << " s";
    // One line at the first refusal and one at the close, not one per relay.
    EXPECT_EQ(droppedCounts(server.process(), 1).size(), 2u) << server.process().channel(2);

    // The receiver still relays and is relayed to.
    auto third = server.connect(3);
    ASSERT_TRUE(third);
    ASSERT_TRUE(receiver->valueRelay(1, 2, 3));
    ASSERT_EQ(third->receiveKind(frame, 1, 0, kReplyWait), gsclient::RecvStatus::Ok);
    EXPECT_EQ(gsclient::decodeValueRelay(frame)->a, 1u);
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(GsAddresses, OnlyTheListenAddressAndTheAllowedPeersAreServed) {
    testenv::ServerProcess server({{"SET", {{"listenAddress", "127.0.0.3"}, {"GsAllowList", "127.0.0.2, 127.0.0.8/29"}}}});
    server.start();
    const int port = server.port();
    ASSERT_TRUE(waitUntil([&] { return connectFrom("127.0.0.2", "127.0.0.3", port) == Outcome::Served; }));

    struct Case {
        const char* source;
        const char* target;
        Outcome outcome;
    } cases[] = {
        {"127.0.0.2", "127.0.0.3", Outcome::Served},
        {"127.0.0.9", "127.0.0.3", Outcome::Served},    // inside 127.0.0.8/29
        {"127.0.0.15", "127.0.0.3", Outcome::Served},   // its last address
        {"127.0.0.16", "127.0.0.3", Outcome::Closed},   // just outside
        {"127.0.0.4", "127.0.0.3", Outcome::Closed},
        {"127.0.0.2", "127.0.0.1", Outcome::Refused},   // nothing listens there
    };
    for (const Case& c : cases)
        EXPECT_EQ(connectFrom(c.source, c.target, port), c.outcome) << c.source << " -> " << c.target;

    // A refused peer that keeps knocking is logged once, and costs no session.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(connectFrom("127.0.0.4", "127.0.0.3", port), Outcome::Closed);
    ASSERT_TRUE(server.waitForLog(0, "Refused address : 127.0.0.16"));
    ASSERT_TRUE(server.waitForLog(0, "Refused address : 127.0.0.4"));
    EXPECT_EQ(occurrences(server.channel(0), "Refused address : 127.0.0.4"), 1u);
    EXPECT_EQ(occurrences(server.channel(0), "Refused address : 127.0.0.2"), 0u);
    // The orderly stop wakes an accept that listens on one address only.
    EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(GsAddresses, AnAllowListThatDoesNotParseStopsTheStart) {
    testenv::ServerProcess server({{"SET", {{"GsAllowList", "127.0.0.1, 10.0.0.0/40"}}}});
    server.start();
    EXPECT_TRUE(server.waitForLog(0, "GsAllowList: 10.0.0.0/40 is not an IPv4 address or network"));
    // A start that fails is an exit status of 1, like every other refused setting.
    int status = server.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(server.stderrText().find("GsAllowList"), std::string::npos);
}

}  // namespace
