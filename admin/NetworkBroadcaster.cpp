#include "admin/Broadcaster.h"
#include "protocol/GsPackets.h"

Broadcaster networkBroadcaster() { return Broadcaster{[](NILOLIB2::Packet* packet) { sendToAll(packet); }}; }
