#pragma once
// What the administration needs from the network core: one way to push a built packet to every
// connected game server.

#include <functional>

#include "net/Packet.h"

struct Broadcaster {
    /// Sends the built packet to every connected game server; the packet goes back to the pool.
    std::function<void(orvo::PacketPtr)> sendToAll;
};

namespace orvo {
class SessionManager;
}

/// The network core's broadcast over the active sessions of sessions, which outlives it.
Broadcaster networkBroadcaster(orvo::SessionManager& sessions);
