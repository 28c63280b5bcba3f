/*
 * Pins the wire format of the client's protocol code in both directions without a network.
 * Requests are encoded and compared with literal bytes, while replies are built with FrameWriter
 * or written as hex and passed to the decoders. A frame starts with a little-endian 16-bit length
 * that counts the whole frame, then a category and usually a sub-opcode. Many cases cut a frame or
 * falsify its length, since decoders must keep what arrived, clear complete and read no further.
 * The last test feeds FrameSplitter a byte stream in pieces.
 */
#include "tools/GsProtocol.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace gsclient;

namespace {

// Each pass reads up to two hex digits, and %n stores how many characters that took so that text
// can move on. %n does not add to sscanf's return value, hence the comparison with 1. The loop
// ends at the end of the string or at the first character that is no hex digit.
Frame hex(const char* text) {
    Frame f;
    unsigned v;
    int used;
    while (std::sscanf(text, " %2x%n", &v, &used) == 1) {
        f.push_back(static_cast<uint8_t>(v));
        text += used;
    }
    return f;
}

// Frames are compared as text so that a failed expectation prints both sides in the notation of
// the expected strings.
std::string dump(const Frame& f) {
    std::string s;
    // Two digits, a space and the terminating zero just fit.
    char b[4];
    for (uint8_t c : f) {
        std::snprintf(b, sizeof b, "%02x ", c);
        s += b;
    }
    return s;
}

// Takes the frame by value, so the caller's stays whole. The length word is left as it was and
// still promises the full size, which is what a truncated frame looks like.
Frame cut(Frame f, size_t n) {
    f.resize(n);
    return f;
}

// A blank place as the server sends it: position 255, SN 0, the empty-place nickname.
const std::string kBlankNick = "虚位以待";

// Goes out as three 32-bit fields after the four header bytes: 00 00 00 00, 09 00 00 00, e9 03 00
// 00 (1001 is 0x3e9).
const MusicHeader kMh{0, 9, 1001};

TEST(GsProtocolTest, RequestsEncodeToTheExactWireBytes) {
    // Distinct values in neighbouring fields make a swapped order visible. Traced: 305 is 0x131
    // and takes two bytes, 31 01, while 880 is 0x370 and takes four, 70 03 00 00. The total is 50
    // bytes, hence the length word 32 00.
    CoupleResult couple{1, 2, 3, 4, 5, 1001, "AB", 1002, "C", 0x10, 1, 305, 880, 1, 0};
    // The score of -2 fills eight bytes, fe followed by seven ff, which proves that it is sent as
    // a signed 64-bit number.
    ScoreResult score{0, 7, 1001, "Al", 0x10, 2, 305, -2, 0, 1};
    ListQuery plain{1, 2, 1001, 0x10, 1, 305, 1, 0, 0};
    // The last three values differ from the plain query's, so their widths show in the bytes: 00,
    // then ff ff for 0xFFFF, then 01. Both queries are 27 bytes long and have sub-opcodes 1e and
    // 1f.
    ListQuery extended{1, 2, 1001, 0x10, 1, 305, 0, 0xFFFF, 1};
    struct Case {
        const char* name;
        Frame actual;
        const char* expected;
    } cases[] = {
        {"value relay", encodeValueRelay(1, 2, 3), "10 00 01 00 01 00 00 00 02 00 00 00 03 00 00 00"},
        {"register", encodeRegister(7), "08 00 01 01 07 00 00 00"},
        {"keep-alive", encodeKeepAlive(), "04 00 01 03"},
        {"tagged relay", encodeTaggedRelay(500, 1, 99), "0d 00 01 05 63 00 00 00 f4 01 00 00 01"},
        {"couple result", encodeCoupleResult(couple),
         "32 00 02 0a 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 e9 03 00 00 02 41 42"
         " ea 03 00 00 01 43 10 00 00 00 01 31 01 70 03 00 00 01 00"},
        {"score result", encodeScoreResult(score),
         "24 00 02 0b 00 00 00 00 07 00 00 00 e9 03 00 00 02 41 6c 10 00 00 00 02 31 01"
         " fe ff ff ff ff ff ff ff 00 01"},
        {"list query", encodeListQuery(plain),
         "1b 00 02 1e 01 00 00 00 02 00 00 00 e9 03 00 00 10 00 00 00 01 31 01 01 00 00 00"},
        {"extended list query", encodeExtendedListQuery(extended),
         "1b 00 02 1f 01 00 00 00 02 00 00 00 e9 03 00 00 10 00 00 00 01 31 01 00 ff ff 01"},
        {"send all lists", encodeMusicSendAll(kMh), "10 00 03 00 00 00 00 00 09 00 00 00 e9 03 00 00"},
        {"create list", encodeMusicCreate(kMh, "fav"),
         "14 00 03 01 00 00 00 00 09 00 00 00 e9 03 00 00 03 66 61 76"},
        {"delete list", encodeMusicDelete(kMh, "fav"),
         "14 00 03 02 00 00 00 00 09 00 00 00 e9 03 00 00 03 66 61 76"},
        {"rename list", encodeMusicRename(kMh, "a", "bc"),
         "15 00 03 03 00 00 00 00 09 00 00 00 e9 03 00 00 01 61 02 62 63"},
        {"add song", encodeMusicAdd(kMh, "a", 305),
         "16 00 03 04 00 00 00 00 09 00 00 00 e9 03 00 00 01 61 31 01 00 00"},
        {"remove song", encodeMusicRemove(kMh, "a", 305),
         "16 00 03 05 00 00 00 00 09 00 00 00 e9 03 00 00 01 61 31 01 00 00"},
        {"move song", encodeMusicMove(kMh, "a", 305, "b"),
         "18 00 03 06 00 00 00 00 09 00 00 00 e9 03 00 00 01 61 31 01 00 00 01 62"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump(c.actual), dump(hex(c.expected))) << c.name;
}

TEST(GsProtocolTest, LongTextIsCutTo255BytesWithAMatchingLengthByte) {
    // 300 characters cannot be counted by a one-byte length. The cut frame has 4 header bytes, 12
    // of the music header, the length byte at offset 16 and 255 of text: 272 in all, so the length
    // word needs both of its bytes.
    Frame f = encodeMusicCreate(kMh, std::string(300, 'x'));
    ASSERT_EQ(f.size(), 16u + 1 + 255);
    EXPECT_EQ(frameLength(f), f.size());
    EXPECT_EQ(f[16], 255);
    EXPECT_EQ(f.back(), 'x');
}

TEST(GsProtocolTest, GsNoticesDecodeAndShortFramesReadAsZero) {
    auto info = decodeServerInfo(hex("0b 00 01 07 00 05 4c 69 6e 75 78"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "Linux");
    EXPECT_TRUE(info->complete);

    // The length word promises 11 bytes, only 8 arrived: the text stops at the end of the bytes.
    info = decodeServerInfo(hex("0b 00 01 07 00 05 4c 69"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "Li");
    EXPECT_FALSE(info->complete);
    // The length word says 8 while more bytes follow: nothing past the frame is read.
    info = decodeServerInfo(hex("08 00 01 07 00 05 4c 69 6e 75 78"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, "Li");
    EXPECT_FALSE(info->complete);

    // The same four ff bytes are unsigned here but read as -1 in the signed gsNo of the tagged
    // relay below.
    auto relay = decodeValueRelay(hex("10 00 01 00 01 00 00 00 02 00 00 00 ff ff ff ff"));
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->a, 1u);
    EXPECT_EQ(relay->b, 2u);
    EXPECT_EQ(relay->c, 0xffffffffu);

    auto tagged = decodeTaggedRelay(hex("0d 00 01 05 ff ff ff ff f4 01 00 00 01"));
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->gsNo, -1);
    EXPECT_EQ(tagged->value, 500u);
    EXPECT_EQ(tagged->flag, 1);
    EXPECT_TRUE(tagged->complete);
    // Ten bytes hold the header, gsNo and two of the four bytes of value. Those two would make 500
    // if they were used, yet value must read as 0.
    tagged = decodeTaggedRelay(hex("0a 00 01 05 02 00 00 00 f4 01"));
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->gsNo, 2);
    EXPECT_EQ(tagged->value, 0u);  // half a field is no field
    EXPECT_FALSE(tagged->complete);

    Frame kick = FrameWriter(1, 6).u32(0).u32(1001).str(kBlankNick).finish();
    auto notice = decodePlayerNotice(kick);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->subOpcode, 6);
    EXPECT_EQ(notice->sn, 1001u);
    EXPECT_EQ(notice->text, kBlankNick);
    // A zero byte inside a text ends it, as the server reads texts.
    notice = decodePlayerNotice(hex("10 00 01 08 00 00 00 00 05 00 00 00 03 68 00 69"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->subOpcode, 8);
    EXPECT_EQ(notice->text, "h");
    // Completeness depends on the bytes present, not on the text kept: all three announced bytes
    // arrived, although only the one before the zero was taken.
    EXPECT_TRUE(notice->complete);

    // A frame of another kind gives an empty optional, whereas the cut frames above still give a
    // result with complete false.
    EXPECT_FALSE(decodeValueRelay(hex("04 00 01 03")));
}

// Builds a couple list reply that has ten places however few are filled, as the count byte says
// 10. Place i gets male SN 100 + i, female SN 200 + i and 900 - i heart points, so a test can tell
// from any value which entry it came from. The result comes after the last entry, so it is only
// read correctly if every entry before it was.
Frame coupleListReply(int filled, int32_t result) {
    FrameWriter w(2, 30);
    w.u32(11).u32(22).u32(1001).u8(1).u8(10);
    for (int i = 0; i < 10; ++i) {
        if (i < filled) w.u8(i).u32(100 + i).str("m" + std::to_string(i)).u32(200 + i).str("f").i32(900 - i).u8(i & 1);
        else w.u8(255).u32(0).str(kBlankNick).u32(0).str(kBlankNick).i32(0).u8(0);
    }
    w.i32(result);
    return w.finish();
}

TEST(GsProtocolTest, ListReplyDecodesTenEntriesAndTheResult) {
    auto r = decodeListReply(coupleListReply(3, 1));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->ref1, 11u);
    EXPECT_EQ(r->ref2, 22u);
    EXPECT_EQ(r->sn, 1001u);
    EXPECT_EQ(r->family, 1);
    EXPECT_EQ(r->list.count, 10);
    ASSERT_EQ(r->list.couples.size(), 10u);
    EXPECT_TRUE(r->list.scores.empty());
    EXPECT_EQ(r->list.couples[2].position, 2);
    EXPECT_EQ(r->list.couples[2].maleSn, 102u);
    EXPECT_EQ(r->list.couples[2].maleNick, "m2");
    EXPECT_EQ(r->list.couples[2].femaleSn, 202u);
    EXPECT_EQ(r->list.couples[2].heartPoint, 898);
    EXPECT_EQ(r->list.couples[1].mid, 1);
    EXPECT_EQ(r->list.couples[3].position, 255);
    EXPECT_EQ(r->list.couples[3].femaleNick, kBlankNick);
    EXPECT_EQ(r->list.result, 1);

    FrameWriter w(2, 30);
    // The family byte 0 selects score entries, where the helper's 1 selects couples; only the
    // matching vector is filled.
    w.u32(0).u32(0).u32(5).u8(0).u8(10);
    // -(2^40) does not fit in 32 bits, and its low half is zero, so a decoder that read only four
    // bytes would lose the value and misplace everything after it.
    for (int i = 0; i < 10; ++i) w.u8(255).u32(0).str(kBlankNick).i64(-(int64_t(1) << 40)).u8(0);
    auto s = decodeListReply(w.i32(-5).finish());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->list.scores.size(), 10u);
    EXPECT_TRUE(s->list.couples.empty());
    EXPECT_EQ(s->list.scores[9].score, -(int64_t(1) << 40));
    EXPECT_EQ(s->list.result, -5);
}

TEST(GsProtocolTest, TruncatedListReplyKeepsWhatArrivedAndReadsNoFurther) {
    Frame whole = coupleListReply(10, 1);
    // header 4 + refs/sn 12 + family 1 + count 1, then entries of 1+4+3+4+2+4+1 = 19 bytes
    size_t entry = 19, start = 18;
    // Cuts at 18 + 57 + 7 = 82 bytes. The seven bytes of the fourth entry are its position, the
    // four of the male SN, the nickname's length and its first letter.
    Frame shortBytes = cut(whole, start + 3 * entry + 7);  // the fourth entry ends inside the male nickname
    // The opposite case: all bytes are there, but the length word says 82. Both must decode alike,
    // because the smaller of the two limits ends the reading.
    Frame shortWord = whole;
    shortWord[0] = static_cast<uint8_t>(shortBytes.size());
    shortWord[1] = static_cast<uint8_t>(shortBytes.size() >> 8);
    for (const Frame& f : {shortBytes, shortWord}) {
        auto r = decodeListReply(f);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->complete);
        // The begun fourth entry is kept with the fields that arrived; those after the cut, and
        // the result, stay zero.
        ASSERT_EQ(r->list.couples.size(), 4u);
        EXPECT_EQ(r->list.couples[3].maleSn, 103u);
        EXPECT_EQ(r->list.couples[3].maleNick, "m");
        EXPECT_EQ(r->list.couples[3].femaleSn, 0u);
        EXPECT_EQ(r->list.result, 0);
    }
    // Only the header: no entries, nothing invented.
    auto r = decodeListReply(cut(whole, 10));
    ASSERT_TRUE(r);
    // Ten bytes reach only into the second reference, so the SN that follows it was never read.
    EXPECT_EQ(r->sn, 0u);
    EXPECT_TRUE(r->list.couples.empty());
    EXPECT_FALSE(r->complete);
}

TEST(GsProtocolTest, EveryPrefixOfAReplyDecodesWithinItsBytes) {
    // Each prefix is copied into an allocation of exactly its size, so that a read past it is
    // caught by the address sanitizer build.
    Frame replies[] = {
        coupleListReply(4, 1),
        FrameWriter(1, 7).u8(0).str("Linux").finish(),
        FrameWriter(1, 6).u32(0).u32(7).str("nick").finish(),
        FrameWriter(3, 0).i32(1).u32(2).u32(3).u8(1).u8(0).str("a").u16(0).finish(),
        FrameWriter(3, 4).i32(1).u32(2).u32(3).i32(2).str("a").u16(2).u16(5).u16(6).finish(),
        FrameWriter(3, 6).i32(1).u32(2).u32(3).i32(1).str("a").u32(5).str("b").finish(),
    };
    for (const Frame& whole : replies) {
        // Starts at the empty frame and stops one byte short of the whole, so no prefix may count
        // as complete.
        for (size_t n = 0; n < whole.size(); ++n) {
            Frame prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            Message m = decode(prefix);
            std::visit(
                [&](const auto& v) {
                    // Compiled per alternative of Message: one without a complete member drops the
                    // check instead of failing to build.
                    if constexpr (requires { v.complete; }) {
                        EXPECT_FALSE(v.complete) << n;
                    }
                },
                m);
        }
    }
}

TEST(GsProtocolTest, ExtendedReplyDecodesThreeBlocks) {
    FrameWriter w(2, 31);
    w.u32(1).u32(2).u32(1001).u8(31).u8(0).i32(0);
    // The blocks follow one another as total, month and week, each with its own count, ten entries
    // and result. The three different results show that none is taken for another, and a block
    // with a negative result still carries its ten entries, here with SN 0.
    for (int32_t result : {1, -4, -5}) {
        w.u8(10);
        for (int i = 0; i < 10; ++i) w.u8(i).u32(result == 1 ? 500 + i : 0).str("n").i64(1000 - i).u8(0);
        w.i32(result);
    }
    auto r = decodeExtendedListReply(w.finish());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->markerByte, 31);
    EXPECT_EQ(r->family, 0);
    EXPECT_EQ(r->sn, 1001u);
    EXPECT_EQ(r->total.result, 1);
    EXPECT_EQ(r->month.result, -4);
    EXPECT_EQ(r->week.result, -5);
    ASSERT_EQ(r->week.scores.size(), 10u);
    EXPECT_EQ(r->total.scores[4].sn, 504u);
    EXPECT_EQ(r->week.scores[9].score, 991);
}

TEST(GsProtocolTest, MusicRepliesAreToldApartBySubOpcodeAndValue) {
    // Returns the writer unfinished, so each case appends its own payload before finish() closes
    // the frame.
    auto header = [](uint8_t op) {
        FrameWriter w(3, op);
        w.i32(-1).u32(9).u32(1001);
        return w;
    };
    Message summary = decode(header(0).u8(2).u8(0).str("a").u16(0).u8(1).str("bc").u16(0).finish());
    ASSERT_TRUE(std::holds_alternative<MusicSummary>(summary));
    const auto& s = std::get<MusicSummary>(summary);
    EXPECT_EQ(s.header.gsNo, -1);
    EXPECT_EQ(s.header.userSn, 1001u);
    ASSERT_EQ(s.lists.size(), 2u);
    EXPECT_EQ(s.lists[1].index, 1);
    EXPECT_EQ(s.lists[1].name, "bc");

    // A list's content and the answer to adding a song share sub-opcode 4. The number after the
    // header tells them apart: 2 means content with a count and 16-bit codes, 1 below means a
    // result with one 32-bit code.
    Message content = decode(header(4).i32(2).str("a").u16(3).u16(305).u16(7).u16(65535).finish());
    ASSERT_TRUE(std::holds_alternative<MusicListContent>(content));
    const auto& c = std::get<MusicListContent>(content);
    EXPECT_EQ(c.name, "a");
    EXPECT_EQ(c.codes, (std::vector<uint16_t>{305, 7, 65535}));

    Message added = decode(header(4).i32(1).str("a").u32(305).finish());
    ASSERT_TRUE(std::holds_alternative<MusicResult>(added));
    EXPECT_EQ(std::get<MusicResult>(added).result, 1);
    EXPECT_EQ(std::get<MusicResult>(added).musicCode, 305u);

    auto moved = decodeMusicResult(header(6).i32(-2).str("a").u32(305).str("b").finish());
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->op, 6);
    EXPECT_EQ(moved->result, -2);
    EXPECT_EQ(moved->name, "a");
    EXPECT_EQ(moved->name2, "b");
    // A rename answer has its second name directly after the first, with no song code between them
    // as in the move answer, so musicCode stays 0.
    auto renamed = decodeMusicResult(header(3).i32(0).str("a").str("b").finish());
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name2, "b");
    EXPECT_EQ(renamed->musicCode, 0u);

    // A content packet cut inside its codes keeps the codes that arrived whole.
    Frame list = header(4).i32(2).str("a").u16(3).u16(305).u16(7).u16(8).finish();
    // The three bytes removed are the code 8 and the upper half of 7, which leaves 305 as the only
    // whole code.
    auto shortList = decodeMusicListContent(cut(list, list.size() - 3));
    ASSERT_TRUE(shortList);
    EXPECT_EQ(shortList->codes, (std::vector<uint16_t>{305}));
    EXPECT_FALSE(shortList->complete);
    // A summary that announces more lists than the frame holds.
    auto shortSummary = decodeMusicSummary(header(0).u8(5).u8(0).str("a").u16(0).finish());
    ASSERT_TRUE(shortSummary);
    // count repeats what the server announced, while lists holds what arrived, so code that walks
    // the lists must go by lists.size().
    EXPECT_EQ(shortSummary->count, 5);
    EXPECT_EQ(shortSummary->lists.size(), 1u);
    EXPECT_FALSE(shortSummary->complete);
}

TEST(GsProtocolTest, FramesOfNoKnownKindStayWhole) {
    // In order: a frame too short for a sub-opcode, an unknown category 4, an unknown sub-opcode 9
    // in category 1, and a bare list reply header.
    for (const char* bytes : {"03 00 01", "04 00 04 01", "05 00 01 09 00", "04 00 02 1e"}) {
        Frame f = hex(bytes);
        Message m = decode(f);
        if (frameCategory(f) == 2) {
            // A list reply of only a header still is one, with every field zero.
            ASSERT_TRUE(std::holds_alternative<ListReply>(m)) << bytes;
            EXPECT_FALSE(std::get<ListReply>(m).complete);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<UnknownFrame>(m)) << bytes;
        EXPECT_EQ(std::get<UnknownFrame>(m).bytes, f);
    }
}

TEST(GsProtocolTest, SplitterCutsJoinedAndSplitFrames) {
    Frame a = encodeKeepAlive(), b = encodeRegister(7), c = encodeValueRelay(1, 2, 3), d = encodeMusicCreate(kMh, "fav");
    Frame stream;
    for (const Frame* f : {&a, &b, &c, &d}) stream.insert(stream.end(), f->begin(), f->end());
    // The frames take 4, 8, 16 and 20 bytes, 48 in all, so the first feed ends after 38, in the
    // middle of the last frame.
    size_t half = stream.size() - d.size() / 2;

    FrameSplitter s;
    s.feed(stream.data(), half);
    EXPECT_EQ(s.next(), a);
    EXPECT_EQ(s.next(), b);
    EXPECT_EQ(s.next(), c);
    EXPECT_FALSE(s.next());
    // An unsuccessful next() must leave the 10 bytes of the unfinished frame buffered, or the
    // second feed could not complete it.
    EXPECT_EQ(s.pending(), d.size() - d.size() / 2);
    s.feed(stream.data() + half, stream.size() - half);
    EXPECT_EQ(s.next(), d);
    EXPECT_FALSE(s.next());

    FrameSplitter bytewise;
    for (size_t i = 0; i < d.size(); ++i) {
        // Asked before every byte, including when only half of the length word is there, the
        // splitter must neither return a frame early nor lose its place.
        EXPECT_FALSE(bytewise.next()) << i;
        bytewise.feed(&d[i], 1);
    }
    EXPECT_EQ(bytewise.next(), d);
    EXPECT_EQ(bytewise.pending(), 0u);

    // Lengths 2, 0 and 1 cannot cover the length word and the category. Two bytes are enough to
    // see that, as the second case shows, and malformed() tells this state from merely waiting for
    // more.
    for (const char* bad : {"02 00 01 03", "00 00", "01 00 05"}) {
        FrameSplitter m;
        Frame f = hex(bad);
        m.feed(f.data(), f.size());
        EXPECT_FALSE(m.next()) << bad;
        EXPECT_TRUE(m.malformed()) << bad;
    }
    // Length 3 is the smallest accepted: a length word and a category without a sub-opcode.
    FrameSplitter three;
    Frame f3 = hex("03 00 01");
    three.feed(f3.data(), f3.size());
    EXPECT_EQ(three.next(), f3);
}

}  // namespace
