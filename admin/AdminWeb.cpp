/*
 * Serves the administration page and its JSON interface. A request first passes the host and
 * origin checks of the pre-routing step, then its route, where the state and action routes ask the
 * session cookie before anything else. Reading routes answer directly from the state of the
 * administration thread, while the action routes only queue a command on it and return at once.
 * The constructor registers the routes, the setters follow, and start comes last, because the
 * handlers read those settings without a lock.
 */
#include "admin/AdminWeb.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/Charset.h"
#include "base/Metrics.h"
#include "admin/AdminLog.h"
#include "admin/AdminMetrics.h"
#include "admin/AdminPage.h"
#include "admin/AdminThread.h"
#include "log/Logger.h"

namespace {

using nlohmann::json;

const char* const kCookieName = "orvo_admin";

// Steady clock, so a change of the system time neither shortens nor stretches a login wait or a
// session. The values mean nothing outside this process.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gives the first cookie with exactly this name, or an empty string. The character after the name
// must be '=', so orvo_admin2=x is not taken for orvo_admin.
std::string cookieValue(const HttpRequest& req, const std::string& name) {
    std::string header = req.header("Cookie");
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        size_t begin = header.find_first_not_of(' ', pos);
        // False for a blank part: begin then stands on the ';' at end, or is npos, which is larger
        // than every position.
        if (begin < end) {
            std::string part = header.substr(begin, end - begin);
            if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
                return part.substr(name.size() + 1);
        }
        pos = end + 1;
    }
    return {};
}

void sendJson(HttpResponse& res, int status, const json& body) {
    res.status = status;
    res.setHeader("Cache-Control", "no-store");
    // With the replace handler a byte sequence that is not UTF-8 becomes a replacement character;
    // the default handler would throw and lose the whole answer.
    res.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void sendError(HttpResponse& res, int status, const std::string& utf8Message) {
    sendJson(res, status, json{{"error", utf8Message}});
}

// The page's controls from a request body; absent fields read as off / empty.
TDlgControls controlsFrom(const json& body) {
    TDlgControls c;
    if (!body.is_object()) return c;
    // contains comes first because operator[] on a const object must not be given a missing key.
    // Only a JSON boolean counts: "ban": 1 or "ban": "true" reads as off.
    auto flag = [&](const char* key) { return body.contains(key) && body[key].is_boolean() && body[key].get<bool>(); };
    c.autoProcess = flag("autoProcess");
    c.ban = flag("ban");
    c.roomBroadcast = flag("roomBroadcast");
    if (body.contains("debugSN") && body["debugSN"].is_string()) c.debugSN = body["debugSN"].get<std::string>();
    return c;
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

}  // namespace

HttpLimits AdminWeb::limits() {
    HttpLimits l;
    l.maxBody = 16 * 1024;
    // A handful of operators at most, perhaps behind one proxy; a browser opens six connections.
    l.perAddressConnections = 32;
    // Room for eight addresses that each use their full share of 32.
    l.connections = 256;
    // Connections are spread over the threads; a handler that waits for the database holds only
    // the connections of its own thread.
    l.threads = 8;
    l.idleSeconds = 5;
    l.requestDeadline = std::chrono::milliseconds(10000);
    return l;
}

AdminWeb::AdminWeb(AdminThread& admin, std::string password)
    : admin_(admin),
      password_(std::move(password)),
      status_(admin.context()),
      server_(std::make_unique<HttpServer>(limits())) {
    // The handlers capture this, so the object must stay where it is and outlive the serving
    // threads, and admin must outlive the page.
    routes();
}

// Stops the server before the members go, since running handlers still use sessions_, throttle_
// and status_.
AdminWeb::~AdminWeb() { stop(); }

bool AdminWeb::start(const std::string& host, int port) {
    // Made before the server listens: the pre-routing step reads hosts_ from the very first
    // request on.
    hosts_ = PageHosts(host, hostNames_);
    return server_->start(host, port);
}

const std::string& AdminWeb::error() const { return server_->error(); }

int AdminWeb::port() const { return server_->port(); }

// The address is what the login throttle counts by; https decides the scheme in the origin check
// and the Secure mark of the cookie.
PageClient AdminWeb::client(const HttpRequest& req) const {
    return pageClient(req.remoteAddr, trustedProxy_, req.header("X-Forwarded-For"),
                      req.header("X-Forwarded-Proto"));
}

void AdminWeb::stop() {
    // An ordinary shutdown comes here twice, from Administration::stop and again from the
    // destructor, so the server's stop has to bear a second call.
    if (server_) server_->stop();
}

void AdminWeb::routes() {
    HttpServer& s = *server_;
    // The content policy lets the browser load only from this server and refuses inline script and
    // style, which is why the stylesheet and the script have routes of their own.
    s.setDefaultHeaders({{"X-Frame-Options", "DENY"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
                           {"Referrer-Policy", "same-origin"}});

    s.get("/", [](const HttpRequest&, HttpResponse& res) {
        res.setContent(kAdminPageHtml, "text/html; charset=utf-8");
    });
    s.get("/admin.css", [](const HttpRequest&, HttpResponse& res) {
        res.setContent(kAdminPageCss, "text/css; charset=utf-8");
    });
    s.get("/admin.js", [](const HttpRequest&, HttpResponse& res) {
        res.setContent(kAdminPageJs, "text/javascript; charset=utf-8");
    });

    // Every request must name the page by one of its own names: a site whose name was pointed at
    // the page's address reaches nothing, not even the pages without login. Every POST must come
    // from this page's origin as well; the login too, so that no other site can log a browser in
    // under its own session.
    s.setPreRouting([this](const HttpRequest& req, HttpResponse& res) {
        // Returning true ends the request with the answer already set; false passes it on to its
        // route.
        if (!hosts_.allows(req.header("Host"))) {
            sendError(res, 421, "unknown host name");
            return true;
        }
        // Other methods get no origin check, so a GET route must not change state.
        if (req.method != "POST") return false;
        // One of the two headers is enough, but a client that sends neither, such as a plain
        // script, is refused.
        if (!req.hasHeader("Origin") && !req.hasHeader("Referer")) {
            sendError(res, 403, "an Origin header naming this page (" + std::string(client(req).https ? "https://" : "http://") + req.header("Host") +
                                    ") is needed on every POST");
            return true;
        }
        // Behind a TLS proxy the browser names an https origin although this server is reached
        // over plain HTTP, so the scheme has to come from client().
        if (!sameOrigin(req.header("Host"), req.header("Origin"), req.header("Referer"),
                        client(req).https)) {
            sendError(res, 403, "cross-origin request refused");
            return true;
        }
        return false;
    });

    s.post("/api/login", [this](const HttpRequest& req, HttpResponse& res) {
        const PageClient from = client(req);
        // The substitute text is for the log only; the throttle gets the address as it is, even
        // when empty. The pointer stays valid because from lives to the end of the handler.
        const char* address = from.address.empty() ? "(not named by the proxy)" : from.address.c_str();
        // A body that is not the login's is no guess at the password: refused before the throttle
        // sees it.
        json body = json::parse(req.body, nullptr, false);
        // With exceptions off, malformed JSON parses to a discarded value, which is not an object
        // and so ends here with a 400.
        if (!body.is_object() || !body.contains("password") || !body["password"].is_string()) {
            sendError(res, 400, "the body must be JSON: {\"password\": \"...\"} (Content-Type: application/json)");
            return;
        }
        const std::string given = body["password"].get<std::string>();
        // Checked and counted as one step: guesses sent at the same time all count.
        int64_t wait = throttle_.attempt(from.address, nowMs());
        // During the wait the password is not even compared, so the right one is refused as well.
        if (wait > 0) {
            ADMIN_LOG(5, "administration page: login from %s refused, %lld ms to wait after failed logins", address,
                      static_cast<long long>(wait));
            // Whole seconds, rounded up: 1500 ms gives 2 and 1 ms gives 1. Rounded down, the
            // client would be told to come back too early.
            res.setHeader("Retry-After", std::to_string((wait + 999) / 1000));
            sendJson(res, 429, json{{"error", "too many failed logins"}, {"retryAfterMs", wait}});
            return;
        }
        if (!passwordMatches(given, password_)) {
            ADMIN_LOG(5, "administration page: failed login from %s", address);
            orvo::Metrics::Get().loginsFailed.add();
            sendError(res, 401, "wrong password");
            return;
        }
        // The attempt was counted before the password was known, so the throttle has to be told
        // that it was good. This comes before the session is made: a missing random source is no
        // failed login.
        throttle_.succeeded(from.address);
        // The sessions count in seconds; loggedIn and the monitoring check must pass the same unit
        // from the same clock.
        std::string token = sessions_.create(nowMs() / 1000);
        if (token.empty()) {
            sendError(res, 500, "no random source");
            return;
        }
        // Script cannot read the cookie and other sites' requests do not carry it. Secure is added
        // only over https, since a browser would not send such a cookie back over plain HTTP.
        // Without Max-Age it lasts as long as the browser session.
        res.setHeader("Set-Cookie", std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
                                         (from.https ? "; Secure" : ""));
        sendJson(res, 200, json{{"ok", true}});
    });

    s.post("/api/logout", [this](const HttpRequest& req, HttpResponse& res) {
        sessions_.remove(cookieValue(req, kCookieName));
        // A browser drops a cookie only when name and path match the one that was set, so Path=/
        // must stay the same as in the login.
        res.setHeader("Set-Cookie", std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        sendJson(res, 200, json{{"ok", true}});
    });

    // Sends the 401 itself, so a handler that gets false just returns.
    auto loggedIn = [this](const HttpRequest& req, HttpResponse& res) {
        if (sessions_.check(cookieValue(req, kCookieName), nowMs() / 1000)) return true;
        sendError(res, 401, "login required");
        return false;
    };
    // This session check only answers yes or no and sends nothing, unlike loggedIn, because a
    // scraper may be let in without a session.
    addMonitoringRoutes(
        s, admin_.context(), metricsToken_, throttle_,
        [this](const HttpRequest& req) { return sessions_.check(cookieValue(req, kCookieName), nowMs() / 1000); },
        [this](const HttpRequest& req) { return client(req).address; });

    s.get("/api/state", [this, loggedIn](const HttpRequest& req, HttpResponse& res) {
        if (!loggedIn(req, res)) return;
        uint64_t since = 0;
        // Text that does not start with a number reads as 0, the same as no parameter.
        if (req.hasParam("since")) since = std::strtoull(req.paramValue("since").c_str(), nullptr, 10);
        // The pending-ban list a page at a time: the page asks every second, and the list may
        // hold hundreds of thousands of rows.
        int64_t offset = 0;
        int64_t limit = static_cast<int64_t>(kListPage);
        if (req.hasParam("listOffset") && !parseBoundedInt(req.paramValue("listOffset"), 0, INT32_MAX, offset)) {
            sendError(res, 400, "listOffset must be an integer from 0 to 2147483647");
            return;
        }
        // For example listOffset=200 and listLimit=100 ask for the third page of 100 rows. A value
        // out of range is refused, not cut to the limit.
        if (req.hasParam("listLimit") &&
            !parseBoundedInt(req.paramValue("listLimit"), 1, static_cast<int64_t>(kMaxListPage), limit)) {
            sendError(res, 400, "listLimit must be an integer from 1 to " + std::to_string(kMaxListPage));
            return;
        }
        // Read here on a request thread while a pass may be running: each value is fetched on its
        // own, so the answer is not a picture of one single moment.
        AdminActions& dlg = admin_.dlg();
        size_t total = 0;
        json list = json::array();
        // listPage also fills total, which the answer needs as listTotal. The names are held in
        // GBK and must be converted, as JSON is UTF-8.
        for (const auto& row : dlg.listPage(static_cast<size_t>(offset), static_cast<size_t>(limit), total))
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
                   {"listOffset", offset},
                   {"listTotal", total},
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
        // Each row sets exactly one of the two member pointers. The handler tests plain and
        // otherwise calls withControls, so a row with neither would call through null.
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
        s.post(action.path, [this, loggedIn, action](const HttpRequest& req, HttpResponse& res) {
            if (!loggedIn(req, res)) return;
            // Says only that the command was accepted; its effect shows later in /api/state.
            json reply{{"queued", true}};
            if (action.plain) {
                // The command runs after this request has been answered, so it holds copies and
                // must not refer to req or res.
                admin_.post([fn = action.plain](AdminActions& dlg) { (dlg.*fn)(); });
            } else {
                // A body that is not an object would read as every control off: refused instead.
                json body = json::parse(req.body, nullptr, false);
                if (!body.is_object()) {
                    sendError(res, 400,
                              "the body must be a JSON object such as {\"autoProcess\": false, \"ban\": true, "
                              "\"roomBroadcast\": false, \"debugSN\": \"10000\"}");
                    return;
                }
                // Absent fields read as off, so the page has to send its whole set of controls:
                // {"ban": true} sent to /api/autoprocess arrives with autoProcess off.
                TDlgControls controls = controlsFrom(body);
                uint32_t ignored = 0;
                // A trial parse for an immediate message to the operator. The command is queued
                // either way, and the handler gets the text as it was typed.
                if (!parseDebugSN(controls.debugSN, ignored)) reply["message"] = gbkToUtf8(debugSNRefusedText());
                admin_.post([fn = action.withControls, controls](AdminActions& dlg) { (dlg.*fn)(controls); });
            }
            sendJson(res, 200, reply);
        });
    }
}
