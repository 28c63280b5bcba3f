#pragma once
// The per-connection part of a Session: socket, strand, write buffer and timer. Internal to the
// network library (Session.cpp and TcpServer.cpp); keeps Asio out of the public headers.
//
// Bytes in: TcpServer accepts on the event loop and binds the connection to a free Session of the
// SessionManager's pool (the SessionLink holds its socket and strand); Session::onAccept lets the
// application greet its peer, Session::postRecv reads into the session's buffer, and each receive
// calls Session::recvProcess on the connection's strand, where the application (protocol/User)
// cuts the bytes into length-prefixed frames and dispatches them by category.
// Replies out: each connection has a serial; SessionManager::findBySerial finds the session that
// serves it in constant time, and Session::sendPacketTo queues the reply only while that session
// still serves that serial, so a reply to a closed connection is dropped, never sent to the
// connection that took its session next. A send appends to the session's buffer under its send
// lock; one write at a time runs on the strand.

#include <asio.hpp>
#include <cstdint>
#include <vector>

#include "net/Packet.h"

namespace orvo {

class Session;

/// A new connection serial number, never 0. Any thread.
uint64_t nextConnectionSerial();

using Strand = asio::strand<asio::io_context::executor_type>;

/// One accepted connection. Shared by the session (while current) and by every pending handler,
/// so that a late completion of a closed connection still finds its strand and buffer. The send
/// queue lives in the Session under its send lock; what is here is touched only on the strand.
struct SessionLink {
    SessionLink(asio::io_context& io, asio::ip::tcp::socket&& s, uint64_t serialNo, Session* owner)
        : strand(asio::make_strand(io)), socket(std::move(s)), timer(strand), serial(serialNo), session(owner) {}

    Strand strand;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;  // Session::runAfter
    const uint64_t serial;
    Session* const session;  // the pooled session; outlives every handler that runs

    std::vector<uint8_t> writeBuffer;  // the bytes of the write in flight
};

}  // namespace orvo
