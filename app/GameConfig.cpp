#include "app/GameConfig.h"

#include "log/CLogFile.h"
#include "log/SystemInfo.h"

GameConfig& GameConfig::GetInstance() {
    static GameConfig* instance = [] {
        auto* cfg = new GameConfig(CIniFile2::iniPathFor(getModulePath()));
        CLogFile::GetInstance().open();
        return cfg;
    }();
    return *instance;
}

GameConfig::GameConfig(std::string path) : CIniFile2(std::move(path)) {}

void GameConfig::Load() {
    host = ReadString("MYSQL", "host", "127.0.0.1");
    user = ReadString("MYSQL", "user", "root");
    passwd = ReadString("MYSQL", "passwd", "vkdq");
    dbname = ReadString("MYSQL", "dbname", "pelmar");
    port = ReadInt("MYSQL", "port", 3306);
    ConnectCount = ReadInt("MYSQL", "ConnectCount", 20);

    bOutRankLog = ReadInt("SET", "bOutRankLog", 0) != 0;
    RankMode = ReadInt("SET", "RankMode", 0);
    dwDebugSN.store(static_cast<uint32_t>(ReadInt("SET", "dwDebugSN", 10000)));
    listenPort = ReadInt("SET", "listenPort", 7777);
    MuitipleRank = ReadInt("SET", "MuitipleRank", 0) != 0;
    bUpHotMusicRank = ReadInt("SET", "bUpHotMusicRank", 0) != 0;
    nMaxFavorite = ReadInt("SET", "nMaxFavorite", 100);
    nMaxTable = ReadInt("SET", "nMaxTable", 5);

    charset = ReadString("MYSQL", "charset", "gbk");
    LockDir = ReadString("SET", "LockDir", "/dev/shm/orvo-locks");
    AdminListen = ReadString("SET", "AdminListen", "127.0.0.1:7780");
    AdminPassword = ReadString("SET", "AdminPassword", "");
    listenAddress = ReadString("SET", "listenAddress", "");
    GsAllowList = ReadString("SET", "GsAllowList", "");
    nRelayRate = ReadInt("SET", "nRelayRate", 1000);
    loaded_.store(true, std::memory_order_release);
}
