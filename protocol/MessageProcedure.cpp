/*
 * Routes each frame to the handler of its category byte, recording the channel only when a handler
 * exists.
 */
#include "protocol/MessageProcedure.h"

#include "log/Logger.h"

bool MessageProcedure::dispatch(orvo::Packet& packet, int channel) {
    uint8_t category = packet.read8();
    Handler handler = handlers_[category];
    if (!handler) {
        Logger::GetInstance().log(channel, "Invalid packet - %d", category);
        return false;
    }
    setLogChannel(channel);
    return (this->*handler)(packet);
}
