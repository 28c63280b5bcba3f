#pragma once
// The settings the administration reads. The application fills them from its settings file and
// passes them in; the administration thread starts before they are loaded and waits for loaded().

#include <atomic>
#include <cstdint>
#include <string>

struct AdminSettings {
    std::string AdminListen;    ///< SET AdminListen: address:port of the administration page
    std::string AdminPassword;  ///< SET AdminPassword: empty turns the administration page off
    std::string MetricsToken;   ///< SET MetricsToken: bearer token for /metrics; empty: loopback only
    /// SET MetricsListen: address:port of a listener that serves only /metrics and /healthz,
    /// without a password; empty: none
    std::string MetricsListen;
    /// SET AdminHostNames: host names the page answers to besides its listen address, comma-separated
    std::string AdminHostNames;
    /// SET AdminTrustedProxy: IP address of a TLS proxy in front of the page; empty: none
    std::string AdminTrustedProxy;
    int32_t ConnectCount = 0;   ///< MYSQL ConnectCount: the database connections opened at start

    /// True once every setting is filled in. Any thread.
    bool loaded() const { return loaded_.load(std::memory_order_acquire); }
    /// Marks the settings as filled in. The thread that filled them, once.
    void markLoaded() { loaded_.store(true, std::memory_order_release); }

private:
    std::atomic<bool> loaded_{false};
};
