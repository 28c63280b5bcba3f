#pragma once
// What the administration works with. The application makes one; it outlives the administration
// thread and its page.

#include "admin/AdminSettings.h"
#include "rank/RankSettings.h"

class ConnectionPool;
class RankQueue;
namespace orvo {
class SessionManager;
}

struct AdminContext {
    const AdminSettings& settings;
    /// The page shows and changes the traced SN (dwDebugSN).
    RankSettings& rank;
    ConnectionPool& pool;
    RankQueue& rankQueue;
    orvo::SessionManager& sessions;
};
