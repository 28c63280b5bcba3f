#pragma once
// The administration listener's endpoints for monitoring: /healthz for load balancers and service
// managers, /metrics in the Prometheus text format for a scraper.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "admin/AdminAuth.h"
#include "admin/AdminContext.h"
#include "admin/HttpServer.h"


/// Whether the server serves game servers: ok, or why not (a short text with nothing secret in
/// it: no host, user or password).
struct HealthReport {
    bool ok = false;
    std::string reason;     ///< "ok", or why not (the listener's reason first)
    bool listener = false;  ///< the game-server listener accepts connections
    bool database = false;  ///< the database answered the check's ping
};

/// The server serves when its game-server listener runs and the database answers a ping within a
/// short time-out (kHealthTimeoutSeconds, on a connection of the check's own). The answer is kept
/// for kHealthCacheMs: probes, however many, ping the database at most once in that time; one
/// caller checks while the others wait for its answer. Any thread.
HealthReport CheckHealth(ConnectionPool& pool);
constexpr unsigned kHealthTimeoutSeconds = 2;
constexpr int kHealthCacheMs = 1000;

/// The /metrics text: the counters the layers raise (base/Metrics.h) and what the server
/// holds now (connected game servers, ranking queue, connection pool, the process's memory and
/// descriptors). Any thread.
std::string MetricsText(const AdminContext& context);

/// True for an IPv4 loopback address (127.0.0.0/8), ::1 and IPv4-mapped loopback addresses.
bool isLoopbackAddress(const std::string& address);

/// Who may read /metrics.
enum class MetricsAccess {
    Allowed,
    Refused,  ///< 401: a wrong or unusable bearer token, or no credential from beyond loopback
};
/// The rule of /metrics: a request that presents "Authorization: Bearer <token>" is let in only
/// when the token equals the MetricsToken setting (compared in constant time; an empty setting
/// matches nothing); one without it is let in with the page's login or from a loopback address.
MetricsAccess metricsAccess(const std::string& remoteAddr, const std::string& authorization,
                            const std::string& token, bool loggedIn);

/// Adds GET /healthz (no login) and GET /metrics (see metricsAccess) to the page's server. token
/// is read at each request and must outlive the server; wrong tokens count as failed logins of
/// their address in throttle. clientAddress tells the address a request comes from (behind the
/// trusted proxy, the one it names). Before the server serves.
void addMonitoringRoutes(HttpServer& server, const AdminContext& context, const std::string& token,
                         LoginThrottle& throttle, std::function<bool(const HttpRequest&)> loggedIn,
                         std::function<std::string(const HttpRequest&)> clientAddress);

/// The version orvo_build_info names. Main thread, before any listener serves.
void setBuildVersion(const std::string& version);

/// The listener of MetricsListen: GET /healthz and GET /metrics without a password or token, and
/// nothing else, for a scraper or a load balancer that must not reach the page.
class MetricsListener {
public:
    /// context outlives the listener.
    explicit MetricsListener(const AdminContext& context);
    ~MetricsListener();
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    /// Binds host:port (0: any free port) and serves; false (see error) when it cannot. It answers
    /// to the page's host names: its own address, localhost, AdminHostNames. Main thread.
    bool start(const std::string& host, int port);
    /// Why start failed: the system's error text.
    const std::string& error() const;
    /// The port bound.
    int port() const;
    /// Stops serving and waits for the handlers that run. Main thread.
    void stop();

    /// Serving threads: probes and scrapes are few and short.
    static constexpr unsigned kThreads = 2;
    /// What a client may send and hold.
    static HttpLimits limits();

private:
    const AdminContext context_;
    PageHosts hosts_;  // made by start, then only read
    std::unique_ptr<HttpServer> server_;
};
