#include "net/AddressFilter.h"

#include <arpa/inet.h>

#include <cctype>

namespace orvo {

bool AddressFilter::parse(const std::string& text, std::string* bad) {
    std::vector<Net> nets;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(",; \t", pos);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;

        std::string addressText = item;
        int prefix = 32;
        if (size_t slash = item.find('/'); slash != std::string::npos) {
            addressText = item.substr(0, slash);
            std::string bits = item.substr(slash + 1);
            bool digits = !bits.empty() && bits.size() <= 2;
            for (char c : bits) digits = digits && std::isdigit(static_cast<unsigned char>(c));
            prefix = digits ? std::stoi(bits) : -1;
        }
        in_addr parsed{};
        // inet_pton takes only the strict dotted quad, unlike inet_aton ("10.1" or "0x7f.1").
        if (prefix < 0 || prefix > 32 || ::inet_pton(AF_INET, addressText.c_str(), &parsed) != 1) {
            if (bad) *bad = item;
            return false;
        }
        uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        nets.push_back({ntohl(parsed.s_addr) & mask, mask});
    }
    nets_ = std::move(nets);
    return true;
}

bool AddressFilter::allows(uint32_t address) const {
    if (nets_.empty()) return isLoopback(address);
    for (const Net& net : nets_)
        if ((address & net.mask) == net.address) return true;
    return false;
}

}  // namespace orvo
