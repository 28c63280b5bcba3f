#pragma once
// Runs this test binary again as a child process in a given role, with a pipe to its standard
// input and one from its standard output, so that a test can drive real separate processes
// (named locks are shared between processes, not within one).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ranktest {

/// The first argument of a child run; main() dispatches on it before gtest sees the arguments.
inline constexpr const char* kChildFlag = "--rank-child";

struct Child {
    pid_t pid = -1;
    int toChild = -1;    // the child's standard input
    int fromChild = -1;  // the child's standard output
};

inline Child spawnSelf(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all = {"/proc/self/exe", kChildFlag};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    if (::posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child.toChild = in[1];
    child.fromChild = out[0];
    return child;
}

/// Waits for one byte from the child; false on end of file.
inline bool readByte(int fd, char& c) {
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

/// The child's exit status (as from waitpid), or -1 when it did not end within the deadline
/// (it is then killed).
inline int waitChild(Child& child, std::chrono::seconds deadline = std::chrono::seconds(600)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (child.toChild >= 0) ::close(child.toChild);
    if (child.fromChild >= 0) ::close(child.fromChild);
    child.toChild = child.fromChild = -1;
    return status;
}

}  // namespace ranktest
