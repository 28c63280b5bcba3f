#include "admin/Broadcaster.h"
#include "nilolib/Packet.h"

Broadcaster networkBroadcaster() {
    return Broadcaster{[](NILOLIB2::Packet* packet) { NILOLIB2::PacketManager::GetInstance().releasePacket(packet); }};
}
