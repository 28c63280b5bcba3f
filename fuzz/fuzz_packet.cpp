// Fuzzes the packet buffer of the network library: a received frame of any length, then any
// sequence of reads, skips, cursor moves and writes. Checks what the buffer promises: the cursor
// stays inside the frame, a string is at most 255 bytes, and a packet from the pool is all zero
// whatever its previous user wrote into it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/Packet.h"

using orvo::Packet;
using orvo::PacketManager;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool allZero(const Packet& p) {
    static const std::vector<uint8_t> zeros(Packet::kFrameSize, 0);
    return std::memcmp(p.data(), zeros.data(), Packet::kFrameSize) == 0 && p.cursor() == 2 && !p.bad();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    PacketManager& pool = PacketManager::GetInstance();
    orvo::PacketPtr p = pool.getPacket();
    check(p && allZero(*p));
    std::vector<uint8_t> frame = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2 * Packet::kFrameSize));
    p->assign(frame.data(), frame.size());
    while (in.remaining_bytes() > 0) {
        std::string text;
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
            case 0: p->read8(); break;
            case 1: p->read16(); break;
            case 2: p->read32(); break;
            case 3: p->read64(); break;
            case 4:
                p->readString(text);
                check(text.size() <= 255);
                break;
            case 5: p->skip(in.ConsumeIntegral<int32_t>()); break;
            case 6: p->setCursor(in.ConsumeIntegral<int32_t>()); break;
            case 7: p->write8(in.ConsumeIntegral<uint8_t>()); break;
            case 8: p->write32(in.ConsumeIntegral<uint32_t>()); break;
            case 9: p->write64(in.ConsumeIntegral<uint64_t>()); break;
            case 10: p->writeString(in.ConsumeRandomLengthString(600)); break;
            default: {
                std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 70000));
                p->writeBytes(bytes.data(), bytes.size());
                break;
            }
        }
        check(p->cursor() >= 0 && p->cursor() <= Packet::kFrameSize);
    }
    p.reset();
    // The pool hands out its most recently returned packet first: it must come back cleared.
    orvo::PacketPtr again = pool.getPacket();
    check(again && allZero(*again));
    return 0;
}
