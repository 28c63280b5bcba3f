// The real server binary: start, game-server traffic, the single-instance guard and the orderly stop.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>

#include "net/NetTestSupport.h"
#include "support/ServerProcess.h"
#include "support/TestEnv.h"

using namespace nettest;
using gsclient::Client;
namespace fs = std::filesystem;

namespace {

uint16_t freePort() { return static_cast<uint16_t>(testenv::freePortWithFree(3)); }

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// A copy of the server in a folder of its own, with its INI beside it.
class ServerFolder {
public:
    ServerFolder() {
        char tmpl[] = "/tmp/orvo-server-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::copy_file(ORVO_SERVER_BINARY, dir_ / "orvo-server");
        choosePort();
    }
    /// Writes the INI with a port that was free a moment ago.
    void choosePort() {
        port_ = freePort();
        testenv::DbSettings db = testenv::db();
        std::ofstream ini(dir_ / "orvo-server.ini");
        ini << "[MYSQL]\nhost=" << db.host << "\nport=" << db.port << "\nuser=" << db.user << "\npasswd=" << db.passwd
            << "\ndbname=pelmar\nConnectCount=2\n[SET]\nlistenPort=" << port_ << "\nLockDir=" << (dir_ / "locks").string()
            << "\nAdminPassword=\n";
    }
    ~ServerFolder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    /// Starts the server with standard output and error into the named file.
    pid_t start(const std::string& outputName) {
        fs::path out = dir_ / outputName;
        fs::path exe = dir_ / "orvo-server";
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    std::string output(const std::string& name) const { return readFile(dir_ / name); }
    uint16_t port() const { return port_; }

private:
    fs::path dir_;
    uint16_t port_ = 0;
};

/// The exit status once the process has ended within the deadline, or -1.
int waitExit(pid_t pid) {
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(60000))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServerProcess, ServesGameServersAndStopsInOrder) {
    ServerFolder folder;
    pid_t server = -1;
    Client gs1;
    // Another program may take the chosen port before the server binds it: then try another one.
    for (int attempt = 0; attempt < 3 && !gs1.connected(); ++attempt) {
        if (attempt > 0) folder.choosePort();
        server = folder.start("first.out");
        ASSERT_GT(server, 0);
        int status = 0;
        bool exited = false;
        waitFor(
            [&] {
                if (::waitpid(server, &status, WNOHANG) == server) exited = true;
                if (exited) return true;
                return connectTo(gs1, folder.port());
            },
            std::chrono::milliseconds(60000));
        if (exited && folder.output("first.out").find("IOCP serviceRun Error!") == std::string::npos) break;
    }
    ASSERT_TRUE(gs1.connected()) << folder.output("first.out");
    auto info = next(gs1);
    ASSERT_TRUE(info);
    EXPECT_TRUE(gsclient::decodeServerInfo(*info));
    Client gs2;
    ASSERT_TRUE(connectTo(gs2, folder.port()));
    ASSERT_TRUE(gs1.registerGs(1) && login(gs2, 2));
    // Relays go out once gs1's registration is in: keep relaying from gs2 until one arrives.
    std::optional<Bytes> relay;
    ASSERT_TRUE(waitFor([&] {
        gs2.taggedRelay(42, 1);
        relay = next(gs1, std::chrono::milliseconds(200));
        return relay.has_value();
    }));
    // It carries gs2's number in its first word.
    EXPECT_EQ(*relay, gsclient::encodeTaggedRelay(42, 1, 2));

    // A second server on the same port stops at the guard and leaves the first alone.
    pid_t second = folder.start("second.out");
    EXPECT_EQ(waitExit(second), 1);
    EXPECT_NE(folder.output("second.out").find("[ Verification Mutex !!! ]"), std::string::npos);
    ASSERT_TRUE(gs1.valueRelay(7, 8, 9));
    EXPECT_EQ(next(gs2), gsclient::encodeValueRelay(7, 8, 9));

    ::kill(server, SIGINT);
    EXPECT_EQ(waitExit(server), 0);
    std::string out = folder.output("first.out");
    EXPECT_NE(out.find("Orvo Server Version[11]"), std::string::npos);
    EXPECT_NE(out.find("start server port " + std::to_string(folder.port())), std::string::npos);
    EXPECT_NE(out.find("app exit!"), std::string::npos);
    EXPECT_TRUE(gs1.waitClosed(kDeadline));
    EXPECT_TRUE(gs2.waitClosed(kDeadline));
}

}  // namespace
