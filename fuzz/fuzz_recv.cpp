// Fuzzes what a game server can make the server do: the bytes of one connection, delivered in
// receives of fuzzer-chosen sizes, go through the framing, the dispatch by category and every
// handler of categories 1 to 3. The session's connection has no socket (its replies go nowhere,
// its receives are completed here) and the database pool cannot connect: the queued queries are run here, on the fuzzing thread, and take
// their failure paths; queued ranking tasks are taken off the queue unrun.
//
// Input: the stream from the front; the size of each receive from the back (FuzzedDataProvider).

#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/ServerParts.h"
#include "db/ConnectionPool.h"
#include "net/Connection.h"
#include "net/Packet.h"
#include "protocol/QueryWorkers.h"
#include "protocol/User.h"
#include "rank/RankQueue.h"

namespace {

int32_t quietSqlError(int32_t, const char*, const char*) { return 0; }

// The process's parts, once: the fuzzer's connections are made on an event loop that never runs.
asio::io_context& setUp() {
    static asio::io_context* io = [] {
        spdlog::set_level(spdlog::level::off);
        orvo::PacketManager::GetInstance().fill(16);
        // Loopback port 1: every connection attempt is refused at once.
        ConnectionPool& pool = testenv::pool();
        pool.host = "127.0.0.1";
        pool.port = 1;
        pool.errorCallback = &quietSqlError;
        return new asio::io_context;
    }();
    return *io;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    asio::io_context& io = setUp();
    // A connection without a socket, greeted and read by the server's own connection callback.
    orvo::ConnectionPtr connection =
        orvo::Connection::create(io, asio::ip::tcp::socket(io), orvo::nextConnectionSerial(),
                                 orvo::Connection::kRecvCapacity, 0x0100007f, "127.0.0.1", nullptr);
    if (!connection->valid()) __builtin_trap();
    connection->establish(gsConnectionCallback(testenv::userContext()));
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, orvo::Connection::kRecvSlice);
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(chunk);
        // A framing or handler error: the server closes the connection and reads no further, so
        // no receive is pending any more.
        if (connection->deliver(bytes.data(), bytes.size()) == 0) break;
    }
    connection->close();
    // The session left the set at the close; the set holds nothing of this input.
    if (testenv::sessions().size() != 0) __builtin_trap();
    testenv::queries().runQueued();
    RankQueue& queue = testenv::rankQueue();
    while (queue.TryTake()) {
    }
    // Every packet the handlers took went back to the pool.
    orvo::PacketManager& packets = orvo::PacketManager::GetInstance();
    if (packets.freeCount() != packets.totalCount()) __builtin_trap();
    return 0;
}
