/*
 * Handles the category 1 frames of a game server and builds and sends those that go out.
 * gsPacketProc reads the opcode and either registers the connection's number or relays the fields
 * to other servers. Relays gather in relayBatch_ as finished frames, and flushRelays sends them in
 * one block per session. The notice builders fill a pooled packet instead, and sendToAll sends one
 * packet to every session.
 */
#include "protocol/GsPackets.h"

#include <cstring>
#include <utility>

#include "log/Logger.h"
#include "base/Metrics.h"
#include "protocol/User.h"

using orvo::Packet;
using orvo::PacketManager;
using orvo::PacketPtr;

namespace {

PacketPtr buildNotice(uint8_t opcode, uint32_t sn, const std::string& text) {
    PacketPtr packet = PacketManager::GetInstance().getPacket();
    // The null may be passed straight to sendToAll, which ignores it.
    if (!packet) return nullptr;
    packet->write8(1).write8(opcode).write32(0).write32(sn).writeString(text);
    return packet;
}

}  // namespace

void sendToAll(GsSessions& sessions, PacketPtr packet) {
    // Each send copies the bytes, so the one packet serves every session and goes back to the
    // pool at the end.
    if (!packet) return;
    if (packet->length() == 0) packet->setLength(static_cast<uint16_t>(packet->cursor()));
    const Packet& out = *packet;
    uint32_t sent = 0;
    sessions.forEach([&](User& user) {
        if (user.connection().send(out) == 0) ++sent;
    });
    // Byte 2 is the category, after the two-byte length word.
    if (sent > 0) orvo::Metrics::Get().framesOut.add(out.data()[2], sent);
}

template <typename... Fields>
void User::relayToOtherGs(uint8_t opcode, Fields... fields) {
    // The frame as a packet would hold it: length word, category 1, opcode, little-endian fields.
    const uint16_t length = static_cast<uint16_t>(4 + (sizeof(Fields) + ... + 0));
    const size_t at = relayBatch_.size();
    relayBatch_.resize(at + length);
    // Taken after the resize, which may move the buffer.
    uint8_t* p = relayBatch_.data() + at;
    std::memcpy(p, &length, 2);
    p[2] = 1;
    p[3] = opcode;
    p += 4;
    auto put = [&p](const auto& value) {
        std::memcpy(p, &value, sizeof value);
        p += sizeof value;
    };
    (put(fields), ...);
    ++relayBatchFrames_;
    // During a receive the frames wait for a later flush; outside one they leave at once.
    if (!receiving_) flushRelays();
}

void User::flushRelays() {
    if (relayBatchFrames_ == 0) return;
    const uint32_t frames = relayBatchFrames_;
    orvo::Metrics::Get().relaysForwarded.add(frames);
    const int32_t self = gsNo.load(std::memory_order_relaxed);
    const uint8_t* bytes = relayBatch_.data();
    const size_t n = relayBatch_.size();
    uint32_t sent = 0;
    context_.sessions.forEach([&](User& user) {
        // Skips every session registered under the same number, not just this one.
        if (user.gsNo.load(std::memory_order_relaxed) != self) sent += user.connection().sendFrames(bytes, n, frames);
    });
    if (sent > 0) orvo::Metrics::Get().framesOut.add(1, sent);
    relayBatch_.clear();
    relayBatchFrames_ = 0;
}

PacketPtr buildKickNotice(uint32_t sn, const std::string& nick) { return buildNotice(GS_KICK_NOTICE, sn, nick); }

PacketPtr buildRoomMessage(uint32_t sn, const std::string& text) { return buildNotice(GS_ROOM_MESSAGE, sn, text); }

bool User::gsPacketProc(Packet& packet) {
    uint8_t opcode = packet.read8();
    switch (opcode) {
        case GS_VALUE_RELAY: {
            uint32_t a = packet.read32();
            uint32_t b = packet.read32();
            uint32_t c = packet.read32();
            // A refused relay is dropped, but the frame still counts as handled.
            if (!relayAllowed()) return true;
            relayToOtherGs(GS_VALUE_RELAY, a, b, c);
            return true;
        }
        case GS_REGISTER: {
            uint32_t number = packet.read32();
            flushRelays();  // the relays made so far leave under the number they were made with
            gsNo.store(static_cast<int32_t>(number), std::memory_order_relaxed);
            // Stored after the number with release order, so a thread that acquires true also sees
            // the number.
            LoginCompleted.store(true, std::memory_order_release);
            Logger::GetInstance().log(0, "%d 号 GS 连接注册 %p ", static_cast<int32_t>(number),
                                      static_cast<void*>(this));
            return true;
        }
        case GS_KEEP_ALIVE:
            return true;
        case GS_TAGGED_RELAY: {
            // The sender's own first field is ignored; the relay carries the registered number in
            // its place.
            packet.skip(4);
            uint32_t value = packet.read32();
            uint8_t flag = packet.read8();
            if (!relayAllowed()) return true;
            relayToOtherGs(GS_TAGGED_RELAY, static_cast<uint32_t>(gsNo.load(std::memory_order_relaxed)), value, flag);
            return true;
        }
        default:
            return false;
    }
}
