#pragma once
// The per-connection part of a Session: socket, strand and send queue. Internal to the network
// library (Session.cpp and IOCompletionPort.cpp); keeps Asio out of the public headers.

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>
#include <utility>

#include "nilolib/Packet.h"

namespace NILOLIB2 {

class Session;

/// Holds one reference to a packet and drops it when destroyed, so that a packet in a queue or in
/// a pending handler goes back to the pool even when the handler is destroyed without running.
class PacketRef {
public:
    PacketRef() = default;
    explicit PacketRef(Packet* p) : p_(p) {}
    PacketRef(PacketRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PacketRef& operator=(PacketRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    PacketRef(const PacketRef&) = delete;
    PacketRef& operator=(const PacketRef&) = delete;
    ~PacketRef() { reset(); }
    void reset() {
        if (p_) PacketManager::GetInstance().releasePacket(std::exchange(p_, nullptr));
    }
    Packet* get() const { return p_; }
    Packet* release() { return std::exchange(p_, nullptr); }

private:
    Packet* p_ = nullptr;
};

/// A new connection serial number, never 0. Any thread.
uint64_t nextConnectionSerial();

using Strand = asio::strand<asio::io_context::executor_type>;

/// One accepted connection. Shared by the session (while current) and by every pending handler,
/// so that a late completion of a closed connection finds its strand and queue alive. Apart from
/// the constant members, everything is touched only on the strand.
struct SessionLink {
    SessionLink(asio::io_context& io, asio::ip::tcp::socket&& s, uint64_t serialNo, Session* owner)
        : strand(asio::make_strand(io)), socket(std::move(s)), serial(serialNo), session(owner) {}

    Strand strand;
    asio::ip::tcp::socket socket;
    const uint64_t serial;
    Session* const session;  // the pooled session; outlives every handler that runs

    std::mutex lock;
    bool open = true;          // guarded by lock; false once closed: nothing is queued or posted
    bool failed = false;       // guarded by lock; a write failed or the queue overflowed
    bool scheduled = false;    // guarded by lock; a flush is posted or a write is in flight
    std::deque<PacketRef> queue;  // guarded by lock; packets waiting for the next write
    size_t queuedBytes = 0;       // guarded by lock

    // Strand only: the packets of the write in flight and their buffers.
    std::vector<PacketRef> inflight;
    std::vector<asio::const_buffer> buffers;
};

}  // namespace NILOLIB2
