#pragma once
// The administration page: a small HTTP server in the process that shows the ban and broadcast
// controls and the administration log, and hands the operator's actions to the administration
// thread. Every request but the page itself and the login needs the session cookie; every state
// change is a POST from the page's own origin.

#include <cstddef>
#include <memory>
#include <string>

#include "admin/AdminAuth.h"
#include "admin/AdminStatus.h"
#include "admin/HttpServer.h"

class AdminThread;

class AdminWeb {
public:
    AdminWeb(AdminThread& admin, std::string password);
    ~AdminWeb();
    AdminWeb(const AdminWeb&) = delete;
    AdminWeb& operator=(const AdminWeb&) = delete;

    /// Binds host:port and serves on threads of its own (see limits); false when the address cannot
    /// be bound (see error). The socket is never shared: no other process can listen on the same port.
    bool start(const std::string& host, int port);
    /// Why start failed: the system's error text.
    const std::string& error() const;
    /// Stops serving and waits for the serving threads. Not from a request handler.
    void stop();
    /// The port actually bound (useful when 0 was asked for).
    int port() const;
    /// The bearer token that lets a scraper read /metrics from beyond loopback without the page's
    /// login (setting MetricsToken); empty: none does. Before start.
    void setMetricsToken(std::string token) { metricsToken_ = std::move(token); }
    /// Host names the page answers to besides its own address (setting AdminHostNames,
    /// comma-separated). Before start.
    void setHostNames(std::string names) { hostNames_ = std::move(names); }
    /// The address of a TLS proxy in front of the page (setting AdminTrustedProxy; empty: none).
    /// Before start.
    void setTrustedProxy(std::string address) { trustedProxy_ = std::move(address); }

    /// What a client may send and hold before it is logged in, and the threads serving the page.
    static HttpLimits limits();
    /// Rows of the pending-ban list in one answer of /api/state, by default and at most.
    static constexpr size_t kListPage = 100;
    static constexpr size_t kMaxListPage = 1000;

private:
    void routes();
    /// Who sent req, as far as the trusted proxy's headers tell. Request threads.
    PageClient client(const HttpRequest& req) const;

    AdminThread& admin_;
    std::string password_;
    std::string metricsToken_;  // written before start, then only read
    std::string hostNames_;     // written before start, then only read
    std::string trustedProxy_;  // written before start, then only read
    PageHosts hosts_;           // made by start, then only read
    AdminSessions sessions_;
    LoginThrottle throttle_;
    AdminStatus status_;  // the status panel, leaderboards and chart
    std::unique_ptr<HttpServer> server_;
};
