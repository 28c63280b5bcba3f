/*
 * Turns user numbers into the nicknames shown to players, one at a time or as a batch for a whole
 * reply. A batch goes in order: collect the numbers, look them up with one query, then ask for
 * each name. The nick stored with the ranking row is the fallback when there is no connection, the
 * query fails or the user has no row. User number 0 stands for an empty place and is never
 * queried.
 */
#include <algorithm>
#include <cstdlib>
#include <string>

#include "db/MySqlConnection.h"
#include "log/Logger.h"
#include "base/Thread.h"
#include "protocol/User.h"

namespace {
constexpr uint32_t kSlowNickMs = 1000;
constexpr const char* kEmptyPlace = "虚位以待";
}  // namespace

std::string getUserNick(MySqlConnection* db, uint32_t sn, const std::string& storedNick) {
    if (sn == 0) return kEmptyPlace;
    if (!db) return storedNick;
    uint32_t t0 = orvo::getTick();
    if (!db->Query("SELECT UserNick FROM userinfo WHERE UserSN = %u", sn)) return storedNick;
    // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFF00 to 0x00000100 gives
    // 512.
    uint32_t elapsed = orvo::getTick() - t0;
    if (elapsed > kSlowNickMs) {
        Logger::GetInstance().log(5, "查询昵称 SN[%d] 耗时过大 %d", static_cast<int32_t>(sn),
                                  static_cast<int>(elapsed));
    }
    if (db->NumRows() > 0 && db->FetchRow()) return db->readstr();
    return storedNick;
}

void ReplyNicks::add(uint32_t sn) {
    if (sn == 0) return;
    if (std::find(sns_.begin(), sns_.end(), sn) == sns_.end()) sns_.push_back(sn);
}

void ReplyNicks::addPlayers(const std::vector<THeartrankinfo>& list) {
    for (size_t i = 0; i < list.size() && i < kRankSlots; ++i) {
        add(static_cast<uint32_t>(list[i].m_sn));
        add(static_cast<uint32_t>(list[i].f_sn));
    }
}

void ReplyNicks::addPlayers(const std::vector<Trankinfo>& list) {
    for (size_t i = 0; i < list.size() && i < kRankSlots; ++i) add(static_cast<uint32_t>(list[i].usersn));
}

std::string ReplyNicks::statement() const {
    // The SNs are numbers formatted here; no text from a request or a row reaches the statement.
    std::string sql = "SELECT UserSN, UserNick FROM vexora.userinfo WHERE UserSN IN (";
    // Needs at least one number, since "IN ()" is not valid SQL; lookUp returns before this when
    // there is none. Numbers 7 and 12 give "IN (7,12)".
    for (size_t i = 0; i < sns_.size(); ++i) {
        if (i) sql += ',';
        sql += std::to_string(sns_[i]);
    }
    sql += ')';
    return sql;
}

void ReplyNicks::lookUp(MySqlConnection* db) {
    // Cleared before the early returns, so a look-up that cannot run leaves no names from a
    // previous one.
    found_.clear();
    if (!db || sns_.empty()) return;
    const uint32_t t0 = orvo::getTick();
    const bool ok = db->QueryText(statement());
    const uint32_t elapsed = orvo::getTick() - t0;
    if (elapsed > kSlowNickMs) {
        std::string names;
        for (uint32_t sn : sns_) names += (names.empty() ? "" : ",") + std::to_string(static_cast<int32_t>(sn));
        Logger::GetInstance().log(5, "查询昵称 SN[%s] 耗时过大 %d", names.c_str(), static_cast<int>(elapsed));
    }
    if (!ok) return;
    std::string sn, nick;
    while (db->FetchRow()) {
        db->readstr(sn);
        db->readstr(nick);  // NULL reads as empty, as a single look-up shows it
        found_.emplace(static_cast<uint32_t>(std::strtoul(sn.c_str(), nullptr, 10)), nick);
    }
    db->FreeResult();
}

std::string ReplyNicks::nickOf(uint32_t sn, const std::string& storedNick) const {
    if (sn == 0) return kEmptyPlace;
    auto it = found_.find(sn);
    // A row that was found wins even if its nick is empty; storedNick serves only numbers without
    // a row.
    return it != found_.end() ? it->second : storedNick;
}
