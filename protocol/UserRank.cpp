#include "protocol/User.h"

// Category 2: ranking results and list queries. Until they are served, every sub-opcode is unknown
// and closes the connection.
bool User::rankPacketProc(NILOLIB2::Packet*) { return false; }
