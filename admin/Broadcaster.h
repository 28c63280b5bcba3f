#pragma once
// What the administration needs from the network core: one way to push a built packet to every
// connected game server.

#include <functional>

#include "nilolib/Packet.h"

struct Broadcaster {
    /// Sends the built packet to every connected game server; the packet goes back to the pool.
    std::function<void(NILOLIB2::PacketPtr)> sendToAll;
};

namespace NILOLIB2 {
class SessionManager;
}

/// The network core's broadcast over the active sessions of sessions, which outlives it.
Broadcaster networkBroadcaster(NILOLIB2::SessionManager& sessions);
