// orvo-bench: a load generator for a running Orvo Server. N game servers connect and register, then
// send relays, couple and score results and list queries at a set total rate or flat out, for a set
// time; a progress line runs on standard error and a summary (throughput and latency percentiles,
// optionally JSON) ends the run.
//
// Exit codes: 0 done, 1 a connection failed or was closed by the server, 2 usage error. When a game
// server cannot connect, the reason is printed instead of a summary.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/Version.h"
#include "tools/BenchStats.h"
#include "tools/GsClient.h"

using namespace gsclient;
using namespace gsbench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsage = 2;

// The defaults and ranges in this text repeat those of Options and parseOptions(), so a change
// there needs one here.
const char* const kHelp =
    "usage: orvo-bench [options]\n"
    "\n"
    "Loads a running Orvo Server the way game servers do and reports throughput and latency.\n"
    "Every game server connects, waits for the server information and registers; then each sends\n"
    "its share of the requests, in the proportions of --mix, until --seconds have passed. After\n"
    "that the run waits up to --wait seconds for the replies still due.\n"
    "\n"
    "The results it sends enter the ranking tables under room kind --room; run it against a test\n"
    "server and database, not a live one (the relays also reach every other connected game server).\n"
    "\n"
    "options:\n"
    "  --host H        server host name or address (default 127.0.0.1)\n"
    "  --port P        server port (default: ORVO_LISTEN_PORT, else 7777)\n"
    "  --gs N          game servers, 1 to 256 (default 8); they register as GS --gs-base, +1, ...\n"
    "  --gs-base B     first GS number (default 9001)\n"
    "  --seconds S     sending time, 1 to 3600 (default 10)\n"
    "  --rate R        requests per second of all game servers together; 0 = flat out (default 0)\n"
    "  --mix LIST      weights of the request kinds, e.g. relay=1,couple=2,score=2,list=1,xlist=1\n"
    "                  (default every kind 1; a kind left out keeps its weight, 0 switches it off)\n"
    "  --window W      list queries (and relays) one game server may have unanswered (default 8)\n"
    "  --songs K       songs 1..K the results and queries are spread over (default 20)\n"
    "  --room R        room kind of every result and query (default 0xB0B0)\n"
    "  --sn-base S     first player SN used (default 2000000000; the SN columns are signed 32-bit)\n"
    "  --wait S        seconds to wait for outstanding replies at the end (default 10)\n"
    "  --json          print the summary as JSON on standard output\n"
    "  --quiet         no progress line\n"
    "  --help          this text\n"
    "  --version       the tool's version\n"
    "\n"
    "latencies: relays from send to delivery at the next game server; list queries (30) and\n"
    "extended list queries (31) from send to reply. Results get no reply: they count as sent, and\n"
    "'settled' tells how long after the last send a query queued behind them came back. At a set\n"
    "rate every request is timed from its planned send time, so a late send counts against it.\n";

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 7777;
    int gameServers = 8;
    uint32_t gsBase = 9001;
    int seconds = 10;
    double rate = 0;
    // Indexed by the kind number, the same number that selects the kind in pattern_, kindName()
    // and stats.
    std::array<int, kKindCount> weights{1, 1, 1, 1, 1};
    size_t window = 8;
    int songs = 20;
    uint32_t room = 0xB0B0;
    uint32_t snBase = 2000000000u;
    int waitSeconds = 10;
    bool json = false;
    bool quiet = false;
};

// Reads a decimal number or, after 0x, a hexadecimal one: 0xB0B0 gives 45232. The whole text must
// be used up and the value must lie in lo to hi, both included. On failure out keeps its old
// value. A double holds every 32-bit number exactly, so nothing is lost for the SN and room
// options.
bool parseNumber(const char* text, double lo, double hi, double& out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0) v = static_cast<double>(std::strtoull(text, &end, 16));
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Writes each weight as soon as it is read, so an error further on leaves the earlier ones
// changed; parseOptions() gives up in that case. A kind named twice keeps the last weight, and a
// fraction is cut off, so 2.9 counts as 2.
bool parseMix(const std::string& text, std::array<int, kKindCount>& weights) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() : comma + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        std::string name = item.substr(0, eq);
        double w = 0;
        if (!parseNumber(item.substr(eq + 1).c_str(), 0, 1000, w)) return false;
        // Linear search for the kind of that name; reaching kKindCount means that no kind matches.
        int k = 0;
        while (k < kKindCount && name != kindName(k)) ++k;
        if (k == kKindCount) return false;
        weights[static_cast<size_t>(k)] = static_cast<int>(w);
    }
    return true;
}

/// Returns false with a message on standard error for bad usage.
bool parseOptions(int argc, char** argv, Options& o, bool& help) {
    // Read before the arguments, so --port overrides it. An empty variable counts as unset, while
    // a bad value ends the run even if --port is given.
    if (const char* env = std::getenv("ORVO_LISTEN_PORT"); env && *env) {
        double v = 0;
        if (!parseNumber(env, 1, 65535, v)) {
            std::fprintf(stderr, "orvo-bench: ORVO_LISTEN_PORT=%s is not a port from 1 to 65535\n", env);
            return false;
        }
        o.port = static_cast<uint16_t>(v);
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Reads the argument after the current option and steps over it only on success. On
        // failure it has already printed the message, so callers just return false.
        auto value = [&](double lo, double hi, double& out) {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], lo, hi, out)) {
                std::fprintf(stderr, "orvo-bench: %s needs a number from %.0f to %.0f\n", a.c_str(), lo, hi);
                return false;
            }
            ++i;
            return true;
        };
        double v = 0;
        // Ends the parsing at once: later arguments are not looked at, and neither is the sum of
        // the weights.
        if (a == "--help" || a == "-h") {
            help = true;
            return true;
        } else if (a == "--version" || a == "-V") {
            std::printf("orvo-bench %s\n", ORVO_VERSION_TEXT);
            std::exit(0);
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--host") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvo-bench: --host needs a value\n");
                return false;
            }
            o.host = argv[++i];
        } else if (a == "--mix") {
            if (i + 1 >= argc || !parseMix(argv[i + 1], o.weights)) {
                std::fprintf(stderr, "orvo-bench: --mix takes kind=weight pairs of relay, couple, score, list, xlist\n");
                return false;
            }
            ++i;
        } else if (a == "--port") {
            if (!value(1, 65535, v)) return false;
            o.port = static_cast<uint16_t>(v);
        } else if (a == "--gs") {
            if (!value(1, 256, v)) return false;
            o.gameServers = static_cast<int>(v);
        } else if (a == "--gs-base") {
            if (!value(0, 4294967295.0, v)) return false;
            o.gsBase = static_cast<uint32_t>(v);
        } else if (a == "--seconds") {
            if (!value(1, 3600, v)) return false;
            o.seconds = static_cast<int>(v);
        } else if (a == "--rate") {
            if (!value(0, 10000000, v)) return false;
            o.rate = v;
        } else if (a == "--window") {
            if (!value(1, 10000, v)) return false;
            o.window = static_cast<size_t>(v);
        } else if (a == "--songs") {
            if (!value(1, 65535, v)) return false;
            o.songs = static_cast<int>(v);
        } else if (a == "--room") {
            if (!value(0, 4294967295.0, v)) return false;
            o.room = static_cast<uint32_t>(v);
        } else if (a == "--sn-base") {
            // The upper bound leaves room for the SNs that player() and the couple results add to
            // the base. The largest offset is 999 * 2 + 1 = 1999, so the highest SN is 2147483646,
            // still a signed 32-bit value.
            if (!value(1, 2147483647.0 - 2000, v)) return false;
            o.snBase = static_cast<uint32_t>(v);
        } else if (a == "--wait") {
            if (!value(0, 600, v)) return false;
            o.waitSeconds = static_cast<int>(v);
        } else {
            std::fprintf(stderr, "orvo-bench: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
    }
    if (o.gameServers < 2 && o.weights[kRelay] > 0) o.weights[kRelay] = 0;  // a relay needs a receiver
    int sum = 0;
    for (int w : o.weights) sum += w;
    // Also protects GameServer, whose pattern would be empty with all weights 0 and would then be
    // used as a divisor.
    if (sum == 0) {
        std::fprintf(stderr, "orvo-bench: --mix leaves nothing to send\n");
        return false;
    }
    return true;
}

std::atomic<bool> g_interrupted{false};
// Only sets an atomic flag, since little else is allowed in a signal handler. The main loop polls
// it.
void onSignal(int) { g_interrupted = true; }

// A negative duration becomes 0 instead of wrapping to a huge unsigned number.
uint64_t micros(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

// Tags in the second reference word of a query, so that its reply is told apart.
constexpr uint32_t kTagQuery = 0x0B000001;
// A tag of its own keeps the settle reply out of the pending queries and the latency figures.
constexpr uint32_t kTagSettle = 0x0B000002;

/// What the game-server threads share with the main thread.
struct Shared {
    // Only a reference, so the Options object must outlive this one and its threads.
    const Options& opt;
    // One epoch for all threads: a relay is stamped by one thread and timed by another, which
    // works only if both count from the same moment.
    Clock::time_point epoch = Clock::now();  // relays carry their send time relative to this
    // At its maximum until the main thread sets the real end, which it does before it opens go.
    std::atomic<int64_t> endMicros{INT64_MAX};  // sending stops here (micros since epoch)
    std::atomic<bool> finish{false};  // stop receiving and close
    std::atomic<bool> settleAsked{false};
    std::atomic<int> sendersDone{0};
    std::atomic<uint64_t> sentTotal{0};
    std::atomic<uint64_t> answeredTotal{0};
    std::atomic<int64_t> pendingTotal{0};  // list queries and relays not answered or delivered yet
    // -1 means that no settle reply has come yet; the main loop waits for a value of 0 or more.
    std::atomic<int64_t> settleMicros{-1};
    std::unique_ptr<std::atomic<int>[]> relayOutstanding;  // per sender, delivered to its timer
    std::latch connected;
    std::latch go;
    std::mutex lock;
    std::string error;  // guarded by lock
    std::vector<uint64_t> connectMicros;  // one slot per thread, written before connected
    std::vector<KindStats> stats;  // kKindCount per thread, read after join
    std::vector<uint64_t> deliveries;  // per thread, read after join

    explicit Shared(const Options& o)
        : opt(o),
          relayOutstanding(new std::atomic<int>[static_cast<size_t>(o.gameServers)]),
          connected(o.gameServers),
          go(1),
          connectMicros(static_cast<size_t>(o.gameServers)),
          stats(static_cast<size_t>(o.gameServers) * kKindCount),
          deliveries(static_cast<size_t>(o.gameServers)) {
        for (int i = 0; i < o.gameServers; ++i) relayOutstanding[static_cast<size_t>(i)] = 0;
    }
    int64_t now() const { return static_cast<int64_t>(micros(Clock::now() - epoch)); }
    // Takes the lock because another thread may be writing error at the same moment.
    bool failed() {
        std::lock_guard<std::mutex> lk(lock);
        return !error.empty();
    }
    // Keeps the first reason only, since later failures often follow from it. Setting finish ends
    // the whole run, not just the caller's thread.
    void fail(const std::string& why) {
        std::lock_guard<std::mutex> lk(lock);
        if (error.empty()) error = why;
        finish = true;
    }
};

// One simulated game server, run by one thread. Its own members are used by that thread alone and
// need no lock; whatever crosses threads goes through Shared.
class GameServer {
public:
    // The seed depends only on the index, so each game server draws its own sequence of numbers
    // and draws the same one in every run.
    GameServer(Shared& shared, int index)
        : s_(shared), o_(shared.opt), index_(index), rng_(static_cast<uint32_t>(index) * 7919u + 1u),
          stats_(&shared.stats[static_cast<size_t>(index) * kKindCount]) {
        // Writes each kind number as often as its weight says: weights 1, 2, 2, 1, 1 give the
        // pattern 0 1 1 2 2 3 4, which send() then walks round and round.
        for (int k = 0; k < kKindCount; ++k)
            for (int w = 0; w < o_.weights[static_cast<size_t>(k)]; ++w) pattern_.push_back(k);
        // Starting at different places keeps the game servers from all sending the same kind at
        // the same time.
        next_ = static_cast<size_t>(index) % pattern_.size();
    }

    void run() {
        if (!connect()) {
            // Counted down on failure too, or the main thread would wait for this latch forever.
            s_.connected.count_down();
            s_.sendersDone++;
            return;
        }
        s_.connected.count_down();
        // Holds every connected game server until the main thread has set the end time, so that
        // all start sending together.
        s_.go.wait();
        send();
        s_.sendersDone++;
        // Receiving goes on after the last send, because replies are still due and other game
        // servers may still be relaying to this one.
        while (!s_.finish) {
            // The exchange clears the request, so the settle query goes out once. The short waits
            // of 20 ms below let the loop notice this flag and finish soon.
            if (index_ == 0 && s_.settleAsked.exchange(false)) askSettle();
            if (!pump(Clock::now() + std::chrono::milliseconds(20))) break;
        }
        s_.deliveries[static_cast<size_t>(index_)] = deliveries_;
        client_.close();
    }

private:
    bool connect() {
        auto t0 = Clock::now();
        std::string why;
        if (!client_.connect(o_.host, o_.port, std::chrono::seconds(10), &why)) {
            s_.fail(why);
            return false;
        }
        if (!client_.awaitServerInfo(std::chrono::seconds(10))) {
            s_.fail(std::string("no server information: ") + toString(client_.lastStatus()));
            return false;
        }
        // Covers the connection and the wait for the server information, but not the registration.
        s_.connectMicros[static_cast<size_t>(index_)] = micros(Clock::now() - t0);
        if (!client_.registerGs(o_.gsBase + static_cast<uint32_t>(index_))) {
            s_.fail("registration could not be sent");
            return false;
        }
        return true;
    }

    /// Sends until the end time; at a set rate each game server sends every n / rate seconds.
    void send() {
        // Microseconds between two sends of one game server; 0 means flat out. A rate of 1000 with
        // 8 game servers gives 8000.
        const int64_t interval = o_.rate > 0 ? static_cast<int64_t>(1e6 * o_.gameServers / o_.rate) : 0;
        // Spreads the first sends over one interval: with 8000 microseconds and 8 game servers,
        // number 3 starts 3000 later than number 0.
        int64_t planned = s_.now() + interval * index_ / o_.gameServers;
        for (;;) {
            int64_t now = s_.now();
            if (now >= s_.endMicros || s_.finish) return;
            if (interval > 0 && now < planned) {
                // Waits by receiving, so replies are timed when they arrive and not after the
                // pause. The wait is cut at the end time, or a low rate would keep the thread past
                // it.
                if (!pump(s_.epoch + std::chrono::microseconds(std::min<int64_t>(planned, s_.endMicros)))) return;
                continue;
            }
            int kind = pattern_[next_];
            // With the window full, the same kind is tried again after receiving for a while.
            // Skipping to the next kind would change the proportions of the mix.
            if (!mayStart(kind)) {
                if (!pump(Clock::now() + std::chrono::milliseconds(5))) return;
                continue;
            }
            // At a set rate the latency clock starts at the planned time, so a delay in this loop
            // shows up in the figures instead of vanishing.
            if (!sendOne(kind, interval > 0 ? planned : now)) return;
            next_ = (next_ + 1) % pattern_.size();
            // Counts on from the plan and not from the clock, so a game server that fell behind
            // sends without pausing until it has caught up.
            planned += interval;
            // Takes in what is already there without waiting. Flat out, this is what keeps replies
            // from piling up while the window still has room.
            if (!pump(Clock::now())) return;
        }
    }

    // Relays have their own count, while both list kinds share one window through pending_.
    // Results get no reply, so nothing holds them back.
    bool mayStart(int kind) const {
        if (kind == kRelay) return s_.relayOutstanding[static_cast<size_t>(index_)] < static_cast<int>(o_.window);
        if (kind == kList || kind == kExtendedList) return pending_.size() < o_.window;
        return true;
    }

    // Gives 1 to the number of songs. That is at most 65535, so the casts to 16 bits at the
    // callers lose nothing.
    uint32_t song() { return 1 + static_cast<uint32_t>(rng_() % static_cast<uint32_t>(o_.songs)); }
    // Steps of 2 leave the odd offsets free for the second player of a couple: from base
    // 2000000000 a draw of 7 gives 2000000014, and its partner is 2000000015.
    uint32_t player() { return o_.snBase + static_cast<uint32_t>(rng_() % 1000) * 2; }

    bool sendOne(int kind, int64_t planned) {
        bool ok = false;
        switch (kind) {
        case kRelay: {
            // The send time travels as two 32-bit words, low word first, and handle() joins them
            // again. 5000000000 microseconds goes out as 705032704 and 1.
            auto t = static_cast<uint64_t>(planned);
            // Raised before the send, because the receiving thread may lower the counters before
            // the call returns.
            s_.relayOutstanding[static_cast<size_t>(index_)]++;
            s_.pendingTotal++;
            ok = client_.valueRelay(static_cast<uint32_t>(index_), static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32));
            break;
        }
        case kCouple: {
            CoupleResult r;
            r.maleSn = player();
            r.femaleSn = r.maleSn + 1;
            r.maleNick = "bench" + std::to_string(r.maleSn);
            r.femaleNick = "bench" + std::to_string(r.femaleSn);
            r.roomKind = o_.room;
            r.gameMode = 1;
            r.musicCode = static_cast<uint16_t>(song());
            r.heartPoint = rng_() % 100000;
            ok = client_.coupleResult(r);
            break;
        }
        case kScore: {
            ScoreResult r;
            r.sn = player();
            r.nick = "bench" + std::to_string(r.sn);
            r.roomKind = o_.room;
            r.gameMode = 1;
            r.musicCode = static_cast<uint16_t>(song());
            r.score = static_cast<int64_t>(rng_() % 10000000);
            r.teamMode = static_cast<uint8_t>(rng_() % 2);
            ok = client_.scoreResult(r);
            break;
        }
        case kList:
        case kExtendedList: {
            ListQuery q;
            // Raised before use, so the first query has number 1. The reply is matched to its
            // entry in pending_ by this number.
            q.ref1 = ++seq_;
            q.ref2 = kTagQuery;
            q.sn = player();
            q.roomKind = o_.room;
            q.gameMode = 1;
            q.musicCode = static_cast<uint16_t>(song());
            q.couple = static_cast<uint8_t>(rng_() % 2);
            q.marker = kExtendedMarker;
            q.teamMode = static_cast<uint8_t>(rng_() % 2);
            pending_[q.ref1] = {planned, kind};
            s_.pendingTotal++;
            ok = kind == kList ? client_.listQuery(q) : client_.extendedListQuery(q);
            break;
        }
        default: break;
        }
        // The counters raised above are not taken back, as fail() ends the run anyway.
        if (!ok) {
            s_.fail("the server stopped taking requests (send failed)");
            return false;
        }
        stats_[kind].sent++;
        s_.sentTotal++;
        return true;
    }

    /// An extended query behind everything sent so far: its reply tells when the ranking queue has
    /// reached the end of the results.
    void askSettle() {
        ListQuery q;
        q.ref1 = 0;
        q.ref2 = kTagSettle;
        q.sn = o_.snBase;
        q.roomKind = o_.room;
        q.gameMode = 1;
        q.musicCode = 1;
        // Kept apart from pending_ and pendingTotal: the main loop learns of the reply through
        // settleMicros alone.
        settleSent_ = s_.now();
        if (!client_.extendedListQuery(q)) s_.fail("the server stopped taking requests (send failed)");
    }

    /// Handles whatever arrives until the deadline (at least every frame already read). False when
    /// the connection is gone.
    bool pump(Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            // A deadline already past becomes a wait of zero, so at least one receive is tried.
            // Frames that are ready go on being handled until a receive times out.
            if (left.count() < 0) left = Millis(0);
            Frame f;
            RecvStatus st = client_.receive(f, left);
            // The normal way out: nothing more came in the time left, and the connection still
            // stands.
            if (st == RecvStatus::Timeout) return true;
            if (st != RecvStatus::Ok) {
                s_.fail(std::string("game server ") + std::to_string(o_.gsBase + static_cast<uint32_t>(index_)) +
                        ": " + toString(st));
                return false;
            }
            handle(f);
        }
    }

    void handle(const Frame& f) {
        FrameReader r(f);
        if (r.category() == kCatGs && r.subOpcode() == 0) {
            // Counts every relay that arrives, including those this game server does not time.
            ++deliveries_;
            uint32_t sender = r.u32();
            uint64_t t = r.u32();
            t |= static_cast<uint64_t>(r.u32()) << 32;
            int n = o_.gameServers;
            // A relay may reach several game servers, but only the one after the sender times it,
            // so each is answered once: with 8, a relay from 7 is timed by 0. The range test also
            // keeps a foreign sender number from indexing relayOutstanding.
            if (sender < static_cast<uint32_t>(n) && static_cast<int>((sender + 1) % static_cast<uint32_t>(n)) == index_) {
                int64_t now = s_.now();
                // A relay stamped later than the clock now reads counts as 0, since the unsigned
                // difference would wrap.
                stats_[kRelay].latency.record(now > static_cast<int64_t>(t) ? static_cast<uint64_t>(now) - t : 0);
                stats_[kRelay].answered++;
                // Frees a place in the window of the sender, which runs in another thread; this is
                // why the counters are atomic.
                s_.relayOutstanding[sender]--;
                s_.pendingTotal--;
                s_.answeredTotal++;
            }
        } else if (r.category() == kCatRank && (r.subOpcode() == 30 || r.subOpcode() == 31)) {
            uint32_t ref1 = r.u32();
            uint32_t ref2 = r.u32();
            if (ref2 == kTagSettle) {
                s_.settleMicros = s_.now() - settleSent_;
                return;
            }
            auto it = pending_.find(ref1);
            // Ignores replies with another tag and those without an open query, such as a second
            // reply to the same number.
            if (ref2 != kTagQuery || it == pending_.end()) return;
            int64_t now = s_.now();
            KindStats& k = stats_[it->second.kind];
            k.latency.record(now > it->second.planned ? static_cast<uint64_t>(now - it->second.planned) : 0);
            k.answered++;
            pending_.erase(it);
            s_.pendingTotal--;
            s_.answeredTotal++;
        }
    }

    // What a reply needs to be booked: the time its latency counts from, and the kind, as both
    // list kinds share one map.
    struct Pending {
        int64_t planned;
        int kind;
    };

    Shared& s_;
    const Options& o_;
    int index_;
    std::minstd_rand rng_;
    KindStats* stats_;
    std::vector<int> pattern_;
    size_t next_ = 0;
    Client client_;
    uint32_t seq_ = 0;
    std::unordered_map<uint32_t, Pending> pending_;
    uint64_t deliveries_ = 0;
    int64_t settleSent_ = 0;
};

// The rate shown is the plain difference since the last call, which reads as per second because
// main() calls it about once a second.
void progress(const Shared& s, double elapsed, bool terminal, uint64_t& lastSent) {
    uint64_t sent = s.sentTotal;
    char line[200];
    std::snprintf(line, sizeof line, "[%4.0f/%d s] sent %llu (%llu/s), answered %llu, waiting for %lld",
                  elapsed, s.opt.seconds, static_cast<unsigned long long>(sent),
                  static_cast<unsigned long long>(sent - lastSent), static_cast<unsigned long long>(s.answeredTotal.load()),
                  static_cast<long long>(s.pendingTotal.load()));
    lastSent = sent;
    // Returns to the start of the line and pads to 78 characters, so a shorter text covers the
    // remains of a longer one.
    if (terminal) std::fprintf(stderr, "\r%-78s", line);
    else std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    bool help = false;
    if (!parseOptions(argc, argv, opt, help)) return kUsage;
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Writing to a connection the server has closed then returns an error instead of ending the
    // process, and the run can still report it.
    std::signal(SIGPIPE, SIG_IGN);

    Shared shared(opt);
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<GameServer>> servers;
    for (int i = 0; i < opt.gameServers; ++i) {
        // Held by pointer, so the address given to the thread stays valid when the vector grows.
        servers.push_back(std::make_unique<GameServer>(shared, i));
        threads.emplace_back([gs = servers.back().get()] { gs->run(); });
    }
    shared.connected.wait();
    if (shared.failed()) {
        // Nothing was measured: the reason, not an empty summary.
        shared.endMicros = shared.now();
        // Set before the latch opens, so that game servers that did connect leave send() at once.
        // Without the count_down() they would stay blocked and the joins would not return.
        shared.finish = true;
        shared.go.count_down();
        for (auto& t : threads) t.join();
        // The client's own reason already names the address when the connection itself failed.
        const std::string where = "cannot connect to " + opt.host + ":" + std::to_string(opt.port) + ": ";
        // Read without the lock, as all threads have been joined.
        std::string reason = shared.error;
        // Removes the prefix when the reason already starts with it, so the address is printed
        // once.
        if (reason.rfind(where, 0) == 0) reason.erase(0, where.size());
        std::fprintf(stderr, "orvo-bench: %s%s\n", where.c_str(), reason.c_str());
        return 1;
    }
    int64_t start = shared.now();
    // Must come before go is opened: send() reads the end time as its first step.
    shared.endMicros = start + int64_t(opt.seconds) * 1000000;
    shared.go.count_down();

    const bool terminal = isatty(2);
    uint64_t lastSent = 0;
    int64_t nextProgress = start + 1000000;
    int64_t sendEnd = -1;
    int64_t waitEnd = -1;
    bool settleAsked = false;
    // With no couple or score results there is no ranking work to wait for, so the settle query is
    // left out.
    const bool results = opt.weights[kCouple] + opt.weights[kScore] > 0;
    while (!shared.finish) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int64_t now = shared.now();
        // Moves the end to now, which stops the senders. The run then takes the usual way out, so
        // a summary is still printed.
        if (g_interrupted && now < shared.endMicros) shared.endMicros = now;
        if (!opt.quiet && now >= nextProgress && sendEnd < 0) {
            progress(shared, static_cast<double>(now - start) / 1e6, terminal, lastSent);
            // Steps from the planned time, so the small delays of this loop do not add up.
            nextProgress += 1000000;
        }
        if (sendEnd < 0 && shared.sendersDone == opt.gameServers) {
            // This loop notices the end up to a sleep later than it happened, so the end time caps
            // the value. Senders that stopped early give the earlier moment.
            sendEnd = std::min<int64_t>(now, shared.endMicros);
            // The waiting time starts when all senders are done, not at the planned end.
            waitEnd = now + int64_t(opt.waitSeconds) * 1000000;
            if (results && !shared.failed()) {
                // Only now, with every game server past its last send, is the settle query sure to
                // go out after all the results.
                shared.settleAsked = true;
                settleAsked = true;
            }
        }
        if (sendEnd >= 0) {
            bool settled = !settleAsked || shared.settleMicros >= 0;
            // Ends when nothing is due and the settle reply is in, or when the waiting time is
            // over or the user interrupts.
            if ((shared.pendingTotal <= 0 && settled) || now >= waitEnd || g_interrupted) shared.finish = true;
        }
    }
    // The stats and deliveries are plain values written by the threads, so they may be read only
    // after this.
    for (auto& t : threads) t.join();
    if (!opt.quiet && terminal) std::fprintf(stderr, "\n");

    Summary sum;
    sum.host = opt.host;
    sum.port = opt.port;
    sum.gameServers = opt.gameServers;
    sum.rate = opt.rate;
    // The sending time alone, without the wait for replies, as throughput should not be spread
    // over it. If a failure ended the loop before all senders were seen done, the current time
    // stands in.
    sum.seconds = static_cast<double>((sendEnd >= 0 ? sendEnd : shared.now()) - start) / 1e6;
    // The slowest game server's time, not an average.
    for (uint64_t c : shared.connectMicros) sum.connectMicros = std::max(sum.connectMicros, c);
    for (uint64_t d : shared.deliveries) sum.relayDeliveries += d;
    sum.unanswered = static_cast<uint64_t>(std::max<int64_t>(0, shared.pendingTotal));
    sum.settleMicros = shared.settleMicros;
    sum.error = shared.error;
    // The entries lie thread by thread, so the remainder gives the kind: with 5 kinds, entry 11 is
    // kind 1 of thread 2.
    for (size_t i = 0; i < shared.stats.size(); ++i) sum.kinds[i % kKindCount].merge(shared.stats[i]);
    // Only the summary goes to standard output, while progress and errors go to standard error, so
    // the JSON can be piped as it is.
    if (opt.json) std::printf("%s\n", toJson(sum).dump(2).c_str());
    else std::fputs(toText(sum).c_str(), stdout);
    return sum.error.empty() ? 0 : 1;
}
