// The list blocks of the ranking replies, the list reply (2, 30) and the sends that must reach
// only the connection that asked.

#include <utility>

#include "db/MySqlConnection.h"
#include "base/Metrics.h"
#include "net/ConnectionManager.h"
#include "protocol/User.h"

using orvo::Packet;
using orvo::PacketManager;
using orvo::PacketPtr;

namespace {

constexpr uint8_t kRankCategory = 2;
constexpr uint8_t kListReply = 30;

// The position is cut to one byte and mid becomes a plain 1 or 0. Both nicknames go through
// nickOf, so a player the look-up missed still shows the name stored in the entry, and SN 0 shows
// the placeholder.
void writeCoupleEntry(const ReplyNicks& nicks, const THeartrankinfo& e, Packet& p) {
    p.write8(static_cast<uint8_t>(e.position));
    p.write32(static_cast<uint32_t>(e.m_sn)).writeString(nicks.nickOf(static_cast<uint32_t>(e.m_sn), e.m_nick));
    p.write32(static_cast<uint32_t>(e.f_sn)).writeString(nicks.nickOf(static_cast<uint32_t>(e.f_sn), e.f_nick));
    p.write32(static_cast<uint32_t>(e.HeartPoint)).write8(e.mid ? 1 : 0);
}

// One player and a 64-bit score, where a couple entry carries two players and 32-bit points. The
// layouts differ, so a reader must know the family before it parses a block.
void writeScoreEntry(const ReplyNicks& nicks, const Trankinfo& e, Packet& p) {
    p.write8(static_cast<uint8_t>(e.position));
    p.write32(static_cast<uint32_t>(e.usersn)).writeString(nicks.nickOf(static_cast<uint32_t>(e.usersn), e.nick));
    p.write64(static_cast<uint64_t>(e.score)).write8(e.mid ? 1 : 0);
}

// Every block holds exactly ten entries, so that the count byte always tells the truth.
template <typename Entry, typename WriteEntry>
void writeList(const ReplyNicks& nicks, const std::vector<Entry>& list, Packet& packet, int32_t result,
               WriteEntry writeEntry) {
    packet.write8(static_cast<uint8_t>(kRankSlots));
    // A list of 3 gives three real entries and seven value-initialized ones; a list of 12 loses
    // its last two. The index is tested before list[i] is read, so an empty list works too.
    for (size_t i = 0; i < kRankSlots; ++i) writeEntry(nicks, i < list.size() ? list[i] : Entry{}, packet);
    packet.write32(static_cast<uint32_t>(result));
}

}  // namespace

void writeCoupleList(const ReplyNicks& nicks, const std::vector<THeartrankinfo>& list, Packet& packet, int32_t result) {
    writeList(nicks, list, packet, result, writeCoupleEntry);
}

void writeScoreList(const ReplyNicks& nicks, const std::vector<Trankinfo>& list, Packet& packet, int32_t result) {
    writeList(nicks, list, packet, result, writeScoreEntry);
}

void User::sendCoupleList(const QueryConnection& to, MySqlConnection* db, const std::vector<THeartrankinfo>& list,
                          uint32_t ref1, uint32_t ref2, uint32_t sn, int32_t result) {
    PacketPtr packet = PacketManager::GetInstance().getPacket();
    // Without a packet the asker gets no reply, and the nickname statement is not run either.
    if (!packet) return;
    packet->write8(kRankCategory).write8(kListReply).write32(ref1).write32(ref2).write32(sn).write8(1);
    ReplyNicks nicks;
    nicks.addPlayers(list);
    // Comes after addPlayers, which names the players to ask for, and before the block is written,
    // because nickOf reads what this finds.
    nicks.lookUp(db);
    writeCoupleList(nicks, list, *packet, result);
    to.send(std::move(packet));
}

void User::sendScoreList(const QueryConnection& to, MySqlConnection* db, const std::vector<Trankinfo>& list,
                         uint32_t ref1, uint32_t ref2, uint32_t sn, int32_t result) {
    PacketPtr packet = PacketManager::GetInstance().getPacket();
    if (!packet) return;
    // The last byte is the family: 0 announces score entries, 1 in sendCoupleList couple entries.
    packet->write8(kRankCategory).write8(kListReply).write32(ref1).write32(ref2).write32(sn).write8(0);
    ReplyNicks nicks;
    nicks.addPlayers(list);
    nicks.lookUp(db);
    writeScoreList(nicks, list, *packet, result);
    to.send(std::move(packet));
}

bool User::servesConnection(orvo::ConnectionManager& connections, uint64_t serial) {
    if (serial == 0) return false;
    orvo::ConnectionPtr connection = connections.find(serial);
    // A snapshot: the connection may close right after, so true does not promise that a later send
    // succeeds.
    return connection && connection->connected();
}

bool User::sendToConnection(orvo::ConnectionManager& connections, uint64_t serial, PacketPtr packet) {
    if (!packet || serial == 0) return false;
    // The connection may close after it is found: the send then finds it closed and is refused.
    orvo::ConnectionPtr connection = connections.find(serial);
    if (!connection) return false;
    // Read before the move below gives the packet away. Bytes 0 and 1 are the length word, so byte
    // 2 is the category.
    const uint8_t category = packet->data()[2];
    // A query worker's reply: written from here when the connection has nothing else to write.
    const bool queued = connection->sendPacketNow(std::move(packet)) == 0;
    if (queued) orvo::Metrics::Get().framesOut.add(category);
    return queued;
}
