#pragma once
// Runs the real orvo-server binary in a throwaway folder of its own, with an INI written by the
// test, and reads what it logs.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

namespace testenv {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// A free TCP port, kept for this process until it ends: below the kernel's range of ports it
/// picks by itself, and locked against the other test processes, so that nobody else binds it
/// before the server it is meant for does (and nothing listens on one that no server is given).
int freePort();
/// Such a port P with P + 1 ... P + offset free and kept as well.
int freePortWithFree(int offset);
/// True when something accepts TCP connections on 127.0.0.1:port. Another process may be that
/// something, and a connect to a closed port can even meet itself (a source port picked equal to
/// the port), so a test that must show a process never listened asks listeningPorts instead.
bool listening(int port);
/// The TCP ports on which the process holds a listening socket of its own (IPv4 and IPv6; not one
/// it shares with the calling process, as a child does until it execs), read from /proc.
std::vector<int> listeningPorts(pid_t pid);

/// Watches a process until finish(), called once it has ended; true when it ever held a listening
/// socket. It asks the kernel which sockets the process owns, so another test's server on a port
/// this one might have used, or a connect that met itself, cannot count.
class ListenWatch {
public:
    explicit ListenWatch(pid_t pid) {
        thread_ = std::thread([this, pid] {
            while (!done_) {
                if (!testenv::listeningPorts(pid).empty()) seen_ = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~ListenWatch() { finish(); }
    bool finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> seen_{false};
    std::thread thread_;
};

class ServerProcess {
public:
    /// Settings by section, e.g. {"SET", {{"listenPort", "7001"}}}; the database settings of the
    /// local MariaDB are filled in unless the test gives its own.
    using Ini = std::map<std::string, std::map<std::string, std::string>>;

    explicit ServerProcess(Ini ini = {}, const std::string& binary = ORVO_SERVER_BINARY) {
        char name[] = "/tmp/orvo-server-run-XXXXXX";
        dir_ = mkdtemp(name);
        DbSettings db;
        auto setDefault = [&ini](const char* s, const char* k, const std::string& v) {
            if (!ini[s].count(k)) ini[s][k] = v;
        };
        setDefault("MYSQL", "host", db.host);
        setDefault("MYSQL", "port", std::to_string(db.port));
        setDefault("MYSQL", "user", db.user);
        setDefault("MYSQL", "passwd", db.passwd);
        setDefault("MYSQL", "ConnectCount", "2");
        setDefault("SET", "LockDir", dir_ + "/locks");
        // With a password and no AdminListen the page listens on the game port plus 3: kept too.
        if (!ini["SET"].count("listenPort")) ini["SET"]["listenPort"] = std::to_string(freePortWithFree(3));
        port_ = std::atoi(ini["SET"]["listenPort"].c_str());  // 0 for a value that is not a port
        exe_ = dir_ + "/orvo-server";
        std::string copy = "cp '" + binary + "' '" + exe_ + "'";
        if (std::system(copy.c_str()) != 0) return;
        std::ofstream out(dir_ + "/orvo-server.ini");
        for (const auto& [section, keys] : ini) {
            out << "[" << section << "]\n";
            for (const auto& [k, v] : keys) out << k << "=" << v << "\n";
        }
    }

    ~ServerProcess() {
        stop(SIGKILL);
        if (!keep_ && std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }

    /// Starts the server with the given arguments; its standard output and error go to files in
    /// its folder.
    void start(const std::vector<std::string>& args = {}) {
        // Everything the child needs is made here: between fork and exec a child of a threaded
        // test may only make system calls, since another thread may have held the allocator's
        // lock at the fork.
        std::vector<char*> argv{exe_.data()};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string outPath = dir_ + "/stdout.txt", errPath = dir_ + "/stderr.txt";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!env_.count(name) && !(journal_ && name == "JOURNAL_STREAM")) env.push_back(entry);
        }
        for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (journal_) {
            // As the service manager does: JOURNAL_STREAM names standard output's device and inode.
            struct stat st {};
            fstat(out, &st);
            env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const rlimit limit{openFiles_, openFiles_};
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            dup2(sharedStderr_ ? out : err, 2);
            dup2(nul, 0);
            // Soft and hard alike, as `ulimit -n` does: the server cannot raise it.
            if (openFiles_ > 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            execve(exe_.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        ::close(out);
        ::close(err);
        ::close(nul);
    }

    /// Sends a signal and waits for the process to end; the exit status, or -1 when it did not
    /// end within the deadline (it is killed then).
    int stop(int sig = SIGINT, int seconds = 60) {
        if (pid_ <= 0) return status_;
        kill(pid_, sig);
        return wait(seconds);
    }

    /// Waits for the process to end by itself.
    int wait(int seconds = 60) {
        if (pid_ <= 0) return status_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return status_ = status;
    }

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    /// The run folder the log folder's link current names, else the newest one under it (empty
    /// until the server made one).
    std::string runFolder() const {
        std::string qlog = logDir();
        char target[512];
        ssize_t n = ::readlink((qlog + "/current").c_str(), target, sizeof target - 1);
        if (n > 0) return qlog + "/" + std::string(target, static_cast<size_t>(n));
        std::string found;
        if (DIR* d = opendir(qlog.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' && std::string(e->d_name) != "current" && qlog + "/" + e->d_name > found)
                    found = qlog + "/" + e->d_name;
            closedir(d);
        }
        return found;
    }
    /// The log folder: Qlog in the working folder.
    std::string logDir() const { return (workDir_.empty() ? dir_ : workDir_) + "/Qlog"; }
    /// The working folder when the test passes -w (empty: the server's own folder).
    void useWorkDir(const std::string& path) { workDir_ = path; }
    /// An environment variable for the process (before start()).
    void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
    /// Standard output taken for the journal's stream, as under systemd (before start()).
    void journalStdout() { journal_ = true; }
    /// As journalStdout, with standard error on the same stream (the unit's default): stderrText()
    /// is then empty and stdoutText() holds both.
    void journalStdoutAndStderr() { journal_ = true, sharedStderr_ = true; }

    std::string channel(int n) const { return readFile(runFolder() + "/Orvo_Server.log" + std::to_string(n) + ".log"); }
    std::string stdoutText() const { return readFile(dir_ + "/stdout.txt"); }
    std::string stderrText() const { return readFile(dir_ + "/stderr.txt"); }

    /// Waits until the channel's file contains text (GBK bytes); false at the deadline.
    bool waitForLog(int channelNo, const std::string& text, int seconds = 60) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (channel(channelNo).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    /// Runs the binary with the arguments to its end; the exit status, or -1 at the deadline.
    int run(const std::vector<std::string>& args, int seconds = 60) {
        start(args);
        return wait(seconds);
    }

    /// The INI file's path.
    std::string iniPath() const { return dir_ + "/orvo-server.ini"; }
    const std::string& dir() const { return dir_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    /// The open-file limit the process starts under (before start(); 0 keeps the test's own).
    void limitOpenFiles(rlim_t count) { openFiles_ = count; }
    /// Keep the folder after the test, for a look at a failure.
    void keep() { keep_ = true; }

private:
    std::string dir_;
    std::string exe_;
    int port_ = 0;
    pid_t pid_ = -1;
    int status_ = 0;
    bool keep_ = false;
    rlim_t openFiles_ = 0;
    std::string workDir_;
    std::map<std::string, std::string> env_;
    bool journal_ = false;
    bool sharedStderr_ = false;
};

}  // namespace testenv
