#pragma once
// The settings the game-server connections read. The application fills them from its settings
// file before the network starts and passes them in.

#include <cstdint>

struct ProtocolSettings {
    int32_t nRelayRate = 0;    ///< SET nRelayRate: relays a second one connection may make; 0 no limit
    int32_t nMaxFavorite = 0;  ///< SET nMaxFavorite: songs one music list may hold
    int32_t nMaxTable = 0;     ///< SET nMaxTable: music lists one player may own
};
