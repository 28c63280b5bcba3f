#include "net/Packet.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/Charset.h"
#include "log/Logger.h"

namespace orvo {

void Packet::assign(const uint8_t* bytes, size_t n) {
    if (n > static_cast<size_t>(kFrameSize)) n = kFrameSize;
    // An empty frame may come with a null pointer, which memcpy must not get even for 0 bytes.
    if (n > 0) std::memcpy(data_, bytes, n);
    if (static_cast<int>(n) > highWater_) highWater_ = static_cast<int>(n);
    cursor_ = 2;
}

Packet& Packet::writeBytes(const void* bytes, size_t n) {
    if (bad_ || n > static_cast<size_t>(kFrameSize - cursor_)) {
        bad_ = true;
        return *this;
    }
    if (n > 0) std::memcpy(data_ + cursor_, bytes, n);
    cursor_ += static_cast<int>(n);
    if (cursor_ > highWater_) highWater_ = cursor_;
    return *this;
}

Packet& Packet::writeString(const std::string& text) {
    const uint8_t n = static_cast<uint8_t>(gbkPrefixLength(text, kMaxString));
    write8(n);
    return writeBytes(text.data(), n);
}

Packet& Packet::writeString(const char* text) { return writeString(std::string(text ? text : "")); }

Packet& Packet::readString(std::string& out) {
    int n = read8();
    int avail = kFrameSize - cursor_;
    if (n > avail) n = avail;
    const char* start = reinterpret_cast<const char*>(data_ + cursor_);
    out.assign(start, strnlen(start, static_cast<size_t>(n)));
    cursor_ += n;
    return *this;
}

void Packet::clearForReuse() {
    // Only the bytes that were ever touched can be non-zero.
    std::memset(data_, 0, static_cast<size_t>(highWater_));
    highWater_ = 2;
    cursor_ = 2;
    bad_ = false;
}

Packet* PacketManager::allocate() {
    // A fresh anonymous mapping reads as zero and takes no memory until written, so a packet costs
    // only the pages it uses. (calloc clears reused heap memory by writing it, which would make a
    // pool grown under load stay resident at full size.)
    void* mem = ::mmap(nullptr, sizeof(Packet), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mem != MAP_FAILED ? new (mem) Packet : nullptr;
}

void PacketManager::deallocate(Packet* p) {
    p->~Packet();
    ::munmap(p, sizeof(Packet));
}

// A thread's free packets. Only its thread touches items; count is atomic because freeCount()
// reads it from any thread, and changes under the pool's lock whenever packets move between the
// cache and the shared list, so that a packet in transit is never counted twice or not at all.
struct PacketManager::ThreadCache {
    PacketManager* owner = nullptr;
    bool gone = false;  // the thread is ending: its cache has been given back
    std::atomic<int> count{0};
    Packet* items[kCacheCapacity];

    ~ThreadCache() {
        if (owner) {
            std::lock_guard<std::mutex> lk(owner->lock_);
            int n = count.load(std::memory_order_relaxed);
            owner->freeList_.insert(owner->freeList_.end(), items, items + n);
            count.store(0, std::memory_order_relaxed);
            auto& all = owner->caches_;
            all.erase(std::remove(all.begin(), all.end(), this), all.end());
        }
        owner = nullptr;
        gone = true;
    }
};

PacketManager& PacketManager::GetInstance() {
    static PacketManager* instance = [] {
        auto* pool = new PacketManager;
        pool->threadCaches_ = true;
        return pool;
    }();
    return *instance;
}

PacketManager::ThreadCache* PacketManager::cache() {
    if (!threadCaches_) return nullptr;
    thread_local ThreadCache c;
    if (c.owner == this) return &c;
    if (c.owner || c.gone) return nullptr;
    std::lock_guard<std::mutex> lk(lock_);
    c.owner = this;
    caches_.push_back(&c);
    return &c;
}

void PacketManager::giveBack(ThreadCache& c, int n) {
    std::lock_guard<std::mutex> lk(lock_);
    int held = c.count.load(std::memory_order_relaxed);
    n = std::min(n, held);
    freeList_.insert(freeList_.end(), c.items, c.items + n);
    std::memmove(c.items, c.items + n, static_cast<size_t>(held - n) * sizeof(Packet*));
    c.count.store(held - n, std::memory_order_relaxed);
}

bool PacketManager::fill(int count) {
    std::lock_guard<std::mutex> lk(lock_);
    for (int i = 0; i < count; ++i) {
        Packet* p = allocate();
        if (!p) return false;
        total_.fetch_add(1);
        freeList_.push_back(p);
    }
    return true;
}

PacketPtr PacketManager::getPacket() {
    Packet* p = nullptr;
    if (ThreadCache* c = cache()) {
        int held = c->count.load(std::memory_order_relaxed);
        if (held == 0) {
            std::lock_guard<std::mutex> lk(lock_);
            held = static_cast<int>(std::min<size_t>(kCacheBatch, freeList_.size()));
            std::copy(freeList_.end() - held, freeList_.end(), c->items);
            freeList_.resize(freeList_.size() - static_cast<size_t>(held));
            c->count.store(held, std::memory_order_relaxed);
        }
        if (held > 0) {
            p = c->items[held - 1];
            c->count.store(held - 1, std::memory_order_relaxed);
        }
    } else {
        std::lock_guard<std::mutex> lk(lock_);
        if (!freeList_.empty()) {
            p = freeList_.back();
            freeList_.pop_back();
        }
    }
    if (!p) {
        p = allocate();
        if (!p) return nullptr;
        total_.fetch_add(1);
    } else {
        p->clearForReuse();
    }
    return PacketPtr(p, PacketReturn{this});
}

void PacketReturn::operator()(Packet* packet) const noexcept {
    if (packet && pool) pool->release(packet);
}

void PacketManager::release(Packet* packet) {
    if (ThreadCache* c = cache()) {
        if (c->count.load(std::memory_order_relaxed) == kCacheCapacity) giveBack(*c, kCacheBatch);
        int held = c->count.load(std::memory_order_relaxed);
        c->items[held] = packet;
        c->count.store(held + 1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> lk(lock_);
    freeList_.push_back(packet);
}

void PacketManager::destroy() {
    ThreadCache* own = cache();
    std::lock_guard<std::mutex> lk(lock_);
    if (own) {
        int held = own->count.load(std::memory_order_relaxed);
        freeList_.insert(freeList_.end(), own->items, own->items + held);
        own->count.store(0, std::memory_order_relaxed);
    }
    for (Packet* p : freeList_) deallocate(p);
    total_.fetch_sub(freeList_.size());
    freeList_.clear();
    freeList_.shrink_to_fit();
}

size_t PacketManager::freeCount() {
    std::lock_guard<std::mutex> lk(lock_);
    size_t n = freeList_.size();
    for (const ThreadCache* c : caches_) n += static_cast<size_t>(c->count.load(std::memory_order_relaxed));
    return n;
}

}  // namespace orvo
