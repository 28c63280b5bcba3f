// The server as systemd runs it: started through orvo-server-start with the folders systemd hands
// to the service, it runs the installed program in place with the INI of the configuration folder
// and the state folder as its working folder, writes its channel logs into the logs folder, and
// reports READY once it serves, a watchdog beat while it runs and STOPPING when it is stopped,
// from its own process id.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TestEnv.h"
#include "tools/GsClient.h"

namespace {

/// The service manager's end of NOTIFY_SOCKET: a datagram socket that also learns the sender's pid.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    struct Message {
        std::string text;
        pid_t pid = 0;
    };
    /// Waits (generously) for a message that contains text; every message read is kept.
    bool waitFor(const std::string& text, Message& found) {
        return testenv::waitUntil([&] {
            char buf[512];
            char control[CMSG_SPACE(sizeof(ucred))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd_, &msg, 0);
            if (n <= 0) return false;
            Message m{std::string(buf, static_cast<size_t>(n)), 0};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    m.pid = cred.pid;
                }
            }
            received.push_back(m);
            if (m.text.find(text) == std::string::npos) return false;
            found = m;
            return true;
        });
    }
    std::vector<Message> received;

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

bool isSymlinkTo(const std::string& link, const std::string& target) {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

TEST(Service, StartScriptRunsTheInstalledServerInPlaceAndNotifiesSystemd) {
    char tmpl[] = "/tmp/orvo-service-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    pid_t pid = -1;
    // On any way out: the server killed if it still runs, the folder removed.
    struct Cleanup {
        pid_t& pid;
        std::string root;
        ~Cleanup() {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            if (std::system(("rm -rf '" + root + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << root;
        }
    } cleanup{pid, root};
    std::string state = root + "/lib", config = root + "/etc", logs = root + "/log";
    for (const auto& d : {state, config, logs}) ASSERT_EQ(::mkdir(d.c_str(), 0750), 0) << d;

    testenv::DbSettings db;
    int port = testenv::freePort();
    {
        std::ofstream ini(config + "/orvo-server.ini");
        ini << "[MYSQL]\nhost=" << db.host << "\nport=" << db.port << "\nuser=" << db.user << "\npasswd=" << db.passwd
            << "\nConnectCount=2\n[SET]\nlistenPort=" << port << "\nLockDir=" << root << "/locks\nAdminListen=127.0.0.1:"
            << testenv::freePort() << "\n";
    }
    NotifySocket notify(root + "/notify");
    ASSERT_TRUE(notify.bound());

    pid = fork();
    if (pid == 0) {
        setenv("ORVO_PROGRAM", ORVO_SERVER_BINARY, 1);
        setenv("STATE_DIRECTORY", state.c_str(), 1);
        setenv("CONFIGURATION_DIRECTORY", config.c_str(), 1);
        setenv("LOGS_DIRECTORY", logs.c_str(), 1);
        setenv("NOTIFY_SOCKET", (root + "/notify").c_str(), 1);
        int out = ::open((root + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(ORVO_START_SCRIPT, ORVO_START_SCRIPT, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    auto output = [&] { return testenv::readFile(root + "/output.txt"); };

    NotifySocket::Message ready, beat, stopping;
    ASSERT_TRUE(notify.waitFor("READY=1", ready)) << output();
    // The server itself sends it: the script exec'd it, so it is the service's main process.
    EXPECT_EQ(ready.pid, pid);
    // READY means serving: a game server is answered at once.
    gsclient::Client gs;
    std::string why;
    ASSERT_TRUE(gs.connect("127.0.0.1", static_cast<uint16_t>(port), gsclient::Millis(10000), &why)) << why;
    EXPECT_TRUE(gs.awaitServerInfo(gsclient::Millis(30000)));
    gs.close();
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", beat));
    EXPECT_EQ(beat.pid, pid);

    // The layout: the program runs where it is installed, no copy and no INI in the state
    // folder, only the log folder linked in; the state folder is its working folder.
    EXPECT_TRUE(isSymlinkTo(state + "/Qlog", logs));
    struct stat st {};
    EXPECT_NE(::lstat((state + "/orvo-server").c_str(), &st), 0);
    EXPECT_NE(::lstat((state + "/orvo-server.ini").c_str(), &st), 0);
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(ORVO_SERVER_BINARY, real), nullptr);
    EXPECT_EQ(std::string(exe, static_cast<size_t>(n)), std::string(real));
    n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(exe, static_cast<size_t>(n)), state);
    DIR* d = opendir(logs.c_str());
    ASSERT_NE(d, nullptr);
    std::string runFolder;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::string(e->d_name) != "current") runFolder = logs + "/" + e->d_name;
    closedir(d);
    EXPECT_FALSE(runFolder.empty());
    EXPECT_TRUE(testenv::waitUntil([&] {
        return testenv::readFile(runFolder + "/Orvo_Server.log0.log").find("start server port") != std::string::npos;
    }));

    // A reload (systemctl reload: SIGHUP) is announced and ended as the service manager expects:
    // RELOADING=1 with the monotonic time, then READY=1.
    NotifySocket::Message reloading, readyAgain;
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    ASSERT_TRUE(notify.waitFor("RELOADING=1", reloading)) << output();
    EXPECT_NE(reloading.text.find("MONOTONIC_USEC="), std::string::npos) << reloading.text;
    EXPECT_EQ(reloading.pid, pid);
    ASSERT_TRUE(notify.waitFor("READY=1", readyAgain)) << output();

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", stopping));
    int status = 0;
    ASSERT_TRUE(testenv::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) << output();
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
}

}  // namespace
