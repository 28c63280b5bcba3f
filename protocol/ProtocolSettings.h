#pragma once
// The settings the game-server connections read. The application fills them from its settings
// file before the network starts and passes them in.

#include <atomic>
#include <cstdint>

struct ProtocolSettings {
    /// SET nRelayRate: relays a second one connection may make; 0 no limit. Changes while the
    /// server runs (a reload).
    std::atomic<int32_t> nRelayRate{0};
    int32_t nMaxFavorite = 0;  ///< SET nMaxFavorite: songs one music list may hold
    int32_t nMaxTable = 0;     ///< SET nMaxTable: music lists one player may own
};
