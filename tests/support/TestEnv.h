#pragma once
// Where the tests find the test database that scripts/test starts (scripts/localdb in
// .localdb-test, a port of its own), apart from the database of scripts/run.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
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
