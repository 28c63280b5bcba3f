#pragma once
// What the administration works with. The application makes one; it outlives the administration
// thread and its page.

#include "admin/AdminSettings.h"
#include "rank/RankSettings.h"

class ConnectionPool;
class RankQueue;
class ServerRegistry;
class GsSessions;

struct AdminContext {
    const AdminSettings& settings;
    /// The page shows and changes the traced SN (dwDebugSN).
    RankSettings& rank;
    ConnectionPool& pool;
    RankQueue& rankQueue;
    /// The game-server sessions the page lists and the broadcasts reach.
    GsSessions& sessions;
    /// The servers of the service in the database; null: this server knows of no other, and
    /// handles its bans and room messages alone.
    ServerRegistry* registry = nullptr;
};
