#pragma once
// The server's settings, read once at start from the INI file beside the executable.

#include <atomic>
#include <cstdint>
#include <string>

#include "app/CIniFile2.h"

class GameConfig : public CIniFile2 {
public:
    /// The process's settings; the first call derives the INI path from the executable and opens
    /// the failed-statement file. Any thread.
    static GameConfig& GetInstance();

    /// Settings for the given INI file, with every field empty or zero until Load.
    explicit GameConfig(std::string path);

    /// Reads every key. Main thread, once, before the network and the workers start.
    void Load();

    bool bOutRankLog = false;
    /// The one setting that changes at run time (from the administration page); any thread reads it.
    std::atomic<uint32_t> dwDebugSN{0};
    std::string host;
    std::string user;
    std::string passwd;
    std::string dbname;
    int32_t port = 0;
    int32_t RankMode = 0;
    bool MuitipleRank = false;
    int32_t listenPort = 0;
    int32_t ConnectCount = 0;
    bool bUpHotMusicRank = false;
    int32_t nMaxFavorite = 0;
    int32_t nMaxTable = 0;

    // Settings of this server beyond the classic set; each default keeps the classic behaviour.
    std::string charset;        ///< MYSQL charset: character set of every database connection
    std::string LockDir;        ///< SET LockDir: folder of the named-lock files
    std::string AdminListen;    ///< SET AdminListen: address:port of the administration page
    std::string AdminPassword;  ///< SET AdminPassword: empty turns the administration page off
    std::string listenAddress;  ///< SET listenAddress: IPv4 address of the game-server port; empty all
    std::string GsAllowList;    ///< SET GsAllowList: IPv4 addresses and networks game servers may come from
    int32_t nRelayRate = 0;     ///< SET nRelayRate: relays a second one connection may make; 0 no limit

    /// True once Load has finished; the administration thread waits for it.
    bool loaded() const { return loaded_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> loaded_{false};
};
