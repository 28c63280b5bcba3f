#pragma once
// The addresses a listening socket takes connections from: a list of IPv4 addresses and networks.

#include <cstdint>
#include <string>
#include <vector>

namespace NILOLIB2 {

/// An allow-list of IPv4 addresses ("10.0.0.7") and networks in CIDR form ("10.0.0.0/24"). An
/// empty list allows every address. Plain data: copy it where it is needed.
class AddressFilter {
public:
    /// Reads items separated by commas, semicolons or blanks. False when an item is neither a
    /// dotted-quad address nor one with a prefix length 0 to 32; bad then names the first such
    /// item and the filter is left as it was.
    bool parse(const std::string& text, std::string* bad = nullptr);

    bool empty() const { return nets_.empty(); }
    /// True when the list is empty or one of its networks holds the address (host byte order).
    bool allows(uint32_t address) const;

private:
    struct Net {
        uint32_t address;  // host byte order, host bits cleared
        uint32_t mask;
    };
    std::vector<Net> nets_;
};

}  // namespace NILOLIB2
