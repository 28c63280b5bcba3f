/*
 * Sends administration lines to the channel log and keeps the newest ones, numbered and in UTF-8,
 * so that a reader can ask since() for what came after the last number it saw.
 */
#include "admin/AdminLog.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/Charset.h"
#include "log/Logger.h"

AdminLog& AdminLog::GetInstance() {
    // Never destroyed: the administration thread may still log while the process exits.
    static AdminLog* instance = new AdminLog;
    return *instance;
}

void AdminLog::log(int channel, const char* format, ...) {
    char text[Logger::kLineSize];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    // The finished text goes in as an argument, because a percent sign inside it would be read as
    // a conversion if it were the format.
    Logger::GetInstance().log(channel, "%s", text);
    keep(channel, text);
}

void AdminLog::note(const std::string& gbkText) { keep(-1, gbkText); }

void AdminLog::keep(int channel, const std::string& gbkText) {
    timeval now{};
    gettimeofday(&now, nullptr);
    struct tm t {};
    localtime_r(&now.tv_sec, &t);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    std::string utf8 = gbkToUtf8(gbkText);

    std::lock_guard<std::mutex> lk(mutex_);
    // Number and insertion share one lock, so the deque stays sorted by seq and dropping from the
    // front removes the oldest line.
    lines_.push_back(AdminLogLine{++seq_, channel, stamp, std::move(utf8)});
    while (lines_.size() > kKeep) lines_.pop_front();
}

std::vector<AdminLogLine> AdminLog::since(uint64_t seq) const {
    std::lock_guard<std::mutex> lk(mutex_);
    std::vector<AdminLogLine> out;
    for (const auto& line : lines_)
        if (line.seq > seq) out.push_back(line);
    return out;
}

uint64_t AdminLog::lastSeq() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return seq_;
}
