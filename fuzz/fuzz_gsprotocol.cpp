// Fuzzes the game-server client library's receiving side: the frame splitter over a stream cut
// into fuzzer-chosen pieces, and every decoder on each frame it yields and on the whole input.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "tools/GsProtocol.h"

using namespace gsclient;

namespace {

void decodeAll(const Frame& f) {
    decode(f);
    decodeServerInfo(f);
    decodeValueRelay(f);
    decodeTaggedRelay(f);
    decodePlayerNotice(f);
    decodeListReply(f);
    decodeExtendedListReply(f);
    decodeMusicSummary(f);
    decodeMusicListContent(f);
    decodeMusicResult(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeAll(Frame(data, data + size));
    FuzzedDataProvider in(data, size);
    FrameSplitter splitter;
    while (in.remaining_bytes() > 0) {
        std::vector<uint8_t> piece = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 4096));
        splitter.feed(piece.data(), piece.size());
        while (auto frame = splitter.next()) {
            if (frame->size() < 3 || frameLength(*frame) != frame->size()) __builtin_trap();
            decodeAll(*frame);
        }
    }
    return 0;
}
