/*
 * Formats log lines, writes them to eight channel files and a console copy, and limits the disk
 * space the log folders take. A call to log passes through vlogAt, which builds the stamped line
 * in a buffer of the calling thread and hands it to the LogThread, or writes it itself through
 * writeLine when there is no writer thread. The writer comes back with batches through writeLines,
 * which rolls over full files on the way. Until open has stored targets_, vlogAt returns at once,
 * so files_, console_ and writer_ must be set before that store. Descriptors in files_ are
 * replaced with dup3 under the same number, so the main thread can reopen files while the writer
 * uses them.
 */
#include "log/Logger.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "base/Charset.h"
#include "log/LogThread.h"

namespace {

// The stamp's text up to the milliseconds, rebuilt only when the second changes: localtime_r
// takes a global lock.
struct StampCache {
    // No clock second equals -1 in practice, so the first call of a thread builds the head.
    time_t second = -1;
    char head[64] = {};
    size_t headLength = 0;
};

// Writes "[YYYY-MM-DD hh:mm:ss.mmm] " to out (at least 64 bytes) and returns its length.
size_t writeStamp(char* out) {
    thread_local StampCache cache;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cache.second) {
        struct tm t {};
        localtime_r(&now.tv_sec, &t);
        int n = std::snprintf(cache.head, sizeof cache.head, "[%04d-%02d-%02d %02d:%02d:%02d.", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        // snprintf returns the length it wanted, not what it stored, so the value is capped. With
        // 64 bytes the head is at most 58, and the five bytes added below end at 63, within the
        // caller's 64. A usual head is 21 bytes, which makes a stamp of 26; writeJournal relies on
        // that number.
        cache.headLength = n > 0 ? std::min(static_cast<size_t>(n), sizeof cache.head - 6) : 0;
        cache.second = now.tv_sec;
    }
    std::memcpy(out, cache.head, cache.headLength);
    char* p = out + cache.headLength;
    int ms = static_cast<int>(now.tv_nsec / 1000000);
    p[0] = static_cast<char>('0' + ms / 100);
    p[1] = static_cast<char>('0' + ms / 10 % 10);
    p[2] = static_cast<char>('0' + ms % 10);
    p[3] = ']';
    p[4] = ' ';
    return cache.headLength + 5;
}

// Length of the longest prefix of at most limit bytes that does not end inside a GBK pair.
size_t gbkSafeCut(const char* text, size_t limit) {
    // The scan has to start at the beginning, because a byte in the lead range may also be the
    // second half of a pair. For one ASCII letter followed by a pair and a limit of 2, i stops at
    // 1: the pair would need bytes 1 and 2.
    size_t i = 0;
    while (i < limit) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t step = (c >= 0x81 && c <= 0xFE) ? 2 : 1;
        if (i + step > limit) break;
        i += step;
    }
    return i;
}

// A short write is continued from where it stopped and an interrupted one is repeated. On any
// other error the rest of the data is dropped without a report, since the log has nowhere else to
// tell it.
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

namespace {

// spdlog's lines as channel lines; the channel log stamps them itself.
class ChannelSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view without a terminating zero, so it is copied before it goes through
        // %s. Passing it as an argument also keeps percent signs in it from being read as a
        // format, and lets buildLine escape its control bytes.
        std::string text(msg.payload.data(), msg.payload.size());
        int channel = msg.level >= spdlog::level::err ? 6 : 2;
        Logger::GetInstance().logAt(channel, journalPriorityOfLevel(msg.level), "%s", text.c_str());
    }
    void flush_() override {}
};

}  // namespace

int journalPriorityOfLevel(int level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return 7;
        case spdlog::level::info: return 6;
        case spdlog::level::warn: return 4;
        case spdlog::level::err: return 3;
        // Critical ends here, as does any value that is not a level named above.
        default: return 2;
    }
}

// Levels below info are discarded by the spdlog logger before they reach the sink, so the debug
// priority is not used on this path. The sink has no mutex of its own, because each message
// becomes one independent logAt call.
void routeLibraryLogToChannels() {
    auto logger = std::make_shared<spdlog::logger>("orvo", std::make_shared<ChannelSink>());
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

Logger& Logger::GetInstance() {
    // Never destroyed: threads that outlive main still log.
    static Logger* instance = new Logger;
    return *instance;
}

Logger::Logger() {
    // 0 is a valid descriptor, so -1 marks a channel without a file; writeLine, writeLines and
    // reopen skip such a channel.
    for (int& fd : files_) fd = -1;
}

// The order matters: flush gets the queued lines written, Stop and join end the thread, and only
// then may its object and the descriptors it writes to go away. The instance of GetInstance never
// comes here.
Logger::~Logger() {
    if (writer_) {
        writer_->flush();
        writer_->Stop();
        writer_->join();
        delete writer_;
    }
    for (int fd : files_)
        if (fd >= 0) ::close(fd);
}

int Logger::foldChannel(int channel) {
    // Modulo 7, not 8: 8 becomes 1, 14 becomes 0, and no number above 7 lands on channel 7. The
    // result is always a valid index into the arrays of kChannels entries.
    if (channel > 7) return channel % 7;
    if (channel < 0) return 7;
    return channel;
}

std::string Logger::channelPath(int channel) const {
    return runFolder_ + "/Orvo_Server.log" + std::to_string(channel) + ".log";
}

// The variable alone proves nothing, since a child process inherits it even when its output was
// redirected. So the device and inode it names, written as two decimal numbers with a colon
// between, are compared with those of the descriptor. A missing or malformed value counts as no
// journal.
bool isJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {

// A run folder's name: YYYY_MM_DD_hh_mm_ss_mmm.
bool isRunFolderName(const char* name) {
    static const char pattern[] = "dddd_dd_dd_dd_dd_dd_ddd";
    // A name shorter than the pattern fails at its terminating zero, which is neither a digit nor
    // an underscore, so nothing behind its end is read. A longer name fails at the last check.
    for (size_t i = 0; i < sizeof pattern - 1; ++i) {
        char c = name[i];
        if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != '_') return false;
    }
    return name[sizeof pattern - 1] == '\0';
}

// A rolled-over piece of a channel file: Orvo_Server.logN.log.M.
bool isPieceName(const char* name) {
    static const char head[] = "Orvo_Server.log";
    if (std::strncmp(name, head, sizeof head - 1) != 0) return false;
    const char* p = name + sizeof head - 1;
    // The channel file in use, such as Orvo_Server.log3.log, fails here because no dot follows its
    // last part; Orvo_Server.log3.log.12 passes. This is what keeps the pruning away from files
    // still being written under their own name.
    if (*p < '0' || *p > '7' || std::strncmp(p + 1, ".log.", 5) != 0) return false;
    p += 6;
    if (*p == '\0') return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// What pruneRunFolders knows of one run folder. It empties name once the folder is removed, and
// later passes skip such entries.
struct RunFolder {
    std::string name;
    unsigned long long bytes = 0;
    time_t newest = 0;
};

RunFolder measure(const std::string& dir, const std::string& name) {
    RunFolder f{name, 0, 0};
    std::string path = dir + "/" + name;
    struct stat st {};
    // Starting with the folder's own time gives an empty folder an age too.
    if (::lstat(path.c_str(), &st) == 0) f.newest = st.st_mtime;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (::lstat((path + "/" + e->d_name).c_str(), &st) != 0) continue;
            // Counts the disk space taken, in st_blocks units of 512 bytes, rather than the file
            // length. A file of 100 bytes in 8 blocks counts as 4,096.
            f.bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
            f.newest = std::max(f.newest, st.st_mtime);
        }
        ::closedir(d);
    }
    return f;
}

// Goes one level deep: a subfolder is not unlinked, so rmdir then fails and the result is false.
// The caller goes on to the next folder in that case.
bool removeFolder(const std::string& path) {
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            ::unlink((path + "/" + e->d_name).c_str());
        }
        ::closedir(d);
    }
    return ::rmdir(path.c_str()) == 0;
}

}  // namespace

int Logger::journalPriority(int channel) {
    static const int priorities[kChannels] = {5, 7, 4, 7, 6, 6, 3, 4};
    return priorities[foldChannel(channel)];
}

// The link is made under a second name and renamed over the old one, so a reader finds either the
// old target or the new one, never a missing link. A leftover of the second name must go first,
// because symlink does not overwrite.
void Logger::linkCurrent() {
    std::string name = runFolder_.substr(runFolder_.rfind('/') + 1);
    std::string link = logDir_ + "/current";
    std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    // Relative, so that it still holds when the log folder is reached through a link or moved.
    if (::symlink(name.c_str(), fresh.c_str()) == 0 && ::rename(fresh.c_str(), link.c_str()) != 0)
        ::unlink(fresh.c_str());
}

void Logger::reopen() {
    if (runFolder_.empty()) return;
    ::mkdir(logDir_.c_str(), 0755);
    ::mkdir(runFolder_.c_str(), 0755);
    for (int i = 0; i < kChannels; ++i) {
        // A channel whose file could not be opened at the start stays without one; there is no
        // descriptor number to replace.
        if (files_[i] < 0) continue;
        int fd = ::open(channelPath(i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0440);
        // The old descriptor stays in use, so lines go on into the moved file rather than being
        // lost.
        if (fd < 0) continue;
        // One step: the writer never meets a closed descriptor.
        ::dup3(fd, files_[i], O_CLOEXEC);
        ::close(fd);
    }
    if (published_) linkCurrent();
}

// Works in three stages, each going on only with what the earlier ones left: folders by age,
// folders by total size, then single pieces by total size. total is kept up to date through all of
// them, so the size stages stop as soon as it is within the limit.
int Logger::pruneRunFolders(int keepDays, int keepMB) {
    if (runFolder_.empty() || (keepDays <= 0 && keepMB <= 0)) return 0;
    std::string current = runFolder_.substr(runFolder_.rfind('/') + 1);
    std::vector<RunFolder> folders;
    if (DIR* d = ::opendir(logDir_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (!isRunFolderName(e->d_name)) continue;
            struct stat st {};
            if (::lstat((logDir_ + "/" + e->d_name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            folders.push_back(measure(logDir_, e->d_name));
        }
        ::closedir(d);
    }
    // The names are fixed-width fields from year down to millisecond, so their alphabetical order
    // is their order in time.
    std::sort(folders.begin(), folders.end(), [](const RunFolder& a, const RunFolder& b) { return a.name < b.name; });
    int removed = 0;
    unsigned long long total = 0;
    for (const RunFolder& f : folders) total += f.bytes;
    // With keepDays 7 the cutoff is 604,800 seconds ago. A folder whose newest time equals the
    // cutoff is kept.
    const time_t oldest = keepDays > 0 ? ::time(nullptr) - static_cast<time_t>(keepDays) * 86400 : 0;
    for (RunFolder& f : folders) {
        if (keepDays <= 0 || f.name == current || f.newest >= oldest) continue;
        if (!removeFolder(logDir_ + "/" + f.name)) continue;
        log(0, "log folder %s/%s removed: its last line is older than %d days (nLogKeepDays)", logDir_.c_str(),
            f.name.c_str(), keepDays);
        // Taking the size off and clearing the name keeps the next stage from counting or removing
        // the folder a second time.
        total -= f.bytes;
        f.bytes = 0;
        f.name.clear();
        ++removed;
    }
    const unsigned long long limit = static_cast<unsigned long long>(keepMB) * 1024 * 1024;
    for (RunFolder& f : folders) {
        // With keepMB 100 the limit is 104,857,600 bytes, and a total of exactly that is within
        // it. The running folder counts towards the total but is skipped below, so the total may
        // still be too large after this loop.
        if (keepMB <= 0 || total <= limit) break;
        if (f.name.empty() || f.name == current) continue;
        if (!removeFolder(logDir_ + "/" + f.name)) continue;
        log(0, "log folder %s/%s removed: the log folders took %llu bytes, more than %d MB (nLogKeepMB)",
            logDir_.c_str(), f.name.c_str(), total, keepMB);
        total -= f.bytes;
        f.name.clear();
        ++removed;
    }
    if (keepMB <= 0 || total <= limit) return removed;
    // Still too much: the rolled-over pieces go, oldest first, the running folder's too; a
    // channel's newest file stays.
    struct Piece {
        std::string path;
        unsigned long long bytes;
        time_t written;
        unsigned long number;  // .1 is a channel's oldest piece
    };
    std::vector<Piece> pieces;
    for (const RunFolder& f : folders) {
        if (f.name.empty()) continue;
        const std::string folder = logDir_ + "/" + f.name;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (!isPieceName(e->d_name)) continue;
                struct stat st {};
                const std::string path = folder + "/" + e->d_name;
                if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                // The number is parsed because as text .10 would sort before .2.
                pieces.push_back({path, static_cast<unsigned long long>(st.st_blocks) * 512, st.st_mtime,
                                  std::strtoul(std::strrchr(e->d_name, '.') + 1, nullptr, 10)});
            }
            ::closedir(d);
        }
    }
    // Times in whole seconds can be equal when files roll over quickly, so the piece number
    // decides next; the path gives pieces of different channels a fixed order.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        if (a.written != b.written) return a.written < b.written;
        return a.number != b.number ? a.number < b.number : a.path < b.path;
    });
    for (const Piece& p : pieces) {
        if (total <= limit) break;
        if (::unlink(p.path.c_str()) != 0) continue;
        log(0, "log file %s removed: the log folders took %llu bytes, more than %d MB (nLogKeepMB)", p.path.c_str(),
            total, keepMB);
        // The files may have grown since they were measured, so the piece can be larger than what
        // is left of total; the minimum keeps the unsigned value from wrapping round to a huge
        // one.
        total -= std::min(total, p.bytes);
        ++removed;
    }
    return removed;
}

void Logger::open(const std::string& logDir, int consoleFd, bool publish) {
    uint32_t targets = LOG_TO_FILE | LOG_TO_CONSOLE;
    logDir_ = logDir;
    ::mkdir(logDir.c_str(), 0755);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t {};
    localtime_r(&now.tv_sec, &t);
    char folder[512];
    std::snprintf(folder, sizeof folder, "%s/%04d_%02d_%02d_%02d_%02d_%02d_%03d", logDir.c_str(), t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    runFolder_ = folder;
    ::mkdir(runFolder_.c_str(), 0755);
    published_ = publish;
    if (publish) linkCurrent();

    for (int i = 0; i < kChannels; ++i) {
        // Mode 0440: the file is read-only for any later open, readable by the operator's group, and
        // closed to other users (the lines name players and addresses).
        files_[i] = ::open(channelPath(i).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0440);
    }
    console_ = consoleFd;
    // Must be known before consoleUtf8_ is set, as the journal gets UTF-8 whatever the locale is.
    journal_ = consoleFd >= 0 && isJournalStream(consoleFd);
    consoleUtf8_ = consoleFd >= 0 && (journal_ || consoleWantsUtf8());

    threadMode_ = true;
    writer_ = new (std::nothrow) LogThread(*this);
    if (!writer_) {
        threadMode_ = false;
        // Without a writer object the log still works: each caller writes its own lines through
        // writeLine.
        targets_.store(targets);
        return;
    }
    // This store opens the gate in vlogAt, whose acquire load pairs with it: a thread that sees
    // the targets also sees the descriptors, the console settings and writer_ set above.
    targets_.store(targets);
    orvo::ThreadManager::GetInstance().start(writer_);
    // If the thread did not start, nobody would empty the rings, so the object is dropped and
    // later lines are written directly.
    if (!writer_->started()) {
        delete writer_;
        writer_ = nullptr;
        threadMode_ = false;
        return;
    }
}

void Logger::log(int channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(channel, format, args);
    va_end(args);
}

namespace {

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool hasControlByte(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (isControlByte(static_cast<unsigned char>(text[i]))) return true;
    return false;
}

// Escapes the control bytes of text (length bytes) in place, as escapeControlByte writes them,
// within room bytes, never ending inside an escape or a GBK character; returns the new length.
// A text without control bytes costs one pass.
size_t escapeControlBytes(char* text, size_t length, size_t room) {
    // The text before the first control byte already stands where it belongs, so only the rest is
    // copied and rewritten. The copy is needed because an escape is longer than its byte: a tab
    // between two letters turns 3 bytes into 4, and writing in place would overwrite bytes not yet
    // read.
    size_t first = 0;
    while (first < length && !isControlByte(static_cast<unsigned char>(text[first]))) ++first;
    if (first == length) return length;
    char rest[Logger::kLineSize];
    const size_t restLength = std::min(length - first, sizeof rest);
    std::memcpy(rest, text + first, restLength);
    size_t out = first;
    char escape[4];
    for (size_t i = 0; i < restLength; ++i) {
        const size_t n = escapeControlByte(static_cast<unsigned char>(rest[i]), escape);
        // A length of 0 means that the byte is copied unchanged and takes one place. An escape
        // that does not fit is left out whole, and the cut also drops a lead byte whose second
        // half found no room.
        if (out + (n ? n : 1) > room) return gbkSafeCut(text, out);
        if (n == 0) {
            text[out++] = rest[i];
        } else {
            std::memcpy(text + out, escape, n);
            out += n;
        }
    }
    return out;
}

// Builds the line in out (capacity bytes, at least kLineSize): the stamp, then the message
// formatted right behind it (up to its first zero byte, as a text argument would be), then the
// line feed; at most 4,095 bytes, the last being the line feed, and never half a GBK character.
// Outside text reaches a line through its arguments (nicknames, room messages, names read from
// the tables): a line feed in it would begin a forged line and an ESC would drive the console, so
// the message's control bytes are escaped, unless the format has a line break of its own (its
// caller escapes the arguments). Returns its length.
size_t buildLine(char* out, size_t capacity, const char* format, va_list args) {
    const size_t stamp = writeStamp(out);
    const size_t room = std::min(capacity - stamp, static_cast<size_t>(Logger::kLineSize));
    int n = std::vsnprintf(out + stamp, room, format, args);
    // vsnprintf returns the length the full text would have had, so a longer message counts as
    // room - 1 bytes. A formatting error gives an empty message, and the line is then just the
    // stamp and the line feed.
    size_t message = n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
    message = strnlen(out + stamp, message);
    // The format is tested, not the result, since only the format tells whether a line break was
    // meant by the caller. With a 26-byte stamp the room passed on is 4,096 - 2 - 26 = 4,068, so
    // an escaped message ends at 4,094 at most, and the line feed makes it 4,095.
    if (!hasControlByte(format, std::strlen(format)))
        message = escapeControlBytes(out + stamp, message, static_cast<size_t>(Logger::kLineSize) - 2 - stamp);
    size_t length = stamp + message;
    out[length++] = '\n';
    // Reached by a long message that was not shortened by escaping. For 26 + 4,095 bytes plus the
    // line feed the length is 4,122; the cut leaves at most 4,094 bytes, one less if a GBK pair
    // would be split, and the line feed goes behind them.
    if (length >= static_cast<size_t>(Logger::kLineSize)) {
        length = gbkSafeCut(out, Logger::kLineSize - 2);
        out[length++] = '\n';
    }
    return length;
}

}  // namespace

void Logger::logAt(int channel, int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The mask keeps the value within 0 to 7, so that it can never be taken for the -1 that means
    // the channel's own priority: 9 becomes 1, and -1 becomes 7.
    vlogAt(channel, priority & 7, format, args);
    va_end(args);
}

void Logger::vlog(int channel, const char* format, va_list args) { vlogAt(channel, -1, format, args); }

void Logger::vlogAt(int channel, int priority, const char* format, va_list args) {
    // Comes before any formatting, so a call before open costs one load.
    if (targets_.load(std::memory_order_acquire) == 0) return;
    channel = foldChannel(channel);

    // The line is formatted once, in a buffer per thread made with the thread, and handed to the
    // writer (LogThread::post says why it is not formatted in the writer's slot) or written here.
    // Nothing is allocated per line.
    thread_local char line[kLineSize + 64];
    size_t length = buildLine(line, sizeof line, format, args);
    if (threadMode_ && writer_) {
        writer_->post(channel, line, length, priority);
        return;
    }
    line[length] = '\0';
    writeLine(channel, line, length, priority);
}

void Logger::writeLine(int channel, const char* line, size_t length, int priority) {
    uint32_t targets = targets_.load(std::memory_order_relaxed);
    if ((targets & LOG_TO_FILE) && files_[channel] >= 0) {
        if (filesUtf8()) {
            std::string utf8 = gbkToUtf8(std::string(line, length));
            writeAll(files_[channel], utf8.data(), utf8.size());
        } else {
            writeAll(files_[channel], line, length);
        }
        // The first call counts the line and tells whether the file is now full, the second rolls
        // it over. The line is written before both, so the one that crosses the limit still
        // belongs to the old file. Its GBK length is counted even when the file is in UTF-8.
        if (rollIfFull(channel, length, true)) rollIfFull(channel, 0, false);
    }
    if ((targets & LOG_TO_CONSOLE) && console_ >= 0) {
        if (journal_) {
            writeJournal(channel, line, length, priority);
        } else if (consoleUtf8_) {
            std::string utf8 = gbkToUtf8(std::string(line, length));
            writeAll(console_, utf8.data(), utf8.size());
        } else {
            writeAll(console_, line, length);
        }
    }
}

namespace {
// count must not exceed LogThread::kSlots, the size of the local array.
void writevAll(int fd, const struct iovec* iov, int count) {
    // Copy so that partial writes can be resumed without touching the caller's array.
    struct iovec local[LogThread::kSlots];
    for (int i = 0; i < count; ++i) local[i] = iov[i];
    struct iovec* cur = local;
    while (count > 0) {
        // One writev call accepts at most IOV_MAX entries, so a longer array takes several rounds.
        ssize_t n = ::writev(fd, cur, count > IOV_MAX ? IOV_MAX : count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        size_t done = static_cast<size_t>(n);
        // Skips the entries written completely, then moves the start of the one written in part.
        // With entries of 10, 20 and 30 bytes and 15 written, the first is passed, and the second
        // goes on 5 bytes in with 15 left.
        while (count > 0 && done >= cur->iov_len) {
            done -= cur->iov_len;
            ++cur;
            --count;
        }
        if (count > 0) {
            cur->iov_base = static_cast<char*>(cur->iov_base) + done;
            cur->iov_len -= done;
        }
    }
}
}  // namespace

void Logger::writeLines(int channel, const struct iovec* lines, int count, int priority) {
    uint32_t targets = targets_.load(std::memory_order_relaxed);
    if ((targets & LOG_TO_FILE) && files_[channel] >= 0) {
        const uint64_t most = fileMaxBytes_.load(std::memory_order_relaxed);
        if (most == 0) {
            writeFileLines(channel, lines, count);
        } else {
            // A batch (of staged lines) that fills the file is cut after the line that crosses
            // the size, so that a file ends within one line of it.
            std::vector<struct iovec> pending;
            for (int i = 0; i < count; ++i) {
                const char* p = static_cast<const char*>(lines[i].iov_base);
                size_t left = lines[i].iov_len;
                while (left > 0) {
                    const uint64_t used = fileBytes_[channel].load(std::memory_order_relaxed);
                    // The entry leaves the file below its limit, so it only joins pending and is
                    // counted now; the write follows later, together with others. pending never
                    // holds more entries than count, which writevAll depends on.
                    if (used + left < most) {
                        pending.push_back({const_cast<char*>(p), left});
                        fileBytes_[channel].store(used + left, std::memory_order_relaxed);
                        break;
                    }
                    // The search for the line feed starts at the byte that makes the file reach
                    // its limit. With most 1,000, used 900 and 300 bytes left, from is 99; a line
                    // feed at offset 119 gives take 120, the file ends at 1,020 bytes and the
                    // other 180 go into the next one. If the limit was lowered below what is
                    // already used, from is 0 and the cut comes after the first line.
                    const size_t from = most > used ? static_cast<size_t>(most - used) - 1 : 0;
                    // A byte search is enough in GBK text, because the second byte of a pair is
                    // never as low as a line feed.
                    const void* end = std::memchr(p + from, '\n', left - from);
                    const size_t take = end ? static_cast<size_t>(static_cast<const char*>(end) - p) + 1 : left;
                    pending.push_back({const_cast<char*>(p), take});
                    // Everything gathered must be written before the rollover, as it belongs to
                    // the old file.
                    writeFileLines(channel, pending.data(), static_cast<int>(pending.size()));
                    pending.clear();
                    rollIfFull(channel, 0, false);
                    p += take;
                    left -= take;
                }
            }
            if (!pending.empty()) writeFileLines(channel, pending.data(), static_cast<int>(pending.size()));
        }
    }
    if ((targets & LOG_TO_CONSOLE) && console_ >= 0) {
        if (journal_) {
            for (int i = 0; i < count; ++i)
                writeJournal(channel, static_cast<const char*>(lines[i].iov_base), lines[i].iov_len, priority);
        } else if (consoleUtf8_) {
            for (int i = 0; i < count; ++i) {
                std::string utf8 = gbkToUtf8(std::string(static_cast<const char*>(lines[i].iov_base), lines[i].iov_len));
                writeAll(console_, utf8.data(), utf8.size());
            }
        } else {
            writevAll(console_, lines, count);
        }
    }
}

// In UTF-8 the entries are converted one by one but joined into one string, so the file still gets
// a single write. An entry must not end inside a GBK pair, as each is converted on its own; the
// cuts after line feeds in writeLines keep to that.
void Logger::writeFileLines(int channel, const struct iovec* lines, int count) {
    if (filesUtf8()) {
        std::string utf8;
        for (int i = 0; i < count; ++i)
            utf8 += gbkToUtf8(std::string(static_cast<const char*>(lines[i].iov_base), lines[i].iov_len));
        writeAll(files_[channel], utf8.data(), utf8.size());
    } else {
        writevAll(files_[channel], lines, count);
    }
}

bool Logger::rollIfFull(int channel, size_t written, bool countOnly) {
    const uint64_t most = fileMaxBytes_.load(std::memory_order_relaxed);
    if (most == 0) return false;
    // fetch_add returns the value before the addition, so written is added again. With a limit of
    // 1,000, a count of 950 and a line of 60, the sum 1,010 reports the file as full.
    if (countOnly) return fileBytes_[channel].fetch_add(written, std::memory_order_relaxed) + written >= most;
    // The count restarts even if the rename below fails, so the next attempt comes after another
    // full size and not with every line.
    fileBytes_[channel].store(0, std::memory_order_relaxed);
    const std::string path = channelPath(channel);
    // Numbers start at .1 for each channel and run, and one is used up even when the rename fails.
    const std::string piece = path + "." + std::to_string(pieces_[channel].fetch_add(1) + 1);
    // The open descriptor follows the renamed file, so until dup3 replaces it any write still
    // reaches the piece.
    if (::rename(path.c_str(), piece.c_str()) != 0) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0440);
    if (fd < 0) return false;  // the lines go on into the piece
    ::dup3(fd, files_[channel], O_CLOEXEC);
    ::close(fd);
    rolled_.store(true, std::memory_order_release);
    return true;
}

// A batch can hold many lines, and the journal reads the priority from the start of each, so every
// line gets its own prefix: channel 2 without a given priority yields <4>. All of them go out in
// one write.
void Logger::writeJournal(int channel, const char* text, size_t length, int priority) {
    // "[YYYY-MM-DD hh:mm:ss.mmm] ": the journal stamps each line itself.
    constexpr size_t kStamp = 26;
    const std::string prefix = "<" + std::to_string(priority >= 0 ? priority : journalPriority(channel)) + ">";
    std::string out;
    size_t start = 0;
    while (start < length) {
        const char* end = static_cast<const char*>(std::memchr(text + start, '\n', length - start));
        size_t stop = end ? static_cast<size_t>(end - text) : length;
        const char* piece = text + start;
        size_t size = stop - start;
        // The brackets are checked because a message with a line break of its own has further
        // lines without a stamp; those keep all their text.
        if (size >= kStamp && piece[0] == '[' && piece[kStamp - 2] == ']' && piece[kStamp - 1] == ' ') {
            piece += kStamp;
            size -= kStamp;
        }
        out += prefix;
        out += gbkToUtf8(std::string(piece, size));
        out += '\n';
        start = stop + 1;
    }
    writeAll(console_, out.data(), out.size());
}

void Logger::flush() {
    // Without a writer there is nothing to wait for: each line was written before its log call
    // returned.
    if (threadMode_ && writer_) writer_->flush();
}

void showMessageBox(const char* text, const char* caption) {
    // In the journal (standard error is its stream) at priority err, as the other start failures.
    const bool journal = isJournalStream(2);
    std::string line = std::string(journal ? "<3>" : "") + caption + ": " + text + "\n";
    std::string shown = journal || consoleWantsUtf8() ? gbkToUtf8(line) : line;
    // Written straight to standard error, so the text appears even before open, when the log call
    // below does nothing.
    writeAll(2, shown.data(), shown.size());
    Logger::GetInstance().log(0, "%s: %s", caption, text);
}
