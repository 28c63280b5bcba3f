#pragma once
// What the administration needs from the network core: one way to push a built packet to every
// connected game server.

#include <functional>

namespace NILOLIB2 {
class Packet;
}

struct Broadcaster {
    /// Sends the built packet to every connected game server and gives it back to the pool.
    std::function<void(NILOLIB2::Packet*)> sendToAll;
};

/// The network core's broadcast over the session manager's active sessions.
Broadcaster networkBroadcaster();
