#pragma once
// The handler table of a game-server connection: 256 entries indexed by a frame's category byte.

#include <array>
#include <atomic>
#include <cstdint>

#include "net/Packet.h"

/// Base of the game-server session (User): its handlers, by category.
class MessageProcedure {
public:
    using Handler = bool (MessageProcedure::*)(orvo::Packet& packet);

    MessageProcedure() { handlers_.fill(nullptr); }
    virtual ~MessageProcedure() = default;
    /// Reads the category byte and calls its handler; an empty entry logs "Invalid packet - %d"
    /// and returns false. Runs on the worker handling the connection's receive.
    virtual bool dispatch(orvo::Packet& packet, int channel);

    /// The channel of the thread that last dispatched a frame to a handler. Any thread.
    int logChannel() const { return logChannel_.load(std::memory_order_relaxed); }
    virtual void setLogChannel(int channel) { logChannel_.store(channel, std::memory_order_relaxed); }

protected:
    void setHandler(uint8_t category, Handler handler) { handlers_[category] = handler; }

private:
    std::array<Handler, 256> handlers_;
    std::atomic<int> logChannel_{0};
};
