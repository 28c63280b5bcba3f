#pragma once
// The settings the ranking stores and workers read. The application fills them from its settings
// file before the workers start and passes them in.

#include <atomic>
#include <cstdint>
#include <string>

struct RankSettings {
    /// SET RankMode: the order among equal points or scores (rank/RankInfo.h). The stored first
    /// place keeps the lead; 0 then keeps the stored order and puts a new result below its equals,
    /// any other value reverses that order.
    int32_t RankMode = 0;
    /// SET MuitipleRank: results are also entered into the month and week tables.
    bool MuitipleRank = false;
    /// SET bOutRankLog: every ranking write is logged.
    bool bOutRankLog = false;
    /// SET bUpHotMusicRank: every score result counts a play of its song.
    bool bUpHotMusicRank = false;
    /// SET dwDebugSN: the player whose ranking work is traced in the log; the administration page
    /// changes it at run time, so any thread reads it.
    std::atomic<uint32_t> dwDebugSN{0};

    /// PERIOD WeekReset: when the week tables roll over ("Mon 00:00"); empty or "off" never.
    std::string WeekReset;
    /// PERIOD MonthReset: when the month tables roll over ("1 00:00"); empty or "off" never.
    std::string MonthReset;
    /// PERIOD ResetTimeZone: the zone of the reset times; empty or "local" the machine's.
    std::string ResetTimeZone;
    /// PERIOD ArchiveKeep: archived periods kept per table; 0 keeps all.
    int32_t ArchiveKeep = 0;
};
