#pragma once
// The game-server side of the Orvo wire protocol: frame building, the request encoders, the reply
// decoders and a stream splitter. Pure functions over bytes, no sockets; independent of the
// server's own code so that it checks the server from the outside.
//
// The protocol itself, every message with its fields, an example frame, the reply codes and the
// behaviours a game server must plan for, is described in docs/protocol.md.
//
// Frame: uint16 length (counting itself), uint8 category, uint8 sub-opcode, then the fields,
// little-endian, unpadded. A string is one length byte n and n bytes of GBK text.
//
// Decoding never reads outside the frame it is given. The frame's extent is the smaller of its
// length word and the bytes handed in. A field that lies beyond it reads as zero and a string as
// empty, the way the server itself reads short requests; such a result has `complete == false`.
// A text ends at its first zero byte, as the server reads texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gsclient {

using Frame = std::vector<uint8_t>;

constexpr uint16_t kExtendedMarker = 0xFFFF;
/// The longest frame the server accepts from a game server.
constexpr size_t kMaxRequestFrame = 2048;

enum Category : uint8_t { kCatGs = 1, kCatRank = 2, kCatMusic = 3 };

// ---- building frames ------------------------------------------------------------------------

/// Appends fields to a frame under construction and fills the length word in finish().
class FrameWriter {
public:
    FrameWriter(uint8_t category, uint8_t subOpcode);
    FrameWriter& u8(uint8_t v);
    FrameWriter& u16(uint16_t v);
    FrameWriter& u32(uint32_t v);
    FrameWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    FrameWriter& i64(int64_t v);
    /// One length byte and the bytes. Texts longer than 255 bytes are cut to their first 255
    /// (the server would send only the low eight bits of the length's worth).
    FrameWriter& str(const std::string& text);
    FrameWriter& bytes(const void* data, size_t n);
    /// The frame with its length word set (cut to 16 bits for frames past 65,535 bytes).
    Frame finish() const;

private:
    Frame buf_;
};

/// Reads fields from one frame, never past its extent; see the file comment for short frames.
class FrameReader {
public:
    /// The cursor starts behind the sub-opcode.
    explicit FrameReader(const uint8_t* data, size_t size);
    explicit FrameReader(const Frame& f) : FrameReader(f.data(), f.size()) {}
    uint8_t category() const { return category_; }
    uint8_t subOpcode() const { return sub_; }
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64();
    std::string str();
    /// Bytes left in the frame's extent.
    size_t remaining() const { return end_ - pos_; }
    /// False once any read ran past the end of the frame.
    bool complete() const { return complete_; }
    /// For counted sequences that the frame ends before.
    void markIncomplete() { complete_ = false; }

private:
    bool take(void* out, size_t n);

    const uint8_t* data_;
    size_t pos_ = 4;
    size_t end_;
    uint8_t category_ = 0;
    uint8_t sub_ = 0;
    bool complete_ = true;
};

/// The length word of a frame (0 when fewer than 2 bytes).
uint16_t frameLength(const Frame& f);
inline uint8_t frameCategory(const Frame& f) { return f.size() > 2 ? f[2] : 0; }
inline uint8_t frameSubOpcode(const Frame& f) { return f.size() > 3 ? f[3] : 0; }

/// Cuts a received byte stream into frames. Length words below 3 cannot be framed: the splitter
/// then stops and reports malformed(); the bytes after it are meaningless.
class FrameSplitter {
public:
    void feed(const uint8_t* data, size_t n);
    /// The next whole frame, or nothing while it has not fully arrived or after a malformed word.
    std::optional<Frame> next();
    bool malformed() const { return malformed_; }
    /// Bytes held that do not yet make a whole frame.
    size_t pending() const { return buf_.size() - start_; }

private:
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
    bool malformed_ = false;
};

// ---- requests (game server -> server) --------------------------------------------------------

struct CoupleResult {  // 2,10
    uint32_t word1 = 0;
    uint32_t maleRef = 0;
    uint32_t word3 = 0;
    uint32_t femaleRef = 0;
    uint32_t word5 = 0;
    uint32_t maleSn = 0;
    std::string maleNick;  // GBK
    uint32_t femaleSn = 0;
    std::string femaleNick;  // GBK
    uint32_t roomKind = 0;
    uint8_t gameMode = 0;
    uint16_t musicCode = 0;
    uint32_t heartPoint = 0;
    uint8_t midMode = 0;
    uint8_t teamMode = 0;
};

struct ScoreResult {  // 2,11
    uint32_t word1 = 0;
    uint32_t ref = 0;
    uint32_t sn = 0;
    std::string nick;  // GBK
    uint32_t roomKind = 0;
    uint8_t gameMode = 0;
    uint16_t musicCode = 0;
    int64_t score = 0;
    uint8_t midMode = 0;
    uint8_t teamMode = 0;
};

/// Layout shared by the list query (2,30) and the extended list query (2,31). The server reads
/// teamMode only when the marker is 0xFFFF; the extended query is answered only then.
struct ListQuery {
    uint32_t ref1 = 0;
    uint32_t ref2 = 0;
    uint32_t sn = 0;
    uint32_t roomKind = 0;
    uint8_t gameMode = 0;
    uint16_t musicCode = 0;
    uint8_t couple = 0;
    uint16_t marker = 0;
    uint8_t teamMode = 0;
};

/// Fields every music-list request carries after its sub-opcode.
struct MusicHeader {
    uint32_t word1 = 0;
    uint32_t ref = 0;
    uint32_t userSn = 0;
};

enum MusicOp : uint8_t {
    kMusicSendAll = 0,
    kMusicCreate = 1,
    kMusicDelete = 2,
    kMusicRename = 3,
    kMusicAdd = 4,
    kMusicRemove = 5,
    kMusicMove = 6,
};

Frame encodeValueRelay(uint32_t a, uint32_t b, uint32_t c);  // 1,0
Frame encodeRegister(uint32_t gsNo);                          // 1,1
Frame encodeKeepAlive();                                      // 1,3
/// 1,5; the server ignores the first word and relays its own GS number in its place.
Frame encodeTaggedRelay(uint32_t value, uint8_t flag, uint32_t word1 = 0);
Frame encodeCoupleResult(const CoupleResult& r);
Frame encodeScoreResult(const ScoreResult& r);
Frame encodeListQuery(const ListQuery& q);          // 2,30
Frame encodeExtendedListQuery(const ListQuery& q);  // 2,31
Frame encodeMusicSendAll(const MusicHeader& h);
Frame encodeMusicCreate(const MusicHeader& h, const std::string& name);
Frame encodeMusicDelete(const MusicHeader& h, const std::string& name);
Frame encodeMusicRename(const MusicHeader& h, const std::string& oldName, const std::string& newName);
Frame encodeMusicAdd(const MusicHeader& h, const std::string& name, uint32_t musicCode);
Frame encodeMusicRemove(const MusicHeader& h, const std::string& name, uint32_t musicCode);
Frame encodeMusicMove(const MusicHeader& h, const std::string& source, uint32_t musicCode,
                      const std::string& target);

// ---- replies and notices (server -> game server) ---------------------------------------------

struct ServerInfo {  // 1,7
    uint8_t zero = 0;
    std::string description;
    bool complete = true;
};

struct ValueRelay {  // 1,0
    uint32_t a = 0, b = 0, c = 0;
    bool complete = true;
};

struct TaggedRelay {  // 1,5
    int32_t gsNo = 0;  // the sender's GS number, -1 when it never registered
    uint32_t value = 0;
    uint8_t flag = 0;
    bool complete = true;
};

/// Kick notice (1,6) and room message (1,8) share one layout.
struct PlayerNotice {
    uint8_t subOpcode = 0;
    uint32_t zero = 0;
    uint32_t sn = 0;
    std::string text;  // nickname or message, GBK
    bool complete = true;
};

struct CoupleEntry {
    uint8_t position = 0;  // 255: blank
    uint32_t maleSn = 0;
    std::string maleNick;
    uint32_t femaleSn = 0;
    std::string femaleNick;
    int32_t heartPoint = 0;
    uint8_t mid = 0;
};

struct ScoreEntry {
    uint8_t position = 0;  // 255: blank
    uint32_t sn = 0;
    std::string nick;
    int64_t score = 0;
    uint8_t mid = 0;
};

/// Count byte, the entries (couples or scores by the reply's family; the other vector stays
/// empty) and the result code: 1 read, -3 statement failed, -4 fetch failed, -5 no row.
struct ListBlock {
    uint8_t count = 0;
    std::vector<CoupleEntry> couples;
    std::vector<ScoreEntry> scores;
    int32_t result = 0;
};

struct ListReply {  // 2,30
    uint32_t ref1 = 0, ref2 = 0, sn = 0;
    uint8_t family = 0;  // 1 couples, 0 scores
    ListBlock list;
    bool complete = true;
};

struct ExtendedListReply {  // 2,31
    uint32_t ref1 = 0, ref2 = 0, sn = 0;
    uint8_t markerByte = 0;  // 31
    uint8_t zeroByte = 0;
    int32_t family = 0;  // 1 couples, 0 scores
    ListBlock total, month, week;
    bool complete = true;
};

/// Header of every music-list reply, after the sub-opcode.
struct MusicReplyHeader {
    int32_t gsNo = 0;
    uint32_t ref = 0;
    uint32_t userSn = 0;
};

struct MusicSummary {  // 3,0
    MusicReplyHeader header;
    struct Item {
        uint8_t index = 0;
        std::string name;
        uint16_t zero = 0;
    };
    std::vector<Item> lists;  // as many as the count byte says and the frame holds
    uint8_t count = 0;
    bool complete = true;
};

/// One list of a send-all answer: 3,4 with the value 2 where an add-song reply has its result.
struct MusicListContent {
    MusicReplyHeader header;
    std::string name;
    std::vector<uint16_t> codes;
    uint16_t count = 0;
    bool complete = true;
};

/// Replies 3,1 to 3,6. name is the list (or the old / source list); name2 the new or target list
/// of rename and move; musicCode is set for add, remove and move.
struct MusicResult {
    uint8_t op = 0;
    MusicReplyHeader header;
    int32_t result = 0;
    std::string name;
    std::string name2;
    uint32_t musicCode = 0;
    bool complete = true;
};

/// Any frame that none of the layouts above covers (kept whole).
struct UnknownFrame {
    Frame bytes;
};

using Message = std::variant<ServerInfo, ValueRelay, TaggedRelay, PlayerNotice, ListReply,
                             ExtendedListReply, MusicSummary, MusicListContent, MusicResult,
                             UnknownFrame>;

std::optional<ServerInfo> decodeServerInfo(const Frame& f);
std::optional<ValueRelay> decodeValueRelay(const Frame& f);
std::optional<TaggedRelay> decodeTaggedRelay(const Frame& f);
std::optional<PlayerNotice> decodePlayerNotice(const Frame& f);  // 1,6 or 1,8
std::optional<ListReply> decodeListReply(const Frame& f);
std::optional<ExtendedListReply> decodeExtendedListReply(const Frame& f);
std::optional<MusicSummary> decodeMusicSummary(const Frame& f);
std::optional<MusicListContent> decodeMusicListContent(const Frame& f);
std::optional<MusicResult> decodeMusicResult(const Frame& f);

/// Decodes by category and sub-opcode; each decoder above returns nothing when the frame is not
/// of its kind. Frames shorter than 4 bytes or of an unknown kind come back as UnknownFrame.
Message decode(const Frame& f);

}  // namespace gsclient
