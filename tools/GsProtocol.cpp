/*
 * Turns request structs into length-prefixed byte frames, cuts a received byte stream back into
 * frames, and decodes those frames into reply structs. An encoder chains fields onto a
 * FrameWriter, whose finish() fills in the length. On the way back, bytes go through
 * FrameSplitter::feed and next, and each frame is then given to decode or to one decoder, which
 * reads it with a FrameReader. The order of the calls in each chain or decoder is the wire layout,
 * so swapping two lines changes the protocol. The reader's cursor and its completeness flag carry
 * through the helpers of a decoder, so a cut early in a frame also shows in the fields after it.
 */
#include "tools/GsProtocol.h"

#include <algorithm>
#include <cstring>

namespace gsclient {

namespace {

// Writes sizeof(T) bytes, lowest first, whatever the host's byte order: a uint16_t 0x1234 becomes
// 34 12. The type of the argument therefore fixes the field's width on the wire.
template <typename T>
void appendLe(Frame& buf, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) buf.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

// The caller must guarantee sizeof(T) readable bytes at p. Each byte is widened to 64 bits before
// the shift, since shifting a promoted int by 32 or more would be undefined.
template <typename T>
T loadLe(const uint8_t* p) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

}  // namespace

// ---- FrameWriter / FrameReader ---------------------------------------------------------------

FrameWriter::FrameWriter(uint8_t category, uint8_t subOpcode) : buf_{0, 0, category, subOpcode} {}

FrameWriter& FrameWriter::u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
}
FrameWriter& FrameWriter::u16(uint16_t v) {
    appendLe(buf_, v);
    return *this;
}
FrameWriter& FrameWriter::u32(uint32_t v) {
    appendLe(buf_, v);
    return *this;
}
FrameWriter& FrameWriter::i64(int64_t v) {
    appendLe(buf_, static_cast<uint64_t>(v));
    return *this;
}
// The cut keeps the length byte and the bytes in step: for 300 bytes the length byte alone would
// wrap to 44, and a reader would take the other 256 bytes for the next fields.
FrameWriter& FrameWriter::str(const std::string& text) {
    size_t n = std::min<size_t>(text.size(), 255);
    buf_.push_back(static_cast<uint8_t>(n));
    buf_.insert(buf_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
}
FrameWriter& FrameWriter::bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    return *this;
}
// Works on a copy, so the writer can be extended and finished again. The length includes the four
// header bytes, so a frame without fields starts with 04 00.
Frame FrameWriter::finish() const {
    Frame f = buf_;
    auto len = static_cast<uint16_t>(f.size());
    f[0] = static_cast<uint8_t>(len);
    f[1] = static_cast<uint8_t>(len >> 8);
    return f;
}

// Keeps only a pointer, so the bytes must outlive the reader. With 10 bytes given, a length word
// of 6 ends reading at 6, and one of 20 ends it at 10.
FrameReader::FrameReader(const uint8_t* data, size_t size) : data_(data), end_(size) {
    if (size >= 2) end_ = std::min<size_t>(size, loadLe<uint16_t>(data));
    else end_ = 0;
    if (end_ > 2) category_ = data[2];
    if (end_ > 3) sub_ = data[3];
    // Keeps pos_ at or below end_ even for frames shorter than a header; remaining() and take()
    // subtract the two as unsigned values and would wrap otherwise.
    pos_ = std::min<size_t>(4, end_);
}

// A field is read whole or not at all. With 3 bytes left, a u32 gives 0 and the cursor jumps to
// the end, so the following fields read as zero too instead of picking up the leftover bytes.
// Callers can ignore the return value because out is filled either way.
bool FrameReader::take(void* out, size_t n) {
    if (end_ - pos_ < n) {
        std::memset(out, 0, n);
        pos_ = end_;
        complete_ = false;
        return false;
    }
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
}

uint8_t FrameReader::u8() {
    uint8_t v;
    take(&v, 1);
    return v;
}
uint16_t FrameReader::u16() {
    uint8_t b[2];
    take(b, 2);
    return loadLe<uint16_t>(b);
}
uint32_t FrameReader::u32() {
    uint8_t b[4];
    take(b, 4);
    return loadLe<uint32_t>(b);
}
int64_t FrameReader::i64() {
    uint8_t b[8];
    take(b, 8);
    return static_cast<int64_t>(loadLe<uint64_t>(b));
}
// A text cut by the end of the frame keeps the bytes that are there and marks the reader
// incomplete. The cursor moves by the length byte, not by the zero: for length 5 and "ab", zero,
// "cd", the result is "ab" and the next field starts after "cd".
std::string FrameReader::str() {
    size_t n = u8();
    if (end_ - pos_ < n) {
        complete_ = false;
        n = end_ - pos_;
    }
    const auto* p = data_ + pos_;
    pos_ += n;
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, n));
    return std::string(reinterpret_cast<const char*>(p), zero ? static_cast<size_t>(zero - p) : n);
}

uint16_t frameLength(const Frame& f) { return f.size() >= 2 ? loadLe<uint16_t>(f.data()) : 0; }

// ---- FrameSplitter ---------------------------------------------------------------------------

void FrameSplitter::feed(const uint8_t* data, size_t n) {
    if (malformed_) return;
    // Consumed bytes are dropped only once they make up about half the buffer, so an erase moves
    // roughly no more bytes than it frees. With 100 bytes held, nothing moves at start_ 40, while
    // at 60 the last 40 move to the front.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
}

// One feed can complete several frames, so call this until it returns nothing. After 04 00 01 03
// 05 00 the first call returns the four-byte frame; the second sees a length of 5 with 2 bytes
// pending and leaves start_ alone until more arrives.
std::optional<Frame> FrameSplitter::next() {
    if (malformed_ || pending() < 2) return std::nullopt;
    uint16_t len = loadLe<uint16_t>(buf_.data() + start_);
    // A length of 0 would never advance start_. A length of 3 passes, although such a frame has no
    // sub-opcode.
    if (len < 3) {
        malformed_ = true;
        return std::nullopt;
    }
    if (pending() < len) return std::nullopt;
    auto first = buf_.begin() + static_cast<std::ptrdiff_t>(start_);
    Frame f(first, first + len);
    start_ += len;
    return f;
}

// ---- requests --------------------------------------------------------------------------------

Frame encodeValueRelay(uint32_t a, uint32_t b, uint32_t c) {
    return FrameWriter(kCatGs, 0).u32(a).u32(b).u32(c).finish();
}
Frame encodeRegister(uint32_t gsNo) { return FrameWriter(kCatGs, 1).u32(gsNo).finish(); }
Frame encodeKeepAlive() { return FrameWriter(kCatGs, 3).finish(); }
// word1 is the last parameter, so that it can default, but the first field on the wire.
Frame encodeTaggedRelay(uint32_t value, uint8_t flag, uint32_t word1) {
    return FrameWriter(kCatGs, 5).u32(word1).u32(value).u8(flag).finish();
}

// Nothing is padded, so every field after the first nickname shifts with its length; with both
// nicknames empty the frame is 47 bytes.
Frame encodeCoupleResult(const CoupleResult& r) {
    return FrameWriter(kCatRank, 10)
        .u32(r.word1).u32(r.maleRef).u32(r.word3).u32(r.femaleRef).u32(r.word5)
        .u32(r.maleSn).str(r.maleNick).u32(r.femaleSn).str(r.femaleNick)
        .u32(r.roomKind).u8(r.gameMode).u16(r.musicCode).u32(r.heartPoint)
        .u8(r.midMode).u8(r.teamMode)
        .finish();
}

Frame encodeScoreResult(const ScoreResult& r) {
    return FrameWriter(kCatRank, 11)
        .u32(r.word1).u32(r.ref).u32(r.sn).str(r.nick)
        .u32(r.roomKind).u8(r.gameMode).u16(r.musicCode).i64(r.score)
        .u8(r.midMode).u8(r.teamMode)
        .finish();
}

namespace {
// Both queries are 27 bytes long and differ only in the sub-opcode. The marker is sent as given;
// Client::extendedListQuery is what forces it to kExtendedMarker.
Frame encodeQuery(uint8_t sub, const ListQuery& q) {
    return FrameWriter(kCatRank, sub)
        .u32(q.ref1).u32(q.ref2).u32(q.sn).u32(q.roomKind).u8(q.gameMode).u16(q.musicCode)
        .u8(q.couple).u16(q.marker).u8(q.teamMode)
        .finish();
}
// Returns the unfinished writer so that each operation can append its own fields behind the shared
// 12 bytes.
FrameWriter music(uint8_t op, const MusicHeader& h) {
    FrameWriter w(kCatMusic, op);
    w.u32(h.word1).u32(h.ref).u32(h.userSn);
    return w;
}
}  // namespace

Frame encodeListQuery(const ListQuery& q) { return encodeQuery(30, q); }
Frame encodeExtendedListQuery(const ListQuery& q) { return encodeQuery(31, q); }

Frame encodeMusicSendAll(const MusicHeader& h) { return music(kMusicSendAll, h).finish(); }
Frame encodeMusicCreate(const MusicHeader& h, const std::string& name) {
    return music(kMusicCreate, h).str(name).finish();
}
Frame encodeMusicDelete(const MusicHeader& h, const std::string& name) {
    return music(kMusicDelete, h).str(name).finish();
}
Frame encodeMusicRename(const MusicHeader& h, const std::string& oldName, const std::string& newName) {
    return music(kMusicRename, h).str(oldName).str(newName).finish();
}
Frame encodeMusicAdd(const MusicHeader& h, const std::string& name, uint32_t musicCode) {
    return music(kMusicAdd, h).str(name).u32(musicCode).finish();
}
Frame encodeMusicRemove(const MusicHeader& h, const std::string& name, uint32_t musicCode) {
    return music(kMusicRemove, h).str(name).u32(musicCode).finish();
}
Frame encodeMusicMove(const MusicHeader& h, const std::string& source, uint32_t musicCode,
                      const std::string& target) {
    return music(kMusicMove, h).str(source).u32(musicCode).str(target).finish();
}

// ---- replies ---------------------------------------------------------------------------------

namespace {

// A missing sub-opcode reads as 0, so a three-byte frame of category 1 or 3 matches sub-opcode 0
// here. decode() screens such frames out; a direct call to the decoder returns a zeroed result
// with complete false.
bool is(const FrameReader& r, uint8_t category, uint8_t sub) {
    return r.category() == category && r.subOpcode() == sub;
}

/// At most as many entries as the count byte says; an entry cut by the end of the frame is kept
/// with its missing fields zero, entries that would start past the end are left out rather than
/// invented as zeros.
ListBlock readBlock(FrameReader& r, bool couples) {
    ListBlock b;
    b.count = r.u8();
    // If the count is 3 and the frame ends inside the second entry, two entries are kept, the loop
    // stops, and result reads as 0.
    for (int i = 0; i < b.count && r.remaining() > 0; ++i) {
        if (couples) {
            CoupleEntry e;
            e.position = r.u8();
            e.maleSn = r.u32();
            e.maleNick = r.str();
            e.femaleSn = r.u32();
            e.femaleNick = r.str();
            e.heartPoint = r.i32();
            e.mid = r.u8();
            b.couples.push_back(std::move(e));
        } else {
            ScoreEntry e;
            e.position = r.u8();
            e.sn = r.u32();
            e.nick = r.str();
            e.score = r.i64();
            e.mid = r.u8();
            b.scores.push_back(std::move(e));
        }
    }
    if (b.couples.size() + b.scores.size() < b.count) r.markIncomplete();
    b.result = r.i32();
    return b;
}

MusicReplyHeader readMusicHeader(FrameReader& r) {
    MusicReplyHeader h;
    h.gsNo = r.i32();
    h.ref = r.u32();
    h.userSn = r.u32();
    return h;
}

/// The per-list packet of send all: 3,4 whose first int32 after the header is 2.
bool isListContent(const Frame& f) {
    // Uses a reader of its own, so the calling decoder still starts at the first field.
    FrameReader r(f);
    if (!is(r, kCatMusic, kMusicAdd)) return false;
    readMusicHeader(r);
    int32_t v = r.i32();
    return r.complete() && v == 2;
}

}  // namespace

std::optional<ServerInfo> decodeServerInfo(const Frame& f) {
    FrameReader r(f);
    if (!is(r, kCatGs, 7)) return std::nullopt;
    ServerInfo m;
    m.zero = r.u8();
    m.description = r.str();
    m.complete = r.complete();
    return m;
}

std::optional<ValueRelay> decodeValueRelay(const Frame& f) {
    FrameReader r(f);
    if (!is(r, kCatGs, 0)) return std::nullopt;
    ValueRelay m;
    m.a = r.u32();
    m.b = r.u32();
    m.c = r.u32();
    m.complete = r.complete();
    return m;
}

std::optional<TaggedRelay> decodeTaggedRelay(const Frame& f) {
    FrameReader r(f);
    if (!is(r, kCatGs, 5)) return std::nullopt;
    TaggedRelay m;
    m.gsNo = r.i32();
    m.value = r.u32();
    m.flag = r.u8();
    m.complete = r.complete();
    return m;
}

std::optional<PlayerNotice> decodePlayerNotice(const Frame& f) {
    FrameReader r(f);
    if (!is(r, kCatGs, 6) && !is(r, kCatGs, 8)) return std::nullopt;
    PlayerNotice m;
    m.subOpcode = r.subOpcode();
    m.zero = r.u32();
    m.sn = r.u32();
    m.text = r.str();
    m.complete = r.complete();
    return m;
}

std::optional<ListReply> decodeListReply(const Frame& f) {
    FrameReader r(f);
    if (!is(r, kCatRank, 30)) return std::nullopt;
    ListReply m;
    m.ref1 = r.u32();
    m.ref2 = r.u32();
    m.sn = r.u32();
    m.family = r.u8();
    // The family picks the entry layout and must be read first. It is one byte here but four in
    // the extended reply.
    m.list = readBlock(r, m.family != 0);
    m.complete = r.complete();
    return m;
}

std::optional<ExtendedListReply> decodeExtendedListReply(const Frame& f) {
    FrameReader r(f);
    if (!is(r, kCatRank, 31)) return std::nullopt;
    ExtendedListReply m;
    m.ref1 = r.u32();
    m.ref2 = r.u32();
    m.sn = r.u32();
    m.markerByte = r.u8();
    m.zeroByte = r.u8();
    m.family = r.i32();
    // The three blocks follow one another on the same reader, so a cut in one leaves the later
    // ones with count 0.
    m.total = readBlock(r, m.family != 0);
    m.month = readBlock(r, m.family != 0);
    m.week = readBlock(r, m.family != 0);
    m.complete = r.complete();
    return m;
}

std::optional<MusicSummary> decodeMusicSummary(const Frame& f) {
    FrameReader r(f);
    if (!is(r, kCatMusic, kMusicSendAll)) return std::nullopt;
    MusicSummary m;
    m.header = readMusicHeader(r);
    m.count = r.u8();
    for (int i = 0; i < m.count && r.remaining() > 0; ++i) {
        MusicSummary::Item item;
        item.index = r.u8();
        item.name = r.str();
        item.zero = r.u16();
        m.lists.push_back(std::move(item));
    }
    // Needed because no read fails when the frame ends exactly between two items, for example
    // after the second of three.
    if (m.lists.size() < m.count) r.markIncomplete();
    m.complete = r.complete();
    return m;
}

std::optional<MusicListContent> decodeMusicListContent(const Frame& f) {
    if (!isListContent(f)) return std::nullopt;
    FrameReader r(f);
    MusicListContent m;
    m.header = readMusicHeader(r);
    // Skips the value 2 that isListContent has already checked.
    r.i32();
    m.name = r.str();
    m.count = r.u16();
    // A single leftover byte is not turned into a zero code: with count 3 and 5 bytes left, two
    // codes are kept and the result is marked incomplete.
    for (int i = 0; i < m.count && r.remaining() >= 2; ++i) m.codes.push_back(r.u16());
    if (m.codes.size() < m.count) r.markIncomplete();
    m.complete = r.complete();
    return m;
}

std::optional<MusicResult> decodeMusicResult(const Frame& f) {
    FrameReader r(f);
    // The range test relies on the MusicOp values from create to move being contiguous. A 3,4
    // frame with 2 in the result position goes to decodeMusicListContent instead.
    if (r.category() != kCatMusic || r.subOpcode() < kMusicCreate || r.subOpcode() > kMusicMove ||
        isListContent(f))
        return std::nullopt;
    MusicResult m;
    m.op = r.subOpcode();
    m.header = readMusicHeader(r);
    m.result = r.i32();
    m.name = r.str();
    // Create and delete replies end after the name. The move reply has the code between its two
    // names, in the same order as encodeMusicMove.
    switch (m.op) {
    case kMusicRename: m.name2 = r.str(); break;
    case kMusicAdd:
    case kMusicRemove: m.musicCode = r.u32(); break;
    case kMusicMove:
        m.musicCode = r.u32();
        m.name2 = r.str();
        break;
    default: break;
    }
    m.complete = r.complete();
    return m;
}

Message decode(const Frame& f) {
    // Both the bytes held and the length word must cover the header. The decoders below accept
    // disjoint kinds, so their order does not affect the outcome.
    if (f.size() >= 4 && frameLength(f) >= 4) {
        if (auto m = decodeServerInfo(f)) return *m;
        if (auto m = decodeValueRelay(f)) return *m;
        if (auto m = decodeTaggedRelay(f)) return *m;
        if (auto m = decodePlayerNotice(f)) return *m;
        if (auto m = decodeListReply(f)) return *m;
        if (auto m = decodeExtendedListReply(f)) return *m;
        if (auto m = decodeMusicSummary(f)) return *m;
        if (auto m = decodeMusicListContent(f)) return *m;
        if (auto m = decodeMusicResult(f)) return *m;
    }
    return UnknownFrame{f};
}

}  // namespace gsclient
