#pragma once
// The addresses a listening socket takes connections from: a list of IPv4 addresses and networks,
// and the per-address limit on how often a refusal is logged. TcpServer asks it on each accept,
// before the connection is served; how a connection's bytes reach the application and how a
// reply finds its connection is told at the top of Connection.h.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvo {

/// An allow-list of IPv4 addresses ("10.0.0.7") and networks in CIDR form ("10.0.0.0/24"). An
/// empty list allows loopback addresses (127.0.0.0/8) only: a server nobody has told where its
/// peers are serves this machine alone. Plain data: copy it where it is needed.
class AddressFilter {
public:
    /// Reads items separated by commas, semicolons or blanks. False when an item is neither a
    /// dotted-quad address nor one with a prefix length 0 to 32; bad then names the first such
    /// item and the filter is left as it was.
    bool parse(const std::string& text, std::string* bad = nullptr);

    bool empty() const { return nets_.empty(); }
    /// True when one of the networks holds the address (host byte order); with an empty list,
    /// when the address is a loopback one.
    bool allows(uint32_t address) const;
    /// 127.0.0.0/8 (host byte order).
    static bool isLoopback(uint32_t address) { return (address >> 24) == 127; }

private:
    struct Net {
        uint32_t address;  // host byte order, host bits cleared
        uint32_t mask;
    };
    std::vector<Net> nets_;
};

/// Decides whether a refusal of an address is logged now: once per address and period, so that a
/// peer retrying in a loop cannot flood the log. The table is cleared when many addresses knock,
/// so that it stays small. The clock (ms, may wrap) is passed in. One thread.
class RefusalLog {
public:
    explicit RefusalLog(uint32_t periodMs) : period_(periodMs) {}

    /// True when address has not been logged within the period before now; records now then.
    bool due(uint32_t address, uint32_t now) {
        auto found = logged_.find(address);
        if (found != logged_.end() && now - found->second < period_) return false;
        if (found == logged_.end() && logged_.size() >= kMaxAddresses) logged_.clear();
        logged_[address] = now;
        return true;
    }

    static constexpr size_t kMaxAddresses = 4096;

private:
    uint32_t period_;
    std::unordered_map<uint32_t, uint32_t> logged_;  // address -> tick of its last line
};

/// The overall rate of refusal lines, beside RefusalLog's per address: at most kLines lines in
/// each period of periodMs, whatever the addresses; the lines beyond are left out and counted, and
/// the next line let through first reports how many were. The clock (ms, may wrap) is passed in.
/// One thread.
class RefusalRate {
public:
    static constexpr uint32_t kLines = 20;
    explicit RefusalRate(uint32_t periodMs) : period_(periodMs) {}

    /// True when a line may be written now; leftOut is then the count of lines left out since the
    /// last one written (0 mostly), which the caller reports first.
    bool take(uint32_t now, uint64_t& leftOut) {
        if (!started_ || now - periodStart_ >= period_) {
            started_ = true;
            periodStart_ = now;
            lines_ = 0;
        }
        if (lines_ >= kLines) {
            ++leftOut_;
            return false;
        }
        ++lines_;
        leftOut = leftOut_;
        leftOut_ = 0;
        return true;
    }

private:
    uint32_t period_;
    uint32_t periodStart_ = 0;
    uint32_t lines_ = 0;  // lines written in this period
    bool started_ = false;
    uint64_t leftOut_ = 0;
};

/// The key of a peer for the per-address limits: its address, except that every loopback address
/// (127.0.0.0/8) is one peer, 127.0.0.1, so that a local user cannot multiply a limit by rotating
/// addresses. Host byte order.
inline uint32_t peerKey(uint32_t address) { return (address >> 24) == 127 ? 0x7F000001u : address; }

}  // namespace orvo
