#include <utility>

#include "admin/Broadcaster.h"
#include "protocol/GsPackets.h"
#include "protocol/User.h"

Broadcaster networkBroadcaster(GsSessions& sessions) {
    return Broadcaster{[&sessions](orvo::PacketPtr packet) { sendToAll(sessions, std::move(packet)); }};
}
