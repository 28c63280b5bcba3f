#include "log/FailedStatementFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/Charset.h"
#include "base/Metrics.h"
#include "log/Logger.h"
#include "log/SystemInfo.h"

namespace {
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}
}  // namespace

FailedStatementFile& FailedStatementFile::GetInstance() {
    // Never destroyed; the end banner is written by an exit handler instead, so that a thread
    // still running at exit never meets a destroyed lock.
    static FailedStatementFile* instance = new FailedStatementFile;
    return *instance;
}

bool FailedStatementFile::open(const std::string& dir) {
    std::lock_guard<std::mutex> lk(lock_);
    if (state_ != State::Unopened) return true;
    folder_ = dir.empty() ? std::string() : dir + "/";
    baseName_ = moduleBaseName();
    state_ = State::Ready;
    if (!atExitRegistered_ && this == &GetInstance()) {
        atExitRegistered_ = true;
        std::atexit([] { GetInstance().close(); });
    }
    return true;
}

bool FailedStatementFile::create() {
    // O_EXCL decides between the two names without a gap in which another server could take the
    // first one as well.
    std::string name = folder_ + "sql_fail.log";
    // The statements carry player data: no access for others, and never written through a link.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0 && errno == EEXIST) {
        name = folder_ + "sql_fail_" + std::to_string(::getpid()) + ".log";
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    }
    if (fd < 0) {
        state_ = State::Ended;
        showMessageBox("不能打开logfile", "CLogFile");
        return false;
    }
    fd_ = fd;
    path_ = name;
    state_ = State::Open;
    // The begin banner goes with the first line (write).
    return true;
}

void FailedStatementFile::setUtf8(bool on) {
    std::lock_guard<std::mutex> lk(lock_);
    utf8_ = on;
}

void FailedStatementFile::put(const std::string& gbk) {
    if (utf8_) {
        std::string utf8 = gbkToUtf8(gbk);
        writeAll(fd_, utf8.data(), utf8.size());
    } else {
        writeAll(fd_, gbk.data(), gbk.size());
    }
}

std::string FailedStatementFile::banner(const char* format) {
    time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &t);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &t);
    char text[8192];
    std::snprintf(text, sizeof text, format, date, clock, baseName_.c_str());
    return text;
}

bool FailedStatementFile::lockCurrent() {
    for (int tries = 0; tries < 8; ++tries) {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        struct stat held {}, named {};
        if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return true;
        // orvo-replay put a new file in this one's place (or the file was moved away): the lines
        // go on in the file of the name.
        ::flock(fd_, LOCK_UN);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) return false;
        ::close(fd_);
        fd_ = fd;
    }
    return false;
}

void FailedStatementFile::write(const char* text, size_t length) {
    std::lock_guard<std::mutex> lk(lock_);
    if (state_ == State::Ready && !create()) return;
    if (state_ != State::Open) return;
    // Held while appending, so that a replay rewriting the file meanwhile (it holds the same lock)
    // finds the line either before it reads the file or in the file it leaves.
    const bool locked = lockCurrent();
    if (::lseek(fd_, 0, SEEK_END) == 0) put(banner("中GB2312#### == [ %s ] logFile Begin [ %s ][ %s ]== ######\r\n"));
    put(std::string(text, length) + "\r\n");
    if (locked) ::flock(fd_, LOCK_UN);
    orvo::Metrics::Get().failedStatementLines.add();
}

void FailedStatementFile::reopen() {
    std::lock_guard<std::mutex> lk(lock_);
    if (state_ != State::Open) return;
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return;  // the old file goes on taking the lines
    ::close(fd_);
    fd_ = fd;
    if (::lseek(fd_, 0, SEEK_END) == 0) put(banner("中GB2312#### == [ %s ] logFile Begin [ %s ][ %s ]== ######\r\n"));
}

void FailedStatementFile::close() {
    std::lock_guard<std::mutex> lk(lock_);
    if (state_ == State::Open) {
        const bool locked = lockCurrent();
        ::lseek(fd_, 0, SEEK_END);
        put(banner("###### == [ %s ] logFile End   [ %s ][ %s ] == ######\r\n"));
        if (locked) ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
    // Closed for good: a late write from a thread still running at exit is dropped.
    state_ = State::Ended;
}

std::string FailedStatementFile::path() const {
    std::lock_guard<std::mutex> lk(lock_);
    return path_;
}
