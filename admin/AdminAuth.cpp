/*
 * Decides whether a request to the administration page may proceed. The header checks (PageHosts,
 * pageClient, sameOrigin) work on text alone, with addressBytes giving addresses one comparable
 * form. LoginThrottle and AdminSessions keep their state in memory, each behind its own mutex, and
 * take the current time from the caller: milliseconds for the throttle, seconds for the sessions.
 * A login has to call attempt() before the password is compared and succeeded() after a match,
 * since attempt() books a failure in advance.
 */
#include "admin/AdminAuth.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

bool passwordMatches(const std::string& given, const std::string& expected) {
    // Hashing first gives two equal-length values, so neither the length nor the first
    // difference shows in the time the comparison takes.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
    // An empty expected password matches nothing, not even an empty input, so an unset password
    // does not open the page.
    return CRYPTO_memcmp(a, b, sizeof a) == 0 && !expected.empty();
}

// Callers must treat an empty result as failure and not as a token; create() hands it on
// unchanged.
std::string randomToken() {
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from the bytes already there.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(sizeof bytes * 2);
    for (unsigned char c : bytes) {
        // High half first: the byte 0x3f becomes "3f", and 32 bytes make 64 characters.
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

bool sameOrigin(const std::string& host, const std::string& origin, const std::string& referer, bool https) {
    if (host.empty()) return false;
    const std::string self = (https ? "https://" : "http://") + host;
    // When an Origin is present it decides alone, and the Referer is not consulted. The comparison
    // is exact, including the port as written in Host.
    if (!origin.empty()) return origin == self;
    if (referer.empty()) return false;
    return referer == self || referer.compare(0, self.size() + 1, self + "/") == 0;
}

namespace {

// Brings names to one spelling, so "Name." and "name" compare equal. One trailing dot is removed,
// not several.
std::string lowerName(std::string name) {
    // The cast to unsigned char is required: tolower is undefined for negative values, which a
    // plain char above 127 can have.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The last of a comma-separated list, trimmed.
std::string lastItem(const std::string& list) {
    size_t comma = list.rfind(',');
    return trimmed(comma == std::string::npos ? list : list.substr(comma + 1));
}

// The name or address of a Host header: "[::1]:80" gives "::1", "name:80" gives "name".
std::string hostPart(const std::string& header) {
    if (!header.empty() && header.front() == '[') {
        size_t close = header.find(']');
        if (close == std::string::npos) return {};
        std::string rest = header.substr(close + 1);
        // Only a port may follow the bracket; "[::1]x" gives an empty name, which allows()
        // refuses.
        if (!rest.empty() && rest.front() != ':') return {};
        return header.substr(1, close - 1);
    }
    size_t colon = header.find(':');
    if (colon != std::string::npos && header.find(':', colon + 1) != std::string::npos) return header;  // bare IPv6
    // Without a colon this is substr(0, npos), the whole text.
    return header.substr(0, colon);
}

// The 16 bytes of an address, IPv4 as IPv4-mapped, so that both spellings of one address compare
// equal; false for text that is no address.
bool addressBytes(const std::string& text, unsigned char out[16]) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, &v4, 4);
        return true;
    }
    return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// A host name gives false, even "localhost", because nothing is resolved here.
bool isLoopbackOrAny(const std::string& host) {
    unsigned char b[16];
    if (!addressBytes(host, b)) return false;
    static const unsigned char any6[16] = {};
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The literal contains zero bytes, so the length is given explicitly; a string comparison
    // would stop at the first one.
    const bool mapped = std::memcmp(b, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0;
    // The whole 127 block counts as loopback, not just 127.0.0.1.
    if (mapped) return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
    return std::memcmp(b, any6, 16) == 0 || std::memcmp(b, loop6, 16) == 0;
}

bool isAnyAddress(const std::string& host) {
    unsigned char b[16];
    // An empty listen host counts as listening on every address.
    if (host.empty()) return true;
    if (!addressBytes(host, b)) return false;
    static const unsigned char any6[16] = {};
    static const unsigned char any4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return std::memcmp(b, any6, 16) == 0 || std::memcmp(b, any4, 16) == 0;
}

}  // namespace

bool isIpAddress(const std::string& text) {
    unsigned char b[16];
    return addressBytes(text, b);
}

PageHosts::PageHosts(const std::string& listenHost, const std::string& extraNames) {
    anyAddress_ = isAnyAddress(listenHost);
    if (!listenHost.empty()) names_.push_back(lowerName(listenHost));
    if (anyAddress_ || isLoopbackOrAny(listenHost)) names_.push_back("localhost");
    size_t pos = 0;
    // The test is <= so that the text after the last comma is handled too. Empty text runs once
    // and adds nothing, and "a,,b" adds just a and b.
    while (pos <= extraNames.size()) {
        size_t comma = extraNames.find(',', pos);
        if (comma == std::string::npos) comma = extraNames.size();
        std::string name = lowerName(trimmed(extraNames.substr(pos, comma - pos)));
        // A port written with a name is cut off, because allows() compares names without ports.
        if (!name.empty()) names_.push_back(hostPart(name));
        pos = comma + 1;
    }
}

bool PageHosts::allows(const std::string& hostHeader) const {
    // The port goes first and the dot after it: "Name.:80" becomes "Name." and then "name". In the
    // other order the dot would not be at the end.
    const std::string host = lowerName(hostPart(trimmed(hostHeader)));
    if (host.empty()) return false;
    unsigned char b[16], n[16];
    const bool address = addressBytes(host, b);
    if (address && anyAddress_) return true;
    for (const std::string& name : names_) {
        if (name == host) return true;
        // Comparing bytes lets different spellings of one address match, such as "::1" and
        // "0:0:0:0:0:0:0:1".
        if (address && addressBytes(name, n) && std::memcmp(b, n, 16) == 0) return true;
    }
    return false;
}

PageClient pageClient(const std::string& peer, const std::string& trustedProxy, const std::string& forwardedFor,
                      const std::string& forwardedProto) {
    unsigned char p[16], t[16];
    // An unset or unreadable proxy setting, like a peer that differs from it, ends here with the
    // peer's own address and without https.
    if (trustedProxy.empty() || !addressBytes(peer, p) || !addressBytes(trustedProxy, t) || std::memcmp(p, t, 16) != 0)
        return PageClient{peer, false};
    // Each proxy appends the address it saw; only the last one was written by the trusted proxy,
    // the ones before it came with the request.
    PageClient client;
    std::string last = lastItem(forwardedFor);
    // If the last item is no plain address, the field stays empty instead of falling back to the
    // peer, which is the proxy and not the client.
    if (isIpAddress(last)) client.address = last;
    client.https = lowerName(lastItem(forwardedProto)) == "https";
    return client;
}

bool parseListenAddress(const std::string& text, std::string& host, int& port) {
    // The last colon separates the port, so the colons of an IPv6 address stay in the host:
    // "[::1]:8080" gives "::1" and 8080.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    }
    std::string p = text.substr(colon + 1);
    // Five digits keep v at 99999 or less, so the int cannot overflow before the range test.
    if (p.size() > 5) return false;
    int v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    // Both results are written only after every test has passed, so a false return leaves the
    // caller's values alone.
    host = h;
    port = v;
    return true;
}

std::string AdminSessions::create(int64_t now) {
    std::string token = randomToken();
    if (token.empty()) return token;
    std::lock_guard<std::mutex> lk(mutex_);
    // Expired sessions go first, so that a live one has to make way only when the table is full of
    // live ones.
    for (auto it = lastUse_.begin(); it != lastUse_.end();) {
        if (now - it->second > kIdleSeconds)
            it = lastUse_.erase(it);
        else
            ++it;
    }
    // Removes the session unused for longest until there is room: with 32 live sessions, a new
    // login ends one of them and the count stays at 32.
    while (lastUse_.size() >= kMaxSessions) {
        auto oldest = lastUse_.begin();
        for (auto it = lastUse_.begin(); it != lastUse_.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        lastUse_.erase(oldest);
    }
    lastUse_[token] = now;
    return token;
}

bool AdminSessions::check(const std::string& token, int64_t now) {
    if (token.empty()) return false;
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = lastUse_.find(token);
    if (it == lastUse_.end()) return false;
    // Exactly kIdleSeconds (43200) of idle time is still accepted; one second more erases the
    // token. Each accepted check restarts the period.
    if (now - it->second > kIdleSeconds) {
        lastUse_.erase(it);
        return false;
    }
    it->second = now;
    return true;
}

void AdminSessions::remove(const std::string& token) {
    std::lock_guard<std::mutex> lk(mutex_);
    lastUse_.erase(token);
}

// Looks at this address's own wait and changes nothing; the overall budget is applied in
// attempt().
int64_t LoginThrottle::waitMs(const std::string& address, int64_t nowMs) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return 0;
    return it->second.notBeforeMs > nowMs ? it->second.notBeforeMs - nowMs : 0;
}

int64_t LoginThrottle::attempt(const std::string& address, int64_t nowMs) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = byAddress_.find(address);
    // Neither refusal is counted, so trying again during a wait does not lengthen it.
    if (it != byAddress_.end() && it->second.notBeforeMs > nowMs) return it->second.notBeforeMs - nowMs;
    if (int64_t wait = overallWaitLocked(nowMs); wait > 0) return wait;
    // Counted under the same lock as the tests above. The Locked variant is needed because mutex_
    // is already held and is not recursive.
    failedLocked(address, nowMs);
    return 0;
}

// The budget is kept as one point in time that each counted attempt moves 200 ms ahead. After a
// quiet spell, 20 attempts at the same moment pass: the last finds the mark 3800 ms ahead, which
// equals room. The next finds 4000 and must wait 200 ms.
int64_t LoginThrottle::overallWaitLocked(int64_t nowMs) const {
    const int64_t fullAt = std::max(overallFullAtMs_, nowMs);
    const int64_t room = (kOverallBurst - 1) * kOverallIntervalMs;
    return fullAt - nowMs > room ? fullAt - nowMs - room : 0;
}

// Counts a failure directly. An attempt let through by attempt() is already counted, so calling
// this for it as well would count it twice.
void LoginThrottle::failed(const std::string& address, int64_t nowMs) {
    std::lock_guard<std::mutex> lk(mutex_);
    failedLocked(address, nowMs);
}

void LoginThrottle::failedLocked(const std::string& address, int64_t nowMs) {
    // Room is needed only for a new address; one already in the map is updated without removing
    // another.
    if (byAddress_.size() >= kMaxAddresses && !byAddress_.count(address)) {
        for (auto it = byAddress_.begin(); it != byAddress_.end();) {
            if (it->second.notBeforeMs <= nowMs)
                it = byAddress_.erase(it);
            else
                ++it;
        }
        // Every remembered address still waits: the one whose wait ends first makes room.
        if (byAddress_.size() >= kMaxAddresses) {
            auto first = byAddress_.begin();
            for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it)
                if (it->second.notBeforeMs < first->second.notBeforeMs) first = it;
            byAddress_.erase(first);
        }
    }
    // Starting from the later of mark and now means that idle time saves up no extra credit.
    overallFullAtMs_ = std::max(overallFullAtMs_, nowMs) + kOverallIntervalMs;
    Failures& f = byAddress_[address];
    ++f.count;
    if (f.count < kFreeFailures) return;
    int64_t delay = kFirstDelayMs;
    // The third counted attempt sets 1000 ms, the fourth 2000, the eighth 32000; the ninth reaches
    // 64000 and is cut to 60000. The loop stops at the limit, so a high count cannot overflow
    // delay.
    for (int i = kFreeFailures; i < f.count && delay < kMaxDelayMs; ++i) delay *= 2;
    if (delay > kMaxDelayMs) delay = kMaxDelayMs;
    f.notBeforeMs = nowMs + delay;
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> lk(mutex_);
    // The attempt was counted as a failure until now: it gives its share of the budget back.
    if (byAddress_.erase(address) > 0) overallFullAtMs_ -= kOverallIntervalMs;
}
