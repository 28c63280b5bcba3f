#pragma once
// The administration page: a small HTTP server in the process that shows the ban and broadcast
// controls and the administration log, and hands the operator's actions to the administration
// thread. Every request but the page itself and the login needs the session cookie; every state
// change is a POST from the page's own origin.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "admin/AdminAuth.h"
#include "admin/AdminStatus.h"

namespace httplib {
class Server;
struct Request;
}
class AdminThread;

/// The overall deadline of a request on the page: a connection whose request has not been answered
/// within the limit of a request thread taking it (or of the answer to its previous request) is
/// shut down, so that a client sending its request a byte at a time cannot keep a request thread.
/// The per-read time-out of the HTTP library does not catch such a client. A connection waiting for
/// a free thread is not counted: the operator's request is served in full once a thread is free.
class RequestDeadline {
public:
    explicit RequestDeadline(std::chrono::milliseconds limit);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    /// A request thread took the connection fd: its first request's limit starts. Request threads.
    void taken(int fd);
    /// The connection's request was answered: the next request gets a limit of its own.
    void answered(int fd);
    /// The connection is about to be closed; fd must not be closed before this returns.
    void released(int fd);

private:
    void run();

    const int64_t limitMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;              // guarded by mutex_
    std::map<int, int64_t> sinceMs_;     // guarded by mutex_: taken connections and their start
    std::thread thread_;
};

class AdminWeb {
public:
    AdminWeb(AdminThread& admin, std::string password);
    ~AdminWeb();
    AdminWeb(const AdminWeb&) = delete;
    AdminWeb& operator=(const AdminWeb&) = delete;

    /// Binds host:port and serves on a thread of its own; false when the address cannot be bound
    /// (see error). The socket is never shared: no other process can listen on the same port.
    bool start(const std::string& host, int port);
    /// Why start failed: the system's error text.
    const std::string& error() const { return error_; }
    /// Stops serving and waits for the serving thread. Not from a request handler.
    void stop();
    /// The port actually bound (useful when 0 was asked for).
    int port() const { return port_; }
    /// The bearer token that lets a scraper read /metrics from beyond loopback without the page's
    /// login (setting MetricsToken); empty: none does. Before start.
    void setMetricsToken(std::string token) { metricsToken_ = std::move(token); }
    /// Host names the page answers to besides its own address (setting AdminHostNames,
    /// comma-separated). Before start.
    void setHostNames(std::string names) { hostNames_ = std::move(names); }
    /// The address of a TLS proxy in front of the page (setting AdminTrustedProxy; empty: none).
    /// Before start.
    void setTrustedProxy(std::string address) { trustedProxy_ = std::move(address); }

    /// Request threads serving the page: enough that a handful of slow clients leave most free.
    static constexpr int kRequestThreads = 32;
    /// The longest a request may take to arrive whole; see RequestDeadline.
    static constexpr std::chrono::milliseconds kRequestDeadline{10000};

private:
    class PageServer;
    void routes();
    /// Who sent req, as far as the trusted proxy's headers tell. Request threads.
    PageClient client(const httplib::Request& req) const;

    AdminThread& admin_;
    std::string password_;
    std::string metricsToken_;  // written before start, then only read
    std::string hostNames_;     // written before start, then only read
    std::string trustedProxy_;  // written before start, then only read
    PageHosts hosts_;           // made by start, then only read
    AdminSessions sessions_;
    LoginThrottle throttle_;
    AdminStatus status_;  // the status panel, leaderboards and chart
    std::unique_ptr<RequestDeadline> deadline_;  // before server_, which uses it
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string error_;
};
