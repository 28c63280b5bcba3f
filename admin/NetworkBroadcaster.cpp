#include <utility>

#include "admin/Broadcaster.h"
#include "protocol/GsPackets.h"

Broadcaster networkBroadcaster(orvo::SessionManager& sessions) {
    return Broadcaster{[&sessions](orvo::PacketPtr packet) { sendToAll(sessions, std::move(packet)); }};
}
