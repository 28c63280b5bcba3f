#pragma once
// Where the tests find the local MariaDB started by scripts/localdb (see scripts/test).

#include <cstdlib>
#include <string>

namespace testenv {

inline std::string env(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

struct DbSettings {
    std::string host = env("ORVO_DB_HOST", "127.0.0.1");
    int port = std::atoi(env("ORVO_DB_PORT", "3407").c_str());
    std::string user = env("ORVO_DB_USER", "orvo");
    std::string passwd = env("ORVO_DB_PASSWORD", "");
    /// The folder of scripts/localdb, for tests that stop and start the database.
    std::string localdb = env("ORVO_LOCALDB", "");
};

inline DbSettings db() { return DbSettings{}; }

}  // namespace testenv
