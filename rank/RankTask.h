#pragma once
// One queued ranking request: a couple result, a score result or an extended list query.

#include <chrono>
#include <cstdint>
#include <string>

class User;

/// Made by the category 2 handler, owned by the queue until a ranking worker takes it; the worker
/// destroys it whatever happened. A field that a kind does not use stays as made and is not read.
struct RankTask {
    int32_t SN = 0;          ///< male SN (couple) or player SN (score)
    std::string Nick;        ///< male or player nickname, GBK
    int32_t FemaleSN = 0;    ///< couple only
    std::string FemaleNick;  ///< couple only
    int32_t RoomKink = 0;
    int32_t GameMode = 0;  ///< an 8-bit value
    uint16_t MusicCode = 0;
    int64_t Score = 0;       ///< score only
    int32_t HeartPoint = 0;  ///< couple only
    bool MidMode = false;
    /// Score result: the byte as sent (nonzero picks the team key). Extended query: 0 or 1.
    /// Couple result: copied, without effect.
    int32_t TeamMode = 0;
    bool Couple = false;
    bool IsQuery = false;

    // Extended query only.
    uint32_t UserRef[2] = {0, 0};  ///< echoed in the reply
    int32_t AskerSN = 0;
    /// The session that asked and the serial of its connection at the time. The session may be
    /// closed, serve another connection or even be deleted while the task waits: Asker is only
    /// compared with the sessions that serve connections, never dereferenced on its own.
    const User* Asker = nullptr;
    uint64_t AskerSerial = 0;
    /// When the query arrived, for its latency.
    std::chrono::steady_clock::time_point Received{};
};
