#pragma once
// The channel log: eight channel files per run plus a console copy, written by one writer thread.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace orvo {
class Thread;
}

class LogThread;

class Logger {
public:
    enum Target : uint32_t { LOG_TO_FILE = 1, LOG_TO_CONSOLE = 8 };
    static constexpr int kChannels = 8;
    static constexpr int kLineSize = 4096;

    /// The process's logger. Before open() every call writes nothing.
    static Logger& GetInstance();

    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    /// Creates logDir and a per-run folder in it, points the link logDir/current at that folder,
    /// opens the eight channel files (read-only mode for later opens) and starts the writer
    /// thread. Main thread, once, before other threads log. consoleFd is where the console copy
    /// goes (-1: none); the copy is converted to UTF-8 when the locale's character set is UTF-8,
    /// whatever the descriptor is (terminal, pipe, file). When the descriptor is the journal's
    /// stream (JOURNAL_STREAM), each line goes there in UTF-8 without its time stamp and with the
    /// priority of its channel in front (see journalPriority). With publish false the link is
    /// left as it is (a start that does not serve points it at nothing of its own).
    void open(const std::string& logDir = "Qlog", int consoleFd = 1, bool publish = true);

    /// Opens the channel files again by their paths (after they were moved away, new ones are
    /// made) and points logDir/current at the run folder again. Main thread, after open; the
    /// writer may write meanwhile (each descriptor is replaced in one step).
    void reopen();

    /// Removes run folders of the log folder other than this run's: those whose newest file is
    /// older than keepDays days (0: no age limit), then the oldest ones while all run folders
    /// together take more than keepMB megabytes (0: no size limit), then, while they still do,
    /// the oldest rolled-over pieces of channel files (setFileMaxBytes), the running folder's
    /// included. Each removal is logged on
    /// channel 0. Returns how many were removed. Main thread, after open.
    int pruneRunFolders(int keepDays, int keepMB);

    /// The syslog priority of a channel's lines in the journal: 0 life cycle notice (5), 1 and 3
    /// request traces debug (7), 2 pool and protocol warnings warning (4), 4 and 5 ranking backlog,
    /// slow statements and administration info (6), 6 database errors err (3), 7 socket errors
    /// warning (4).
    static int journalPriority(int channel);

    /// Writes the channel files in UTF-8 (converted from GBK line by line) instead of GBK, from the
    /// next line on; the console copy is not affected. Any thread.
    void setFilesUtf8(bool on) { filesUtf8_.store(on, std::memory_order_relaxed); }
    bool filesUtf8() const { return filesUtf8_.load(std::memory_order_relaxed); }

    /// A channel file that reaches this size (bytes; 0 never) is renamed with the suffix .1, .2,
    /// ... and a new one begun; takeRolled then says so, for a prune. Any thread.
    void setFileMaxBytes(uint64_t bytes) { fileMaxBytes_.store(bytes, std::memory_order_relaxed); }
    /// True once after a channel file rolled over. Any thread.
    bool takeRolled() { return rolled_.exchange(false, std::memory_order_acq_rel); }

    /// printf-style line on a channel; above 7 folds modulo 7, negative goes to 7. Control bytes
    /// (below 0x20, and 0x7F) in the formatted message are written escaped (\n, \r, \t, \xNN),
    /// GBK bytes as they are, so outside text in an argument never begins a line of its own; a
    /// format with a control byte of its own keeps the message as formatted, and its caller
    /// escapes the outside text in its arguments (escapeControls). Any thread.
    void log(int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vlog(int channel, const char* format, va_list args);
    /// As log, with the journal priority given (0 to 7) instead of the channel's; the line in the
    /// channel file is the same. For lines whose source knows their weight (spdlog's levels).
    void logAt(int channel, int priority, const char* format, ...) __attribute__((format(printf, 4, 5)));

    /// Waits until every line queued so far is written. Any thread but the writer.
    void flush();

    static int foldChannel(int channel);
    uint32_t targets() const { return targets_.load(); }
    bool threadMode() const { return threadMode_; }
    const std::string& runFolder() const { return runFolder_; }
    std::string channelPath(int channel) const;
    bool toJournal() const { return journal_; }

private:
    friend class LogThread;
    /// Writes one finished line to the channel's file and the console. Writer thread or direct mode.
    void writeLine(int channel, const char* line, size_t length, int priority = -1);
    /// Writes a batch of finished lines of one channel with one system call per target. Writer thread.
    void writeLines(int channel, const struct iovec* lines, int count, int priority = -1);
    /// The console copy of lines for the journal: each line's stamp dropped, its priority in front
    /// (the channel's when priority is -1).
    void writeJournal(int channel, const char* text, size_t length, int priority = -1);
    void vlogAt(int channel, int priority, const char* format, va_list args);
    /// countOnly: counts a line of written GBK bytes of a channel file and tells whether the file
    /// is full (fileMaxBytes_); else rolls the file over and tells whether it did. Writer thread
    /// or direct mode.
    bool rollIfFull(int channel, size_t written, bool countOnly);
    /// Writes lines to the channel's file (converted to UTF-8 when asked). Writer thread or direct mode.
    void writeFileLines(int channel, const struct iovec* lines, int count);
    /// Points logDir_/current at the run folder.
    void linkCurrent();

    std::atomic<uint32_t> targets_{0};
    bool threadMode_ = false;
    LogThread* writer_ = nullptr;
    int files_[kChannels];
    int console_ = -1;
    bool consoleUtf8_ = false;
    bool journal_ = false;
    std::string logDir_;
    std::atomic<bool> filesUtf8_{false};
    std::string runFolder_;
    std::atomic<uint64_t> fileMaxBytes_{0};
    std::atomic<uint64_t> fileBytes_[kChannels] = {};  // written since the file was begun
    std::atomic<uint32_t> pieces_[kChannels] = {};     // pieces rolled over this run
    std::atomic<bool> rolled_{false};
    bool published_ = true;  // logDir_/current names runFolder_; main thread
};

/// Modal message boxes have no place in a server process: the text and caption go to standard
/// error and to channel 0 instead. Any thread.
void showMessageBox(const char* text, const char* caption);

/// Sends what libraries write through spdlog's default logger to the channel log instead of the
/// console: errors and worse on channel 6, the rest on channel 2; in the journal each line keeps
/// the priority of its spdlog level (info 6, warn 4, error 3, critical 2, debug and trace 7).
/// Main thread, at start.
void routeLibraryLogToChannels();

/// The syslog priority of an spdlog level (spdlog::level::level_enum as an int).
int journalPriorityOfLevel(int level);

/// True when the descriptor is the journal's stream as the service manager handed it over
/// (JOURNAL_STREAM names its device and inode).
bool isJournalStream(int fd);
