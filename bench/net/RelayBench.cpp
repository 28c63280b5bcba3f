// Value relays among 16 game servers on loopback: the server's network core against a minimal Asio
// relay server with the same framing and fan-out, measured side by side in one run.
//
// Each game server keeps up to kWindow of its relays undelivered (so that the senders go as fast as
// the server takes them without piling up queues), sends kRelaysPerGs relays or stops after
// kTimeLimit, and every relay goes to the 15 others. Reported per run: delivered relays per second,
// the p50/p99 time from send to delivery and the server's CPU time per delivered relay (all
// threads but the driving one); at the end the ratios of the two servers.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerParts.h"
#include "net/TcpServer.h"
#include "net/Packet.h"
#include "net/ConnectionManager.h"
#include "protocol/User.h"

namespace {

// Each relay is delivered to the 15 other connections, so the measured part expects 16 * 20000 *
// 15 = 4,800,000 deliveries. Both readiness checks also compare against this number, so the
// servers and the driver must agree on it.
constexpr int kGameServers = 16;
constexpr uint32_t kRelaysPerGs = 20000;
constexpr uint32_t kWarmupPerGs = 2000;  // sent and delivered before the clock starts
// Counted per sender: at most 32 relays, or 32 * 15 = 480 deliveries, are outstanding for one game
// server and 7,680 for all sixteen.
constexpr uint32_t kWindow = 32;
// Applies to the warm-up and the measured part separately, each with its own start time.
constexpr auto kTimeLimit = std::chrono::seconds(15);
// The length word counts itself: 2 + 1 + 1 + 3 * 4 = 16.
constexpr size_t kRelayLength = 16;  // length word, 1, 0, three uint32

using Clock = std::chrono::steady_clock;

// hardware_concurrency() may return 0 when the count is unknown; one worker is used then.
uint16_t workerCount() {
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<uint16_t>(n ? n : 1);
}

// The steady clock's reading is carried inside the relay and subtracted on arrival. This works
// because the same process stamps and receives it.
uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// ---- The reference: a minimal Asio relay server: a strand per connection, one write in flight
// carrying everything queued for the connection meanwhile.

class RefServer {
public:
    // Port 0 lets the system pick a free port, which port() reads back. The first accept is queued
    // before the threads start, since io_.run() returns at once when it has no work.
    explicit RefServer(int threads) : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        accept();
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The threads are joined before any member goes away, because their handlers use lock_, conns_
    // and the bare this pointer.
    ~RefServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    size_t connections() {
        std::lock_guard<std::mutex> lk(lock_);
        return conns_.size();
    }

private:
    using Message = std::shared_ptr<const std::vector<uint8_t>>;

    // Each pending handler holds a shared_ptr to its connection, so a Conn removed from the list
    // lives until its last handler is done. Reading, writing and closing run on the strand;
    // deliver() is called from other connections' strands, which is why the outgoing bytes need
    // outLock.
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(RefServer& server, asio::ip::tcp::socket s)
            : server(server), strand(asio::make_strand(server.io_)), socket(std::move(s)), buffer(65536) {}

        void read() {
            // New bytes go behind the held ones. An unfinished frame is at most 2047 bytes, so at
            // least 63,489 of the 65,536 bytes are free for each read.
            socket.async_read_some(asio::buffer(buffer.data() + held, buffer.size() - held),
                                   asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, size_t n) {
                                       self->onRead(ec, n);
                                   }));
        }
        void onRead(std::error_code ec, size_t n) {
            // The peer's orderly close arrives here as an error too (end of file).
            if (ec) return close();
            held += n;
            size_t at = 0;
            while (held - at >= 3) {
                uint16_t length;
                std::memcpy(&length, buffer.data() + at, 2);
                // A length below 3 is rejected because it would not cover the category byte, and a
                // length of 0 would never move the loop forward.
                if (length < 3 || length > 2048) return close();
                if (held - at < length) break;
                const uint8_t* f = buffer.data() + at;
                // Other frames, such as the registration (1, 1), are stepped over without an
                // answer. The length is tested before f[3] because a 3-byte frame has no such
                // byte.
                if (f[2] == 1 && length >= 4 && f[3] == 0) {
                    auto relay = std::make_shared<std::vector<uint8_t>>(kRelayLength, 0);
                    uint16_t out = kRelayLength;
                    std::memcpy(relay->data(), &out, 2);
                    (*relay)[2] = 1;
                    (*relay)[3] = 0;
                    // The outgoing relay always has 12 value bytes: a shorter one is padded with
                    // zeros and a longer one is cut. A frame of length 8 copies 4 bytes and leaves
                    // the other 8 at zero.
                    std::memcpy(relay->data() + 4, f + 4, std::min<size_t>(12, length - 4));
                    server.fanOut(this, relay);
                }
                at += length;
            }
            // Moves the unfinished tail to the front. With 40 bytes held and two 16-byte frames
            // handled, at is 32 and the last 8 bytes are moved. memmove is used since the ranges
            // may overlap.
            held -= at;
            std::memmove(buffer.data(), buffer.data() + at, held);
            // The next read starts only after parsing, so the buffer is never filled while it is
            // being read.
            read();
        }
        // Bytes for this connection are appended under its lock; one flush at a time writes
        // everything gathered meanwhile.
        void deliver(const Message& m) {
            std::lock_guard<std::mutex> lk(outLock);
            pending.insert(pending.end(), m->begin(), m->end());
            // While a flush is running, appending is enough: write() looks at pending again after
            // each finished write.
            if (!flushing) {
                flushing = true;
                // Posted, not called: the socket and writing belong to this connection's strand,
                // and write() takes outLock, which is still held here.
                asio::post(strand, [self = shared_from_this()] { self->write(); });
            }
        }
        void write() {
            {
                std::lock_guard<std::mutex> lk(outLock);
                if (pending.empty()) {
                    // Cleared under the same lock as the test for empty. Otherwise a deliver() in
                    // between would see a flush running, post none, and leave its bytes unsent.
                    flushing = false;
                    return;
                }
                // The swap gives async_write a buffer that stays unchanged until its handler runs,
                // while deliver() fills the other one. Clearing pending drops the bytes of the
                // previous write and keeps the storage.
                writing.swap(pending);
                pending.clear();
            }
            asio::async_write(socket, asio::buffer(writing),
                              asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, size_t) {
                                  if (ec) return self->close();
                                  self->write();
                              }));
        }
        // A failed read and a failed write may both come here; the second call finds nothing left
        // to remove. It takes lock_ through remove(), so it must not be called with that lock
        // held.
        void close() {
            std::error_code ignored;
            socket.close(ignored);
            server.remove(this);
        }

        RefServer& server;
        asio::strand<asio::io_context::executor_type> strand;
        asio::ip::tcp::socket socket;
        std::vector<uint8_t> buffer;
        size_t held = 0;
        std::mutex outLock;
        std::vector<uint8_t> pending;  // guarded by outLock
        bool flushing = false;         // guarded by outLock
        std::vector<uint8_t> writing;  // strand only
    };

    void accept() {
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
            if (!ec) {
                s.set_option(asio::ip::tcp::no_delay(true));
                auto c = std::make_shared<Conn>(*this, std::move(s));
                {
                    // The connection is listed before its first read is posted, so it can receive
                    // relays before it has sent anything itself.
                    std::lock_guard<std::mutex> lk(lock_);
                    conns_.push_back(c);
                }
                asio::post(c->strand, [c] { c->read(); });
            }
            // Queues the next accept after a failed one as well; just one is pending at a time.
            accept();
        });
    }
    void fanOut(Conn* from, const Message& m) {
        // Held for the whole fan-out, so all receivers get any two relays in the same order. The
        // lock order is lock_, then outLock; deliver() only appends and posts, so no socket work
        // happens under it.
        std::lock_guard<std::mutex> lk(lock_);
        for (auto& c : conns_)
            if (c.get() != from) c->deliver(m);
    }
    void remove(Conn* c) {
        std::lock_guard<std::mutex> lk(lock_);
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [c](auto& p) { return p.get() == c; }), conns_.end());
    }

    // Declared first, so it is destroyed last, after the acceptor and the connections whose
    // sockets use it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::vector<std::shared_ptr<Conn>> conns_;  // guarded by lock_
};

// ---- The server's own network core, set up as the server runs it.

class OrvoServer {
public:
    OrvoServer() {
        orvo::PacketManager::GetInstance().fill(1000);  // as the server does at start
        orvo::ConnectionManager& cm = connections_;
        cm.IdleTimeout = 600000;
        cm.AcceptTimeout = 600000;
        cm.init(50, gsConnectionCallback(context_));
        iocp_ = std::make_unique<orvo::TcpServer>(cm);
        iocp_->serviceInit(0, workerCount());
        iocp_->serviceRun();
        port_ = iocp_->boundPort();
    }
    ~OrvoServer() {
        iocp_->serviceStop();
        iocp_->join();
        connections_.closeAll();
        iocp_.reset();
        connections_.shutdown();
    }
    uint16_t port() const { return port_; }
    bool allRegistered() {
        int n = 0;
        sessions_.forEach([&](const User& u) { n += u.LoginCompleted.load() ? 1 : 0; });
        return n == kGameServers;
    }

private:
    orvo::ConnectionManager connections_;
    GsSessions sessions_;
    const UserContext context_{testenv::userContext().settings, testenv::userContext().rank,
                               testenv::userContext().pool,     testenv::userContext().results,
                               testenv::userContext().queries,  sessions_};
    std::unique_ptr<orvo::TcpServer> iocp_;
    uint16_t port_ = 0;
};

// ---- The 16 game servers, driven by one thread with poll.

struct Gs {
    int fd = -1;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    // Offset of the first byte of out not yet taken by the socket; both are reset once everything
    // has been sent.
    size_t outAt = 0;
    uint32_t sent = 0;
};

struct RunResult {
    double seconds = 0;
    uint64_t delivered = 0;
    double serverCpuSeconds = 0;  // every thread of the process but the driving one
    std::vector<uint32_t> latencyUs;
};

// Adds user and system time. RUSAGE_SELF covers every thread of the process, RUSAGE_THREAD only
// the caller.
double cpuSeconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Builds a category 1 frame with little-endian values. Sub 1 with one value gives length 8 (bytes
// 08 00 01 01, then the value); sub 0 with three values gives the 16 bytes of a relay.
void appendFrame(std::vector<uint8_t>& out, uint8_t sub, std::initializer_list<uint32_t> values) {
    uint16_t length = static_cast<uint16_t>(4 + 4 * values.size());
    uint8_t head[4] = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), 1, sub};
    out.insert(out.end(), head, head + 4);
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <typename Ready>
RunResult drive(uint16_t port, Ready ready) {
    std::vector<Gs> gs(kGameServers);
    for (int i = 0; i < kGameServers; ++i) {
        gs[i].fd = connectTo(port);
        // Registration uses ids 1 to 16, while the relays below carry the index 0 to 15. It is
        // sent while the socket still blocks.
        appendFrame(gs[i].out, 1, {static_cast<uint32_t>(i + 1)});  // registration
        ::send(gs[i].fd, gs[i].out.data(), gs[i].out.size(), MSG_NOSIGNAL);
        gs[i].out.clear();
        ::fcntl(gs[i].fd, F_SETFL, ::fcntl(gs[i].fd, F_GETFL) | O_NONBLOCK);
    }
    // Waits at most ten seconds for the server to see all connections, then goes on either way.
    auto readyBy = Clock::now() + std::chrono::seconds(10);
    while (!ready() && Clock::now() < readyBy) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Indexed by sender, not receiver: delivered[i] adds up the arrivals, at all the others, of
    // the relays that i sent.
    std::vector<uint64_t> delivered(kGameServers, 0);
    RunResult r;
    // Room for all 4,800,000 samples up front, so that the vector does not grow and copy during
    // the measured part.
    r.latencyUs.reserve(static_cast<size_t>(kGameServers) * kRelaysPerGs * (kGameServers - 1));
    std::vector<pollfd> fds(kGameServers);
    static uint8_t buf[65536];
    uint64_t total = 0;
    Clock::time_point start;
    // Sends until every GS has sent limit relays and all their deliveries arrived, or time is up.
    auto phase = [&](uint32_t limit, bool measure) {
        // The goal is cumulative, as total and sent carry over from the warm-up: the second phase
        // runs to 16 * 22000 * 15 = 5,280,000.
        const uint64_t goal = static_cast<uint64_t>(kGameServers) * limit * (kGameServers - 1);
        auto begin = Clock::now();
        while (total < goal && Clock::now() - begin < kTimeLimit) {
            for (int i = 0; i < kGameServers; ++i) {
                // Example for the window below: with 40 sent and 130 delivered, 130 / 15 is 8 and
                // 40 - 8 = 32, so nothing is added. At 135 delivered the difference is 31 and one
                // more relay goes out.
                Gs& g = gs[i];
                // In flight: relays sent whose 15 deliveries have not all arrived.
                while (g.sent < limit && g.sent - delivered[i] / (kGameServers - 1) < kWindow) {
                    // Stamped when the relay is queued in out, so time spent waiting for room in
                    // the socket counts as latency.
                    uint64_t t = nowNs();
                    appendFrame(g.out, 0,
                                {static_cast<uint32_t>(i), static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)});
                    ++g.sent;
                }
                if (g.outAt < g.out.size()) {
                    ssize_t k = ::send(g.fd, g.out.data() + g.outAt, g.out.size() - g.outAt, MSG_NOSIGNAL);
                    // A full socket returns -1 and a partial send a smaller count; either way the
                    // rest stays in out for the next round.
                    if (k > 0) g.outAt += static_cast<size_t>(k);
                    if (g.outAt == g.out.size()) {
                        g.out.clear();
                        g.outAt = 0;
                    }
                }
                // POLLOUT is asked for only while bytes are left. A writable socket would
                // otherwise end each poll at once and keep the driver spinning.
                fds[i] = {g.fd, static_cast<short>(POLLIN | (g.outAt < g.out.size() ? POLLOUT : 0)), 0};
            }
            // The 100 ms limit lets the outer loop check the time limit even when nothing arrives.
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (int i = 0; i < kGameServers; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                Gs& g = gs[i];
                ssize_t k = ::recv(g.fd, buf, sizeof buf, 0);
                if (k <= 0) continue;
                g.in.insert(g.in.end(), buf, buf + k);
                size_t at = 0;
                // One clock reading serves all frames completed by this recv.
                uint64_t now = nowNs();
                while (g.in.size() - at >= 2) {
                    uint16_t length;
                    std::memcpy(&length, g.in.data() + at, 2);
                    if (length < 2 || g.in.size() - at < length) break;
                    const uint8_t* f = g.in.data() + at;
                    if (length == kRelayLength && f[2] == 1 && f[3] == 0) {
                        // The values are copied out with memcpy because a frame may start at any
                        // address in the buffer. The time was sent as two halves, low word first.
                        uint32_t from, lo, hi;
                        std::memcpy(&from, f + 4, 4);
                        std::memcpy(&lo, f + 8, 4);
                        std::memcpy(&hi, f + 12, 4);
                        uint64_t sentAt = (static_cast<uint64_t>(hi) << 32) | lo;
                        // The index comes from received bytes, so its range is checked before it
                        // is used.
                        if (from < static_cast<uint32_t>(kGameServers)) ++delivered[from];
                        ++total;
                        if (measure) {
                            ++r.delivered;
                            r.latencyUs.push_back(static_cast<uint32_t>((now - sentAt) / 1000));
                        }
                    }
                    at += length;
                }
                // Keeps only the unfinished frame at the end for the next recv.
                g.in.erase(g.in.begin(), g.in.begin() + static_cast<long>(at));
            }
        }
    };
    phase(kWarmupPerGs, false);
    start = Clock::now();
    // Both readings are taken after the warm-up, so its CPU time is left out of the differences
    // below.
    double processCpu = cpuSeconds(RUSAGE_SELF), driverCpu = cpuSeconds(RUSAGE_THREAD);
    phase(kWarmupPerGs + kRelaysPerGs, true);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The process's CPU time less the driving thread's: 12 s for the process and 4 s for the
    // driver leave 8 s.
    r.serverCpuSeconds = (cpuSeconds(RUSAGE_SELF) - processCpu) - (cpuSeconds(RUSAGE_THREAD) - driverCpu);
    for (Gs& g : gs) ::close(g.fd);
    return r;
}

// Sums over all runs of one server. The final rate is total deliveries over total seconds, and the
// final percentiles are taken over all samples together.
struct Totals {
    uint64_t delivered = 0;
    double seconds = 0;
    std::vector<uint32_t> latencyUs;
};
Totals g_orvo, g_reference;
std::vector<double> g_orvoRates, g_referenceRates;  // one per run, in run order
// Server CPU time per delivered relay, one per run: far less sensitive than the rates to other
// load on the machine.
std::vector<double> g_orvoCpu, g_referenceCpu;

// Reorders v, which does not matter to a later call on the same vector. The rank is rounded down:
// 200 samples at 0.99 give 0.99 * 199 = 197.01, so index 197. An empty vector gives 0.
uint32_t percentile(std::vector<uint32_t>& v, double q) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

void report(benchmark::State& state, RunResult& r, Totals& totals) {
    // The benchmarks use manual time, so only the measured phase counts, not server start,
    // connecting or warm-up.
    state.SetIterationTime(r.seconds);
    state.counters["relays_per_s"] = static_cast<double>(r.delivered) / r.seconds;
    state.counters["delivered"] = static_cast<double>(r.delivered);
    std::vector<uint32_t> copy = r.latencyUs;
    state.counters["p50_us"] = percentile(copy, 0.50);
    state.counters["p99_us"] = percentile(copy, 0.99);
    (&totals == &g_orvo ? g_orvoRates : g_referenceRates).push_back(static_cast<double>(r.delivered) / r.seconds);
    // For example, 4.8 s of CPU over 4,800,000 deliveries is 1000 ns each. A run without
    // deliveries gives 0.
    double cpuNs = r.delivered ? r.serverCpuSeconds * 1e9 / static_cast<double>(r.delivered) : 0;
    state.counters["server_cpu_ns"] = cpuNs;
    (&totals == &g_orvo ? g_orvoCpu : g_referenceCpu).push_back(cpuNs);
    totals.delivered += r.delivered;
    totals.seconds += r.seconds;
    totals.latencyUs.insert(totals.latencyUs.end(), r.latencyUs.begin(), r.latencyUs.end());
}

void BM_OrvoRelay(benchmark::State& state) {
    for (auto _ : state) {
        OrvoServer server;
        RunResult r = drive(server.port(), [&] { return server.allRegistered(); });
        report(state, r, g_orvo);
    }
}

void BM_ReferenceRelay(benchmark::State& state) {
    for (auto _ : state) {
        // The reference gets two threads per hardware thread, all running the same io_context.
        RefServer server(2 * workerCount());
        RunResult r = drive(server.port(), [&] { return server.connections() == kGameServers; });
        report(state, r, g_reference);
    }
}

// An odd number, so the median of a full set of pairs is a real middle value: index 5 / 2 = 2 of
// the sorted five.
constexpr int kPairs = 5;

}  // namespace

int main(int argc, char** argv) {
    // Alternating runs, so that both servers meet the same machine.
    for (int i = 1; i <= kPairs; ++i) {
        benchmark::RegisterBenchmark(("relay16/orvo/" + std::to_string(i)).c_str(), BM_OrvoRelay)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("relay16/reference/" + std::to_string(i)).c_str(), BM_ReferenceRelay)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both servers must have run; with a benchmark filter that selects only one, no comparison is
    // printed.
    if (g_orvo.seconds > 0 && g_reference.seconds > 0) {
        double orvoRate = static_cast<double>(g_orvo.delivered) / g_orvo.seconds;
        double refRate = static_cast<double>(g_reference.delivered) / g_reference.seconds;
        uint32_t o50 = percentile(g_orvo.latencyUs, 0.5), o99 = percentile(g_orvo.latencyUs, 0.99);
        uint32_t r50 = percentile(g_reference.latencyUs, 0.5), r99 = percentile(g_reference.latencyUs, 0.99);
        std::printf("\nrelays/s   orvo %.0f  reference %.0f  ratio %.2f (goal 1.0 or better)\n", orvoRate, refRate,
                    orvoRate / refRate);
        std::vector<double> pairRatios;
        // Run i of one server is paired with run i of the other, which ran next to it. The smaller
        // size is the limit, as a filter can leave the two lists uneven.
        for (size_t i = 0; i < std::min(g_orvoRates.size(), g_referenceRates.size()); ++i)
            pairRatios.push_back(g_orvoRates[i] / g_referenceRates[i]);
        std::sort(pairRatios.begin(), pairRatios.end());
        if (!pairRatios.empty())
            std::printf("relays/s   median ratio of %zu side-by-side pairs %.2f\n", pairRatios.size(),
                        pairRatios[pairRatios.size() / 2]);
        std::vector<double> cpuRatios;
        // Reference over orvo, the reverse of the rate ratio, because less CPU is better: above
        // 1.0 favours orvo in both. Pairs without a positive orvo figure are left out to avoid
        // dividing by zero.
        for (size_t i = 0; i < std::min(g_orvoCpu.size(), g_referenceCpu.size()); ++i)
            if (g_orvoCpu[i] > 0) cpuRatios.push_back(g_referenceCpu[i] / g_orvoCpu[i]);
        std::sort(cpuRatios.begin(), cpuRatios.end());
        if (!cpuRatios.empty())
            std::printf("server CPU per relay   median ratio of %zu pairs %.2f (reference/orvo)\n", cpuRatios.size(),
                        cpuRatios[cpuRatios.size() / 2]);
        std::printf("p50 us     orvo %u  reference %u  ratio %.2f (reference/orvo)\n", o50, r50,
                    o50 ? static_cast<double>(r50) / o50 : 0.0);
        std::printf("p99 us     orvo %u  reference %u  ratio %.2f (reference/orvo)\n", o99, r99,
                    o99 ? static_cast<double>(r99) / o99 : 0.0);
    }
    return 0;
}
