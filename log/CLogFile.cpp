/*
 * Appends failed statements to a log file framed by a begin and an end banner. open picks the
 * name, writes the begin banner and registers the exit handler that calls close; write adds lines
 * in between. The descriptor is the shared state: -1 means not open, and write and close then do
 * nothing. The public methods that touch it take the same lock, so lines from several threads
 * don't mix.
 */
#include "log/CLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/Logger.h"
#include "log/SystemInfo.h"

namespace {
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        // One write may take only part of the bytes, hence the loop; on an error the rest is
        // dropped without a report.
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}
}  // namespace

CLogFile& CLogFile::GetInstance() {
    // Never destroyed; the end banner is written by an exit handler instead, so that a thread
    // still running at exit never meets a destroyed lock.
    static CLogFile* instance = new CLogFile;
    return *instance;
}

bool CLogFile::open(const std::string& dir) {
    std::lock_guard<std::mutex> lk(lock_);
    if (fd_ >= 0) return true;
    std::string folder = dir.empty() ? std::string() : dir + "/";
    std::string name = folder + "sql_fail.log";
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // With process id 4211 an existing sql_fail.log leads to sql_fail_4211.log.
        name = folder + "sql_fail_" + std::to_string(::getpid()) + ".log";
    }
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        showMessageBox("不能打开logfile", "CLogFile");
        return false;
    }
    path_ = name;
    ::lseek(fd_, 0, SEEK_END);
    baseName_ = moduleBaseName();
    std::string begin = banner("中GB2312#### == [ %s ] logFile Begin [ %s ][ %s ]== ######\r\n");
    writeAll(fd_, begin.data(), begin.size());
    // Registered once, even if the file is closed and opened again, and only for the instance the
    // handler can reach.
    if (!atExitRegistered_ && this == &GetInstance()) {
        atExitRegistered_ = true;
        std::atexit([] { GetInstance().close(); });
    }
    return true;
}

// The format needs exactly three %s, filled in the order date, time, module name.
std::string CLogFile::banner(const char* format) {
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

void CLogFile::write(const char* text, size_t length) {
    std::lock_guard<std::mutex> lk(lock_);
    if (fd_ < 0) return;
    ::lseek(fd_, 0, SEEK_END);
    writeAll(fd_, text, length);
    writeAll(fd_, "\r\n", 2);
}

void CLogFile::close() {
    std::lock_guard<std::mutex> lk(lock_);
    if (fd_ < 0) return;
    ::lseek(fd_, 0, SEEK_END);
    std::string end = banner("###### == [ %s ] logFile End   [ %s ][ %s ] == ######\r\n");
    writeAll(fd_, end.data(), end.size());
    ::close(fd_);
    fd_ = -1;
}

std::string CLogFile::path() const {
    std::lock_guard<std::mutex> lk(lock_);
    return path_;
}
