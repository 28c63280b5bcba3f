#pragma once
// What the administration needs from the network core: one way to push a built packet to every
// connected game server.

#include <functional>

#include "nilolib/Packet.h"

struct Broadcaster {
    /// Sends the built packet to every connected game server; the packet goes back to the pool.
    std::function<void(NILOLIB2::PacketPtr)> sendToAll;
};

/// The network core's broadcast over the session manager's active sessions.
Broadcaster networkBroadcaster();
