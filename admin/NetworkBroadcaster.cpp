#include <utility>

#include "admin/Broadcaster.h"
#include "protocol/GsPackets.h"

Broadcaster networkBroadcaster() {
    return Broadcaster{[](NILOLIB2::PacketPtr packet) { sendToAll(std::move(packet)); }};
}
