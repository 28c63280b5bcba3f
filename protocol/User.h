#pragma once
// The game-server connection: packet framing, dispatch by category and the GS number.

#include <atomic>
#include <cstdint>

#include "nilolib/Packet.h"
#include "nilolib/Session.h"

class User : public NILOLIB2::Session {
public:
    /// Receive buffer of every User.
    static constexpr uint32_t kRecvCapacity = 4096000;
    /// Largest packet a game server may send, length word included; smallest is 3.
    static constexpr int kMaxPacketLength = 2048;
    static constexpr int kMinPacketLength = 3;

    /// Handler entries 1 (gsPacketProc), 2 (rankPacketProc) and 3 (musicListPacketProc); gsNo -1.
    User();
    ~User() override;

    /// Clears active, then everything Session::reset clears. gsNo stays. Strand or free session.
    void reset() override;
    /// Cuts the held bytes into packets and dispatches each; closes the connection on a framing
    /// error. Always true. Strand.
    bool recvProcess(uint32_t bytes, int channel) override;
    /// Clears active, closes the socket, resets and returns the session to the pool. Strand.
    void close() override;

    /// Category 1: registration, keep-alive and the relays to the other game servers. Strand.
    bool gsPacketProc(NILOLIB2::Packet* packet);
    /// Category 2: ranking results and queries (protocol/UserRank.cpp). Strand.
    bool rankPacketProc(NILOLIB2::Packet* packet);
    /// Category 3: music lists (protocol/UserMusicList.cpp). Strand.
    bool musicListPacketProc(NILOLIB2::Packet* packet);

    /// Sends the built packet to every connected session whose gsNo differs from this one's, then
    /// drops the caller's reference. Holds the session manager's activeLock for the walk. Any thread.
    void sendToOtherGs(NILOLIB2::Packet* packet);

    /// 1 while the session serves a connection that has sent a packet; 0 after reset and close.
    std::atomic<int32_t> active{0};
    /// The GS number the peer registered with; -1 until the first registration. Reset and close
    /// leave it as it is, so a reused session carries its previous peer's number until the next
    /// registration. Written on the strand, read by any thread.
    std::atomic<int32_t> gsNo{-1};
};

/// The session factory of the server (ServerApp::createSession): a new User, or null.
NILOLIB2::Session* createUser();
