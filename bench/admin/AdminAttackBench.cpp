// The resident memory of the real server under the attacks of clients that have not logged in,
// and how long /healthz takes to answer while slow clients hold connections, for one or more
// server binaries side by side (for instance the one built before a change and the one after):
//
//   [ORVO_BENCH_ONLY=<part of a name>] admin_attack_bench [binary...]   (default: this build's binary)
//
// Needs the test database (scripts/localdb start; eval "$(scripts/localdb env)"). Every attack
// comes from loopback addresses, and each is bounded in bytes and time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "admin/HttpAttacks.h"
#include "support/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1024 * 1024;

struct Listeners {
    int page;
    int metrics;
    std::string pageHost() const { return "127.0.0.1:" + std::to_string(page); }
    std::string metricsHost() const { return "127.0.0.1:" + std::to_string(metrics); }
    bool answer() const {
        return httpattack::getStatus(page, "/healthz", pageHost()) != 0 &&
               httpattack::getStatus(metrics, "/healthz", metricsHost()) != 0;
    }
};

struct Client {
    httpattack::Kind kind;
    bool metrics;
    uint64_t limit;
};

void runClients(const Listeners& at, const std::vector<Client>& clients) {
    std::vector<std::future<httpattack::Outcome>> running;
    for (size_t i = 0; i < clients.size(); ++i) {
        const Client c = clients[i];
        const std::string source = "127.0.6." + std::to_string(1 + i);
        running.push_back(std::async(std::launch::async, [=] {
            return httpattack::attack(c.kind, source, c.metrics ? at.metrics : at.page,
                                      c.metrics ? at.metricsHost() : at.pageHost(), c.limit, 60s);
        }));
    }
    for (auto& r : running) r.get();
}

// The slowest of the /healthz answers on the monitoring listener while slow clients trickle into
// both listeners, in milliseconds; -1 when one did not come at all.
long slowestHealthAnswer(const Listeners& at) {
    std::vector<std::string> pageSources, metricsSources;
    for (int i = 0; i < 96; ++i) pageSources.push_back("127.0.7." + std::to_string(1 + i % 12));
    for (int i = 0; i < 16; ++i) metricsSources.push_back("127.0.8." + std::to_string(1 + i % 4));
    httpattack::Tricklers onPage(pageSources, at.page, at.pageHost(), 2000ms);
    httpattack::Tricklers onMetrics(metricsSources, at.metrics, at.metricsHost(), 2000ms);
    std::this_thread::sleep_for(1s);
    long slowest = 0;
    for (int i = 0; i < 30; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (httpattack::getStatus(at.metrics, "/healthz", at.metricsHost()) == 0) return -1;
        slowest = std::max<long>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        std::this_thread::sleep_for(500ms);
    }
    return slowest;
}

struct Attack {
    const char* name;
    std::vector<Client> clients;  // none: the slow clients' run
};

std::vector<Attack> attacks() {
    using httpattack::Kind;
    std::vector<Attack> out;
    auto perListener = [](Kind kind, int each, uint64_t limit) {
        std::vector<Client> clients;
        for (int i = 0; i < 2 * each; ++i) clients.push_back({kind, i % 2 == 1, limit});
        return clients;
    };
    out.push_back({"chunked body, 4+4 clients x 200 MB", perListener(Kind::ChunkedBody, 4, 200 * kMiB)});
    out.push_back({"body without a length, 4+4 x 200 MB", perListener(Kind::LengthlessBody, 4, 200 * kMiB)});
    out.push_back({"endless header lines, 4+4 x 200 MB", perListener(Kind::HeaderLines, 4, 200 * kMiB)});
    out.push_back({"endless request line, 4+4 x 200 MB", perListener(Kind::RequestLine, 4, 200 * kMiB)});
    out.push_back({"2,600 ranges of /admin.js, 16 x 2 requests",
                   std::vector<Client>(16, Client{Kind::Ranges, false, 16 * 1024})});
    std::vector<Client> together;
    const Kind kinds[] = {Kind::ChunkedBody, Kind::LengthlessBody, Kind::HeaderLines, Kind::RequestLine, Kind::Ranges};
    for (size_t i = 0; i < 16; ++i)
        together.push_back({kinds[i % 5], i % 2 == 1, kinds[i % 5] == Kind::Ranges ? 16 * 1024 : 100 * kMiB});
    out.push_back({"all of them, 16 clients, both listeners", together});
    return out;
}

// One attack against a server of its own, so that each starts from a fresh process.
void measure(const std::string& binary, const Attack& attack) {
    const Listeners at{testenv::freePort(), testenv::freePort()};
    testenv::ServerProcess server({{"SET",
                                    {{"AdminPassword", "bench-password"},
                                     {"AdminListen", at.pageHost()},
                                     {"MetricsListen", at.metricsHost()}}}},
                                  binary);
    server.start();
    if (!testenv::waitUntil([&] { return at.answer(); }, 60s)) {
        std::printf("%s: the server did not answer\n%s\n", binary.c_str(), server.stderrText().c_str());
        return;
    }
    if (attack.clients.empty()) {
        const long slowest = slowestHealthAnswer(at);
        std::printf("%-44s %s: slowest /healthz of 30: %s\n", attack.name, binary.c_str(),
                    slowest < 0 ? "no answer" : (std::to_string(slowest) + " ms").c_str());
    } else {
        const uint64_t before = httpattack::statusBytes(server.pid(), "VmRSS");
        const uint64_t peak = httpattack::peakResidentDuring(server.pid(), [&] { runClients(at, attack.clients); });
        std::this_thread::sleep_for(1s);
        const uint64_t after = httpattack::statusBytes(server.pid(), "VmRSS");
        std::printf("%-44s %10.1f %10.1f %10.1f %-4s %s\n", attack.name, before / double(kMiB), peak / double(kMiB),
                    after / double(kMiB), at.answer() ? "yes" : "NO", binary.c_str());
    }
    std::fflush(stdout);
    server.stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> binaries(argv + 1, argv + argc);
    if (binaries.empty()) binaries.push_back(ORVO_SERVER_BINARY);
    std::printf("%-44s %10s %10s %10s %-4s %s\n", "attack", "before MB", "peak MB", "after MB", "ok", "binary");
    std::vector<Attack> all = attacks();
    all.push_back({"96+16 slow clients, a byte every 2 s", {}});
    // ORVO_BENCH_ONLY=<text>: only the attacks whose name holds the text.
    const char* only = std::getenv("ORVO_BENCH_ONLY");
    for (const Attack& a : all)
        if (!only || std::string(a.name).find(only) != std::string::npos)
            for (const auto& b : binaries) measure(b, a);
}
