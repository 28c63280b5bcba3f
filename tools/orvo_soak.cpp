// orvo-soak: a soak of several Orvo Servers on one database under random faults, with a checker.
// It starts the servers (each in a folder of its own, with its own lock folder, as on separate
// machines), loads them the way game servers do (couple and score results, list and extended list
// queries, music-list operations, relays, SIGHUPs), puts in faults from a seeded schedule (the
// database stopped, frozen, its connections killed, read-only, a Galera node isolated; a server
// killed, stopped, its game-server connections reset), heals them, drains and stops the servers,
// and then compares every ranking row, play count and music list with what the model computes
// from everything sent. scripts/soak sets up the database and runs it.
//
// A result counts as accepted once the server surely read it: a reply to a later request on the
// same connection came back, or a later relay of that connection reached another connection. A
// result sent on a connection that then broke, with no such proof, may or may not be entered.
//
// Exit: 0 no difference, 1 differences, 2 usage or setup error.

#include <dirent.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/GsClient.h"
#include "tools/SoakModel.h"

using namespace gsclient;
using soak::Entry;
using soak::Family;
using Clock = std::chrono::steady_clock;

namespace {

// Printed to stdout for --help, and to stderr after the reason when the arguments are wrong. The
// fault kinds at its end are plain text, so a kind added to the two lists below has to be added
// here by hand.
const char* const kHelp =
    "usage: orvo-soak --server-binary PATH --work DIR --node HOST:PORT [--node ...] [options]\n"
    "  --minutes M            load time (default 3); --seconds S for shorter runs\n"
    "  --seed S               seed of the load and the fault schedule (default: from the clock)\n"
    "  --servers N            servers (default 3)\n"
    "  --galera               the nodes form a Galera cluster (isolation faults, node by node)\n"
    "  --allow-written-down   enter written-down results with --replay-binary before the check\n"
    "  --exclude LIST         fault kinds left out, comma-separated (see below)\n"
    "  --rate R               results and requests per second of all connections (default 150)\n"
    "  --db-ctl CMD           shell command run as `CMD stop|start|pid NODE` for the database faults\n"
    "  --replay-binary PATH   orvo-replay\n"
    "environment: SOAK_ADMIN_USER/SOAK_ADMIN_PASSWORD (faults and check), SOAK_SERVER_USER/\n"
    "SOAK_SERVER_PASSWORD (the servers' account).\n"
    "fault kinds: db-restart db-freeze db-kill-connections db-read-only galera-isolate\n"
    "             server-kill server-stop gs-reset\n";

// The names double as the values --exclude accepts and as the strings dbFault compares with. A
// name listed here without a branch there would still be counted and followed by healNode, but
// would do nothing to the node.
const std::vector<std::string> kDbFaults = {"db-restart", "db-freeze", "db-kill-connections", "db-read-only",
                                            "galera-isolate"};
// Carried out by serverFaults, on a thread of its own, so a server fault and a database fault can
// overlap.
const std::vector<std::string> kServerFaults = {"server-kill", "server-stop", "gs-reset"};

struct Node {
    std::string host;
    int port = 0;
};

// Filled by parseArgs before any thread starts and only read afterwards, which is why the threads
// use it without a lock.
struct Options {
    double seconds = 180;
    uint64_t seed = 0;
    int servers = 3;
    // With no option of its own. At least two connections per server are needed for relays to
    // prove anything, because a marker counts only when another connection of the same server
    // receives it.
    int connsPerServer = 3;
    bool galera = false;
    bool allowWrittenDown = false;
    std::set<std::string> exclude;
    // Requests per second over all connections together, not for each one; Connection::run divides
    // it among the slots.
    double rate = 150;
    // Keys in the load, with no option of its own. pickKey takes indices 0 to 3 directly, so it
    // must not go below 4.
    int keys = 300;
    std::string serverBinary, replayBinary, dbCtl, work;
    std::vector<Node> nodes;
    std::string adminUser = "root", adminPassword, serverUser = "root", serverPassword;
};

Options opt;
Clock::time_point t0;
std::mutex printMutex;

// Formats into a buffer of its own before taking printMutex, so threads hold the lock only while
// they print. Text beyond 2047 characters is cut. The time shown counts from t0, which main sets
// before anything else.
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::lock_guard<std::mutex> lk(printMutex);
    std::printf("soak: [%7.1fs] %s\n", s, buf);
    std::fflush(stdout);
}

// ---- differences ------------------------------------------------------------------------------

std::mutex diffMutex;
size_t differenceCount = 0;

// The total decides the exit status, so every kind of mismatch has to go through here. The two
// locks are taken one after the other, never nested, and callers may hold modelMutex (checkTables
// does), so nothing in here may take that one.
void difference(const std::string& text) {
    {
        std::lock_guard<std::mutex> lk(diffMutex);
        ++differenceCount;
    }
    std::lock_guard<std::mutex> lk(printMutex);
    std::printf("difference: %s\n", text.c_str());
    std::fflush(stdout);
}

// A slot above 0 names a place in the ranking row and is printed; with any other value the
// difference concerns the row or number as a whole. Each text is cut at 511 characters.
void reportDifferences(const std::string& where, const std::vector<soak::Difference>& diffs) {
    for (const auto& d : diffs) {
        char buf[512];
        if (d.slot > 0)
            std::snprintf(buf, sizeof buf, "%s slot %d: expected %s, stored %s (%s)", where.c_str(), d.slot,
                          d.expected.c_str(), d.stored.c_str(), d.reason.c_str());
        else
            std::snprintf(buf, sizeof buf, "%s: expected %s, stored %s (%s)", where.c_str(), d.expected.c_str(),
                          d.stored.c_str(), d.reason.c_str());
        difference(buf);
    }
}

// ---- the database -----------------------------------------------------------------------------

struct Db {
    // Owned: the destructor closes it. A copy of a Db would close the same handle twice, so pass
    // it by reference, as readRow and checkTables do.
    MYSQL* m = nullptr;
    ~Db() {
        if (m) mysql_close(m);
    }
    // Logs in with the admin account, not the servers' one, and selects no database, so statements
    // must name theirs (pelmar.table). The read and write timeouts keep a frozen node from
    // blocking the caller without end.
    bool open(const Node& n, int readTimeout = 10) {
        m = mysql_init(nullptr);
        unsigned int connectTimeout = 5, rt = static_cast<unsigned>(readTimeout);
        mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
        mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &rt);
        mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &rt);
        return mysql_real_connect(m, n.host.c_str(), opt.adminUser.c_str(), opt.adminPassword.c_str(), nullptr,
                                  static_cast<unsigned>(n.port), nullptr, 0) != nullptr;
    }
    // For statements that return no rows. One that does return rows must go through rows(),
    // because the client library wants the result fetched before the next statement on the same
    // connection.
    bool exec(const std::string& sql) { return mysql_real_query(m, sql.data(), sql.size()) == 0; }
    /// Every row of the statement as texts; nothing on failure (ok false).
    std::vector<std::vector<std::string>> rows(const std::string& sql, bool* ok = nullptr) {
        std::vector<std::vector<std::string>> out;
        bool good = exec(sql);
        MYSQL_RES* r = good ? mysql_store_result(m) : nullptr;
        // A null result is normal for a statement without columns. When the statement does have
        // columns, null means that fetching the rows failed, and this must not pass for an empty
        // table.
        if (good && !r && mysql_field_count(m) != 0) good = false;
        if (r) {
            unsigned n = mysql_num_fields(r);
            while (MYSQL_ROW row = mysql_fetch_row(r)) {
                std::vector<std::string> v;
                // NULL becomes an empty text, which the numeric conversions of the callers read as
                // 0.
                for (unsigned i = 0; i < n; ++i) v.push_back(row[i] ? row[i] : "");
                out.push_back(std::move(v));
            }
            mysql_free_result(r);
        }
        if (ok) *ok = good;
        return out;
    }
    std::string error() { return m ? mysql_error(m) : "no connection"; }
};

// Serving means more than accepting a login. On a cluster the node must also be Synced, in the
// Primary component and ready, since a cut-off node can still accept connections. Each SHOW row
// holds the name in column 0 and the value in column 1. The connection is new on each call, so
// nothing left from before a fault is reused.
bool nodeServes(const Node& n) {
    Db db;
    if (!db.open(n, 5)) return false;
    if (!opt.galera) return !db.rows("SELECT 1").empty();
    auto state = db.rows("SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'");
    auto status = db.rows("SHOW GLOBAL STATUS LIKE 'wsrep_cluster_status'");
    auto ready = db.rows("SHOW GLOBAL STATUS LIKE 'wsrep_ready'");
    return !state.empty() && state[0][1] == "Synced" && !status.empty() && status[0][1] == "Primary" &&
           !ready.empty() && ready[0][1] == "ON";
}

// The command's own exit code, or -1 when the shell was ended by a signal or could not be run.
int runCommand(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Nodes are counted from 0 in the program and from 1 on the command line and in messages: action
// "stop" for node 0 becomes `CMD stop 1`.
std::string dbCtl(const std::string& action, int node) {
    return opt.dbCtl + " " + action + " " + std::to_string(node + 1);
}

/// Waits until the node serves; starts it again (db-ctl start) when it does not come back.
bool healNode(int node) {
    // Waits 90 s, then 180 s twice, with a start command after each wait that runs out, so a node
    // that stays away holds the caller for about seven and a half minutes before the last look.
    for (int round = 0; round < 3; ++round) {
        auto deadline = Clock::now() + std::chrono::seconds(round == 0 ? 90 : 180);
        while (Clock::now() < deadline) {
            if (nodeServes(opt.nodes[node])) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        say("node %d does not serve: starting it again", node + 1);
        runCommand(dbCtl("start", node) + " >/dev/null");
    }
    return nodeServes(opt.nodes[node]);
}

// -1 when the command cannot be run or prints no number. The caller must check for a value above 0
// before it signals: kill() with -1 would reach every process this user may signal.
pid_t nodePid(int node) {
    FILE* f = popen(dbCtl("pid", node).c_str(), "r");
    if (!f) return -1;
    long pid = -1;
    if (std::fscanf(f, "%ld", &pid) != 1) pid = -1;
    pclose(f);
    return static_cast<pid_t>(pid);
}

// ---- ports ------------------------------------------------------------------------------------

/// A port below the kernel's own range, free now and locked against the test processes that use
/// the same lock file, for as long as this process runs.
int reservePort() {
    // Opened once and never closed. A POSIX record lock belongs to the process and is dropped as
    // soon as the process closes any descriptor of the file, so closing it here would give up
    // every port reserved so far.
    static int fd = ::open("/tmp/orvo-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 5000; ++i) {
        // Gives 20000 to 31999, below 32768, where Linux's default range for outgoing connections
        // begins. A port from that range could be taken by some client connection while its server
        // is down for a fault.
        int port = 20000 + static_cast<int>(rng() % 12000);
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // Binding on all addresses without SO_REUSEADDR fails if the port is in use on any of
        // them. The socket serves only as a probe and is closed at once, as the server has to bind
        // the port itself later.
        bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(s);
        if (!ok) continue;
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        // The byte whose offset equals the port number stands for the port: port 20123 is byte
        // 20123. Locking beyond the end of the file is allowed, so the file can stay empty.
        range.l_start = port;
        range.l_len = 1;
        // A port locked by another process is passed over and the next random one is tried. When
        // the lock file could not be opened, the bind probe alone decides.
        if (fd >= 0 && ::fcntl(fd, F_SETLK, &range) != 0) continue;
        return port;
    }
    // 0 after 5000 tries without a port; main checks for it and ends with status 2.
    return 0;
}

// A full connect to the loopback address. The server sees a short connection that sends nothing.
bool listening(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

// ---- the servers ------------------------------------------------------------------------------

struct Server {
    // Counted from 0; messages and the folder name show it plus one.
    int index = 0;
    // Index into opt.nodes. It is fixed for the whole run, so a server whose node is in a fault
    // has to wait or retry and does not move to another node.
    int node = 0;
    int port = 0;
    int metricsPort = 0;
    std::string dir;
    // -1 while no process runs. It is not atomic: during the load only the serverFaults thread
    // starts, stops or signals servers, and main touches pid only before that thread starts and
    // after it is joined.
    pid_t pid = -1;
    // A counter, not a flag, because each of the server's connections has to notice the reset for
    // itself by comparing it with the value it saw last.
    std::atomic<int> resets{0};   // a gs-reset asks the connections to reset themselves
    std::atomic<bool> up{false};  // for the load: connect only when true

    std::string ini() const { return dir + "/orvo-server.ini"; }

    // Needs node, port, metricsPort and dir set. It runs once per server; restarts use the same
    // file, so ports and folder stay the same and the connections can find the server again. Each
    // server gets a lock folder of its own, so the servers cannot coordinate through shared lock
    // files.
    void writeIni() {
        runCommand("mkdir -p '" + dir + "'");
        std::ofstream out(ini());
        const Node& n = opt.nodes[node];
        out << "[MYSQL]\nhost=" << n.host << "\nport=" << n.port << "\nuser=" << opt.serverUser
            << "\npasswd=" << opt.serverPassword << "\ndbname=pelmar\nConnectCount=4\ncharset=gbk\n"
            << "[SET]\nlistenPort=" << port << "\nRankMode=0\nMuitipleRank=1\nbUpHotMusicRank=1\n"
            << "LockDir=" << dir << "/locks\nMetricsListen=127.0.0.1:" << metricsPort
            << "\nnMaxTable=5\nnMaxFavorite=100\n";
    }

    /// Starts the server and waits until it listens; a start that fails (the database away) is
    /// tried again, for up to five minutes.
    bool start() {
        // The strings are built before the fork. Other threads may hold the allocator's lock at
        // that moment, so the child must not allocate and may only call functions such as dup2,
        // execl and _exit.
        const std::string exe = opt.serverBinary, iniPath = ini(), out = dir + "/stdout.txt", err = dir + "/stderr.txt";
        auto deadline = Clock::now() + std::chrono::minutes(5);
        int attempt = 0;
        while (Clock::now() < deadline) {
            ++attempt;
            // Opened for appending, so the output of earlier starts of the same server stays in
            // the file. The descriptors are close-on-exec, but the copies dup2 makes at 0, 1 and 2
            // are not, and those are what the server keeps.
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            pid_t p = fork();
            if (p == 0) {
                dup2(o, 1);
                dup2(e, 2);
                dup2(nul, 0);
                execl(exe.c_str(), exe.c_str(), "-c", iniPath.c_str(), "-w", dir.c_str(), static_cast<char*>(nullptr));
                // Reached only when execl fails. _exit leaves out the parent's exit handlers and
                // buffered output, which the child has copies of.
                _exit(127);
            }
            ::close(o);
            ::close(e);
            ::close(nul);
            pid = p;
            std::ofstream(dir + "/pid") << pid << "\n";
            // Each attempt gets 90 s to begin listening. With the limit of five minutes checked
            // only between attempts, the last one may run past it.
            auto until = Clock::now() + std::chrono::seconds(90);
            while (Clock::now() < until) {
                int status = 0;
                // The process ended before it listened, for example because it found no database.
                // It has been reaped here, so pid is cleared before the next attempt.
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                if (listening(port)) {
                    // Set only once the port answers, so the connections do not try a server that
                    // is still starting.
                    up = true;
                    if (attempt > 1) say("server %d started after %d attempts", index + 1, attempt);
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // The killed process must be reaped before the next attempt, which needs the same
            // port.
            if (pid > 0) {  // neither listening nor gone: end it and try again
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        say("server %d does not start (see %s/stderr.txt)", index + 1, dir.c_str());
        return false;
    }

    /// The ranking work the server still has, from /metrics; -1 when it cannot be read.
    long queueDepth() const {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(metricsPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Limits each receive to 5 s, so a server that accepts but does not answer cannot hold up
        // waitIdle.
        timeval tv{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string text;
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // The request asks for HTTP/1.0 and the answer is read until the server closes;
            // headers and body land in one text, which is then searched. sizeof req - 1 leaves out
            // the terminating NUL.
            const char req[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(s, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
                char buf[4096];
                ssize_t n;
                while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) text.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(s);
        // Queued or being worked on, and waiting to be tried again.
        long total = 0;
        // Each name starts with a line feed and ends with a space, so it matches only a sample
        // line of its own and not a comment line or a longer metric name that contains it.
        for (const std::string name : {"\norvo_rank_queue_depth ", "\norvo_rank_results_waiting "}) {
            auto at = text.find(name);
            // One missing value makes the whole reading unknown. Counting it as 0 would let
            // waitIdle take an unreadable server for an idle one.
            if (at == std::string::npos) return -1;
            total += std::strtol(text.c_str() + at + name.size(), nullptr, 10);
        }
        return total;
    }

    /// Waits until the server has entered every queued result (up to five minutes).
    bool waitIdle() {
        auto until = Clock::now() + std::chrono::minutes(5);
        int zeros = 0;
        while (Clock::now() < until) {
            // Three zeros in a row are asked for, 300 ms apart; any other reading, -1 included,
            // starts the count again. The readings 0, 0, 2, 0, 0, 0 end the wait at the sixth.
            zeros = queueDepth() == 0 ? zeros + 1 : 0;
            if (zeros >= 3) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }

    /// Sends the signal and waits for the end; the exit status, -1 when it did not end in time.
    int stop(int sig, int seconds) {
        // Cleared before the signal, so connections that break now wait for the restart and do not
        // try the port of a server on its way out.
        up = false;
        // A server that is not running counts as stopped without error.
        if (pid <= 0) return 0;
        kill(pid, sig);
        auto until = Clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            // Out of patience: the process is killed and reaped, so that no child and no open port
            // remains, and -1 tells the caller that it did not end by itself.
            if (Clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid = -1;
        // The raw status from waitpid, not the exit code: a plain exit(0) gives 0, exit(1) gives
        // 256 and an end by SIGKILL gives 9. Callers should only test it against 0 or decode it
        // with the W... macros.
        return status;
    }
};

// Filled by main before the threads start and not resized afterwards; slots and threads keep plain
// pointers and references to its elements.
std::vector<std::unique_ptr<Server>> servers;

// ---- the model --------------------------------------------------------------------------------

struct Key {
    // team counts only for score results. Couple results with the same room, mode and music share
    // one row whatever it holds.
    int room = 0, mode = 0, music = 0, team = 0;
};
std::vector<Key> keys;

// Must match the servers' keyname column exactly, since the final check selects rows by it. The
// key {70, 1, 1000, 0} is "70-1-1000-1" for couples, whose last part is fixed at 1, and
// "70-1-1000-0" for scores.
std::string keyName(Family f, const Key& k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%d-%d-%d", k.room, k.mode, k.music, f == Family::Couple ? 1 : k.team);
    return buf;
}

// t is 0 for the total, 1 for the month and 2 for the week. Floors, reply blocks and the final
// check all index by the same order. No range check is made.
const char* tableName(Family f, int t) {
    static const char* couple[] = {"couple_rank_new", "couple_rank_month", "couple_rank_week"};
    static const char* score[] = {"game_rank_new", "game_rank_month", "game_rank_week"};
    return f == Family::Couple ? couple[t] : score[t];
}

// Guards both model maps and the floors. accept and record also use a slot's own mutex, but let go
// of one before taking the other, so no lock order between the two has to be kept.
std::mutex modelMutex;
std::map<std::string, soak::KeyResults> coupleModel, scoreModel;  // by key name
std::map<std::string, soak::Floor> floors;  // by node, family, key and table
std::atomic<uint64_t> resultsSent{0}, queriesSent{0}, queriesChecked{0}, musicOps{0}, relaysSent{0},
    relaysReceived{0}, hups{0};

// The caller must hold modelMutex. A key is created on first use, by a result or by a checked
// reply, so a key that was only queried is also compared at the end. The reference stays valid
// while other keys are added, because std::map does not move its elements.
soak::KeyResults& modelFor(Family f, const std::string& key) {
    auto& m = f == Family::Couple ? coupleModel : scoreModel;
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(key, soak::KeyResults(f)).first;
    return it->second;
}

// For example "0/c/70-1-1000-1/2" is the week table of a couple key as node 0 has shown it.
std::string floorKey(int node, Family f, const std::string& key, int table) {
    return std::to_string(node) + "/" + (f == Family::Couple ? "c" : "s") + "/" + key + "/" + std::to_string(table);
}

// ---- the load ---------------------------------------------------------------------------------

struct SentResult {
    int gen = 0;
    // Position among the results of its connection generation, counted from 0. Together with gen
    // it tells whether a later reply or relay proves the result.
    uint32_t n = 0;
    Family family = Family::Couple;
    std::string key;
    Entry entry;
    // True until accept proves that the server read the result. What is still true at the end is
    // counted by main as unproven.
    bool maybe = true;
};

// The record of one connection's results, kept across its reconnects. It is apart from Connection
// because other connections settle results here too when they receive its relays.
struct Slot {
    int id = 0;
    Server* server = nullptr;
    std::mutex m;
    std::vector<SentResult> results;  // guarded by m
    size_t firstOpen = 0;             // guarded by m: results before it are settled
};
std::vector<std::unique_ptr<Slot>> slots;

/// Results of slot's connection generation gen sent before its n-th are surely read.
void accept(Slot& slot, int gen, uint32_t n) {
    // Copies are collected under the slot's lock and handed to the model after it is released. A
    // trace: results 0, 1 and 2 of generation 2 are open and a reply to a query sent after them
    // calls with n = 3; all three are promoted and firstOpen moves past them.
    std::vector<SentResult> promoted;
    {
        std::lock_guard<std::mutex> lk(slot.m);
        size_t i = slot.firstOpen;
        for (; i < slot.results.size(); ++i) {
            SentResult& r = slot.results[i];
            if (r.gen < gen) continue;  // an earlier connection's: settled as it stands
            // The results lie in sending order, so the first one of a later generation, or with a
            // number not below n, ends the search. A relay that arrives late, for a generation
            // already passed, stops here at once and changes nothing.
            if (r.gen > gen || r.n >= n) break;
            if (r.maybe) {
                r.maybe = false;
                promoted.push_back(r);
            }
        }
        // Everything before i is settled for good: earlier generations and accepted results.
        slot.firstOpen = i;
    }
    std::lock_guard<std::mutex> lk(modelMutex);
    for (const auto& r : promoted) modelFor(r.family, r.key).promote(r.entry);
}

// Also lets the connections go over to the final acknowledgement, which then waits for healed.
std::atomic<bool> loadRunning{true};  // false: stop sending
std::atomic<bool> healed{false};      // true: every fault is healed, the final acknowledgements may go

// What has to be remembered from the moment a query is sent in order to judge its answer later:
// which results it proves read, and what earlier replies had already shown.
struct PendingQuery {
    int gen = 0;
    uint32_t n = 0;  // results of the generation sent before the query
    Family family = Family::Couple;
    std::string key;
    bool extended = false;
    int node = 0;
    // One floor for each of the total, month and week tables, taken before sending. A plain list
    // query is checked against the first only.
    soak::Floor before[3];
};

// One simulated game server: it sends random load, checks each reply against the model and
// reconnects after faults. Its thread is the only one to use its client, pending queries and music
// state, so these need no lock; what it shares goes through Slot, the model and the floors.
// checkMusic reads musicPlayers after the thread is joined.
class Connection {
public:
    Connection(Slot& slot, uint64_t seed) : slot_(slot), rng_(seed) {
        musicPlayers.push_back(MusicPlayer{700000 + static_cast<uint32_t>(slot.id), {soak::MusicLists{}}});
    }

    void run() {
        // Seconds between two steps of one connection: 3 servers with 3 connections at a rate of
        // 150 give 9 / 150 = 0.06 s. The rate is taken as at least 1, which avoids a division by
        // zero.
        const double interval = static_cast<double>(slots.size()) / std::max(1.0, opt.rate);
        auto next = Clock::now();
        while (loadRunning) {
            if (!ensureConnected()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                continue;
            }
            // A reset asked for by the gs-reset fault. Every connection of the server sees the
            // changed counter at its next turn and aborts; the next pass of the loop connects
            // again.
            if (slot_.server->resets != resetsSeen_) {
                resetsSeen_ = slot_.server->resets;
                client_.abort();
                continue;
            }
            // Takes in what already waits before sending more, so replies and relays are handled
            // even when the connection runs behind its schedule.
            pump(Millis(0));
            step();
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
            auto now = Clock::now();
            if (next > now) {
                pump(std::chrono::duration_cast<Millis>(next - now));
            } else if (now - next > std::chrono::seconds(2)) {
                // More than 2 s behind, typically after an outage or a slow answer: the schedule
                // starts again from now, so the missed steps are not sent in one burst.
                next = now;
            }
        }
        // The final acknowledgement, once every fault is healed: a query answered on this
        // connection proves every result sent before it was read.
        while (!healed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto deadline = Clock::now() + std::chrono::seconds(120);
        bool done = false;
        while (!done && Clock::now() < deadline) {
            if (!client_.connected()) {
                // A new connection proves nothing of the old one's results.
                if (!ensureConnected()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    continue;
                }
            }
            // Asked again until one is answered or 120 s have passed. Only results of the present
            // generation are proven by it; those of broken connections stay unproven, and the
            // model allows them either way.
            done = query(false, Millis(10000));
        }
        // Takes in relays still under way, which may prove results of other connections of the
        // same server.
        pump(Millis(200));
        client_.closeGracefully(Millis(2000));
    }

private:
    bool ensureConnected() {
        if (client_.connected()) return true;
        if (!slot_.server->up) return false;
        std::string why;
        if (!client_.connect("127.0.0.1", static_cast<uint16_t>(slot_.server->port), Millis(3000), &why)) return false;
        if (!client_.awaitServerInfo(Millis(5000))) {
            client_.close();
            return false;
        }
        // A generation starts only after the server's greeting, and its results count from 0
        // again. If the registration below fails, the number is simply left unused; accept only
        // compares generations and needs no unbroken sequence.
        ++gen_;
        n_ = 0;
        // Resets asked for before this connection was made do not concern it; without this line
        // the new connection would abort itself at once.
        resetsSeen_ = slot_.server->resets;
        if (!client_.registerGs(gsNo(slot_.id))) {
            client_.close();
            return false;
        }
        return true;
    }

    // Unique per slot and the same after each reconnect, so onMarker can work out the number a
    // relay should carry from the slot id.
    static uint32_t gsNo(int slotId) { return 100 + static_cast<uint32_t>(slotId); }

    int pickKey() {
        // A few hot keys take 40 % of the traffic.
        if (rng_() % 10 < 4) return static_cast<int>(rng_() % 4);
        // The hot keys can come up here too: each gets 10 % from the branch above and 0.2 % from
        // this one with 300 keys.
        return static_cast<int>(rng_() % keys.size());
    }

    void step() {
        // Of 100 steps on average 36 are couple results, 36 score results, 8 list queries, 6
        // extended ones, 6 music steps and 8 relays.
        unsigned r = rng_() % 100;
        if (r < 36) sendCouple();
        else if (r < 72) sendScore();
        else if (r < 80) query(false, Millis(4000));
        else if (r < 86) query(true, Millis(4000));
        else if (r < 92) music();
        else marker();
    }

    // Must run before the result is sent. Another connection's query can show the result as soon
    // as the server has it, and the model would call an unknown entry a difference. It goes in as
    // unproven and stays so if the send fails, since some of the bytes may have got out.
    void record(Family f, const std::string& key, const Entry& e) {
        {
            std::lock_guard<std::mutex> lk(modelMutex);
            modelFor(f, key).add(e, true);
        }
        std::lock_guard<std::mutex> lk(slot_.m);
        // n_ is raised here, so a query or relay sent next carries the count of all results before
        // it: after results 0 and 1 it carries 2.
        slot_.results.push_back({gen_, n_++, f, key, e, true});
    }

    void sendCouple() {
        const Key& k = keys[static_cast<size_t>(pickKey())];
        CoupleResult c;
        // Only 40 men and 40 women, so the same pairs and people come back often and the ranking
        // has to deal with repeated entries. The number ranges of men, women and score players do
        // not overlap.
        c.maleSn = 10001 + static_cast<uint32_t>(rng_() % 40);
        c.femaleSn = 20001 + static_cast<uint32_t>(rng_() % 40);
        c.maleNick = "m" + std::to_string(c.maleSn);
        c.femaleNick = "f" + std::to_string(c.femaleSn);
        c.roomKind = static_cast<uint32_t>(k.room);
        c.gameMode = static_cast<uint8_t>(k.mode);
        c.musicCode = static_cast<uint16_t>(k.music);
        c.heartPoint = 10 * (1 + static_cast<uint32_t>(rng_() % 400));  // ties are frequent
        c.midMode = rng_() % 10 == 0;
        // The model's entry for a couple has mid false whatever midMode is sent; checkBlock builds
        // its couple entries the same way.
        record(Family::Couple, keyName(Family::Couple, k), Entry{c.maleSn, c.femaleSn, c.heartPoint, false});
        ++resultsSent;
        if (!client_.coupleResult(c)) broken();
    }

    void sendScore() {
        const Key& k = keys[static_cast<size_t>(pickKey())];
        ScoreResult s;
        s.sn = 30001 + static_cast<uint32_t>(rng_() % 60);
        s.nick = "p" + std::to_string(s.sn);
        s.roomKind = static_cast<uint32_t>(k.room);
        s.gameMode = static_cast<uint8_t>(k.mode);
        s.musicCode = static_cast<uint16_t>(k.music);
        // 1000 to 300000 in steps of 1000. One score in twenty is then raised by five thousand
        // million: 1000 becomes 5000001000, above the 4294967295 that 32 bits can hold.
        s.score = 1000 * (1 + static_cast<int64_t>(rng_() % 300));
        if (rng_() % 20 == 0) s.score += 5000000000LL;  // beyond 32 bits
        s.midMode = rng_() % 10 == 0;
        s.teamMode = static_cast<uint8_t>(k.team);
        record(Family::Score, keyName(Family::Score, k), Entry{s.sn, 0, s.score, s.midMode != 0});
        ++resultsSent;
        if (!client_.scoreResult(s)) broken();
    }

    void marker() {
        // Other connections of this server that receive it prove that the server read every
        // result sent before it on this connection.
        ++relaysSent;
        // Both kinds of relay carry the slot id and one 32-bit value with the generation above bit
        // 20 and the result count below: generation 3 with 5 results is 3 * 1048576 + 5 = 3145733.
        // The count must stay below 1048576 and the generation below 4096. Slot ids reach at most
        // 119 (40 servers with 3 connections), so they fit the 8-bit flag of the tagged relay.
        bool ok = rng_() % 2 ? client_.taggedRelay((static_cast<uint32_t>(gen_) << 20) | n_,
                                                   static_cast<uint8_t>(slot_.id))
                             : client_.valueRelay(kRelayMagic, static_cast<uint32_t>(slot_.id),
                                                  (static_cast<uint32_t>(gen_) << 20) | n_);
        if (!ok) broken();
    }

    /// A list query (or an extended one) of a random key; waits up to timeout for the answer.
    /// True when it came.
    bool query(bool extended, Millis timeout) {
        const Key& k = keys[static_cast<size_t>(pickKey())];
        PendingQuery q;
        q.gen = gen_;
        q.n = n_;
        q.family = rng_() % 2 ? Family::Couple : Family::Score;
        q.key = keyName(q.family, k);
        q.extended = extended;
        // With one database all servers share floor 0: what one server has shown, none may fall
        // behind. On a cluster each node has its own, as one node may not yet have applied what
        // another has already shown.
        q.node = opt.galera ? slot_.server->node : 0;
        {
            std::lock_guard<std::mutex> lk(modelMutex);
            // Taken before the query goes out. A reply that raises the floor later may have read
            // newer rows than this query will, so it must not be held against it.
            for (int t = 0; t < 3; ++t) q.before[t] = floors[floorKey(q.node, q.family, q.key, t)];
        }
        ListQuery lq;
        lq.ref1 = ++ref_;
        lq.ref2 = static_cast<uint32_t>(slot_.id);
        lq.sn = 40000;
        lq.roomKind = static_cast<uint32_t>(k.room);
        lq.gameMode = static_cast<uint8_t>(k.mode);
        lq.musicCode = static_cast<uint16_t>(k.music);
        lq.couple = q.family == Family::Couple;
        lq.teamMode = static_cast<uint8_t>(k.team);
        // Entered before the send, since the answer is matched by ref1. ref_ goes on counting
        // across reconnects, so an old number cannot be mistaken for a new query.
        pending_[lq.ref1] = q;
        ++queriesSent;
        // The marker 0xFFFF makes the server read the team flag of a plain list query too.
        lq.marker = kExtendedMarker;
        bool sent = extended ? client_.extendedListQuery(lq) : client_.listQuery(lq);
        if (!sent) {
            broken();
            return false;
        }
        const uint32_t ref = lq.ref1;
        auto deadline = Clock::now() + timeout;
        // On a timeout the entry stays in pending_: an answer that comes later is still checked,
        // and still proves the results sent before the query. Only a broken connection clears it.
        while (client_.connected() && pending_.count(ref) && Clock::now() < deadline)
            pump(std::chrono::duration_cast<Millis>(deadline - Clock::now()), true);
        return client_.connected() && !pending_.count(ref);
    }

    // Compares one table of a reply with the model and with what had been shown before the query.
    // The comparison and the raising of the floor happen under one hold of modelMutex, so no other
    // connection changes either in between; the differences are printed after it is released.
    void checkBlock(const PendingQuery& q, int table, const ListBlock& block) {
        std::vector<Entry> shown;
        for (const auto& c : block.couples)
            if (c.position != 255) shown.push_back(Entry{c.maleSn, c.femaleSn, c.heartPoint, false});
        for (const auto& s : block.scores)
            if (s.position != 255) shown.push_back(Entry{s.sn, 0, s.score, s.mid != 0});
        std::vector<soak::Difference> diffs;
        {
            std::lock_guard<std::mutex> lk(modelMutex);
            diffs = soak::checkReply(modelFor(q.family, q.key), q.before[table], block.result, shown);
            if (diffs.empty() && block.result == 1) {
                // The floor moves up only: a reply read before another one's may arrive after it.
                soak::Floor& f = floors[floorKey(q.node, q.family, q.key, table)];
                // The floor is replaced only when the reply has at least as many places and no
                // fewer points in each. With a floor of 900 and 800, a reply of 900 and 700 leaves
                // it alone, while 900, 850 and 100 becomes the new floor.
                bool notBelow = shown.size() >= f.slots.size();
                for (size_t i = 0; notBelow && i < f.slots.size(); ++i)
                    if (shown[i].points < f.slots[i].points) notBelow = false;
                if (notBelow) f.slots = shown;
            }
        }
        if (!diffs.empty())
            reportDifferences("reply on server " + std::to_string(slot_.server->index + 1) + " key " + q.key +
                                  " table " + tableName(q.family, table),
                              diffs);
    }

    // An answer whose number is not pending is ignored. The blocks are checked in the order total,
    // month, week, and only afterwards are the results sent before the query promoted to accepted,
    // so the reply itself is judged while they still count as unproven, unless a relay settled
    // them first.
    void onReply(uint32_t ref, const ListBlock* blocks, int count) {
        auto it = pending_.find(ref);
        if (it == pending_.end()) return;
        PendingQuery q = it->second;
        pending_.erase(it);
        ++queriesChecked;
        for (int t = 0; t < count; ++t) checkBlock(q, t, blocks[t]);
        // Proof holds within one connection only; an answer to a query of an earlier generation
        // says nothing about the results of this one.
        if (q.gen == gen_) accept(slot_, q.gen, q.n);
    }

    /// Reads and handles what arrives within timeout (or what already waits, for 0); stops early
    /// after a reply when untilReply.
    void pump(Millis timeout, bool untilReply = false) {
        auto deadline = Clock::now() + timeout;
        while (client_.connected()) {
            Frame f;
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            // A time limit already passed becomes 0, so a call with timeout 0 still takes frames
            // that have arrived, one after another, until the client reports none.
            RecvStatus s = client_.receive(f, std::max(Millis(0), left));
            if (s == RecvStatus::Timeout) return;
            if (s != RecvStatus::Ok) {
                // Any status other than Ok and Timeout ends the connection. The next step of run()
                // connects again, as a new generation.
                broken();
                return;
            }
            bool reply = handle(f);
            if (reply && untilReply) return;
        }
    }

    /// True for a reply to a request of this connection.
    bool handle(const Frame& f) {
        Message m = decode(f);
        if (auto* t = std::get_if<TaggedRelay>(&m)) {
            ++relaysReceived;
            onMarker(t->gsNo, t->flag, t->value);
        } else if (auto* v = std::get_if<ValueRelay>(&m)) {
            ++relaysReceived;
            // The tool puts kRelayMagic into each value relay it sends, so another number here
            // means that the server changed the frame or made it up.
            if (v->a != kRelayMagic) difference("relay on server " + std::to_string(slot_.server->index + 1) +
                                                ": a value relay that no connection sent (a=" +
                                                std::to_string(v->a) + ")");
            else onMarker(static_cast<int32_t>(gsNo(static_cast<int>(v->b))), v->b, v->c);
        } else if (auto* r = std::get_if<ListReply>(&m)) {
            onReply(r->ref1, &r->list, 1);
            return true;
        } else if (auto* x = std::get_if<ExtendedListReply>(&m)) {
            // The order must be that of tableName, because the index of a block chooses both its
            // floor and its table name.
            ListBlock blocks[3] = {x->total, x->month, x->week};
            onReply(x->ref1, blocks, 3);
            return true;
        } else if (std::get_if<MusicSummary>(&m) || std::get_if<MusicListContent>(&m) ||
                   std::get_if<MusicResult>(&m)) {
            // Kept for awaitMusic, which is further up the call chain and asked pump to return
            // after a reply. Outside a music request such frames just wait here until the next one
            // clears them.
            musicFrames_.push_back(f);
            return true;
        }
        return false;
    }

    // A relay has to come from another connection of the same server and carry that connection's
    // GS number; otherwise the server delivered it to the wrong place. Only after this test is the
    // value trusted to settle the sender's results. slots can be read without a lock, as it does
    // not change once the threads run.
    void onMarker(int32_t senderGs, uint32_t slotId, uint32_t value) {
        if (slotId >= slots.size() || slots[slotId]->server != slot_.server ||
            senderGs != static_cast<int32_t>(gsNo(static_cast<int>(slotId))) || slotId == static_cast<uint32_t>(slot_.id)) {
            difference("relay on server " + std::to_string(slot_.server->index + 1) + " connection " +
                       std::to_string(slot_.id) + ": from connection " + std::to_string(slotId) + " as GS " +
                       std::to_string(senderGs) + ", which this server does not serve or is this connection");
            return;
        }
        // Undoes the packing done in marker: 3145733 gives generation 3 and count 5, so results 0
        // to 4 of that generation are accepted.
        accept(*slots[slotId], static_cast<int>(value >> 20), value & 0xFFFFF);
    }

    // The one way to give up a connection after an error. Pending queries are dropped, as their
    // answers can no longer come, and their results stay unproven unless a relay of this
    // connection reaches another one.
    void broken() {
        // A music request still unsettled may be carried out after the close.
        if (musicPlayers.back().states.size() > 1) musicOpen_ = true;
        client_.close();
        pending_.clear();
        musicFrames_.clear();
    }

    // ---- music lists --------------------------------------------------------------------------

public:
    /// One player's music lists: the states they may be in, one, or two after a request whose
    /// outcome is unknown.
    struct MusicPlayer {
        uint32_t sn = 0;
        std::vector<soak::MusicLists> states{soak::MusicLists{}};
    };
    /// The players this connection used; the last one is in use. A request left unanswered on a
    /// connection that broke may still be carried out at any time (the server finishes a change
    /// after the close), so its player is left as it is until the final check, and a new one
    /// goes on.
    std::vector<MusicPlayer> musicPlayers;  // made in the constructor
    uint32_t musicSn() const { return musicPlayers.back().sn; }

private:
    /// Waits for a music frame that satisfies pred (others are dropped); nothing at the deadline.
    std::optional<Frame> awaitMusic(const std::function<bool(const Frame&)>& pred, Millis timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            while (!musicFrames_.empty()) {
                Frame f = musicFrames_.front();
                musicFrames_.erase(musicFrames_.begin());
                if (pred(f)) return f;
            }
            if (!client_.connected() || Clock::now() >= deadline) return std::nullopt;
            pump(std::chrono::duration_cast<Millis>(deadline - Clock::now()), true);
        }
    }

    // Reads the player's lists through the server: first a summary, then one content frame for
    // each list it names, all with the reference of the request. If any part is missing or late
    // the read counts as not made, so a partial picture is never compared with the model.
    std::optional<soak::MusicLists> readAll() {
        MusicHeader h{0, ++ref_, musicSn()};
        musicFrames_.clear();
        if (!client_.musicSendAll(h)) {
            broken();
            return std::nullopt;
        }
        auto first = awaitMusic([&](const Frame& f) { return frameSubOpcode(f) == kMusicSendAll; }, Millis(5000));
        if (!first) return std::nullopt;
        auto summary = decodeMusicSummary(*first);
        if (!summary || summary->header.ref != h.ref) return std::nullopt;
        soak::MusicLists lists;
        for (size_t i = 0; i < summary->lists.size(); ++i) {
            auto frame = awaitMusic(
                [&](const Frame& f) {
                    auto c = decodeMusicListContent(f);
                    return c && c->header.ref == h.ref;
                },
                Millis(5000));
            if (!frame) return std::nullopt;
            auto content = decodeMusicListContent(*frame);
            // Creates the entry even if the list has no songs; an empty list and a missing one are
            // different states.
            auto& songs = lists[content->name];
            for (uint16_t code : content->codes) songs.insert(code);
        }
        return lists;
    }

    // One step of the music load. The model holds one state when the lists are known and two after
    // a request with an unknown outcome; a request is made only from a known state, so there are
    // never more than two to tell apart.
    void music() {
        ++musicOps;
        if (musicOpen_) {
            // The last player's request went unanswered on a connection that broke, or its lists
            // were shown other than the model has them.
            musicOpen_ = false;
            // The new number is 1000 higher: slot 3 uses 700003, then 701003, and so on. With at
            // most 120 slots the players of different connections cannot meet, so nobody else
            // changes these lists.
            musicPlayers.push_back(
                MusicPlayer{musicSn() + 1000, {soak::MusicLists{}}});
        }
        auto& musicStates = musicPlayers.back().states;
        // Read the lists back: always after a request whose outcome is unknown, else now and then.
        if (musicStates.size() > 1 || rng_() % 10 == 0) {
            auto shown = readAll();
            // Nothing was learned, so the possible states stay as they are and the next step with
            // two states tries the read again.
            if (!shown) return;
            auto known = [&](const soak::MusicLists& l) {
                return std::find(musicStates.begin(), musicStates.end(), l) != musicStates.end();
            };
            if (!known(*shown)) {
                std::string expected;
                for (const auto& st : musicStates) expected += (expected.empty() ? "" : " or ") + soak::describe(st);
                difference("music lists of player " + std::to_string(musicSn()) + " on server " +
                           std::to_string(slot_.server->index + 1) + ": expected " + expected + ", shown " +
                           soak::describe(*shown));
                // The answer may be wrong (a read that failed answered as no lists) or the lists
                // may really be so (a change carried out in part): the final check of the table
                // tells, and the connection goes on with a new player.
                musicOpen_ = true;
                return;
            }
            // What was shown is one of the possible states, so the doubt is over. Half of these
            // steps end here, the others go on to a change.
            musicStates = {*shown};
            if (rng_() % 2) return;
        }
        // Refers into the player in use; it stays valid only while musicPlayers gets no new
        // element and musicStates is not assigned, so the request and its results are worked out
        // before either can happen.
        soak::MusicLists& lists = musicStates[0];
        // Seven names against nMaxTable=5 in the servers' INI, so creating a list can also run
        // into the limit.
        static const char* names[] = {"L0", "L1", "L2", "L3", "L4", "L5", "L6"};
        soak::MusicRequest r;
        unsigned pick = rng_() % 100;
        auto anyList = [&]() -> std::string {
            // One pick in eight takes a name whether or not such a list exists. Requests on
            // missing lists, or creating one that exists, are wanted too: the refusal code is
            // compared just like a success.
            if (lists.empty() || rng_() % 8 == 0) return names[rng_() % 7];
            auto it = lists.begin();
            std::advance(it, rng_() % lists.size());
            return it->first;
        };
        auto freeName = [&]() -> std::string {
            // Seven random tries, not a full search: an empty text can come back although a name
            // is free, and the caller then leaves out the rename.
            for (int i = 0; i < 7; ++i) {
                std::string n = names[rng_() % 7];
                if (!lists.count(n)) return n;
            }
            return "";
        };
        if (pick < 20) {
            r.op = soak::MusicOp::Create;
            r.name = anyList();
        } else if (pick < 30) {
            r.op = soak::MusicOp::Delete;
            r.name = anyList();
        } else if (pick < 40) {
            r.op = soak::MusicOp::Rename;
            r.name = anyList();
            r.name2 = freeName();
            if (r.name2.empty() || r.name2 == r.name) return;
        } else if (pick < 70) {
            r.op = soak::MusicOp::Add;
            r.name = anyList();
            r.code = 500 + static_cast<uint32_t>(rng_() % 12);
            auto it = lists.find(r.name);
            // A list with ten songs or more gets a removal in place of the addition, which keeps
            // the lists short during long runs.
            if (it != lists.end() && it->second.size() >= 10) r.op = soak::MusicOp::Remove;
        } else if (pick < 85) {
            r.op = soak::MusicOp::Remove;
            r.name = anyList();
            r.code = 500 + static_cast<uint32_t>(rng_() % 12);
        } else {
            r.op = soak::MusicOp::Move;
            auto it = lists.begin();
            // A move needs two lists and a song in the chosen one; without them the step ends with
            // no request sent.
            if (lists.size() < 2) return;
            std::advance(it, rng_() % lists.size());
            if (it->second.empty()) return;
            r.name = it->first;
            auto song = it->second.begin();
            std::advance(song, rng_() % it->second.size());
            r.code = *song;
            r.name2 = anyList();
            if (r.name2 == r.name) return;
        }
        // The request is applied to a copy, giving both the state after success and the result
        // code the server should answer. lists itself stays the state before, in case the request
        // is not carried out.
        soak::MusicLists after = lists;
        const int expected = soak::applyMusic(after, r, soak::MusicLimits{});
        MusicHeader h{0, ++ref_, musicSn()};
        musicFrames_.clear();
        bool sent = false;
        switch (r.op) {
            case soak::MusicOp::Create: sent = client_.musicCreate(h, r.name); break;
            case soak::MusicOp::Delete: sent = client_.musicDelete(h, r.name); break;
            case soak::MusicOp::Rename: sent = client_.musicRename(h, r.name, r.name2); break;
            case soak::MusicOp::Add: sent = client_.musicAdd(h, r.name, r.code); break;
            case soak::MusicOp::Remove: sent = client_.musicRemove(h, r.name, r.code); break;
            case soak::MusicOp::Move: sent = client_.musicMove(h, r.name, r.code, r.name2); break;
        }
        if (!sent) {
            // Some bytes may have gone out: the request may still be carried out.
            musicStates = {lists, after};
            broken();
            musicOpen_ = true;
            return;
        }
        // Compared with the sub-opcode of the answer, so the numeric values of soak::MusicOp have
        // to stay equal to those of the protocol.
        const uint8_t op = static_cast<uint8_t>(r.op);
        // Matches operation and reference, so an answer to an earlier request is not taken for
        // this one. An answer with result 2 is passed over and the wait goes on.
        auto frame = awaitMusic(
            [&](const Frame& f) {
                auto res = decodeMusicResult(f);
                return frameSubOpcode(f) == op && res && res->header.ref == h.ref && res->result != 2;
            },
            Millis(5000));
        if (!frame) {
            musicStates = {lists, after};  // no answer: carried out or not
            if (!client_.connected()) musicOpen_ = true;
            return;
        }
        auto res = decodeMusicResult(*frame);
        // The expected code settles the state at once: after a refusal the model had also
        // expected, after is whatever applyMusic left, and the server should hold the same.
        if (res->result == expected) {
            musicStates = {after};
        } else {
            // A database failure in the middle (the fault schedule) gives other codes; what the
            // lists hold then is settled by the next read.
            musicStates = {lists, after};
        }
    }

    static constexpr uint32_t kRelayMagic = 0x50AC;

    Slot& slot_;
    std::mt19937_64 rng_;
    Client client_;
    int gen_ = 0;
    uint32_t n_ = 0;
    // Shared by list queries and music requests and never set back, so a number is used once in
    // the life of the connection object.
    uint32_t ref_ = 0;
    int resetsSeen_ = 0;
    std::map<uint32_t, PendingQuery> pending_;
    std::vector<Frame> musicFrames_;
    bool musicOpen_ = false;
};

// ---- faults -----------------------------------------------------------------------------------

std::mutex faultMutex;
std::map<std::string, int> faultCounts;
std::atomic<bool> faultsRunning{true};

void countFault(const std::string& kind) {
    std::lock_guard<std::mutex> lk(faultMutex);
    ++faultCounts[kind];
}

// Sleeps for the whole time given and does not look at faultsRunning, so a fault under way when
// the load ends is still finished and healed before its thread can be joined.
void sleepWhile(double seconds) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The order of the list is kept, and the schedule picks by index. Leaving out a kind therefore
// changes the faults a given seed produces, not just the ones left out.
std::vector<std::string> enabled(const std::vector<std::string>& kinds) {
    std::vector<std::string> out;
    for (const auto& k : kinds) {
        if (opt.exclude.count(k)) continue;
        if (k == "galera-isolate" && !opt.galera) continue;
        out.push_back(k);
    }
    return out;
}

// Puts in one fault, holds it where the kind has a duration, takes it back and then waits in
// healNode until the node serves. As this runs on a single thread, two database faults do not
// overlap.
void dbFault(const std::string& kind, int node, std::mt19937_64& rng) {
    // 2 to 8 s; an isolated Galera node leaves the primary component only after about 5 s.
    const double hold = (kind == "galera-isolate" ? 8 : 2) + static_cast<double>(rng() % 60) / 10.0;
    const Node& n = opt.nodes[static_cast<size_t>(node)];
    say("fault %s on node %d for %.1f s", kind.c_str(), node + 1, hold);
    countFault(kind);
    if (kind == "db-restart") {
        runCommand(dbCtl("stop", node) + " >/dev/null");
        sleepWhile(hold);
        runCommand(dbCtl("start", node) + " >/dev/null");
    } else if (kind == "db-freeze") {
        pid_t pid = nodePid(node);
        // SIGSTOP leaves the process and its connections in place but unanswering, so clients run
        // into their timeouts and not into a closed socket. The pid is kept and the same process
        // is woken below; it must not be looked up again in between.
        if (pid > 0) kill(pid, SIGSTOP);
        sleepWhile(hold);
        if (pid > 0) kill(pid, SIGCONT);
    } else if (kind == "db-kill-connections") {
        Db db;
        if (db.open(n)) {
            // Picks the connections by the servers' account name. A connection that ended between
            // this query and its KILL merely makes that statement fail, which is ignored.
            auto ids = db.rows("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + opt.serverUser + "'");
            for (const auto& row : ids) db.exec("KILL CONNECTION " + row[0]);
            say("killed %zu server connections on node %d", ids.size(), node + 1);
        }
    } else if (kind == "db-read-only") {
        Db db;
        if (db.open(n)) db.exec("SET GLOBAL read_only = ON");
        sleepWhile(hold);
        // Healing uses a new connection, because the first may have run out or been cut during the
        // fault. It is tried once a second, up to 60 times: a setting left on would spoil the rest
        // of the run, as healNode does not look at read_only.
        Db heal;
        for (int i = 0; i < 60 && !(heal.open(n) && heal.exec("SET GLOBAL read_only = OFF")); ++i) sleepWhile(1);
    } else if (kind == "galera-isolate") {
        Db db;
        if (db.open(n)) db.exec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'");
        sleepWhile(hold);
        Db heal;
        for (int i = 0; i < 60; ++i) {
            if (heal.open(n) && heal.exec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'")) break;
            // open() makes a new handle on each try, so the old one is closed and cleared before
            // it.
            if (heal.m) mysql_close(heal.m), heal.m = nullptr;
            sleepWhile(1);
        }
    }
    if (!healNode(node)) say("node %d is not healed", node + 1);
}

void dbFaults(uint64_t seed, Clock::time_point end) {
    std::mt19937_64 rng(seed);
    auto kinds = enabled(kDbFaults);
    if (kinds.empty()) return;
    sleepWhile(5 + static_cast<double>(rng() % 50) / 10.0);
    // No fault starts in the last 20 s of the load. With the first one 5 to 9.9 s after the start,
    // a run of 25 s or less has no database faults at all.
    while (faultsRunning && Clock::now() + std::chrono::seconds(20) < end) {
        const std::string kind = kinds[rng() % kinds.size()];
        const int node = static_cast<int>(rng() % opt.nodes.size());
        dbFault(kind, node, rng);
        sleepWhile(4 + static_cast<double>(rng() % 80) / 10.0);
    }
}

// The only thread that stops, starts or signals servers during the load. Faults on servers follow
// one another: a start can take minutes while the database is away, and then the next fault waits.
void serverFaults(uint64_t seed, Clock::time_point end) {
    std::mt19937_64 rng(seed);
    auto kinds = enabled(kServerFaults);
    // The SIGHUPs are not part of kinds, so they go on even when every server fault is excluded.
    // The time is looked at once per round only, so one can come later than planned.
    auto nextHup = Clock::now() + std::chrono::seconds(7);
    sleepWhile(6 + static_cast<double>(rng() % 50) / 10.0);
    while (faultsRunning && Clock::now() + std::chrono::seconds(20) < end) {
        if (Clock::now() >= nextHup) {
            Server& s = *servers[rng() % servers.size()];
            if (s.pid > 0) {
                kill(s.pid, SIGHUP);
                ++hups;
            }
            nextHup = Clock::now() + std::chrono::seconds(10 + static_cast<int>(rng() % 20));
        }
        if (!kinds.empty()) {
            const std::string kind = kinds[rng() % kinds.size()];
            Server& s = *servers[rng() % servers.size()];
            say("fault %s on server %d", kind.c_str(), s.index + 1);
            countFault(kind);
            if (kind == "server-kill") {
                // The status is ignored here: an end by SIGKILL is what was asked for. The results
                // the server had read but not entered are still expected by the model.
                s.stop(SIGKILL, 30);
                sleepWhile(static_cast<double>(rng() % 30) / 10.0);
                s.start();
            } else if (kind == "server-stop") {
                // 200 s are allowed for an orderly end. A bad status during the load is only
                // printed; the final stop in main counts it as a difference.
                int status = s.stop(SIGTERM, 200);
                if (status != 0) say("server %d stop ended with status %d", s.index + 1, status);
                s.start();
            } else if (kind == "gs-reset") {
                // Raising the counter is enough: the connections abort themselves, each on its own
                // thread, since a Client may not be used from here.
                ++s.resets;
            }
        }
        sleepWhile(5 + static_cast<double>(rng() % 100) / 10.0);
    }
}

// ---- the check --------------------------------------------------------------------------------

std::vector<std::string> writtenDownFiles(const Server& s) {
    std::vector<std::string> files;
    if (DIR* d = opendir(s.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Takes sql_fail.log as well as names with something between, such as
            // sql_fail_123.log; a temporary file beside it, whose name does not end in .log, is
            // left out.
            if (name.rfind("sql_fail", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log")
                files.push_back(s.dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Must run after the servers have stopped, so the files are complete, and before the tables are
// read, so that results entered by the replay count in the comparison. Returns the number of lines
// not entered as found before the replay.
size_t checkWrittenDown() {
    size_t lines = 0;
    for (const auto& s : servers) {
        for (const auto& file : writtenDownFiles(*s)) {
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                // Lines the replay has marked as entered start differently and are not counted.
                if (line.rfind("-- result not entered:", 0) != 0) continue;
                ++lines;
                if (!opt.allowWrittenDown)
                    difference("written down by server " + std::to_string(s->index + 1) + " in " + file + ": " + line);
            }
            if (opt.allowWrittenDown && !opt.replayBinary.empty()) {
                // Uses the server's own INI, so the results go to the node that server worked
                // with. Any exit status but 0 means that something was skipped, refused or not
                // reached, and becomes a difference.
                int rc = runCommand("'" + opt.replayBinary + "' --ini '" + s->ini() + "' '" + file + "'");
                if (rc != 0) difference("orvo-replay of " + file + " exited with " + std::to_string(rc));
            }
        }
    }
    return lines;
}

// Reads the ten places of one ranking row as entries, empty places included. rowCount tells apart
// a failed statement (-1), no row (0) and duplicates (above 1); with duplicates only the first row
// is returned.
std::vector<Entry> readRow(Db& db, Family f, const std::string& table, const std::string& key, int* rowCount) {
    // Four columns per place in both families; for scores the literal 0 stands where couples have
    // the second SN. Place 3 (i = 2) is therefore found in columns 8 to 11 whichever family is
    // read.
    std::string sql = "SELECT ";
    for (int i = 1; i <= 10; ++i) {
        std::string n = std::to_string(i);
        if (i > 1) sql += ",";
        sql += f == Family::Couple ? "m_sn" + n + ",f_sn" + n + ",HeartPoint" + n + ",mid" + n
                                   : "rank_usersn" + n + ",0,rank_scroe" + n + ",rank_mid" + n;
    }
    sql += " FROM pelmar.`" + table + "` WHERE keyname = '" + key + "'";
    bool ok = false;
    auto rows = db.rows(sql, &ok);
    *rowCount = ok ? static_cast<int>(rows.size()) : -1;
    std::vector<Entry> out;
    if (rows.empty()) return out;
    for (int i = 0; i < 10; ++i) {
        Entry e;
        e.a = static_cast<uint32_t>(std::strtoul(rows[0][static_cast<size_t>(4 * i)].c_str(), nullptr, 10));
        e.b = static_cast<uint32_t>(std::strtoul(rows[0][static_cast<size_t>(4 * i + 1)].c_str(), nullptr, 10));
        e.points = std::strtoll(rows[0][static_cast<size_t>(4 * i + 2)].c_str(), nullptr, 10);
        e.mid = std::atoi(rows[0][static_cast<size_t>(4 * i + 3)].c_str()) != 0;
        out.push_back(e);
    }
    return out;
}

// Runs after every connection thread has ended, so the model no longer changes. A key with no row
// gives an empty list, which checkStored judges like any other; only a failed read skips the
// comparison, as a difference of its own.
void checkTables(Db& db) {
    std::lock_guard<std::mutex> lk(modelMutex);
    for (Family f : {Family::Couple, Family::Score}) {
        auto& model = f == Family::Couple ? coupleModel : scoreModel;
        for (const auto& [key, results] : model) {
            for (int t = 0; t < 3; ++t) {
                int rowCount = 0;
                auto stored = readRow(db, f, tableName(f, t), key, &rowCount);
                const std::string where = std::string("key ") + key + " table " + tableName(f, t);
                if (rowCount < 0) {
                    difference(where + ": cannot be read: " + db.error());
                    continue;
                }
                if (rowCount > 1) difference(where + ": " + std::to_string(rowCount) + " rows");
                reportDifferences(where, results.checkStored(stored));
            }
            if (f == Family::Score) {
                auto rows = db.rows("SELECT number FROM pelmar.hot_music_rank WHERE keyname = '" + key + "'");
                // No row counts as 0 plays, which is right for a key whose results are all
                // unproven or that was only queried.
                int64_t number = rows.empty() ? 0 : std::strtoll(rows[0][0].c_str(), nullptr, 10);
                if (auto d = soak::checkPlays(results.accepted(), results.maybe(), 3, number))
                    reportDifferences("key " + key + " table hot_music_rank", {*d});
            }
        }
    }
}

// Checks every player a connection ever used, including those given up after an unanswered
// request. One of the player's possible states has to match exactly; for a settled player there is
// only one.
void checkMusic(Db& db, const std::vector<std::unique_ptr<Connection>>& conns) {
    for (const auto& c : conns) {
        for (const auto& player : c->musicPlayers) {
            const std::string sn = std::to_string(player.sn);
            soak::MusicLists stored;
            for (const auto& row : db.rows("SELECT TableName FROM pelmar.my_music_list_opt WHERE UserSN = " + sn))
                stored[row[0]];
            bool orphan = false;
            for (const auto& row :
                 db.rows("SELECT TableName, MusicCode FROM pelmar.my_music_list WHERE UserSN = " + sn)) {
                // A song row whose list is not in the options table. It is noted before the next
                // line creates the entry, and is a difference even if the resulting lists happened
                // to match.
                if (!stored.count(row[0])) orphan = true;
                stored[row[0]].insert(static_cast<uint32_t>(std::strtoul(row[1].c_str(), nullptr, 10)));
            }
            bool matched = false;
            for (const auto& s : player.states) matched = matched || s == stored;
            if (!matched || orphan) {
                std::string expected;
                for (const auto& s : player.states) expected += (expected.empty() ? "" : " or ") + soak::describe(s);
                difference("music lists of player " + sn + ": expected " + expected + ", stored " +
                           soak::describe(stored) + (orphan ? " (songs of a list that does not exist)" : ""));
            }
        }
    }
}

// Errors leave as exceptions, including those std::stod and std::stoi throw for a text that is no
// number; main turns them into the usage message and status 2. If both --minutes and --seconds are
// given, the later one counts.
bool parseArgs(int argc, char** argv) {
    bool seeded = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--minutes") opt.seconds = 60 * std::stod(value());
        else if (a == "--seconds") opt.seconds = std::stod(value());
        else if (a == "--seed") opt.seed = std::stoull(value()), seeded = true;
        else if (a == "--servers") opt.servers = std::stoi(value());
        else if (a == "--galera") opt.galera = true;
        else if (a == "--allow-written-down") opt.allowWrittenDown = true;
        else if (a == "--rate") opt.rate = std::stod(value());
        else if (a == "--exclude") {
            std::stringstream ss(value());
            std::string k;
            while (std::getline(ss, k, ',')) {
                if (k.empty()) continue;
                if (std::find(kDbFaults.begin(), kDbFaults.end(), k) == kDbFaults.end() &&
                    std::find(kServerFaults.begin(), kServerFaults.end(), k) == kServerFaults.end())
                    throw std::runtime_error("unknown fault kind " + k);
                opt.exclude.insert(k);
            }
        } else if (a == "--server-binary") opt.serverBinary = value();
        else if (a == "--replay-binary") opt.replayBinary = value();
        else if (a == "--db-ctl") opt.dbCtl = value();
        else if (a == "--work") opt.work = value();
        else if (a == "--node") {
            std::string v = value();
            // The last colon separates host and port, so colons inside the host part are kept.
            auto colon = v.rfind(':');
            if (colon == std::string::npos) throw std::runtime_error("--node wants HOST:PORT");
            opt.nodes.push_back({v.substr(0, colon), std::stoi(v.substr(colon + 1))});
        } else if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    // Taken from the clock and kept below a million so that it is easy to type again; main prints
    // it for use with --seed.
    if (!seeded) opt.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
    if (opt.serverBinary.empty() || opt.work.empty() || opt.nodes.empty() || opt.servers < 1 || opt.servers > 40)
        throw std::runtime_error("--server-binary, --work, --node and 1 to 40 --servers are needed");
    auto env = [](const char* name, std::string& out) {
        // An unset variable leaves the default in place, while one set to an empty text replaces
        // it.
        if (const char* v = std::getenv(name)) out = v;
    };
    env("SOAK_ADMIN_USER", opt.adminUser);
    env("SOAK_ADMIN_PASSWORD", opt.adminPassword);
    env("SOAK_SERVER_USER", opt.serverUser);
    env("SOAK_SERVER_PASSWORD", opt.serverPassword);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    t0 = Clock::now();
    // A server killed by a fault closes sockets this program may be writing to. Without this, such
    // a write would end the whole soak; now it returns an error and the connection goes through
    // broken().
    signal(SIGPIPE, SIG_IGN);
    try {
        parseArgs(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvo-soak: %s\n%s", e.what(), kHelp);
        return 2;
    }
    say("seed %llu, %d servers, %.0f s of load, %s", static_cast<unsigned long long>(opt.seed), opt.servers,
        opt.seconds, opt.galera ? "Galera cluster" : "one database");
    std::string excluded;
    for (const auto& k : opt.exclude) excluded += " " + k;
    if (!excluded.empty()) say("fault kinds left out:%s", excluded.c_str());

    // One generator hands out the teams of the keys, the seeds of the connections and those of the
    // two fault threads, in this order. A new draw in between changes everything after it for the
    // same seed. The seed fixes the choices, not the timing between threads, so two runs are alike
    // but not identical.
    std::mt19937_64 seeds(opt.seed);
    // The music code differs for each key, 1000 to 1299, so no two keys share a row even where
    // room and mode repeat. Index 5 gives room 72, mode 2 and music 1005.
    for (int i = 0; i < opt.keys; ++i) keys.push_back({70 + i % 3, 1 + (i / 3) % 4, 1000 + i, static_cast<int>(seeds() % 2)});

    for (int i = 0; i < opt.servers; ++i) {
        auto s = std::make_unique<Server>();
        s->index = i;
        // Servers are dealt out over the nodes in turn: with two nodes, servers 1 and 3 use node 1
        // and server 2 uses node 2.
        s->node = i % static_cast<int>(opt.nodes.size());
        s->port = reservePort();
        s->metricsPort = reservePort();
        s->dir = opt.work + "/server" + std::to_string(i + 1);
        if (s->port == 0 || s->metricsPort == 0) {
            std::fprintf(stderr, "orvo-soak: no free port\n");
            return 2;
        }
        s->writeIni();
        servers.push_back(std::move(s));
    }
    for (auto& s : servers) {
        if (!s->start()) return 2;
        say("server %d on port %d, database node %d, folder %s", s->index + 1, s->port, s->node + 1, s->dir.c_str());
    }

    // All slots are made before the first thread starts, because the threads read slots and its
    // size without a lock.
    std::vector<std::unique_ptr<Connection>> conns;
    for (auto& s : servers)
        for (int j = 0; j < opt.connsPerServer; ++j) {
            auto slot = std::make_unique<Slot>();
            slot->id = static_cast<int>(slots.size());
            slot->server = s.get();
            slots.push_back(std::move(slot));
        }
    for (auto& slot : slots) conns.push_back(std::make_unique<Connection>(*slot, seeds()));
    std::vector<std::thread> threads;
    // Captures a reference to the element of conns, so conns must not grow or be destroyed before
    // the threads are joined.
    for (auto& c : conns) threads.emplace_back([&c] { c->run(); });

    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
    std::thread dbThread(dbFaults, seeds(), end);
    std::thread serverThread(serverFaults, seeds(), end);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        static int tick = 0;
        if (++tick % 30 == 0)
            say("%llu results, %llu queries (%llu answered), %llu music requests, %llu relays sent, %llu received",
                static_cast<unsigned long long>(resultsSent.load()), static_cast<unsigned long long>(queriesSent.load()),
                static_cast<unsigned long long>(queriesChecked.load()), static_cast<unsigned long long>(musicOps.load()),
                static_cast<unsigned long long>(relaysSent.load()), static_cast<unsigned long long>(relaysReceived.load()));
    }
    // The fault threads are joined before any healing, otherwise a last fault could strike a node
    // or server that was already found well.
    loadRunning = false;
    faultsRunning = false;
    dbThread.join();
    serverThread.join();
    say("load ended; healing");
    for (size_t n = 0; n < opt.nodes.size(); ++n)
        if (!healNode(static_cast<int>(n))) say("node %zu does not serve", n + 1);
    for (auto& s : servers)
        if (s->pid <= 0) s->start();
    // Set only after the nodes serve and missing servers have been started, as each connection now
    // needs one answered query to prove its last results.
    healed = true;
    // From here on nothing is sent, so the model is complete and the servers' queues can only
    // shrink.
    for (auto& t : threads) t.join();
    say("draining: waiting for the servers' ranking queues, then stopping them");
    for (auto& s : servers)
        if (!s->waitIdle()) say("server %d still has ranking work queued after five minutes", s->index + 1);
    for (auto& s : servers) {
        // Every server is expected to end by itself with status 0 now that its database is back; a
        // late or failing stop is a difference, unlike during the load.
        int status = s->stop(SIGTERM, 200);
        if (status != 0) difference("server " + std::to_string(s->index + 1) + " stop ended with status " + std::to_string(status));
    }
    const size_t writtenDown = checkWrittenDown();
    if (writtenDown) say("%zu results written down%s", writtenDown, opt.allowWrittenDown ? " (entered again)" : "");

    // On a cluster every node holds the same; wait until they have all applied what they got.
    for (size_t n = 0; n < opt.nodes.size(); ++n) healNode(static_cast<int>(n));
    // The longer read timeout leaves room for a statement that has to wait for the cluster. One
    // connection does all the reading, on the first node only.
    Db db;
    if (!db.open(opt.nodes[0], 60)) {
        difference("the database cannot be read for the check: " + db.error());
    } else {
        // Makes each read wait until this node has applied the writes the cluster had committed
        // before it, so a lagging node does not show up as missing rows.
        if (opt.galera) db.exec("SET SESSION wsrep_sync_wait = 1");
        checkTables(db);
        checkMusic(db, conns);
    }

    uint64_t faults = 0;
    std::string kinds;
    for (const auto& [k, n] : faultCounts) {
        faults += static_cast<uint64_t>(n);
        kinds += " " + k + "=" + std::to_string(n);
    }
    uint64_t maybe = 0;
    // The threads have ended, so the slots are read here without their locks, as are faultCounts
    // and differenceCount.
    for (const auto& slot : slots)
        for (const auto& r : slot->results) maybe += r.maybe;
    say("faults:%s; %llu SIGHUPs; %llu results unproven (sent on connections that broke)", kinds.empty() ? " none" : kinds.c_str(),
        static_cast<unsigned long long>(hups.load()), static_cast<unsigned long long>(maybe));
    say("%llu music requests, %llu relays sent, %llu relays received, %llu queries answered",
        static_cast<unsigned long long>(musicOps.load()), static_cast<unsigned long long>(relaysSent.load()),
        static_cast<unsigned long long>(relaysReceived.load()), static_cast<unsigned long long>(queriesChecked.load()));
    // Printed without the time prefix of say(), as the last line of the run.
    std::printf("soak: %llu results, %llu queries, %llu faults, %zu differences\n",
                static_cast<unsigned long long>(resultsSent.load()), static_cast<unsigned long long>(queriesSent.load()),
                static_cast<unsigned long long>(faults), differenceCount);
    return differenceCount == 0 ? 0 : 1;
}
