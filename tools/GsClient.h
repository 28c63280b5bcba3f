#pragma once
// A blocking TCP client that speaks to an Orvo Server as a game server does. A Client is used by
// one thread at a time; different Clients are independent. The messages: docs/protocol.md.

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "tools/GsProtocol.h"

namespace gsclient {

using Millis = std::chrono::milliseconds;

enum class RecvStatus {
    Ok,         // a frame was returned
    Timeout,    // nothing whole arrived in time; bytes of a partial frame stay held
    Closed,     // the server ended the connection (orderly close or reset)
    Error,      // a socket error other than the peer's close, or the client is not connected
    Malformed,  // a length word below 3: the stream cannot be framed any further
};

const char* toString(RecvStatus s);

/// How a connection is made beyond its address; the defaults are those of connect(host, port).
struct ConnectOptions {
    Millis timeout{5000};
    /// The numeric local address to connect from (of the server address's family); empty: any.
    std::string sourceAddress;
    /// The socket's receive buffer in bytes, set before connecting; 0 keeps the system's size.
    /// A small one makes a client that stops reading back the server up quickly.
    int receiveBuffer = 0;
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Resolves host (name or address, IPv4 or IPv6) and connects within timeout. On failure
    /// returns false and, if error is given, a readable reason.
    bool connect(const std::string& host, uint16_t port, Millis timeout = Millis(5000),
                 std::string* error = nullptr);
    bool connect(const std::string& host, uint16_t port, const ConnectOptions& options,
                 std::string* error = nullptr);
    bool connected() const { return fd_ >= 0; }
    /// Closes at once; unread data may make the kernel reset the connection.
    void close();
    /// Closes with a reset rather than an orderly close, as a game server that crashes.
    void abort();
    /// Half-closes, then reads and drops whatever comes until the server closes or timeout
    /// passes, then closes: the server sees every byte sent before its end of the connection.
    void closeGracefully(Millis timeout = Millis(2000));
    /// Half-closes: the server gets every byte sent so far, then the end of the stream; the
    /// connection can still be read. False when not connected.
    bool finishSending();
    /// Bytes sent that the server's kernel has not acknowledged yet; 0 once it holds all of them.
    /// -1 when not connected.
    long unacknowledged() const;

    /// Sends every byte (nothing is framed or checked): for garbage and split frames.
    bool sendRaw(const void* data, size_t n);
    bool sendFrame(const Frame& f) { return sendRaw(f.data(), f.size()); }

    /// The next frame from the server: frames held back by receiveWhere first, then the stream.
    RecvStatus receive(Frame& out, Millis timeout);
    /// The next frame that satisfies pred; frames passed over are held for later receive calls.
    /// The timeout covers the whole wait.
    RecvStatus receiveWhere(Frame& out, const std::function<bool(const Frame&)>& pred, Millis timeout);
    /// The next frame of the given category and sub-opcode (others are held, as above).
    RecvStatus receiveKind(Frame& out, uint8_t category, uint8_t subOpcode, Millis timeout);
    /// True once bytes from the server wait unread in the socket (or its close does) within
    /// timeout; nothing is read.
    bool waitReadable(Millis timeout);
    /// True once the server has closed the connection within timeout (frames that arrive before
    /// are dropped); false if it stays open or a socket error other than the close occurs.
    bool waitClosed(Millis timeout);

    // One call per request; each returns whether all its bytes were handed to the kernel.
    bool registerGs(uint32_t gsNo) { return sendFrame(encodeRegister(gsNo)); }
    bool keepAlive() { return sendFrame(encodeKeepAlive()); }
    bool valueRelay(uint32_t a, uint32_t b, uint32_t c) { return sendFrame(encodeValueRelay(a, b, c)); }
    bool taggedRelay(uint32_t value, uint8_t flag) { return sendFrame(encodeTaggedRelay(value, flag)); }
    bool coupleResult(const CoupleResult& r) { return sendFrame(encodeCoupleResult(r)); }
    bool scoreResult(const ScoreResult& r) { return sendFrame(encodeScoreResult(r)); }
    bool listQuery(const ListQuery& q) { return sendFrame(encodeListQuery(q)); }
    /// Sends 2,31 with the marker forced to 0xFFFF, the only form the server answers.
    bool extendedListQuery(ListQuery q) {
        q.marker = kExtendedMarker;
        return sendFrame(encodeExtendedListQuery(q));
    }
    bool musicSendAll(const MusicHeader& h) { return sendFrame(encodeMusicSendAll(h)); }
    bool musicCreate(const MusicHeader& h, const std::string& name) {
        return sendFrame(encodeMusicCreate(h, name));
    }
    bool musicDelete(const MusicHeader& h, const std::string& name) {
        return sendFrame(encodeMusicDelete(h, name));
    }
    bool musicRename(const MusicHeader& h, const std::string& oldName, const std::string& newName) {
        return sendFrame(encodeMusicRename(h, oldName, newName));
    }
    bool musicAdd(const MusicHeader& h, const std::string& name, uint32_t code) {
        return sendFrame(encodeMusicAdd(h, name, code));
    }
    bool musicRemove(const MusicHeader& h, const std::string& name, uint32_t code) {
        return sendFrame(encodeMusicRemove(h, name, code));
    }
    bool musicMove(const MusicHeader& h, const std::string& source, uint32_t code, const std::string& target) {
        return sendFrame(encodeMusicMove(h, source, code, target));
    }

    // Request-and-answer helpers: send, then wait for the matching reply (other frames are held).
    /// Waits for the server-information packet that the server sends right after accept.
    std::optional<ServerInfo> awaitServerInfo(Millis timeout);
    std::optional<ListReply> queryList(const ListQuery& q, Millis timeout);
    std::optional<ExtendedListReply> queryExtendedList(const ListQuery& q, Millis timeout);
    /// Send all lists: the summary, then one content packet per list it announces.
    struct AllLists {
        MusicSummary summary;
        std::vector<MusicListContent> lists;
    };
    std::optional<AllLists> queryAllLists(const MusicHeader& h, Millis timeout);
    /// Waits for the reply of a music-list operation 1 to 6 (after one of the music* calls).
    std::optional<MusicResult> awaitMusicResult(uint8_t op, Millis timeout);

    /// Status of the last receive inside a helper that returned nothing.
    RecvStatus lastStatus() const { return last_; }

private:
    RecvStatus readStream(Frame& out, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    FrameSplitter splitter_;
    std::deque<Frame> held_;
    RecvStatus last_ = RecvStatus::Ok;
};

}  // namespace gsclient
