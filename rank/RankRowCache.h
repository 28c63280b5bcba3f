#pragma once
// The ranking rows this process wrote last, per table and key, so that the next result for a key
// can skip reading it: its rewrite is the usual compare-and-set, made against the row as this
// process left it. The database decides, not the cache: a row that another writer (another
// server, another Galera node, an operator) changed since makes the rewrite match nothing, and
// the key is then read, merged and written again as without the cache. A kept row therefore can
// never put a wrong top ten in a table; at worst it costs the one rewrite that did not land.
//
// A row is kept as a read found it or as a rewrite that landed left it (the written columns are
// then the values the rewrite sent). The nickname columns, which the server never writes, are
// kept as last read; nothing that is entered depends on them. Only a key stored in exactly one
// row is kept.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rank/RankInfo.h"
#include "rank/RankStatements.h"

/// A kept row: its entries, and the literals of the columns the rewrite writes, as the
/// compare-and-set compares them.
template <typename Entry>
struct RankKeptRow {
    std::vector<Entry> entries;
    RowImage image;
};

template <typename Entry>
class RankRowCache {
public:
    using Row = RankKeptRow<Entry>;

    /// Keeps at most capacity rows (the least recently written one goes first); 0 keeps none.
    explicit RankRowCache(size_t capacity = 0) : capacity_(capacity) {}
    RankRowCache(const RankRowCache&) = delete;
    RankRowCache& operator=(const RankRowCache&) = delete;

    /// Takes the row kept for the key out of the cache, or nullopt. The caller holds the key's
    /// lock, so no other worker of this process takes or puts the same key meanwhile. Any thread.
    std::optional<Row> take(const char* table, const std::string& key) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (capacity_ == 0 || rows_.empty()) return std::nullopt;
        auto it = rows_.find(name(table, key));
        if (it == rows_.end()) return std::nullopt;
        Row row = std::move(it->second->second);
        order_.erase(it->second);
        rows_.erase(it);
        ++hits_;
        return row;
    }

    /// Keeps row as the key's row, as a read found it or a rewrite left it. Any thread.
    void put(const char* table, const std::string& key, Row row) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (capacity_ == 0) return;
        std::string at = name(table, key);
        auto it = rows_.find(at);
        if (it != rows_.end()) {
            order_.erase(it->second);
            rows_.erase(it);
        }
        order_.emplace_front(at, std::move(row));
        rows_.emplace(std::move(at), order_.begin());
        trim();
    }

    /// Changes the bound; rows past it go at once. Any thread.
    void setCapacity(size_t capacity) {
        std::lock_guard<std::mutex> lk(mutex_);
        capacity_ = capacity;
        trim();
    }

    /// Rows handed out by take() so far.
    size_t hits() {
        std::lock_guard<std::mutex> lk(mutex_);
        return hits_;
    }

private:
    /// Drops the least recently written rows past the bound. Under mutex_.
    void trim() {
        while (rows_.size() > capacity_) {
            rows_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    static std::string name(const char* table, const std::string& key) {
        std::string at(table);
        at += '\0';
        at += key;
        return at;
    }

    std::mutex mutex_;
    size_t capacity_;
    size_t hits_ = 0;
    // Most recently written first; rows_ points into it.
    std::list<std::pair<std::string, Row>> order_;
    std::unordered_map<std::string, typename decltype(order_)::iterator> rows_;
};

/// The kept rows of both ranking families, one bound for each.
struct RankRowCaches {
    explicit RankRowCaches(size_t capacity = 0) : heart(capacity), score(capacity) {}
    void setCapacity(size_t capacity) {
        heart.setCapacity(capacity);
        score.setCapacity(capacity);
    }
    RankRowCache<THeartrankinfo> heart;
    RankRowCache<Trankinfo> score;
};
