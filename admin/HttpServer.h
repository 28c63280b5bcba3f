#pragma once
// The HTTP server of the page and of the monitoring listener, over libmicrohttpd: a few threads,
// each an event loop of its own over its connections, so that a slow client holds a connection
// and never a thread. Everything a client sends before a handler sees the request is bounded:
// the request line, the headers (their bytes and their lines), the body (chunked or not), the
// connections of one address and of all together, the time a request may take to arrive whole.
// Ranges are not served: every answer is the whole resource.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Daemon;

/// One request as its handler sees it, read whole.
struct HttpRequest {
    std::string method;      ///< "GET", "POST", ... ("HEAD" is routed as "GET")
    std::string path;        ///< decoded, without the query
    std::string remoteAddr;  ///< the peer's IP address
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  ///< as received, in order
    std::map<std::string, std::string> params;                 ///< the query's, decoded; the first of a name

    /// The first header of that name (case-insensitive); empty when there is none.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    /// The query parameter, or nullptr.
    const std::string* param(std::string_view name) const;
    bool hasParam(std::string_view name) const { return param(name) != nullptr; }
    std::string paramValue(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    void setHeader(std::string name, std::string value);
    void setContent(std::string content, const char* contentType);
};

/// What one server lets a client send and hold.
struct HttpLimits {
    size_t maxRequestLine = 8 * 1024;     ///< the request target; past it 414
    size_t maxHeaderBytes = 16 * 1024;    ///< names and values together; past it 431
    size_t maxHeaderLines = 100;          ///< past it 431
    size_t maxBody = 16 * 1024;           ///< past it 413, and the rest is not read
    unsigned connections = 256;           ///< open at once; further ones are closed at accept
    unsigned perAddressConnections = 32;  ///< open at once from one address
    unsigned threads = 4;                 ///< event loops serving the connections
    unsigned idleSeconds = 5;             ///< a connection that sends nothing for so long is closed
    /// A request must have arrived whole and been answered within this time of the connection's
    /// opening or of its previous answer, else the connection is closed.
    std::chrono::milliseconds requestDeadline{10000};
};

class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    /// Runs before routing; true when it answered the request itself.
    using PreRouting = std::function<bool(const HttpRequest&, HttpResponse&)>;

    explicit HttpServer(HttpLimits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Routes, the pre-routing check and the default headers: before start.
    void get(std::string path, Handler handler);
    void post(std::string path, Handler handler);
    void setPreRouting(PreRouting check) { preRouting_ = std::move(check); }
    /// Headers every answer of a handler carries.
    void setDefaultHeaders(std::vector<std::pair<std::string, std::string>> headers) {
        defaultHeaders_ = std::move(headers);
    }

    /// Binds host:port (0: any free port) with address reuse but never port sharing, so that no
    /// other process can listen on the same address and port, and serves. False with the system's
    /// reason in error() when it cannot. Main thread.
    bool start(const std::string& host, int port);
    const std::string& error() const { return error_; }
    /// The port bound.
    int port() const { return port_; }
    /// Stops serving, waiting for the handlers that run. Not from a handler.
    void stop();

    const HttpLimits& limits() const { return limits_; }

    struct Connection;  // one connection's state, owned by the server between its open and close

private:
    class Deadline;
    friend struct HttpServerCallbacks;

    /// The answer to a request read whole: pre-routing, then the route. Serving threads.
    void dispatch(const HttpRequest& req, HttpResponse& res) const;

    const HttpLimits limits_;
    std::map<std::string, Handler> getRoutes_;   // written before start, then only read
    std::map<std::string, Handler> postRoutes_;  // written before start, then only read
    PreRouting preRouting_;
    std::vector<std::pair<std::string, std::string>> defaultHeaders_;
    std::unique_ptr<Deadline> deadline_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::string error_;
};
