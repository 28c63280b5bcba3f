// The handler table by category byte.

#include <gtest/gtest.h>

#include "net/Packet.h"
#include "protocol/MessageProcedure.h"

using orvo::Packet;
using orvo::PacketPtr;

namespace {
orvo::PacketManager& pool() { return orvo::PacketManager::GetInstance(); }

class Handlers : public MessageProcedure {
public:
    // The cast turns a pointer to a derived member into the base's Handler type, which is valid
    // only while dispatch runs on a Handlers object.
    Handlers() { setHandler(1, static_cast<Handler>(&Handlers::onOne)); }
    int calls = 0;
    uint8_t sub = 0;
    bool onOne(Packet& p) {
        ++calls;
        // The category byte is already consumed here, so for the bytes 1, 9 this reads 9.
        sub = p.read8();
        return true;
    }
};
}  // namespace

namespace {

TEST(MessageProcedure, DispatchesByCategoryAndRefusesEmptyEntries) {
    Handlers h;
    PacketPtr p = pool().getPacket();
    p->write8(1).write8(9);
    p->setCursor(2);
    EXPECT_TRUE(h.dispatch(*p, 5));
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(h.sub, 9);
    EXPECT_EQ(h.logChannel(), 5);

    PacketPtr q = pool().getPacket();
    q->write8(0);
    // Category 0 was given no handler, so this packet takes the refusal path.
    q->setCursor(2);
    EXPECT_FALSE(h.dispatch(*q, 6));
    EXPECT_EQ(h.logChannel(), 5);  // unchanged by a refused dispatch
}

}  // namespace
