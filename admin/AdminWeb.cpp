#include "admin/AdminWeb.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// "address:port" of a socket address; empty for anything but IPv4 and IPv6.
std::string peerText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in6.sin6_port));
    }
    return {};
}

// The guard looks at and shuts down descriptors that other threads own. It does so with plain
// system calls: the kernel keeps these calls safe, but a sanitizer that tracks descriptors would
// report each look as a race with the owner.
int sys(long call, long a, long b = 0, long c = 0, long d = 0, long e = 0) {
    return static_cast<int>(::syscall(call, a, b, c, d, e));
}

int localPortOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (sys(SYS_getsockname, fd, reinterpret_cast<long>(&a), reinterpret_cast<long>(&len)) != 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

uint64_t socketInode(int fd) {
    struct stat st{};
    if (sys(SYS_fstat, fd, reinterpret_cast<long>(&st)) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_ino);
}

}  // namespace

RequestDeadline::RequestDeadline(int localPort, std::chrono::milliseconds limit)
    : localPort_(localPort), limitMs_(limit.count()), thread_([this] {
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

void RequestDeadline::answered(const std::string& peer) {
    std::lock_guard<std::mutex> lk(mutex_);
    answeredMs_[peer] = nowMs();
}

void RequestDeadline::run() {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!stopping_) {
        lk.unlock();
        scan(nowMs());
        lk.lock();
        wake_.wait_for(lk, std::chrono::milliseconds(250), [this] { return stopping_; });
    }
}

void RequestDeadline::scan(int64_t now) {
    std::map<int, Connection> seen;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd == own) continue;
            uint64_t inode = socketInode(static_cast<int>(fd));
            if (inode == 0 || localPortOf(static_cast<int>(fd)) != localPort_) continue;
            int listening = 0;
            socklen_t len = sizeof listening;
            if (sys(SYS_getsockopt, fd, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<long>(&listening),
                    reinterpret_cast<long>(&len)) != 0 || listening)
                continue;
            auto known = open_.find(static_cast<int>(fd));
            if (known != open_.end() && known->second.inode == inode) {
                seen.emplace(known->first, known->second);
                continue;
            }
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            if (sys(SYS_getpeername, fd, reinterpret_cast<long>(&peer), reinterpret_cast<long>(&plen)) != 0) continue;
            seen.emplace(static_cast<int>(fd), Connection{inode, peerText(peer), now, false});
        }
        ::closedir(dir);
    }
    open_.swap(seen);

    std::lock_guard<std::mutex> lk(mutex_);
    std::map<std::string, int64_t> stillOpen;
    for (auto& [fd, c] : open_) {
        int64_t since = c.sinceMs;
        auto answered = answeredMs_.find(c.peer);
        if (answered != answeredMs_.end()) {
            since = std::max(since, answered->second);
            stillOpen.insert(*answered);
        }
        if (c.shut || now - since <= limitMs_) continue;
        // The descriptor may have been closed and its number reused since the listing: a copy of
        // it holds whichever socket it names now, and only the same socket is shut down.
        int copy = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) continue;
        if (socketInode(copy) == c.inode) {
            sys(SYS_shutdown, copy, SHUT_RDWR);
            c.shut = true;
        }
        sys(SYS_close, copy);
    }
    answeredMs_.swap(stillOpen);
}

AdminWeb::AdminWeb(AdminThread& admin, std::string password)
    : admin_(admin),
      password_(std::move(password)),
      status_(admin.context()),
      server_(std::make_unique<httplib::Server>()) {
    routes();
}

AdminWeb::~AdminWeb() { stop(); }

bool AdminWeb::start(const std::string& host, int port) {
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
    deadline_ = std::make_unique<RequestDeadline>(port_, kRequestDeadline);
    thread_ = std::thread([this] {
        installCrashStackForThisThread();
        server_->listen_after_bind();
    });
    // A stop() before the serving loop has begun would be lost, and join() would then wait forever.
    for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void AdminWeb::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    deadline_.reset();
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
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
        if (deadline_) deadline_->answered(req.remote_addr + ":" + std::to_string(req.remote_port));
    });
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

    // Every POST must come from this page's origin; the login as well, so that no other site can
    // log a browser in under its own session.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "POST") return httplib::Server::HandlerResponse::Unhandled;
        if (!sameOrigin(req.get_header_value("Host"), req.get_header_value("Origin"),
                        req.get_header_value("Referer"))) {
            sendError(res, 403, "cross-origin request refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
        int64_t wait = throttle_.waitMs(req.remote_addr, nowMs());
        if (wait > 0) {
            res.set_header("Retry-After", std::to_string((wait + 999) / 1000));
            sendJson(res, 429, json{{"error", "too many failed logins"}, {"retryAfterMs", wait}});
            return;
        }
        json body = json::parse(req.body, nullptr, false);
        std::string given;
        if (body.is_object() && body.contains("password") && body["password"].is_string())
            given = body["password"].get<std::string>();
        if (!passwordMatches(given, password_)) {
            throttle_.failed(req.remote_addr, nowMs());
            sendError(res, 401, "wrong password");
            return;
        }
        throttle_.succeeded(req.remote_addr);
        std::string token = sessions_.create(nowMs() / 1000);
        if (token.empty()) {
            sendError(res, 500, "no random source");
            return;
        }
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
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
    addMonitoringRoutes(s, admin_.context(), metricsToken_, throttle_, [this](const httplib::Request& req) {
        return sessions_.check(cookieValue(req, kCookieName), nowMs() / 1000);
    });

    s.Get("/api/state", [this, loggedIn](const httplib::Request& req, httplib::Response& res) {
        if (!loggedIn(req, res)) return;
        uint64_t since = 0;
        if (req.has_param("since")) since = std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
        CSetDlg& dlg = admin_.dlg();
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
                   {"timers", json{{"1", timerJson(admin_.timer(CSetDlg::kAutoProcessTimer))},
                                   {"2", timerJson(admin_.timer(CSetDlg::kRoomBroadcastTimer))}}},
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
        void (CSetDlg::*withControls)(const TDlgControls&);
        void (CSetDlg::*plain)();
    };
    static const Action actions[] = {
        {"/api/load", nullptr, &CSetDlg::OnLoad},
        {"/api/ok", nullptr, &CSetDlg::OnOK},
        {"/api/autoprocess", &CSetDlg::OnAutoProcess, nullptr},
        {"/api/ban", &CSetDlg::OnBanCheck, nullptr},
        {"/api/roombroadcast", &CSetDlg::OnRoomBroadcastCheck, nullptr},
        {"/api/debugsn", &CSetDlg::OnSetDebugSN, nullptr},
    };
    for (const Action& action : actions) {
        s.Post(action.path, [this, loggedIn, action](const httplib::Request& req, httplib::Response& res) {
            if (!loggedIn(req, res)) return;
            json reply{{"queued", true}};
            if (action.plain) {
                admin_.post([fn = action.plain](CSetDlg& dlg) { (dlg.*fn)(); });
            } else {
                TDlgControls controls = controlsFrom(json::parse(req.body, nullptr, false));
                uint32_t ignored = 0;
                if (!parseDebugSN(controls.debugSN, ignored)) reply["message"] = gbkToUtf8(debugSNRefusedText());
                admin_.post([fn = action.withControls, controls](CSetDlg& dlg) { (dlg.*fn)(controls); });
            }
            sendJson(res, 200, reply);
        });
    }
}
