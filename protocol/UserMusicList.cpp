#include "protocol/User.h"

// Category 3: music lists. Until they are served, every sub-opcode is unknown and closes the
// connection.
bool User::musicListPacketProc(NILOLIB2::Packet*) { return false; }
