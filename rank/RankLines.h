#pragma once
// Channel-log lines of a batch of ranking results, kept per result until the batch is decided,
// so that they are written as if the results had been entered one by one.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class RankLines {
public:
    explicit RankLines(size_t results = 1) : lines_(results) {}

    void add(size_t result, int channel, std::string text) {
        if (result >= lines_.size()) lines_.resize(result + 1);
        lines_[result].emplace_back(channel, std::move(text));
    }
    /// Lines added for one result, in order.
    const std::vector<std::pair<int, std::string>>& of(size_t result) const { return lines_[result]; }
    size_t results() const { return lines_.size(); }
    /// Marks a result whose statement failed for good: the worker writes it down as not entered.
    void markNotEntered(size_t result) {
        if (result >= notEntered_.size()) notEntered_.resize(result + 1, false);
        notEntered_[result] = true;
    }
    bool notEntered(size_t result) const { return result < notEntered_.size() && notEntered_[result]; }
    /// Moves every line of other's results into the same results here, after the ones held.
    void take(RankLines& other);
    /// Writes one result's lines to the channel log.
    void write(size_t result) const;
    /// Writes every result's lines, result by result.
    void writeAll() const;

private:
    std::vector<std::vector<std::pair<int, std::string>>> lines_;
    std::vector<bool> notEntered_;
};
