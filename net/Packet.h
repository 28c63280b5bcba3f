#pragma once
// Pooled message buffer and the packet pool. The core itself moves bytes and counts frames by
// their length words only; the application's handler table (protocol/MessageProcedure.h) is what
// reads a frame's category, when the application's receive dispatches it.
//
// Bytes in: TcpServer accepts on the event loop and, while fewer than the ConnectionManager's cap
// are open, makes a Connection (its socket, strand, receive buffer, send queue and timer) and adds
// it to the manager; the application's connection callback runs on the connection's strand before
// the first receive and attaches the application's per-connection state to the connection's
// message and close callbacks. Each completed receive calls the message callback on the strand,
// where the application (protocol/User) cuts the bytes into length-prefixed frames and dispatches
// them by category.
// Replies out: each connection has a serial of its own, never reused; ConnectionManager::find
// gives the open connection of a serial in constant time, so a reply to a closed connection is
// dropped, never sent to another. A send appends to the connection's send queue under its send
// lock; one write at a time runs on the strand.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvo {

/// One frame: a 16-bit length word (counting itself), then at most kPayloadSize bytes.
/// Reads and writes share one cursor that starts at 2, behind the length word. All values are
/// little-endian. Nothing is ever read or written outside the 51,200-byte frame: a write that
/// would pass it is refused and marks the packet bad (a bad packet is never sent); a read past it
/// yields zeros. Bytes past what was written or received read as zero.
class Packet {
public:
    static constexpr int kFrameSize = 51200;
    static constexpr int kPayloadSize = kFrameSize - 2;

    /// Packets come only from PacketManager, which hands out zero-filled memory.
    Packet() = default;

    uint16_t length() const {
        uint16_t v;
        std::memcpy(&v, data_, 2);
        return v;
    }
    void setLength(uint16_t v) { std::memcpy(data_, &v, 2); }
    int cursor() const { return cursor_; }
    void setCursor(int pos) { cursor_ = pos < 0 ? 0 : (pos > kFrameSize ? kFrameSize : pos); }
    bool bad() const { return bad_; }
    const uint8_t* data() const { return data_; }

    /// Copies a received frame (length word included) to the start; n is cut to the frame size.
    void assign(const uint8_t* bytes, size_t n);

    Packet& write8(uint8_t v) { return writeBytes(&v, 1); }
    Packet& write16(uint16_t v) { return writeValue(v); }
    Packet& write32(uint32_t v) { return writeValue(v); }
    Packet& write64(uint64_t v) { return writeValue(v); }
    Packet& writeBytes(const void* bytes, size_t n);
    /// The most bytes a string field carries.
    static constexpr size_t kMaxString = 255;
    /// One length byte, then that many bytes, no terminator. A text longer than kMaxString bytes
    /// is cut to fit, never inside a GBK character; a caller that must say so checks the length.
    Packet& writeString(const std::string& text);
    Packet& writeString(const char* text);

    uint8_t read8() { return readValue<uint8_t>(); }
    uint16_t read16() { return readValue<uint16_t>(); }
    uint32_t read32() { return readValue<uint32_t>(); }
    uint64_t read64() { return readValue<uint64_t>(); }
    /// Reads one length byte n and n bytes; the text ends at the first zero byte among them.
    Packet& readString(std::string& out);
    /// Moves the cursor by n, stopping at either end of the frame.
    void skip(int n) { setCursor(static_cast<int>(std::clamp<int64_t>(int64_t{cursor_} + n, 0, kFrameSize))); }

private:
    friend class PacketManager;

    template <typename T>
    Packet& writeValue(T v) {
        return writeBytes(&v, sizeof v);  // the server only runs on little-endian machines
    }
    template <typename T>
    T readValue() {
        T v{};
        if (cursor_ + static_cast<int>(sizeof v) <= kFrameSize) {
            std::memcpy(&v, data_ + cursor_, sizeof v);
            cursor_ += sizeof v;
        } else {
            cursor_ = kFrameSize;
        }
        return v;
    }
    void clearForReuse();

    // The bookkeeping comes first so that a pooled packet touches only its first page until it
    // is used; the frame itself is zero-filled memory from calloc.
    int cursor_ = 2;
    int highWater_ = 2;  // every byte at or past this position is zero
    bool bad_ = false;
    uint8_t data_[kFrameSize];
};

class PacketManager;

/// Gives a packet back to the pool it came from; the deleter of PacketPtr. Any thread.
struct PacketReturn {
    PacketManager* pool = nullptr;
    void operator()(Packet* packet) const noexcept;
};

/// A packet on loan from the pool, with its one holder. Whatever takes a PacketPtr by value
/// consumes the packet: it goes back to the pool when that function is done with it, sent or not.
/// Functions that only read or fill a packet take Packet& or const Packet&. A send copies the
/// packet's bytes, so one packet serves every connection of a broadcast and no send keeps it.
using PacketPtr = std::unique_ptr<Packet, PacketReturn>;

/// The packet pool. Buffers are allocated once and reused; the pool grows to meet peaks.
///
/// Each thread keeps up to kCacheCapacity free packets of its own, so that taking and returning a
/// packet on one thread (a receive and its relay) takes no lock. A thread that runs out takes
/// kCacheBatch packets from the shared list at once; one whose cache is full gives kCacheBatch back
/// at once, and a thread that ends gives back all it holds. A packet may be released on any
/// thread: it joins that thread's cache.
class PacketManager {
public:
    static constexpr int kCacheCapacity = 64;
    static constexpr int kCacheBatch = 32;

    static PacketManager& GetInstance();

    PacketManager() = default;
    PacketManager(const PacketManager&) = delete;
    PacketManager& operator=(const PacketManager&) = delete;

    /// Pre-allocates count packets; false when memory ran out. Start-up only.
    bool fill(int count);
    /// A zeroed packet that returns here when let go, or null when memory is exhausted. Any thread.
    PacketPtr getPacket();
    /// Frees every packet of the shared list and of the calling thread's cache (other threads'
    /// caches stay theirs: a thread still running may go on using its own). Stop path only.
    void destroy();
    /// Free packets: the shared list and every thread's cache. Any thread.
    size_t freeCount();
    /// Packets allocated and not freed by destroy(): pooled plus on loan.
    size_t totalCount() const { return total_.load(); }

private:
    friend struct PacketReturn;
    struct ThreadCache;

    /// Takes the packet back into the calling thread's cache or the shared list. Any thread.
    void release(Packet* packet);

    static Packet* allocate();
    static void deallocate(Packet* p);
    /// The calling thread's cache when it serves this pool, else null (a second pool, or a
    /// thread whose cache already went at its exit).
    ThreadCache* cache();
    /// Moves the cache's oldest n packets to the shared list. Cache owner only.
    void giveBack(ThreadCache& c, int n);

    std::mutex lock_;
    std::vector<Packet*> freeList_;      // guarded by lock_
    std::vector<ThreadCache*> caches_;   // guarded by lock_; their counts change under it only
                                         // by a refill or a give-back
    std::atomic<size_t> total_{0};
    bool threadCaches_ = false;  // the process's pool only: a cache must never outlive its pool
};

}  // namespace orvo
