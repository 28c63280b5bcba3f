#pragma once
// What the administration needs from the network core: one way to push a built packet to every
// connected game server.

#include <functional>

#include "net/Packet.h"

struct Broadcaster {
    /// Sends the built packet to every connected game server; the packet goes back to the pool.
    std::function<void(orvo::PacketPtr)> sendToAll;
};

class GsSessions;

/// The broadcast over the game-server sessions of sessions whose connections are open; sessions
/// outlives it.
Broadcaster networkBroadcaster(GsSessions& sessions);
