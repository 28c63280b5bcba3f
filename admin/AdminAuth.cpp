#include "admin/AdminAuth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

bool passwordMatches(const std::string& given, const std::string& expected) {
    // Hashing first gives two equal-length values, so neither the length nor the first
    // difference shows in the time the comparison takes.
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0 && !expected.empty();
}

std::string randomToken() {
    unsigned char bytes[32];
    size_t got = 0;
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
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

bool sameOrigin(const std::string& host, const std::string& origin, const std::string& referer) {
    if (host.empty()) return false;
    const std::string self = "http://" + host;
    if (!origin.empty()) return origin == self;
    if (referer.empty()) return false;
    return referer == self || referer.compare(0, self.size() + 1, self + "/") == 0;
}

bool parseListenAddress(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    }
    std::string p = text.substr(colon + 1);
    if (p.size() > 5) return false;
    int v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    host = h;
    port = v;
    return true;
}

std::string AdminSessions::create(int64_t now) {
    std::string token = randomToken();
    if (token.empty()) return token;
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto it = lastUse_.begin(); it != lastUse_.end();) {
        if (now - it->second > kIdleSeconds)
            it = lastUse_.erase(it);
        else
            ++it;
    }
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

int64_t LoginThrottle::waitMs(const std::string& address, int64_t nowMs) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return 0;
    return it->second.notBeforeMs > nowMs ? it->second.notBeforeMs - nowMs : 0;
}

void LoginThrottle::failed(const std::string& address, int64_t nowMs) {
    std::lock_guard<std::mutex> lk(mutex_);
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
    Failures& f = byAddress_[address];
    ++f.count;
    if (f.count < kFreeFailures) return;
    int64_t delay = kFirstDelayMs;
    for (int i = kFreeFailures; i < f.count && delay < kMaxDelayMs; ++i) delay *= 2;
    if (delay > kMaxDelayMs) delay = kMaxDelayMs;
    f.notBeforeMs = nowMs + delay;
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> lk(mutex_);
    byAddress_.erase(address);
}
