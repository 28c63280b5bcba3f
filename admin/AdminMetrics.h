#pragma once
// The administration listener's endpoints for monitoring: /healthz for load balancers and service
// managers, /metrics in the Prometheus text format for a scraper.

#include <functional>
#include <string>

#include "admin/AdminContext.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib
class LoginThrottle;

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
void addMonitoringRoutes(httplib::Server& server, const AdminContext& context, const std::string& token,
                         LoginThrottle& throttle, std::function<bool(const httplib::Request&)> loggedIn,
                         std::function<std::string(const httplib::Request&)> clientAddress);
