#pragma once
// The failed-statement file: statements that failed in the ranking stores, between a begin and
// an end banner. The file is made with the first failed statement of a run, so that a run without
// one (a failed start included) leaves no file behind.

#include <cstddef>
#include <mutex>
#include <string>

class FailedStatementFile {
public:
    /// The process's file; opened by the configuration object's construction.
    static FailedStatementFile& GetInstance();

    /// Makes the file ready in dir (empty: the working directory). Nothing is created yet: the
    /// first write creates "sql_fail.log", or "sql_fail_<pid>.log" when that file already exists
    /// (a previous run's failures, or another server in the same folder), and writes the begin
    /// banner. Once, at start; always true.
    bool open(const std::string& dir = {});
    /// Writes the file (banners and statements) in UTF-8, converted from GBK, instead of GBK, from
    /// the next write on. Any thread.
    void setUtf8(bool on);
    /// Appends the statement and CR LF, creating the file first if this is the run's first one.
    /// Any thread; nothing happens before open, after close, or once the file could not be made.
    ///
    /// The append holds an exclusive flock on the file, as orvo-replay does while it reads the
    /// file and while it puts the rewritten file in its place: a line is then either in what the
    /// replay read or appended after it, and the replay carries it into the new file. When the
    /// name no longer names the file held (a replay replaced it), the file of the name is opened
    /// and the line goes there; a file found empty gets the begin banner first.
    void write(const char* text, size_t length);
    /// Opens the file's path again, for a rotation that moved the file away (SIGHUP): later lines
    /// go to a new file of the same name, begun with its banner, or on in the same file when it
    /// was not moved. Nothing happens before the file is made. Any thread.
    void reopen();
    /// Writes the end banner and closes the file, if it was made. Runs at process exit.
    void close();
    /// The file's path once made, else empty.
    std::string path() const;

private:
    std::string banner(const char* format);
    bool create();  // with lock_ held
    /// Takes the flock of the file the path names now, reopening it when it changed; false when
    /// the lock could not be had (the line is appended anyway). With lock_ held, the file open.
    bool lockCurrent();
    void put(const std::string& gbk);  // with lock_ held, the file open

    mutable std::mutex lock_;
    enum class State { Unopened, Ready, Open, Ended };  // Ended: closed, or the file could not be made
    State state_ = State::Unopened;  // guarded by lock_
    int fd_ = -1;                  // guarded by lock_
    std::string folder_;           // guarded by lock_
    std::string path_;             // guarded by lock_
    bool utf8_ = false;            // guarded by lock_
    std::string baseName_;
    bool atExitRegistered_ = false;
};
