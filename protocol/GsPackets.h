#pragma once
// Category 1 of the game-server protocol: the packets this server pushes to game servers and the
// broadcast to every connection.

#include <cstdint>
#include <string>

#include "net/Packet.h"

/// Sub-opcodes of category 1.
enum GsOpcode : uint8_t {
    GS_VALUE_RELAY = 0,
    GS_REGISTER = 1,
    GS_KEEP_ALIVE = 3,
    GS_TAGGED_RELAY = 5,
    GS_KICK_NOTICE = 6,
    GS_SERVER_INFO = 7,
    GS_ROOM_MESSAGE = 8,
};

class GsSessions;

/// Sends the built packet to every session of sessions whose connection is open, registered or
/// not, then gives it back to the pool (each send copied its bytes). A zero length word is filled
/// from the cursor. Holds the set's lock for the walk. Any thread.
void sendToAll(GsSessions& sessions, orvo::PacketPtr packet);

/// Kick notice: 1, 6, uint32 0, uint32 sn, string nick. Null when no packet can be had. Any thread.
orvo::PacketPtr buildKickNotice(uint32_t sn, const std::string& nick);
/// Room message: 1, 8, uint32 0, uint32 sn, string text. Null when no packet can be had. Any thread.
orvo::PacketPtr buildRoomMessage(uint32_t sn, const std::string& text);
