/*
 * Merges the lines held for a batch and sends them to the logger, result by result.
 */
#include "rank/RankLines.h"

#include "log/Logger.h"

void RankLines::take(RankLines& other) {
    // Grows only, so results held here beyond other's count stay.
    if (other.lines_.size() > lines_.size()) lines_.resize(other.lines_.size());
    for (size_t r = 0; r < other.lines_.size(); ++r) {
        for (auto& line : other.lines_[r]) lines_[r].push_back(std::move(line));
        other.lines_[r].clear();
    }
}

void RankLines::write(size_t result) const {
    if (result >= lines_.size()) return;
    Logger& logger = Logger::GetInstance();
    // Passed through "%s" so that a percent sign in the text is not read as a format.
    for (const auto& [channel, text] : lines_[result]) logger.log(channel, "%s", text.c_str());
}

void RankLines::writeAll() const {
    for (size_t r = 0; r < lines_.size(); ++r) write(r);
}
