#pragma once
// Where the tests find the test database that scripts/test starts (scripts/localdb in
// .localdb-test, a port of its own), apart from the database of scripts/run.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include <thread>

namespace testenv {

inline std::string env(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

struct DbSettings {
    std::string host = env("ORVO_DB_HOST", "127.0.0.1");
    // Without settings the tests look for the test database of scripts/test on its own default
    // port, never for the run database on 3407.
    int port = std::atoi(env("ORVO_DB_PORT", "3408").c_str());
    std::string user = env("ORVO_DB_USER", "orvo");
    std::string passwd = env("ORVO_DB_PASSWORD", "");
    /// The folder of scripts/localdb, for tests that stop and start the database.
    std::string localdb = env("ORVO_LOCALDB", "");
};

inline DbSettings db() { return DbSettings{}; }

/// The three nodes of the cluster that scripts/galera prints, or none when its settings are not
/// set.
inline std::vector<DbSettings> galeraNodes() {
    std::vector<DbSettings> nodes;
    if (std::atoi(env("ORVO_GALERA_NODES", "0").c_str()) < 3) return nodes;
    for (int n = 1; n <= 3; ++n) {
        const std::string suffix = std::to_string(n);
        DbSettings s;
        s.host = env(("ORVO_GALERA_HOST" + suffix).c_str(), "127.0.0.1");
        s.port = std::atoi(env(("ORVO_GALERA_PORT" + suffix).c_str(), "0").c_str());
        s.user = env("ORVO_GALERA_USER", "orvo");
        s.passwd = env("ORVO_GALERA_PASSWORD", "");
        if (s.port == 0) return {};
        nodes.push_back(s);
    }
    return nodes;
}

/// Why a test that needs the cluster is skipped.
constexpr const char* kNoGalera = "no Galera cluster: run scripts/galera up and eval \"$(scripts/galera env)\"";

/// Polls until done() holds or the (generous) limit has passed; the last answer of done().
/// Tests wait for conditions this way and never assert on how long something took.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace testenv
