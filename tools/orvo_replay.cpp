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
// A line with a value that does not fit its field (an SN or points beyond 32 bits, a mode beyond
// 8 bits, ...) is refused with its reason, never entered with the value cut to fit.
//
// The server may go on writing down while a replay runs: both take an exclusive flock on the file
// (the server for each line, the replay to read the file and again to put the rewritten file in
// its place, with the lines written down meanwhile), so no line is lost. The rewritten file is
// made beside it under a new name, exclusively (never through a planted link), with the file's
// mode and owner. One replay at a time per file: a second one refuses and exits 2.
//
// Exit 0 when every line was entered (or had been before), 1 when a line was skipped or refused,
// 2 for a usage or file error (another replay of the file included), 3 when the database is not
// available (nothing is lost: run it again).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>
#include <utility>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <regex>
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

// Both prefixes end in a space, and parse gets the text after them. The main loop matches them at
// the very start of a line, so the text must stay exactly as it is in the files already written.
const std::string kNotEntered = "-- result not entered: ";
const std::string kReplayed = "-- result replayed: ";

struct Line {
    RankTask task;
    uint8_t tables = 0;  // bit i: the family's table i
    int plays = 0;
    bool outOfRange = false;  // refused: a value does not fit its field
};

enum class Number { Ok, NotANumber, OutOfRange };

// A decimal integer within [low, high]; nothing is wrapped or cut to fit.
Number number(const std::string& text, long long low, long long high, long long& out) {
    if (text.empty()) return Number::NotANumber;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    if (!end || *end != '\0' || end == text.c_str()) return Number::NotANumber;
    if (errno == ERANGE || out < low || out > high) return Number::OutOfRange;
    return Number::Ok;
}

constexpr long long kInt32Min = INT32_MIN, kInt32Max = INT32_MAX;

// "2026-12-14T22:50:01+0100" as seconds since the epoch.
bool parseTime(const std::string& text, int64_t& out) {
    struct tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S%z", &parts);
    if (!end || *end != '\0') return false;
    // The offset is read before timegm, which treats the fields as UTC and may rewrite the struct.
    // For 22:50:01+0100 the offset is 3600, so the result is 21:50:01 UTC.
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
    // room-mode-music-team, each part a number of its own width (the room may be negative).
    static const std::regex keyForm(R"(^(-?[0-9]+)-([0-9]+)-([0-9]+)-([0-9]+)$)");
    std::smatch keyParts;
    if (!std::regex_match(key, keyParts, keyForm)) {
        why = "the key '" + key + "' is not room-mode-music-team";
        return false;
    }
    static const long long limits[4][2] = {{kInt32Min, kInt32Max}, {0, 0xFF}, {0, 0xFFFF}, {0, 1}};
    long long parts[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        if (number(keyParts[i + 1].str(), limits[i][0], limits[i][1], parts[i]) != Number::Ok) {
            line.outOfRange = true;
            why = "the key '" + key + "' has a part out of range";
            return false;
        }
    }
    const int room = static_cast<int>(parts[0]), mode = static_cast<int>(parts[1]), music = static_cast<int>(parts[2]),
              last = static_cast<int>(parts[3]);
    if (t.Couple && last != 1) {
        why = "the couple key '" + key + "' does not end in -1";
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
    auto integer = [&](const char* name, long long& out, long long low = kInt32Min, long long high = kInt32Max) {
        switch (number(fields[name], low, high, out)) {
            case Number::Ok: return true;
            case Number::NotANumber: why = std::string(name) + "= is not a number"; return false;
            case Number::OutOfRange:
                line.outOfRange = true;
                why = std::string(name) + "=" + fields[name] + " is out of range (" + std::to_string(low) + " to " +
                      std::to_string(high) + ")";
                return false;
        }
        return false;
    };
    auto nick = [&](const char* name, std::string& out) {
        if (unescapeWord(fields[name], out)) return true;
        why = std::string(name) + "= has a broken escape";
        return false;
    };
    if (!integer("MidMode", n, 0, 1)) return false;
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
        if (!integer("sn", sn) || !integer("Score", score, INT64_MIN, INT64_MAX) ||
            !integer("plays", plays, 0, static_cast<long long>(kRankPeriods)) || !nick("nick", t.Nick))
            return false;
        t.SN = static_cast<int32_t>(sn);
        t.Score = score;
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
    // %G is the year the ISO week belongs to, not the calendar year. 1 January 2027 lies in week
    // 53 of 2026 and gives 202653, the same as 31 December 2026; with %Y that one week would split
    // in two.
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

// The failed-statement file under replay. The server appends to it holding an exclusive flock on
// it; the replay takes the same lock to read it and again to put the rewritten file in its place,
// with what the server appended since the read copied over, so that no line written down during a
// replay is lost. One replay at a time per file: a replay holds a write lock (an open file
// description lock, apart from the flock) on a byte far beyond the file's end for its whole run.
class ReplayFile {
public:
    explicit ReplayFile(std::string path) : path_(std::move(path)) {}
    ~ReplayFile() {
        if (tempFd_ >= 0) {
            ::close(tempFd_);
            ::unlink(temp_.c_str());
        }
        if (fd_ >= 0) ::close(fd_);
    }

    /// Opens the file and takes its replay lock; false (with the reason printed) when it cannot be
    /// read or another replay holds it.
    bool open() {
        for (int tries = 0; tries < 8; ++tries) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ < 0) return fail("cannot read " + path_);
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_start = kReplayLockByte;
            range.l_len = 1;
            if (::fcntl(fd_, F_OFD_SETLK, &range) != 0) {
                if (errno == EAGAIN || errno == EACCES) {
                    std::cerr << "orvo-replay: another orvo-replay is replaying " << path_
                              << "; run this one again once it has ended\n";
                    return false;
                }
                return fail("cannot lock " + path_);
            }
            // A replay that ended meanwhile may have put a new file in place of the one opened.
            if (sameAsNamed()) return true;
            ::close(fd_);
            fd_ = -1;
        }
        std::cerr << "orvo-replay: " << path_ << " keeps being replaced; is another replay running?\n";
        return false;
    }

    /// The file's bytes from offset on, read under the append lock.
    bool readFrom(off_t offset, std::string& out) {
        if (!appendLock(true)) return false;
        const bool ok = readRest(offset, out);
        appendLock(false);
        return ok;
    }

    /// Makes the temporary file beside the file: a new name, made exclusively (never through a
    /// link planted at it), with the file's mode and owner.
    bool makeTemporary() {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail("cannot read " + path_);
        std::random_device random;
        for (int tries = 0; tries < 16 && tempFd_ < 0; ++tries) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".replay-%08x", static_cast<unsigned>(random()));
            temp_ = path_ + suffix;
            tempFd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (tempFd_ < 0 && errno != EEXIST) return fail("cannot make " + temp_);
        }
        if (tempFd_ < 0) return fail("cannot make a temporary file beside " + path_);
        // A replay that may not give it the file's owner (another user's file) stops here, before
        // it enters anything.
        const int owned = ::fchown(tempFd_, st.st_uid, st.st_gid);
        struct stat made {};
        if (::fchmod(tempFd_, st.st_mode & 07777) != 0 || ::fstat(tempFd_, &made) != 0 || made.st_uid != st.st_uid ||
            made.st_gid != st.st_gid || (made.st_mode & 07777) != (st.st_mode & 07777)) {
            if (owned == 0) errno = EPERM;
            return fail("cannot give " + temp_ + " the owner and mode of " + path_);
        }
        return true;
    }

    /// Puts text, followed by whatever was appended to the file since offset, in the file's place.
    bool replace(const std::string& text, off_t offset) {
        if (!appendLock(true)) return false;
        std::string appended;
        bool ok = sameAsNamed();
        if (!ok) std::cerr << "orvo-replay: " << path_ << " was moved away during the replay\n";
        ok = ok && readRest(offset, appended);
        const std::string all = text + appended;
        for (size_t at = 0; ok && at < all.size();) {
            const ssize_t n = ::write(tempFd_, all.data() + at, all.size() - at);
            if (n <= 0) ok = fail("cannot write " + temp_);
            else at += static_cast<size_t>(n);
        }
        ok = ok && (::fsync(tempFd_) == 0 || fail("cannot write " + temp_));
        ok = ok && (::rename(temp_.c_str(), path_.c_str()) == 0 || fail("cannot replace " + path_));
        if (ok) {
            ::close(tempFd_);
            tempFd_ = -1;
        }
        // Released once the new file is in place: a server waiting to append then finds the name
        // naming another file, and appends there.
        appendLock(false);
        return ok;
    }

private:
    static constexpr off_t kReplayLockByte = static_cast<off_t>(1) << 62;

    bool fail(const std::string& what) {
        std::cerr << "orvo-replay: " << what << ": " << std::strerror(errno) << "\n";
        return false;
    }
    bool appendLock(bool take) {
        while (::flock(fd_, take ? LOCK_EX : LOCK_UN) != 0) {
            if (errno != EINTR) return fail("cannot lock " + path_);
        }
        return true;
    }
    bool sameAsNamed() {
        struct stat held {}, named {};
        return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
               held.st_ino == named.st_ino;
    }
    bool readRest(off_t offset, std::string& out) {
        out.clear();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("cannot read " + path_);
            if (n == 0) return true;
            out.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
    }

    const std::string path_;
    int fd_ = -1;
    std::string temp_;
    int tempFd_ = -1;
};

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
    ReplayFile replay(file);
    if (!replay.open()) return 2;
    std::string content;
    if (!replay.readFrom(0, content)) return 2;
    const off_t readUpTo = static_cast<off_t>(content.size());
    // The lines, each without its LF; a last piece without one is kept as it is.
    std::vector<std::string> lines;
    bool endsInNewline = content.empty() || content.back() == '\n';
    for (size_t at = 0; at < content.size();) {
        const size_t nl = content.find('\n', at);
        lines.push_back(content.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? content.size() : nl + 1;
    }
    // Made before anything is entered: a replay that could not write its result enters nothing.
    if (!replay.makeTemporary()) return 2;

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
            if (line.outOfRange) {
                std::cerr << file << ":" << n + 1 << ": refused: " << why << "\n";
                ++refused;
            } else {
                std::cerr << file << ":" << n + 1 << ": skipped, cannot read it: " << why << "\n";
                ++skipped;
            }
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
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) {
            text += lines[i];
            if (i + 1 < lines.size() || endsInNewline) text += '\n';
        }
        // What the server wrote down meanwhile follows as it is.
        if (!replay.replace(text, readUpTo)) return 2;
    }
    std::cout << "entered " << entered << ", skipped " << skipped << ", refused " << refused
              << ", entered before " << before << "\n";
    return skipped || refused ? 1 : 0;
}
