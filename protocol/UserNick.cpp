#include "db/MySqlConnection.h"
#include "log/Logger.h"
#include "base/Thread.h"
#include "protocol/User.h"

namespace {
constexpr uint32_t kSlowNickMs = 1000;
}

std::string getUserNick(MySqlConnection* db, uint32_t sn, const std::string& storedNick) {
    if (sn == 0) return "虚位以待";
    if (!db) return storedNick;
    uint32_t t0 = orvo::getTick();
    if (!db->Query("SELECT UserNick FROM userinfo WHERE UserSN = %u", sn)) return storedNick;
    uint32_t elapsed = orvo::getTick() - t0;
    if (elapsed > kSlowNickMs) {
        Logger::GetInstance().log(5, "查询昵称 SN[%d] 耗时过大 %d", static_cast<int32_t>(sn),
                                  static_cast<int>(elapsed));
    }
    if (db->NumRows() > 0 && db->FetchRow()) return db->readstr();
    return storedNick;
}
