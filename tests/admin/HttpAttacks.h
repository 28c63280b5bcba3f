#pragma once
// Abuses of an HTTP listener by a client that has not logged in, over raw sockets from loopback
// addresses, each bounded in bytes and time: the end-to-end test of the page and the monitoring
// listener and the benchmark that measures the server's memory under them share these.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace httpattack {

/// A TCP connection from the loopback address source to 127.0.0.1:port, every send and receive
/// bounded by two seconds; -1 when it could not be made.
inline int connectFrom(const std::string& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

/// What one attack did: the bytes the server took, the bytes it answered.
struct Outcome {
    uint64_t sent = 0;
    uint64_t received = 0;
    int status = 0;  ///< of the first answer; 0 when none came
};

inline void noteStatus(Outcome& out, const char* data, size_t n) {
    if (out.received == 0 && n >= 12 && std::strncmp(data, "HTTP/1.", 7) == 0) out.status = std::atoi(data + 9);
}

/// Sends head, then filler again and again until limit bytes are out, the server stops taking
/// them or time runs out; then reads what the server answers until it closes or is silent.
inline Outcome flood(const std::string& source, int port, const std::string& head, const std::string& filler,
                     uint64_t limit, std::chrono::seconds time) {
    Outcome out;
    int fd = connectFrom(source, port);
    if (fd < 0) return out;
    const auto until = std::chrono::steady_clock::now() + time;
    if (sendAll(fd, head)) {
        out.sent = head.size();
        while (out.sent < limit && std::chrono::steady_clock::now() < until && sendAll(fd, filler))
            out.sent += filler.size();
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    for (ssize_t n; std::chrono::steady_clock::now() < until && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        noteStatus(out, buf, static_cast<size_t>(n));
        out.received += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return out;
}

/// The attacks, each against one listener; host is the Host header the listener accepts.
enum class Kind { ChunkedBody, LengthlessBody, HeaderLines, RequestLine, Ranges };

inline const char* name(Kind kind) {
    switch (kind) {
        case Kind::ChunkedBody: return "chunked body";
        case Kind::LengthlessBody: return "body without a length";
        case Kind::HeaderLines: return "endless header lines";
        case Kind::RequestLine: return "endless request line";
        case Kind::Ranges: return "2,600 ranges";
    }
    return "";
}

/// One client's attack of kind with up to limit bytes.
inline Outcome attack(Kind kind, const std::string& source, int port, const std::string& host, uint64_t limit,
                      std::chrono::seconds time) {
    const std::string origin = "Origin: http://" + host + "\r\n";
    const std::string hostLine = "Host: " + host + "\r\n";
    switch (kind) {
        case Kind::ChunkedBody: {
            std::string chunk(64 * 1024, 'a');
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            return flood(source, port,
                         "POST /api/login HTTP/1.1\r\n" + hostLine + origin +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                         size + chunk + "\r\n", limit, time);
        }
        case Kind::LengthlessBody:
            return flood(source, port,
                         "POST /api/login HTTP/1.1\r\n" + hostLine + origin + "Content-Type: application/json\r\n\r\n",
                         std::string(64 * 1024, 'a'), limit, time);
        case Kind::HeaderLines:
            return flood(source, port, "GET /healthz HTTP/1.1\r\n" + hostLine,
                         "X-Filler: " + std::string(1000, 'b') + "\r\n", limit, time);
        case Kind::RequestLine:
            return flood(source, port, "GET /", std::string(64 * 1024, 'c'), limit, time);
        case Kind::Ranges: {
            // 7.8 KB of ranges, each of them the whole script.
            std::string ranges = "Range: bytes=0-";
            for (int i = 1; i < 2600; ++i) ranges += ",0-";
            // The same request again and again on one connection, as long as the server answers.
            std::string request = "GET /admin.js HTTP/1.1\r\n" + hostLine + ranges + "\r\n\r\n";
            Outcome out;
            int fd = connectFrom(source, port);
            if (fd < 0) return out;
            const auto until = std::chrono::steady_clock::now() + time;
            char buf[65536];
            // Ten requests are enough to show what one answer costs.
            for (int i = 0; i < 10 && std::chrono::steady_clock::now() < until && out.sent < limit; ++i) {
                if (!sendAll(fd, request)) break;
                out.sent += request.size();
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                noteStatus(out, buf, static_cast<size_t>(n));
                out.received += static_cast<uint64_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            for (ssize_t n; std::chrono::steady_clock::now() < until && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                out.received += static_cast<uint64_t>(n);
            ::close(fd);
            return out;
        }
    }
    return {};
}

/// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM); 0 when it cannot be read.
inline uint64_t statusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return 0;
}

/// The process's peak resident memory while work runs, sampled every few milliseconds.
inline uint64_t peakResidentDuring(pid_t pid, const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{statusBytes(pid, "VmRSS")};
    std::thread sampler([&] {
        while (!done) {
            uint64_t now = statusBytes(pid, "VmRSS");
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    work();
    done = true;
    sampler.join();
    return peak;
}

/// Clients that each send one byte of a request every interval until stopped, reopening their
/// connection when the server cuts it; how many cuts there were.
class Tricklers {
public:
    Tricklers(std::vector<std::string> sources, int port, std::string host, std::chrono::milliseconds interval)
        : thread_([this, sources = std::move(sources), port, host = std::move(host), interval] {
              const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: " + std::string(100000, 's');
              std::vector<int> fds(sources.size(), -1);
              std::vector<size_t> at(sources.size(), 0);
              while (!stop_) {
                  for (size_t i = 0; i < fds.size(); ++i) {
                      if (fds[i] < 0) {
                          fds[i] = connectFrom(sources[i], port);
                          at[i] = 0;
                          if (fds[i] < 0) continue;
                      }
                      char drain[4096];
                      ssize_t got = ::recv(fds[i], drain, sizeof drain, MSG_DONTWAIT);
                      bool cut = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                                 ::send(fds[i], &request[at[i] % request.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
                      ++at[i];
                      if (cut) {
                          ::close(fds[i]);
                          fds[i] = -1;
                          ++cuts_;
                      }
                  }
                  std::this_thread::sleep_for(interval);
              }
              for (int fd : fds)
                  if (fd >= 0) ::close(fd);
          }) {}
    ~Tricklers() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t cuts() const { return cuts_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> cuts_{0};
    std::thread thread_;
};

/// The status of a plain GET from 127.0.0.1 with the given Host header; 0 when no answer came.
inline int getStatus(int port, const std::string& path, const std::string& host) {
    int fd = connectFrom("127.0.0.1", port);
    if (fd < 0) return 0;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (sendAll(fd, request)) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
    return std::atoi(reply.c_str() + 9);
}

}  // namespace httpattack
