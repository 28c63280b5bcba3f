#pragma once
// Guards of the administration page: the password check, session tokens, the slow-down of
// repeated failed logins, the same-origin check of state changes and the listen address.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

/// Compares in time that depends on neither text's content nor on where they differ.
bool passwordMatches(const std::string& given, const std::string& expected);

/// 32 random bytes from the kernel as 64 hex digits; empty when the kernel gave none.
std::string randomToken();

/// True when a state-changing request comes from a page of this server itself: its Origin header,
/// or its Referer when there is no Origin, names the scheme and the Host the request was sent to.
/// A request with neither, or with Origin "null", is refused.
bool sameOrigin(const std::string& host, const std::string& origin, const std::string& referer);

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
/// from the address clears it. Other addresses are not slowed. Times in milliseconds.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 3;
    static constexpr int64_t kFirstDelayMs = 1000;
    static constexpr int64_t kMaxDelayMs = 60000;
    /// Addresses remembered at most; past it, those whose wait is over are forgotten first.
    static constexpr size_t kMaxAddresses = 4096;

    /// 0 when an attempt from address may be made now, else the milliseconds to wait. Any thread.
    int64_t waitMs(const std::string& address, int64_t nowMs);
    void failed(const std::string& address, int64_t nowMs);
    void succeeded(const std::string& address);

private:
    struct Failures {
        int count = 0;
        int64_t notBeforeMs = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Failures> byAddress_;  // guarded by mutex_
};
