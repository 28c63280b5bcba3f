#pragma once
// The failed-statement file: statements that failed in the ranking stores, between a begin and
// an end banner.

#include <cstddef>
#include <mutex>
#include <string>

class CLogFile {
public:
    /// The process's file; opened by the configuration object's construction.
    static CLogFile& GetInstance();

    /// Opens "sql_fail.log" in dir, or "sql_fail_<pid>.log" when that file already exists, and
    /// writes the begin banner. dir empty means the working directory. Once, at start.
    bool open(const std::string& dir = {});
    /// Appends the statement and CR LF. Any thread; nothing happens while the file is not open.
    void write(const char* text, size_t length);
    /// Writes the end banner and closes the file. Runs at process exit.
    void close();
    std::string path() const;

private:
    std::string banner(const char* format);

    mutable std::mutex lock_;
    int fd_ = -1;  // guarded by lock_
    std::string path_;
    std::string baseName_;
    bool atExitRegistered_ = false;
};
