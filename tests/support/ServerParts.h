#pragma once
// The parts of a server that a test process builds once and its tests share: settings (the test
// binary's INI, which no test ships, so every key has its default until a test sets it), a
// database pool, a ranking queue, a connection manager and the set of game-server sessions, query workers, a registry of the service,
// and the contexts the protocol and the administration are given. Nothing is opened or started
// here: each test opens and starts what it uses. Never destroyed, like the threads a test leaves.
// Header-only, so that the benchmarks and the fuzzers use it too.

#include "admin/AdminContext.h"
#include "admin/AdminMetrics.h"
#include "admin/ServerRegistry.h"
#include "app/GameConfig.h"
#include "app/IniFile.h"
#include "db/ConnectionPool.h"
#include "log/SystemInfo.h"
#include "net/ConnectionManager.h"
#include "protocol/QueryWorkers.h"
#include "protocol/ResultIntake.h"
#include "protocol/User.h"
#include "rank/RankQueue.h"

namespace testenv {

inline GameConfig& settings() {
    static GameConfig* config = new GameConfig(IniFile::iniPathFor(getModulePath()));
    return *config;
}

inline ConnectionPool& pool() {
    static ConnectionPool* pool = new ConnectionPool;
    return *pool;
}

inline RankQueue& rankQueue() {
    static RankQueue* queue = new RankQueue;
    return *queue;
}

inline orvo::ConnectionManager& connections() {
    static orvo::ConnectionManager* connections = new orvo::ConnectionManager;
    return *connections;
}

inline GsSessions& sessions() {
    static GsSessions* sessions = new GsSessions;
    return *sessions;
}

inline QueryWorkers& queries() {
    static QueryWorkers* workers = new QueryWorkers(connections());
    return *workers;
}

inline ServerRegistry& registry() {
    static ServerRegistry* registry = new ServerRegistry(pool(), [] {
        const HealthReport health = CheckHealth(pool());
        return ServerFigures{static_cast<int64_t>(connections().activeCount()), rankQueue().Pending(), health.reason};
    });
    return *registry;
}

inline ResultIntake& resultIntake() {
    static ResultIntake* intake = new ResultIntake(rankQueue());
    return *intake;
}

inline const UserContext& userContext() {
    static const UserContext* context = new UserContext{settings(), settings(), pool(), resultIntake(), queries(), sessions()};
    return *context;
}

inline const AdminContext& adminContext() {
    static const AdminContext* context =
        new AdminContext{settings(), settings(), pool(), rankQueue(), sessions(), &registry()};
    return *context;
}

}  // namespace testenv
