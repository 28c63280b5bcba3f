// Fuzzes what a game server can make the server do: the bytes of one connection, delivered in
// receives of fuzzer-chosen sizes, go through the framing, the dispatch by category and every
// handler of categories 1 to 3. The session has no socket (its replies go nowhere) and the
// database pool cannot connect: the queued queries are run here, on the fuzzing thread, and take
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
#include "net/Packet.h"
#include "protocol/QueryWorkers.h"
#include "protocol/User.h"
#include "rank/RankQueue.h"

namespace {

class FuzzUser : public User {
public:
    using User::User;
    /// One completed receive of up to n bytes; returns how many were taken.
    size_t deliver(const uint8_t* bytes, size_t n) {
        const uint32_t room = recvCapacity - static_cast<uint32_t>(recvHeld);
        const uint32_t posted = std::min(room, kRecvSlice);
        n = std::min<size_t>(n, posted);
        if (n == 0) return 0;
        std::memcpy(recvBuffer + recvHeld, bytes, n);
        recvPosted = static_cast<int32_t>(posted);
        recvUsed = std::max(recvUsed, static_cast<uint32_t>(recvHeld) + static_cast<uint32_t>(n));
        recvProcess(static_cast<uint32_t>(n), 0);
        return n;
    }
    /// A framing or handler error: the server closes the connection and reads no further.
    void onError(const char* location, int line, uint32_t key) override {
        failed = true;
        User::onError(location, line, key);
    }
    bool failed = false;
};

int32_t quietSqlError(int32_t, const char*, const char*) { return 0; }

FuzzUser& session() {
    static FuzzUser* user = [] {
        spdlog::set_level(spdlog::level::off);
        orvo::PacketManager::GetInstance().fill(16);
        // Loopback port 1: every connection attempt is refused at once.
        ConnectionPool& pool = testenv::pool();
        pool.host = "127.0.0.1";
        pool.port = 1;
        pool.errorCallback = &quietSqlError;
        auto* u = new FuzzUser(testenv::userContext());
        if (!u->valid()) __builtin_trap();
        return u;
    }();
    return *user;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzUser& user = session();
    user.failed = false;
    user.gsNo.store(-1);
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0 && !user.failed) {
        const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, User::kRecvSlice);
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(chunk);
        if (user.deliver(bytes.data(), bytes.size()) == 0) break;
    }
    user.close();
    testenv::queries().runQueued();
    RankQueue& queue = testenv::rankQueue();
    while (queue.TryTake()) {
    }
    // Every packet the handlers took went back to the pool.
    orvo::PacketManager& packets = orvo::PacketManager::GetInstance();
    if (packets.freeCount() != packets.totalCount()) __builtin_trap();
    return 0;
}
