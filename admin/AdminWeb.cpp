#include "admin/AdminWeb.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/Charset.h"
#include "admin/AdminLog.h"
#include "admin/AdminMetrics.h"
#include "admin/AdminPage.h"
#include "admin/AdminThread.h"
#include "log/CrashReporter.h"
#include "log/Logger.h"

namespace {

using nlohmann::json;

const char* const kCookieName = "orvo_admin";

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string cookieValue(const httplib::Request& req, const std::string& name) {
    std::string header = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        size_t begin = header.find_first_not_of(' ', pos);
        if (begin < end) {
            std::string part = header.substr(begin, end - begin);
            if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
                return part.substr(name.size() + 1);
        }
        pos = end + 1;
    }
    return {};
}

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void sendError(httplib::Response& res, int status, const std::string& utf8Message) {
    sendJson(res, status, json{{"error", utf8Message}});
}

// The page's controls from a request body; absent fields read as off / empty.
TDlgControls controlsFrom(const json& body) {
    TDlgControls c;
    if (!body.is_object()) return c;
    auto flag = [&](const char* key) { return body.contains(key) && body[key].is_boolean() && body[key].get<bool>(); };
    c.autoProcess = flag("autoProcess");
    c.ban = flag("ban");
    c.roomBroadcast = flag("roomBroadcast");
    if (body.contains("debugSN") && body["debugSN"].is_string()) c.debugSN = body["debugSN"].get<std::string>();
    return c;
}

// Address reuse only: a socket in TIME_WAIT does not block a restart, but unlike SO_REUSEPORT
// (the library's default) a second process cannot listen on the same address and port as well.
void reuseAddressOnly(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The system's reason why host:port cannot be listened on, found by trying it the same way.
std::string bindErrorText(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return ::gai_strerror(rc);
    std::string reason = "the address cannot be listened on";
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        reuseAddressOnly(fd);
        bool ok = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
        if (!ok) reason = std::strerror(errno);
        ::close(fd);
        if (ok) {
            reason = "the address was taken meanwhile";
            break;
        }
    }
    ::freeaddrinfo(found);
    return reason;
}

const char* loadText(LoadOutcome outcome) {
    switch (outcome) {
        case LoadOutcome::Rows: return "rows";
        case LoadOutcome::NoRows: return "empty";
        case LoadOutcome::NoConnection: return "noConnection";
        case LoadOutcome::QueryFailed: return "queryFailed";
        case LoadOutcome::None: break;
    }
    return "none";
}

json timerJson(const AdminThread::TimerState& t) {
    return json{{"running", t.running}, {"periodMs", t.periodMs}, {"dueInMs", t.dueInMs}};
}

// The guard shuts down descriptors that request threads own. It does so with a plain system call:
// the kernel keeps it safe, but a sanitizer that tracks descriptors would report it as a race with
// the owner.
void shutdownOwnedSocket(int fd) { ::syscall(SYS_shutdown, fd, SHUT_RDWR); }

int pollFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int n;
    do n = ::poll(&p, 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
}

int toMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

bool ipAndPort(const sockaddr_storage& a, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    ip = host;
    port = std::atoi(serv);
    return true;
}

// One connection of the page as the HTTP library reads and writes it: reads are buffered (the
// library reads a request line a byte at a time) and every wait is bounded by the per-read and
// per-write time-outs.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}

    bool hasBuffered() const { return begin_ < end_; }
    bool is_readable() const override { return hasBuffered() || pollFor(fd_, POLLIN, readMs_) > 0; }
    bool is_writable() const override { return pollFor(fd_, POLLOUT, writeMs_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (!hasBuffered()) {
            if (pollFor(fd_, POLLIN, readMs_) <= 0) return -1;
            ssize_t n;
            do n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        size_t take = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, take);
        begin_ += take;
        return static_cast<ssize_t>(take);
    }

    using httplib::Stream::write;
    ssize_t write(const char* ptr, size_t size) override {
        if (pollFor(fd_, POLLOUT, writeMs_) <= 0) return -1;
        ssize_t n;
        do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ipAndPort(a, len, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ipAndPort(a, len, ip, port);
    }
    int socket() const override { return fd_; }

private:
    const int fd_;
    const int readMs_;
    const int writeMs_;
    char buffer_[4096];
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace

// The page's HTTP server. The library hands each accepted connection to a request thread; this
// serves it there the way the library does (keep-alive, one request after another), and tells the
// request deadline when the thread took the connection and when each request was answered, so that
// a connection that waited for a free thread is not cut for the time it waited.
class AdminWeb::PageServer final : public httplib::Server {
public:
    explicit PageServer(RequestDeadline& deadline) : deadline_(deadline) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        deadline_.taken(sock);
        bool ok = false;
        for (size_t left = keep_alive_max_count_; left > 0 && nextRequestArrives(sock); --left) {
            // A stream of its own for each request, as the library makes it: what a request left
            // unread in the buffer (the body of a request refused before it was read) is dropped
            // with it instead of being taken for the next request.
            ConnectionStream stream(sock, toMs(read_timeout_sec_, read_timeout_usec_),
                                    toMs(write_timeout_sec_, write_timeout_usec_));
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            deadline_.answered(sock);
            if (!ok || closed) break;
        }
        deadline_.released(sock);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    // Waits up to the keep-alive time-out for the connection's next request, and gives up at once
    // when the server stops.
    bool nextRequestArrives(int sock) const {
        const int64_t until = nowMs() + static_cast<int64_t>(keep_alive_timeout_sec_) * 1000;
        while (svr_sock_ != INVALID_SOCKET) {
            int ready = pollFor(sock, POLLIN, 50);
            if (ready != 0) return ready > 0;
            if (nowMs() >= until) return false;
        }
        return false;
    }

    RequestDeadline& deadline_;
};

RequestDeadline::RequestDeadline(std::chrono::milliseconds limit)
    : limitMs_(limit.count()), thread_([this] {
          installCrashStackForThisThread();
          run();
      }) {}

RequestDeadline::~RequestDeadline() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void RequestDeadline::taken(int fd) {
    std::lock_guard<std::mutex> lk(mutex_);
    sinceMs_[fd] = nowMs();
}

void RequestDeadline::answered(int fd) { taken(fd); }

void RequestDeadline::released(int fd) {
    std::lock_guard<std::mutex> lk(mutex_);
    sinceMs_.erase(fd);
}

void RequestDeadline::run() {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!stopping_) {
        const int64_t now = nowMs();
        for (auto& [fd, since] : sinceMs_) {
            if (now - since <= limitMs_) continue;
            // Under the lock: the owner releases the descriptor under it before closing, so the
            // number still names the same connection here.
            shutdownOwnedSocket(fd);
            since = std::numeric_limits<int64_t>::max() - limitMs_;  // once is enough
        }
        wake_.wait_for(lk, std::chrono::milliseconds(250), [this] { return stopping_; });
    }
}

AdminWeb::AdminWeb(AdminThread& admin, std::string password)
    : admin_(admin),
      password_(std::move(password)),
      status_(admin.context()),
      deadline_(std::make_unique<RequestDeadline>(kRequestDeadline)),
      server_(std::make_unique<PageServer>(*deadline_)) {
    routes();
}

AdminWeb::~AdminWeb() { stop(); }

bool AdminWeb::start(const std::string& host, int port) {
    hosts_ = PageHosts(host, hostNames_);
    bool bound = false;
    if (port == 0) {
        port_ = server_->bind_to_any_port(host);
        bound = port_ > 0;
    } else {
        bound = server_->bind_to_port(host, port);
        port_ = port;
    }
    if (!bound) {
        error_ = bindErrorText(host, port);
        return false;
    }
    thread_ = std::thread([this] {
        installCrashStackForThisThread();
        server_->listen_after_bind();
    });
    // A stop() before the serving loop has begun would be lost, and join() would then wait forever.
    for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

PageClient AdminWeb::client(const httplib::Request& req) const {
    return pageClient(req.remote_addr, trustedProxy_, req.get_header_value("X-Forwarded-For"),
                      req.get_header_value("X-Forwarded-Proto"));
}

void AdminWeb::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

namespace {

// The request threads are the library's own; each gets the crash reporter's alternate signal
// stack with its first request, so that a stack overflow in a handler is still reported.
class CrashStackThreadPool : public httplib::ThreadPool {
public:
    using ThreadPool::ThreadPool;
    void enqueue(std::function<void()> fn) override {
        ThreadPool::enqueue([fn = std::move(fn)] {
            installCrashStackForThisThread();
            fn();
        });
    }
};

}  // namespace

void AdminWeb::routes() {
    httplib::Server& s = *server_;
    // A handful of operators at most, but a few clients that send slowly must not take every
    // thread: each is cut off at the request deadline, and until then the others serve.
    s.new_task_queue = [] { return new CrashStackThreadPool(kRequestThreads); };
    s.set_socket_options(reuseAddressOnly);
    s.set_read_timeout(5);
    s.set_keep_alive_timeout(5);
    s.set_payload_max_length(16 * 1024);
    s.set_default_headers({{"X-Frame-Options", "DENY"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
                           {"Referrer-Policy", "same-origin"}});

    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kAdminPageHtml, "text/html; charset=utf-8");
    });
    s.Get("/admin.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kAdminPageCss, "text/css; charset=utf-8");
    });
    s.Get("/admin.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kAdminPageJs, "text/javascript; charset=utf-8");
    });

    // Every request must name the page by one of its own names: a site whose name was pointed at
    // the page's address reaches nothing, not even the pages without login. Every POST must come
    // from this page's origin as well; the login too, so that no other site can log a browser in
    // under its own session.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!hosts_.allows(req.get_header_value("Host"))) {
            sendError(res, 421, "unknown host name");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "POST") return httplib::Server::HandlerResponse::Unhandled;
        if (!sameOrigin(req.get_header_value("Host"), req.get_header_value("Origin"), req.get_header_value("Referer"),
                        client(req).https)) {
            sendError(res, 403, "cross-origin request refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
        const PageClient from = client(req);
        const char* address = from.address.empty() ? "(not named by the proxy)" : from.address.c_str();
        // Checked and counted as one step: guesses sent at the same time all count.
        int64_t wait = throttle_.attempt(from.address, nowMs());
        if (wait > 0) {
            ADMIN_LOG(5, "administration page: login from %s refused, %lld ms to wait after failed logins", address,
                      static_cast<long long>(wait));
            res.set_header("Retry-After", std::to_string((wait + 999) / 1000));
            sendJson(res, 429, json{{"error", "too many failed logins"}, {"retryAfterMs", wait}});
            return;
        }
        json body = json::parse(req.body, nullptr, false);
        std::string given;
        if (body.is_object() && body.contains("password") && body["password"].is_string())
            given = body["password"].get<std::string>();
        if (!passwordMatches(given, password_)) {
            ADMIN_LOG(5, "administration page: failed login from %s", address);
            sendError(res, 401, "wrong password");
            return;
        }
        throttle_.succeeded(from.address);
        std::string token = sessions_.create(nowMs() / 1000);
        if (token.empty()) {
            sendError(res, 500, "no random source");
            return;
        }
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
                                         (from.https ? "; Secure" : ""));
        sendJson(res, 200, json{{"ok", true}});
    });

    s.Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
        sessions_.remove(cookieValue(req, kCookieName));
        res.set_header("Set-Cookie", std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        sendJson(res, 200, json{{"ok", true}});
    });

    auto loggedIn = [this](const httplib::Request& req, httplib::Response& res) {
        if (sessions_.check(cookieValue(req, kCookieName), nowMs() / 1000)) return true;
        sendError(res, 401, "login required");
        return false;
    };
    addMonitoringRoutes(
        s, admin_.context(), metricsToken_, throttle_,
        [this](const httplib::Request& req) { return sessions_.check(cookieValue(req, kCookieName), nowMs() / 1000); },
        [this](const httplib::Request& req) { return client(req).address; });

    s.Get("/api/state", [this, loggedIn](const httplib::Request& req, httplib::Response& res) {
        if (!loggedIn(req, res)) return;
        uint64_t since = 0;
        if (req.has_param("since")) since = std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
        AdminActions& dlg = admin_.dlg();
        json list = json::array();
        for (const auto& row : dlg.listRows())
            list.push_back(json{{"usersn", gbkToUtf8(row.usersn)}, {"usernick", gbkToUtf8(row.usernick)}});
        json log = json::array();
        for (const auto& line : AdminLog::GetInstance().since(since))
            log.push_back(json{{"seq", line.seq}, {"channel", line.channel}, {"time", line.time}, {"text", line.text}});
        json state{{"ready", admin_.ready()},
                   {"busy", admin_.busy()},
                   {"pending", admin_.pending()},
                   {"bAutoProcess", dlg.bAutoProcess.load()},
                   {"bBan", dlg.bBan.load()},
                   {"bRoomBroadcast", dlg.bRoomBroadcast.load()},
                   {"timers", json{{"1", timerJson(admin_.timer(AdminActions::kAutoProcessTimer))},
                                   {"2", timerJson(admin_.timer(AdminActions::kRoomBroadcastTimer))}}},
                   {"list", list},
                   {"load", loadText(dlg.lastLoad())},
                   {"log", log}};
        // The traced SN is shown only once the settings are loaded.
        if (admin_.context().settings.loaded()) state["dwDebugSN"] = admin_.context().rank.dwDebugSN.load();
        sendJson(res, 200, state);
    });

    status_.addRoutes(s, loggedIn);

    // One route per control; each queues its handler on the administration thread and returns.
    struct Action {
        const char* path;
        void (AdminActions::*withControls)(const TDlgControls&);
        void (AdminActions::*plain)();
    };
    static const Action actions[] = {
        {"/api/load", nullptr, &AdminActions::OnLoad},
        {"/api/ok", nullptr, &AdminActions::OnOK},
        {"/api/autoprocess", &AdminActions::OnAutoProcess, nullptr},
        {"/api/ban", &AdminActions::OnBanCheck, nullptr},
        {"/api/roombroadcast", &AdminActions::OnRoomBroadcastCheck, nullptr},
        {"/api/debugsn", &AdminActions::OnSetDebugSN, nullptr},
    };
    for (const Action& action : actions) {
        s.Post(action.path, [this, loggedIn, action](const httplib::Request& req, httplib::Response& res) {
            if (!loggedIn(req, res)) return;
            json reply{{"queued", true}};
            if (action.plain) {
                admin_.post([fn = action.plain](AdminActions& dlg) { (dlg.*fn)(); });
            } else {
                TDlgControls controls = controlsFrom(json::parse(req.body, nullptr, false));
                uint32_t ignored = 0;
                if (!parseDebugSN(controls.debugSN, ignored)) reply["message"] = gbkToUtf8(debugSNRefusedText());
                admin_.post([fn = action.withControls, controls](AdminActions& dlg) { (dlg.*fn)(controls); });
            }
            sendJson(res, 200, reply);
        });
    }
}
