// Who the real binary serves on the game-server port: loopback only until GsAllowList names other
// peers (a peer of a network namespace of the test's own, joined to this one by a veth pair), and
// at most GsMaxPerAddress sessions per address.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "protocol/ProtocolTestSupport.h"

using namespace prototest;

namespace {

using Clock = std::chrono::steady_clock;

// Refusals are logged once a minute per address: as many lines as minutes begun since the first.
size_t linesAllowedSince(Clock::time_point first) {
    return 1 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - first).count());
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool run(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A network namespace joined to this one by a veth pair with a /30 of 10.213.0.0/16 chosen by the
// process id, so that parallel runs do not meet; both go with the object, also when a test fails.
class PeerNamespace {
public:
    PeerNamespace() {
        const int pid = static_cast<int>(::getpid());
        const std::string tag = std::to_string(pid % 100000);
        name_ = "orvo-peer-" + tag;
        hostLink_ = "orvoh" + tag;
        const std::string net = "10.213." + std::to_string((pid / 64) % 256) + ".";
        const int base = (pid % 64) * 4;
        hostAddress_ = net + std::to_string(base + 1);
        peerAddress_ = net + std::to_string(base + 2);
        if (::geteuid() != 0) {
            problem_ = "needs root to make a network namespace";
            return;
        }
        remove();  // left by an earlier run with this process id
        const std::string peerLink = "orvon" + tag;
        for (const std::string& c : {"ip netns add " + name_,
                                     "ip link add " + hostLink_ + " type veth peer name " + peerLink + " netns " + name_,
                                     "ip addr add " + hostAddress_ + "/30 dev " + hostLink_,
                                     "ip link set " + hostLink_ + " up",
                                     "ip -n " + name_ + " addr add " + peerAddress_ + "/30 dev " + peerLink,
                                     "ip -n " + name_ + " link set " + peerLink + " up",
                                     "ip -n " + name_ + " link set lo up"}) {
            if (!run(c)) {
                problem_ = "ip netns is not possible here (" + c + " failed)";
                remove();
                return;
            }
        }
    }
    ~PeerNamespace() { remove(); }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    const std::string& problem() const { return problem_; }
    const std::string& hostAddress() const { return hostAddress_; }
    const std::string& peerAddress() const { return peerAddress_; }

    /// True when orvo-gs, run in the namespace, gets the server information from port.
    bool served(int port) const {
        return run("ip netns exec " + name_ + " " + ORVO_GS_BINARY + " --host " + hostAddress_ + " --port " +
                   std::to_string(port) + " --timeout 20 info");
    }

private:
    void remove() {
        // Deleting the namespace deletes its end of the pair, and with it the host's end.
        run("ip netns del " + name_);
        run("ip link del " + hostLink_);
    }

    std::string name_, hostLink_, hostAddress_, peerAddress_, problem_;
};

TEST(GsPeers, AnEmptyAllowListServesLoopbackOnlyAndAnExplicitOneLiftsIt) {
    PeerNamespace peer;
    if (!peer.problem().empty()) GTEST_SKIP() << peer.problem();

    struct Case {
        std::string allowList;
        bool peerServed;
    } cases[] = {
        {"", false},
        {"127.0.0.1, " + peer.peerAddress(), true},
        {"0.0.0.0/0", true},
        {"127.0.0.0/8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("GsAllowList=" + c.allowList);
        Server server({{"SET", {{"GsAllowList", c.allowList}}}});
        ASSERT_TRUE(server.ready());  // a loopback peer is served in every case
        EXPECT_EQ(peer.served(server.process().port()), c.peerServed);
        if (!c.allowList.empty()) continue;

        // The refusal names the setting to change, once a minute per address, however often the
        // peer knocks.
        const std::string line = "Refused address : " + peer.peerAddress() + " (GsAllowList is empty";
        const Clock::time_point first = Clock::now();
        ASSERT_TRUE(server.process().waitForLog(0, line));
        EXPECT_FALSE(peer.served(server.process().port()));
        EXPECT_FALSE(peer.served(server.process().port()));
        EXPECT_TRUE(server.process().waitForLog(0, "GsAllowList is empty: only loopback peers are served"));
        EXPECT_EQ(server.process().stop(SIGINT), 0);
        EXPECT_LE(occurrences(server.process().channel(0), line), linesAllowedSince(first));
    }
}

// Every loopback address is one peer: a local user rotating through 127.x.y.z gets no more
// sessions than one address would.
TEST(GsPeers, OnePeerHoldsAtMostGsMaxPerAddressSessionsAndLoopbackIsOnePeer) {
    Server server;  // the default limit, 16
    ASSERT_TRUE(server.ready());
    const int port = server.process().port();
    auto connect = [&](const std::string& source) {
        auto gs = std::make_unique<gsclient::Client>();
        gsclient::ConnectOptions options;
        options.timeout = kReplyWait;
        options.sourceAddress = source;
        if (!gs->connect("127.0.0.1", static_cast<uint16_t>(port), options) || !gs->awaitServerInfo(kReplyWait))
            return std::unique_ptr<gsclient::Client>();
        return gs;
    };
    std::vector<std::unique_ptr<gsclient::Client>> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(connect("127.0." + std::to_string(i % 4) + "." + std::to_string(5 + i % 5)));
        ASSERT_TRUE(held.back()) << "connection " << i + 1;
    }
    // The 17th is closed at once from every loopback address, again and again, with one line.
    const Clock::time_point first = Clock::now();
    for (const char* source : {"127.0.0.5", "127.0.0.6", "127.1.2.3", "127.0.0.1", "127.255.0.9"})
        EXPECT_EQ(connectFrom(source, "127.0.0.1", port), Outcome::Closed) << source;
    const std::string line = "holds 16, the most GsMaxPerAddress allows (every loopback address counts as one peer)";
    ASSERT_TRUE(server.process().waitForLog(0, line));

    // A session given back makes room for one more, from any loopback address.
    held.front()->close();
    held.erase(held.begin());
    ASSERT_TRUE(waitUntil([&] {
        if (auto gs = connect("127.9.9.9")) {
            held.push_back(std::move(gs));
            return true;
        }
        return false;
    }));
    EXPECT_EQ(connectFrom("127.0.0.5", "127.0.0.1", port), Outcome::Closed);
    EXPECT_EQ(server.process().stop(SIGINT), 0);
    EXPECT_LE(occurrences(server.process().channel(0), line), linesAllowedSince(first));
}

// Refusals from many addresses are logged at most RefusalRate::kLines a minute in all: rotating
// addresses past the allow list does not fill channel 0.
TEST(GsPeers, RefusalLinesOfRotatedAddressesAreBoundedOverall) {
    Server server({{"SET", {{"GsAllowList", "127.0.0.1"}}}});
    ASSERT_TRUE(server.ready());
    const int port = server.process().port();
    const Clock::time_point first = Clock::now();
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(connectFrom(("127.0.1." + std::to_string(10 + i)).c_str(), "127.0.0.1", port), Outcome::Closed) << i;
    ASSERT_TRUE(server.process().waitForLog(0, "Refused address : 127.0.1.10"));
    EXPECT_EQ(server.process().stop(SIGINT), 0);
    EXPECT_LE(occurrences(server.process().channel(0), "Refused address : "), 20 * linesAllowedSince(first));
}

}  // namespace
