#include "admin/HttpServer.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <strings.h>

#include "log/CrashReporter.h"

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The serving threads are the library's own; each gets the crash reporter's alternate signal stack
// the first time it runs code of ours, so that a stack overflow in a handler is still reported.
void crashStackOnce() {
    thread_local bool installed = false;
    if (installed) return;
    installed = true;
    installCrashStackForThisThread();
}

// The deadline shuts down descriptors that the library owns. It does so with a plain system call:
// the kernel keeps it safe, but a sanitizer that tracks descriptors would report it as a race with
// the owner.
void shutdownOwnedSocket(int fd) { ::syscall(SYS_shutdown, fd, SHUT_RDWR); }

std::string numericAddress(const sockaddr* a) {
    if (!a) return {};
    socklen_t len = a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[NI_MAXHOST];
    if (::getnameinfo(a, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return host;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
    for (const auto& entry : headers)
        if (sameName(entry.first, name)) return true;
    return false;
}

const std::string* HttpRequest::param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? nullptr : &it->second;
}

std::string HttpRequest::paramValue(std::string_view name) const {
    const std::string* value = param(name);
    return value ? *value : std::string();
}

void HttpResponse::setHeader(std::string name, std::string value) {
    for (auto& entry : headers)
        if (sameName(entry.first, name)) {
            entry.second = std::move(value);
            return;
        }
    headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::setContent(std::string content, const char* contentType) {
    body = std::move(content);
    setHeader("Content-Type", contentType);
}

/// The request deadline: a connection whose request has not been answered within the limit of its
/// opening (or of the answer to its previous request) is shut down, and the library then closes
/// it. The library's own time-out only catches a client that sends nothing at all, not one that
/// sends its request a byte at a time.
class HttpServer::Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : limitMs_(limit.count()), thread_([this] {
              installCrashStackForThisThread();
              run();
          }) {}

    ~Deadline() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    /// The connection opened, or answered a request: its next request's limit starts. Serving threads.
    void start(int fd) {
        std::lock_guard<std::mutex> lk(mutex_);
        sinceMs_[fd] = nowMs();
    }
    /// The connection is about to be closed; the library closes fd only after this returns.
    void released(int fd) {
        std::lock_guard<std::mutex> lk(mutex_);
        sinceMs_.erase(fd);
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mutex_);
        while (!stopping_) {
            const int64_t now = nowMs();
            for (auto& [fd, since] : sinceMs_) {
                if (now - since <= limitMs_) continue;
                // Under the lock: the library releases the descriptor under it before closing, so
                // the number still names the same connection here.
                shutdownOwnedSocket(fd);
                since = std::numeric_limits<int64_t>::max() - limitMs_;  // once is enough
            }
            wake_.wait_for(lk, std::chrono::milliseconds(250), [this] { return stopping_; });
        }
    }

    const int64_t limitMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;           // guarded by mutex_
    std::map<int, int64_t> sinceMs_;  // guarded by mutex_: open connections and their start
    std::thread thread_;
};

struct HttpServer::Connection {
    int fd = -1;
    size_t targetLength = 0;  // of the request being read
    bool refused = false;     // its answer was given before its body was read
    HttpRequest request;
};

// The library's callbacks, each with the server as its closure.
struct HttpServerCallbacks {
    using Connection = HttpServer::Connection;

    static Connection* connectionOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    static void notifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                                 MHD_ConnectionNotificationCode code) {
        crashStackOnce();
        auto* server = static_cast<HttpServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* c = new Connection;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            c->fd = info ? info->connect_fd : -1;
            *socketContext = c;
            if (c->fd >= 0) server->deadline_->start(c->fd);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* c = static_cast<Connection*>(*socketContext);
            if (!c) return;
            if (c->fd >= 0) server->deadline_->released(c->fd);
            delete c;
            *socketContext = nullptr;
        }
    }

    static void requestCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
        auto* server = static_cast<HttpServer*>(cls);
        Connection* c = connectionOf(connection);
        if (!c) return;
        c->request = HttpRequest{};
        if (c->fd >= 0) server->deadline_->start(c->fd);
    }

    static void* targetSeen(void*, const char* target, MHD_Connection* connection) {
        if (Connection* c = connectionOf(connection)) c->targetLength = std::strlen(target);
        return nullptr;
    }

    static MHD_Result header(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                             size_t valueSize) {
        auto* request = static_cast<HttpRequest*>(cls);
        request->headers.emplace_back(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
        return MHD_YES;
    }

    static MHD_Result argument(void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* request = static_cast<HttpRequest*>(cls);
        request->params.emplace(key ? key : "", value ? value : "");  // the first of a name stays
        return MHD_YES;
    }

    static MHD_Result send(const HttpServer& server, MHD_Connection* connection, const HttpResponse& res,
                           bool withDefaults) {
        MHD_Response* response = MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()),
                                                                 MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
        if (withDefaults)
            for (const auto& [name, value] : server.defaultHeaders_)
                MHD_add_response_header(response, name.c_str(), value.c_str());
        for (const auto& [name, value] : res.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    static MHD_Result refuse(const HttpServer& server, MHD_Connection* connection, Connection* c, int status,
                             const std::string& reason) {
        c->refused = true;
        HttpResponse res;
        res.status = status;
        res.setHeader("Cache-Control", "no-store");
        res.setContent("{\"error\": \"" + reason + "\"}", "application/json; charset=utf-8");
        return send(server, connection, res, true);
    }

    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* uploadData, size_t* uploadDataSize, void** requestContext) {
        crashStackOnce();
        const auto& server = *static_cast<HttpServer*>(cls);
        const HttpLimits& limits = server.limits_;
        Connection* c = connectionOf(connection);
        if (!c) return MHD_NO;

        if (!*requestContext) {
            // The request line and the headers are in: check them before anything else is read.
            *requestContext = c;
            c->refused = false;
            HttpRequest& req = c->request;
            req = HttpRequest{};
            req.method = method;
            req.path = url;
            if (c->targetLength > limits.maxRequestLine)
                return refuse(server, connection, c, 414,
                              "the request target is longer than " + std::to_string(limits.maxRequestLine) + " bytes");
            MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &HttpServerCallbacks::header, &req);
            size_t headerBytes = 0;
            for (const auto& [name, value] : req.headers) headerBytes += name.size() + value.size();
            if (req.headers.size() > limits.maxHeaderLines || headerBytes > limits.maxHeaderBytes)
                return refuse(server, connection, c, 431,
                              "at most " + std::to_string(limits.maxHeaderLines) + " header lines of " +
                                  std::to_string(limits.maxHeaderBytes) + " bytes in all");
            MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &HttpServerCallbacks::argument, &req);
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            if (info) req.remoteAddr = numericAddress(info->client_addr);
            const std::string length = req.header("Content-Length");
            if (!length.empty()) {
                errno = 0;
                char* end = nullptr;
                unsigned long long n = std::strtoull(length.c_str(), &end, 10);
                if (errno != 0 || n > limits.maxBody)
                    return refuse(server, connection, c, 413,
                                  "the body is larger than " + std::to_string(limits.maxBody) + " bytes");
            }
            return MHD_YES;
        }

        if (*uploadDataSize > 0) {
            const size_t n = *uploadDataSize;
            *uploadDataSize = 0;
            if (c->refused) return MHD_NO;
            if (c->request.body.size() + n > limits.maxBody) {
                // A chunked body past the limit. The library takes no answer once a body is being
                // read, so the refusal is written to the socket here, where nothing else is being
                // written (the previous answer went out before this request was read), and the
                // connection is closed without reading on.
                c->refused = true;
                const std::string reason =
                    "{\"error\": \"the body is larger than " + std::to_string(limits.maxBody) + " bytes\"}";
                const std::string reply = "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\n"
                                          "Cache-Control: no-store\r\nContent-Type: application/json; charset=utf-8\r\n"
                                          "Content-Length: " + std::to_string(reason.size()) + "\r\n\r\n" + reason;
                ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(c->fd, SHUT_WR);
                return MHD_NO;
            }
            c->request.body.append(uploadData, n);
            return MHD_YES;
        }
        if (c->refused) return MHD_YES;

        HttpResponse res;
        server.dispatch(c->request, res);
        return send(server, connection, res, true);
    }
};

HttpServer::HttpServer(HttpLimits limits)
    : limits_(limits), deadline_(std::make_unique<Deadline>(limits.requestDeadline)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(std::string path, Handler handler) { getRoutes_[std::move(path)] = std::move(handler); }
void HttpServer::post(std::string path, Handler handler) { postRoutes_[std::move(path)] = std::move(handler); }

void HttpServer::dispatch(const HttpRequest& req, HttpResponse& res) const {
    try {
        if (preRouting_ && preRouting_(req, res)) return;
        const std::map<std::string, Handler>* routes = nullptr;
        if (req.method == "GET" || req.method == "HEAD") routes = &getRoutes_;
        if (req.method == "POST") routes = &postRoutes_;
        auto it = routes ? routes->find(req.path) : getRoutes_.end();
        if (!routes || it == routes->end()) {
            res.status = 404;
            return;
        }
        it->second(req, res);
    } catch (const std::exception&) {
        // Nothing may unwind into the library's threads.
        res = HttpResponse{};
        res.status = 500;
        res.setHeader("Cache-Control", "no-store");
        res.setContent("{\"error\": \"internal error\"}", "application/json; charset=utf-8");
    }
}

bool HttpServer::start(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error_ = ::gai_strerror(rc);
        return false;
    }
    int fd = -1;
    error_ = "the address cannot be listened on";
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            error_ = std::strerror(errno);
            continue;
        }
        // Address reuse only: a socket in TIME_WAIT does not block a restart, but unlike
        // SO_REUSEPORT a second process cannot listen on the same address and port as well.
        int yes = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, 128) == 0) {
            fd = s;
        } else {
            error_ = std::strerror(errno);
            ::close(s);
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return false;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // The per-connection memory holds the request line, the headers and the read buffer: past it
    // the library answers on its own and reads no further.
    const size_t memory = 2 * (limits_.maxRequestLine + limits_.maxHeaderBytes);
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr,
        &HttpServerCallbacks::access, this,                                                  //
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),                                //
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(limits_.threads),                  //
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits_.connections),              //
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(limits_.perAddressConnections),  //
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits_.idleSeconds),            //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory,                                           //
        MHD_OPTION_NOTIFY_CONNECTION, &HttpServerCallbacks::notifyConnection, this,           //
        MHD_OPTION_NOTIFY_COMPLETED, &HttpServerCallbacks::requestCompleted, this,            //
        MHD_OPTION_URI_LOG_CALLBACK, &HttpServerCallbacks::targetSeen, this,                  //
        MHD_OPTION_END);
    if (!daemon_) {
        error_ = "the HTTP server could not be started";
        ::close(fd);
        return false;
    }
    return true;
}

void HttpServer::stop() {
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}
