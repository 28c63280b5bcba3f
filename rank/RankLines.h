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
    void markNotEntered(size_t result) { mark(result, kNotEntered); }
    bool notEntered(size_t result) const { return result < state_.size() && state_[result] == kNotEntered; }
    /// Marks a result that met a database that is not available now: the worker lets it wait and
    /// tries it again. Nothing was written to the failed-statement file for it.
    void markRetry(size_t result) { mark(result, kRetry); }
    bool retry(size_t result) const { return result < state_.size() && state_[result] == kRetry; }
    /// Moves every line of other's results into the same results here, after the ones held.
    void take(RankLines& other);
    /// Writes one result's lines to the channel log.
    void write(size_t result) const;
    /// Writes every result's lines, result by result.
    void writeAll() const;

private:
    enum : unsigned char { kEntered = 0, kNotEntered = 1, kRetry = 2 };
    void mark(size_t result, unsigned char state) {
        if (result >= state_.size()) state_.resize(result + 1, kEntered);
        state_[result] = state;
    }

    std::vector<std::vector<std::pair<int, std::string>>> lines_;
    std::vector<unsigned char> state_;
};
