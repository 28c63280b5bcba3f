// orvo-replay: enters the results of a failed-statement file again, straight into the database,
// through the server's own ranking code.
//
//   orvo-replay [--ini PATH] FILE
//
// Reads the "-- result not entered: ..." lines of FILE (sql_fail.log or sql_fail_<pid>.log),
// enters each result into the tables the line names and counts the plays it names, and marks each
// line it entered as "-- result replayed: ...", so that a second run enters nothing twice. A month
// or week table whose period has ended since the result arrived is refused (the result belongs
// to a period that is over). Prints how many lines it entered, skipped (unreadable) and refused.
// Exit 0 when every line was entered (or had been before), 1 when a line was skipped or refused,
// 2 for a usage or file error, 3 when the database is not available (nothing is lost: run it again).

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/GameConfig.h"
#include "base/Charset.h"
#include "db/MySqlConnection.h"
#include "rank/HotMusicCounter.h"
#include "rank/RankInfo.h"
#include "rank/RankWorker.h"
#include "rank/RankStatements.h"
#include "rank/RankTask.h"
#include "app/Version.h"

namespace {

const std::string kNotEntered = "-- result not entered: ";
const std::string kReplayed = "-- result replayed: ";

struct Line {
    RankTask task;
    uint8_t tables = 0;  // bit i: the family's table i
    int plays = 0;
};

bool number(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// "2026-12-14T22:50:01+0100" as seconds since the epoch.
bool parseTime(const std::string& text, int64_t& out) {
    struct tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S%z", &parts);
    if (!end || *end != '\0') return false;
    const long offset = parts.tm_gmtoff;
    out = static_cast<int64_t>(timegm(&parts)) - offset;
    return true;
}

bool parse(const std::string& body, Line& line, std::string& why) {
    std::istringstream words(body);
    std::string kind, key;
    words >> kind >> key;
    if (kind != "couple" && kind != "score") {
        why = "neither a couple nor a score result";
        return false;
    }
    RankTask& t = line.task;
    t.Couple = kind == "couple";
    int room = 0, mode = 0, music = 0, last = 0;
    char tail = 0;
    if (std::sscanf(key.c_str(), "%d-%d-%d-%d%c", &room, &mode, &music, &last, &tail) != 4 || music < 0 ||
        music > 0xFFFF || mode < 0 || mode > 0xFF) {
        why = "the key '" + key + "' is not room-mode-music-team";
        return false;
    }
    t.RoomKink = room;
    t.GameMode = mode;
    t.MusicCode = static_cast<uint16_t>(music);
    t.TeamMode = t.Couple ? 0 : last;
    std::map<std::string, std::string> fields;
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) {
            why = "'" + word + "' is not name=value";
            return false;
        }
        fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    const std::vector<std::string> needed =
        t.Couple ? std::vector<std::string>{"m_sn", "m_nick", "f_sn", "f_nick", "HeartPoint", "MidMode", "at", "tables"}
                 : std::vector<std::string>{"sn", "nick", "Score", "MidMode", "at", "tables", "plays"};
    for (const std::string& name : needed) {
        if (!fields.count(name)) {
            why = "no " + name + "=";
            return false;
        }
    }
    long long n = 0;
    auto integer = [&](const char* name, long long& out) {
        if (number(fields[name], out)) return true;
        why = std::string(name) + "= is not a number";
        return false;
    };
    auto nick = [&](const char* name, std::string& out) {
        if (unescapeWord(fields[name], out)) return true;
        why = std::string(name) + "= has a broken escape";
        return false;
    };
    if (!integer("MidMode", n)) return false;
    t.MidMode = n != 0;
    if (t.Couple) {
        long long m = 0, f = 0, points = 0;
        if (!integer("m_sn", m) || !integer("f_sn", f) || !integer("HeartPoint", points) || !nick("m_nick", t.Nick) ||
            !nick("f_nick", t.FemaleNick))
            return false;
        t.SN = static_cast<int32_t>(m);
        t.FemaleSN = static_cast<int32_t>(f);
        t.HeartPoint = static_cast<int32_t>(points);
    } else {
        long long sn = 0, score = 0, plays = 0;
        if (!integer("sn", sn) || !integer("Score", score) || !integer("plays", plays) || !nick("nick", t.Nick)) return false;
        t.SN = static_cast<int32_t>(sn);
        t.Score = score;
        if (plays < 0 || plays > static_cast<long long>(kRankPeriods)) {
            why = "plays= is out of range";
            return false;
        }
        line.plays = static_cast<int>(plays);
    }
    if (!parseTime(fields["at"], t.ReceivedAt)) {
        why = "at= is not a time like 2026-12-14T22:50:01+0100";
        return false;
    }
    const auto& names = t.Couple ? kCoupleRankTables : kScoreRankTables;
    std::istringstream list(fields["tables"]);
    for (std::string name; std::getline(list, name, ',');) {
        if (name.empty()) continue;
        bool known = false;
        for (size_t i = 0; i < kRankPeriods; ++i) {
            if (name == names[i]) {
                line.tables |= static_cast<uint8_t>(1u << i);
                known = true;
            }
        }
        if (!known) {
            why = "'" + name + "' is not a table of this family";
            return false;
        }
    }
    return true;
}

// The period (month, or ISO week) of a time in local time, as a comparable number.
int periodOf(int64_t at, size_t table) {
    const time_t when = static_cast<time_t>(at);
    struct tm local{};
    localtime_r(&when, &local);
    if (table == kRankMonth) return (local.tm_year + 1900) * 100 + local.tm_mon + 1;
    char week[16];
    std::strftime(week, sizeof week, "%G%V", &local);
    return std::atoi(week);
}

// The line with its tables= and plays= words set to what is still to do.
std::string withLeft(const std::string& body, const char* const (&names)[kRankPeriods], uint8_t tables, int plays,
                     bool couple) {
    std::string list;
    for (size_t i = 0; i < kRankPeriods; ++i) {
        if (!(tables & (1u << i))) continue;
        if (!list.empty()) list += ',';
        list += names[i];
    }
    std::istringstream words(body);
    std::string out;
    for (std::string word; words >> word;) {
        if (word.rfind("tables=", 0) == 0) word = "tables=" + list;
        if (!couple && word.rfind("plays=", 0) == 0) word = "plays=" + std::to_string(plays);
        out += out.empty() ? word : " " + word;
    }
    return out;
}

int usage() {
    std::cerr << "usage: orvo-replay [--ini PATH] FILE\n"
                 "  Enters the \"-- result not entered\" lines of a failed-statement file again, into the\n"
                 "  database of the INI's [MYSQL] section (default: orvo-server.ini in this folder).\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string ini = "orvo-server.ini";
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            std::cout << "orvo-replay " << ORVO_VERSION_TEXT << "\n";
            return 0;
        }
        if (arg == "--help" || arg == "-h") return usage(), 0;
        if (arg == "--ini" && i + 1 < argc) {
            ini = argv[++i];
        } else if (file.empty() && !arg.empty() && arg[0] != '-') {
            file = arg;
        } else {
            return usage();
        }
    }
    if (file.empty()) return usage();
    if (::access(ini.c_str(), R_OK) != 0) {
        std::cerr << "orvo-replay: cannot read the settings file " << ini << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "orvo-replay: cannot read " << file << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    in.close();

    GameConfig config(ini);
    config.Load();
    MySqlConnection db;
    db.setTimeouts(static_cast<unsigned>(config.ConnectTimeout), static_cast<unsigned>(config.ReadTimeout),
                   static_cast<unsigned>(config.WriteTimeout));
    const std::string charset = config.charset.empty() ? "gbk" : config.charset;
    if (!db.Connect(config.host.c_str(), config.user.c_str(), config.passwd.c_str(), nullptr, config.port,
                    charset.c_str())) {
        std::cerr << "orvo-replay: the database at " << config.host << ":" << config.port
                  << " is not available: " << mysql_error(db.handle()) << "\n";
        return 3;
    }
    // Every table a line names is tried; the plays are counted here, once each.
    RankSettings settings;
    settings.RankMode = config.RankMode;
    settings.MuitipleRank = true;
    settings.bUpHotMusicRank = false;
    settings.dwDebugSN.store(0);

    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int entered = 0, skipped = 0, refused = 0, before = 0;
    bool changed = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string& text = lines[n];
        const bool cr = !text.empty() && text.back() == '\r';
        const std::string body = cr ? text.substr(0, text.size() - 1) : text;
        if (body.rfind(kReplayed, 0) == 0) {
            ++before;
            continue;
        }
        if (body.rfind(kNotEntered, 0) != 0) continue;
        Line line;
        std::string why;
        if (!parse(body.substr(kNotEntered.size()), line, why)) {
            std::cerr << file << ":" << n + 1 << ": skipped, cannot read it: " << why << "\n";
            ++skipped;
            continue;
        }
        RankTask& task = line.task;
        const auto& names = task.Couple ? kCoupleRankTables : kScoreRankTables;
        bool periodOver = false;
        for (size_t i : {size_t{kRankMonth}, size_t{kRankWeek}}) {
            if ((line.tables & (1u << i)) && periodOf(task.ReceivedAt, i) != periodOf(now, i)) {
                std::cerr << file << ":" << n + 1 << ": refused for " << names[i]
                          << ": the result arrived in a period that has ended\n";
                periodOver = true;
            }
        }
        if (periodOver) {
            ++refused;
            continue;
        }
        task.EnteredTables = static_cast<uint8_t>(0x7u & ~line.tables);
        task.CountedTables = 0x7u;
        std::vector<bool> waits = RankWorker::ProcessInsertTasks({&task}, db, settings);
        bool away = waits[0];
        const std::string key = ScoreKey(task.RoomKink, task.GameMode, task.MusicCode, task.TeamMode);
        int counted = 0;
        while (!away && counted < line.plays && task.FailedPlays == 0) {
            const PlayCount c = db.SelectDb(kRankDatabase) == 0 ? CountHotMusic(db, key) : PlayCount::Waits;
            if (c == PlayCount::Counted) ++counted;
            if (c == PlayCount::Failed) task.FailedPlays = 1;
            if (c == PlayCount::Waits) away = true;
        }
        if (away) {
            // What was entered and counted stays so: the line keeps only what is left.
            text = withLeft(body, names, static_cast<uint8_t>(line.tables & ~task.EnteredTables), line.plays - counted,
                            task.Couple) +
                   (cr ? "\r" : "");
            changed = true;
            std::cerr << "orvo-replay: the database is not available now; run again later (" << entered
                      << " entered so far)\n";
            break;
        }
        if (task.FailedTables != 0 || task.FailedPlays != 0) {
            std::cerr << file << ":" << n + 1 << ": refused by the database (see the statements above)\n";
            ++refused;
            continue;
        }
        text = kReplayed + body.substr(kNotEntered.size()) + (cr ? "\r" : "");
        changed = true;
        ++entered;
    }
    if (changed) {
        const std::string temp = file + ".replay";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            for (const std::string& l : lines) out << l << '\n';
            if (!out.flush()) {
                std::cerr << "orvo-replay: cannot write " << temp << ": " << std::strerror(errno) << "\n";
                return 2;
            }
        }
        if (std::rename(temp.c_str(), file.c_str()) != 0) {
            std::cerr << "orvo-replay: cannot replace " << file << ": " << std::strerror(errno) << "\n";
            return 2;
        }
    }
    std::cout << "entered " << entered << ", skipped " << skipped << ", refused " << refused
              << ", entered before " << before << "\n";
    return skipped || refused ? 1 : 0;
}
