/*
 * Wraps sendToAll over sessions, held by reference, as the administration's one sending hook.
 */
#include <utility>

#include "admin/Broadcaster.h"
#include "protocol/GsPackets.h"

Broadcaster networkBroadcaster(NILOLIB2::SessionManager& sessions) {
    return Broadcaster{[&sessions](NILOLIB2::PacketPtr packet) { sendToAll(sessions, std::move(packet)); }};
}
