#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "support/ServerProcess.h"

namespace testenv {

namespace {
sockaddr_in ipv4(in_addr_t host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(host);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = ipv4(INADDR_ANY, port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/// The lowest port the kernel hands out by itself (to bind(0) and to outgoing connections).
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (!(in >> low >> high) || low <= 0) return 32768;
    return low;
}

/// Ports below the kernel's own range, reserved for this process: no other test process picks them
/// while this one runs (each holds a lock on the byte of its port in one shared file), no outgoing
/// connection takes one as its source port, and no test server that binds port 0 is given one. So
/// a port stays this test's from the moment it is picked until the server it names has bound it,
/// and a port picked as a place where nothing listens stays that way.
class PortReservations {
public:
    int reserve(int count) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (fd_ < 0) fd_ = ::open(kFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return 0;
        const int high = ephemeralLow() - 1;
        const int low = std::max(1024, high - 12000);
        const int span = high - low + 1 - (count - 1);
        if (span <= 0) return 0;
        const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
        for (int i = 0; i < span; ++i) {
            const int first = low + (start + i) % span;
            bool ok = true;
            for (int p = first; ok && p < first + count; ++p) ok = !mine_.count(p) && bindable(p);
            // The record lock is the process's: another process's lock on one of the bytes refuses
            // it, and the process keeps it while fd_ stays open, which is until it ends.
            if (ok && lockRange(first, count)) {
                for (int p = first; p < first + count; ++p) mine_.insert(p);
                return first;
            }
        }
        return 0;
    }

private:
    static constexpr const char* kFile = "/tmp/orvo-test-ports.lock";
    bool lockRange(int first, int count) const {
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = first;
        range.l_len = count;
        return ::fcntl(fd_, F_SETLK, &range) == 0;
    }

    std::mutex mutex_;
    int fd_ = -1;         // guarded by mutex_; never closed, which would drop every lock
    std::set<int> mine_;  // guarded by mutex_; the ports this process reserved
};

PortReservations& reservations() {
    static auto* r = new PortReservations;  // never destroyed: the locks last as long as the process
    return *r;
}

/// A port the kernel chose (bind to port 0), for a machine whose range leaves no room below it.
int kernelPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = ipv4(INADDR_LOOPBACK, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}
}  // namespace

int freePort() { return freePortWithFree(0); }

int freePortWithFree(int offset) {
    int port = reservations().reserve(offset + 1);
    return port > 0 ? port : kernelPort();
}

bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = ipv4(INADDR_LOOPBACK, port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

namespace {
/// Socket inodes the process holds, from its descriptors' links "socket:[inode]".
std::set<unsigned long> socketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fdDir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64];
            ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
        }
        closedir(d);
    }
    return inodes;
}
}  // namespace

std::vector<int> listeningPorts(pid_t pid) {
    // A child between fork and exec still holds the test's own sockets: those are not its own.
    std::set<unsigned long> inodes = socketInodes(pid);
    for (unsigned long mine : socketInodes(::getpid())) inodes.erase(mine);
    // Rows of the kernel's socket tables: "sl local_address rem_address st ... inode"; st 0A is
    // LISTEN and the local port is the hex after the colon.
    std::vector<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            row >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || !inodes.count(inode)) continue;
            auto colon = local.rfind(':');
            if (colon != std::string::npos) ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
        }
    }
    return ports;
}

}  // namespace testenv
