#pragma once
// Guards of the administration page: the password check, session tokens, the slow-down of
// repeated failed logins, the same-origin check of state changes and the listen address.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

/// Compares in time that depends on neither text's content nor on where they differ.
bool passwordMatches(const std::string& given, const std::string& expected);

/// 32 random bytes from the kernel as 64 hex digits; empty when the kernel gave none.
std::string randomToken();

/// True when a state-changing request comes from a page of this server itself: its Origin header,
/// or its Referer when there is no Origin, names the scheme (https when the page is served over
/// https, else http) and the Host the request was sent to. A request with neither, or with Origin
/// "null", is refused.
bool sameOrigin(const std::string& host, const std::string& origin, const std::string& referer, bool https = false);

/// The names a request's Host header may give for the page, so that a site whose name was made to
/// point at the page's address (DNS rebinding) is not served: the listen address itself,
/// "localhost" when that is a loopback address or every address, and the names of the setting
/// AdminHostNames. A page listening on every address also answers to any IP address, which no
/// other site's name can be.
class PageHosts {
public:
    PageHosts() = default;
    /// listenHost as in AdminListen; extraNames comma-separated (AdminHostNames).
    PageHosts(const std::string& listenHost, const std::string& extraNames);
    /// True when the Host header (a name or address, with or without ":port") is one of them.
    bool allows(const std::string& hostHeader) const;

private:
    std::vector<std::string> names_;  // lower case, without a trailing dot
    bool anyAddress_ = false;
};

/// Who sent a request, as far as the page can tell.
struct PageClient {
    std::string address;  ///< the client's IP address; empty when a proxy did not name it
    bool https = false;   ///< the page was asked for over https (at the proxy)
};
/// The client of a request from peer. From the trusted proxy (setting AdminTrustedProxy, an IP
/// address; empty: none) the client is the last address of X-Forwarded-For, the one the proxy
/// added itself, and https comes from X-Forwarded-Proto; from anyone else both headers are ignored.
PageClient pageClient(const std::string& peer, const std::string& trustedProxy, const std::string& forwardedFor,
                      const std::string& forwardedProto);
/// True when text is an IPv4 or IPv6 address.
bool isIpAddress(const std::string& text);

/// Splits "address:port" (an IPv6 address in brackets); false when either part is missing or the
/// port is not 1..65535.
bool parseListenAddress(const std::string& text, std::string& host, int& port);

/// The logged-in operators' session tokens, each valid until logout or kIdleSeconds unused.
class AdminSessions {
public:
    static constexpr int64_t kIdleSeconds = 12 * 3600;
    static constexpr size_t kMaxSessions = 32;

    /// A new session token; empty when no random bytes could be had. Any thread.
    std::string create(int64_t now);
    /// True for a live token; refreshes its idle time. Any thread.
    bool check(const std::string& token, int64_t now);
    void remove(const std::string& token);

private:
    std::mutex mutex_;
    std::map<std::string, int64_t> lastUse_;  // guarded by mutex_
};

/// After kFreeFailures failed logins in a row from one client address, every further attempt from
/// that address must wait, twice as long after each failure up to kMaxDelaySeconds; a good login
/// from the address clears it. Beside it, failed logins from all addresses together may come at
/// most kOverallBurst at once and one per kOverallIntervalMs after that, so that guesses spread
/// over many addresses are slowed as well. Times in milliseconds.
class LoginThrottle {
public:
    static constexpr int kOverallBurst = 20;
    static constexpr int64_t kOverallIntervalMs = 200;
    static constexpr int kFreeFailures = 3;
    static constexpr int64_t kFirstDelayMs = 1000;
    static constexpr int64_t kMaxDelayMs = 60000;
    /// Addresses remembered at most; past it, those whose wait is over are forgotten first.
    static constexpr size_t kMaxAddresses = 4096;

    /// 0 when an attempt from address may be made now, else the milliseconds to wait. Any thread.
    int64_t waitMs(const std::string& address, int64_t nowMs);
    /// One step for a login attempt: when address must wait, the milliseconds to wait; otherwise 0,
    /// and the attempt is counted as failed until succeeded() clears it, so that attempts made at
    /// the same time cannot all pass before any of them is counted. Any thread.
    int64_t attempt(const std::string& address, int64_t nowMs);
    void failed(const std::string& address, int64_t nowMs);
    void succeeded(const std::string& address);

private:
    struct Failures {
        int count = 0;
        int64_t notBeforeMs = 0;
    };
    void failedLocked(const std::string& address, int64_t nowMs);

    /// 0 when the overall budget has room for one more failure, else the milliseconds until it has.
    int64_t overallWaitLocked(int64_t nowMs) const;

    std::mutex mutex_;
    std::map<std::string, Failures> byAddress_;  // guarded by mutex_
    // guarded by mutex_: when the overall budget is whole again (a failure adds kOverallIntervalMs)
    int64_t overallFullAtMs_ = 0;
};
