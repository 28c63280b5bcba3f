#pragma once
// The administration's own log: every line it writes goes to the channel log and is also kept,
// converted to UTF-8, in a ring of the last lines for the administration page.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct AdminLogLine {
    uint64_t seq;       ///< 1 for the first line of the process, then one more per line
    int channel;
    std::string time;   ///< "hh:mm:ss.mmm"
    std::string text;   ///< UTF-8
};

class AdminLog {
public:
    static constexpr size_t kKeep = 200;

    /// The process's ring. Any thread.
    static AdminLog& GetInstance();

    /// Writes the GBK line to the channel log on the channel and keeps it in the ring. Any thread.
    void log(int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
    /// Keeps a line in the ring only (a message to the operator that is no log line). Any thread.
    void note(const std::string& gbkText);

    /// The kept lines with a sequence number above since, oldest first. Any thread.
    std::vector<AdminLogLine> since(uint64_t seq) const;
    /// Sequence number of the newest line, 0 before the first. Any thread.
    uint64_t lastSeq() const;

private:
    void keep(int channel, const std::string& gbkText);

    mutable std::mutex mutex_;
    std::deque<AdminLogLine> lines_;  // guarded by mutex_
    uint64_t seq_ = 0;                // guarded by mutex_
};

/// Shorthand for AdminLog::GetInstance().log.
#define ADMIN_LOG(channel, ...) AdminLog::GetInstance().log(channel, __VA_ARGS__)
