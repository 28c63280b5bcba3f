// docs/protocol.md shows an example frame for every request; each must be exactly what the client
// library encodes for the values the guide names, so that the guide cannot drift from the wire.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/GsProtocol.h"

using namespace gsclient;

namespace {

// Gives two lowercase digits per byte with one blank between, so the bytes 0x0a 0xff become "0a
// ff". The search in the guide is case-sensitive, so the guide's examples must use lowercase
// digits too.
std::string hex(const Frame& f) {
    std::string out;
    // Two digits, the blank and the terminator fill this exactly.
    char b[4];
    for (uint8_t v : f) {
        std::snprintf(b, sizeof b, "%02x ", v);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

/// The guide with every run of blanks, line ends and backticks made one blank.
std::string guide() {
    // A guide that cannot be opened leaves the text empty, which the first assertion of the test
    // catches.
    std::ifstream in(ORVO_SOURCE_DIR "/docs/protocol.md");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text, flat;
    text = ss.str();
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '`';
        // Lets an example match though it is wrapped or quoted: "`01 02\n03`" becomes " 01 02 03
        // ". The empty check keeps back() off an empty string, so one leading blank stays.
        if (blank && !flat.empty() && flat.back() == ' ') continue;
        flat += blank ? ' ' : c;
    }
    return flat;
}

TEST(ProtocolGuide, EveryRequestExampleIsWhatTheLibraryEncodes) {
    std::string doc = guide();
    ASSERT_FALSE(doc.empty());

    CoupleResult c;
    c.maleRef = 0x11;
    c.femaleRef = 0x12;
    c.maleSn = 1001;
    c.maleNick = "Alice";
    c.femaleSn = 1002;
    c.femaleNick = "Bella";
    c.roomKind = 0x10;
    c.gameMode = 1;
    c.musicCode = 305;
    c.heartPoint = 880;
    ScoreResult s;
    s.ref = 0x21;
    s.sn = 1001;
    s.nick = "Alice";
    s.roomKind = 0x10;
    s.gameMode = 1;
    s.musicCode = 305;
    s.score = 123456;
    s.teamMode = 1;
    ListQuery q;
    q.ref1 = 1;
    q.ref2 = 2;
    q.sn = 1001;
    q.roomKind = 0x10;
    q.gameMode = 1;
    q.musicCode = 305;
    q.couple = 1;
    // Starts from q, so a value changed above changes the expected bytes of both list examples.
    ListQuery x = q;
    x.couple = 0;
    x.marker = kExtendedMarker;
    x.teamMode = 1;
    MusicHeader h;
    h.ref = 0x31;
    h.userSn = 1001;

    struct Example {
        const char* name;
        Frame frame;
    };
    const Example examples[] = {
        {"value relay", encodeValueRelay(1, 2, 3)},
        {"registration", encodeRegister(7)},
        {"keep-alive", encodeKeepAlive()},
        {"tagged relay", encodeTaggedRelay(500, 1)},
        {"couple result", encodeCoupleResult(c)},
        {"score result", encodeScoreResult(s)},
        {"list query", encodeListQuery(q)},
        {"extended list query", encodeExtendedListQuery(x)},
        {"send all lists", encodeMusicSendAll(h)},
        {"create list", encodeMusicCreate(h, "best")},
        {"delete list", encodeMusicDelete(h, "best")},
        {"rename list", encodeMusicRename(h, "best", "party")},
        {"add song", encodeMusicAdd(h, "best", 305)},
        {"remove song", encodeMusicRemove(h, "best", 305)},
        {"move song", encodeMusicMove(h, "best", 305, "party")},
        {"kick notice", FrameWriter(kCatGs, 6).u32(0).u32(1001).str("Alice").finish()},
        {"room message", FrameWriter(kCatGs, 8).u32(0).u32(1001).str("Hello").finish()},
    };
    // EXPECT rather than ASSERT, so one run reports every example that differs, each with the
    // bytes the guide should show. The name only labels the failure; the frame is searched for in
    // the whole guide.
    for (const auto& e : examples) EXPECT_NE(doc.find(hex(e.frame)), std::string::npos) << e.name << ": " << hex(e.frame);
}

}  // namespace
