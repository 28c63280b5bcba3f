// Writes the seed corpus of the fuzzing targets with the client library's encoders:
//   fuzz_make_corpus <folder>   (the tree's copy lives in fuzz/corpus)
// Each target gets a few inputs of its own layout, one file per seed, in <folder>/<target>/.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/GsProtocol.h"

using namespace gsclient;

namespace {

using Bytes = std::vector<uint8_t>;

// Root folder of the corpus. main sets it before it calls the seed functions, and write builds
// each path from it.
std::string g_root;

// Stores one seed as <root>/<target>/<name>. mkdir makes a single level, so the root has to exist
// first. A folder that is already there does no harm, and an existing seed is replaced, so a
// second run into the same folder gives the same set.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::string dir = g_root + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             static_cast<std::streamsize>(bytes.size()));
}

// Puts the frames back to back with nothing in between, as on a connection: the length at the
// front of each frame is what separates it from the next.
Bytes join(const std::vector<Frame>& frames) {
    Bytes out;
    for (const Frame& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// fuzz_recv reads the size of each receive from the input's end: two 0xFF bytes ask for the
// largest, so the stream arrives in one piece.
Bytes stream(const std::vector<Frame>& frames) {
    Bytes out = join(frames);
    out.push_back(0xFF);
    out.push_back(0xFF);
    return out;
}

// Overwrites the declared length, low byte first (0x1234 becomes 0x34, 0x12), and leaves the real
// size alone. That lets a seed claim a length it does not have. The frame must hold at least two
// bytes.
Frame withLength(Frame f, uint16_t length) {
    f[0] = static_cast<uint8_t>(length);
    f[1] = static_cast<uint8_t>(length >> 8);
    return f;
}

void recvSeeds() {
    CoupleResult couple;
    couple.maleSn = 10001;
    couple.maleNick = "he";
    couple.femaleSn = 10002;
    couple.femaleNick = "she";
    couple.roomKind = 1;
    couple.gameMode = 2;
    couple.musicCode = 301;
    couple.heartPoint = 1500;
    ScoreResult score;
    score.sn = 10003;
    score.nick = "solo";
    score.roomKind = 1;
    score.gameMode = 3;
    score.musicCode = 302;
    score.score = 987654;
    // The queries ask for the same room kind, game mode and music code (1, 3, 302) as the solo
    // score above.
    ListQuery list;
    list.sn = 10003;
    list.roomKind = 1;
    list.gameMode = 3;
    list.musicCode = 302;
    ListQuery couples = list;
    couples.couple = 1;
    ListQuery extended = list;
    extended.marker = kExtendedMarker;
    MusicHeader music;
    music.userSn = 10004;

    write("fuzz_recv", "gs", stream({encodeRegister(7), encodeKeepAlive(), encodeValueRelay(1, 2, 3),
                                     encodeTaggedRelay(5, 1, 99)}));
    write("fuzz_recv", "rank_results", stream({encodeRegister(1), encodeCoupleResult(couple), encodeScoreResult(score)}));
    write("fuzz_recv", "rank_queries",
          stream({encodeListQuery(list), encodeListQuery(couples), encodeExtendedListQuery(extended)}));
    // The order follows the names: "fav" is renamed to "best" before the song 301 is added under
    // the new name, and the song is removed from "other" after the move there.
    write("fuzz_recv", "music_lists",
          stream({encodeMusicSendAll(music), encodeMusicCreate(music, "fav"), encodeMusicRename(music, "fav", "best"),
                  encodeMusicAdd(music, "best", 301), encodeMusicMove(music, "best", 301, "other"),
                  encodeMusicRemove(music, "other", 301), encodeMusicDelete(music, "best")}));
    // Framing edge cases: the longest frame, a frame split over receives of 5 bytes, and the
    // frames that end a connection.
    Frame longest = encodeKeepAlive();
    // resize fills the new bytes with zeros; withLength then makes the declared length agree with
    // the real one.
    longest.resize(kMaxRequestFrame);
    write("fuzz_recv", "longest", stream({withLength(longest, kMaxRequestFrame)}));
    Bytes split = join({encodeValueRelay(4, 5, 6), encodeValueRelay(7, 8, 9)});
    // The size is read from the last byte backwards: 0x00, then 0x04, gives 4, and the range
    // starts at 1, so the first receive takes 5 bytes.
    split.push_back(0x04);  // receives of 5 bytes
    split.push_back(0x00);
    write("fuzz_recv", "split", split);
    // Only the length field is changed here and in the next seed; the bytes that follow are those
    // of a plain keep-alive.
    write("fuzz_recv", "too_long", stream({withLength(encodeKeepAlive(), kMaxRequestFrame + 1)}));
    write("fuzz_recv", "too_short", stream({withLength(encodeKeepAlive(), 2)}));
    write("fuzz_recv", "unknown", stream({FrameWriter(4, 1).finish(), FrameWriter(1, 2).finish()}));
}

void packetSeeds() {
    // The frame first (its length is read from the input's end), then the operations.
    write("fuzz_packet", "relay", encodeValueRelay(1, 2, 3));
    write("fuzz_packet", "notice", FrameWriter(1, 8).u32(0).u32(42).str("hello").finish());
    write("fuzz_packet", "music", encodeMusicMove(MusicHeader{}, "from", 301, "to"));
}

// The target first decodes the whole input as one frame, so a file with a single frame meets its
// decoder directly, while the joined files give the splitter several frames to cut.
void gsprotocolSeeds() {
    auto couples = FrameWriter(2, 30).u32(1).u32(2).u32(3).u8(1).u8(1);
    couples.u8(0).u32(10001).str("he").u32(10002).str("she").i32(1500).u8(0).i32(1);
    // A solo row has one number and nick and a 64-bit score, where the couple row above has two of
    // each and a 32-bit value.
    auto scores = FrameWriter(2, 30).u32(1).u32(2).u32(3).u8(0).u8(1);
    scores.u8(0).u32(10003).str("solo").i64(987654).u8(0).i32(1);
    auto extended = FrameWriter(2, 31).u32(1).u32(2).u32(3).u8(31).u8(0).i32(0);
    // Three blocks of the same shape, each with one row.
    for (int block = 0; block < 3; ++block) extended.u8(1).u8(0).u32(10003).str("solo").i64(5).u8(0).i32(1);

    write("fuzz_gsprotocol", "server_info", FrameWriter(1, 7).u8(0).str("Debian GNU/Linux 12").finish());
    write("fuzz_gsprotocol", "relays",
          join({FrameWriter(1, 0).u32(1).u32(2).u32(3).finish(), FrameWriter(1, 5).i32(-1).u32(9).u8(1).finish()}));
    write("fuzz_gsprotocol", "notices",
          join({FrameWriter(1, 6).u32(0).u32(42).str("nick").finish(), FrameWriter(1, 8).u32(0).u32(0).str("hi").finish()}));
    write("fuzz_gsprotocol", "list_replies", join({couples.finish(), scores.finish()}));
    write("fuzz_gsprotocol", "extended_reply", extended.finish());
    write("fuzz_gsprotocol", "music_replies",
          join({FrameWriter(3, 0).i32(7).u32(1).u32(10004).u8(2).u8(0).str("fav").u16(0).u8(1).str("best").u16(0).finish(),
                FrameWriter(3, 4).i32(7).u32(1).u32(10004).i32(2).str("fav").u16(2).u16(301).u16(302).finish(),
                FrameWriter(3, 3).i32(7).u32(1).u32(10004).i32(1).str("fav").str("best").finish(),
                FrameWriter(3, 6).i32(7).u32(1).u32(10004).i32(1).str("a").u32(301).str("b").finish()}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    ::mkdir(g_root.c_str(), 0755);
    recvSeeds();
    packetSeeds();
    gsprotocolSeeds();
    return 0;
}
