#pragma once
// Game servers for the administration tests: each keeps the kick notices and room messages it
// receives, in order.

#include <mutex>
#include <vector>

#include "AdminTestSupport.h"

namespace admintest {

class GameServers {
public:
    explicit GameServers(int count) : inbox_(count) {}

    /// The broadcast the logic under test uses.
    Broadcaster broadcaster() {
        return Broadcaster{[this](NILOLIB2::Packet* p) {
            uint16_t len = p->length() ? p->length() : static_cast<uint16_t>(p->cursor());
            gsclient::Frame f(p->data(), p->data() + len);
            f[0] = static_cast<uint8_t>(len);
            f[1] = static_cast<uint8_t>(len >> 8);
            {
                std::lock_guard<std::mutex> lk(mutex_);
                for (auto& box : inbox_) box.push_back(f);
            }
            NILOLIB2::PacketManager::GetInstance().releasePacket(p);
        }};
    }

    int size() const { return static_cast<int>(inbox_.size()); }

    /// The next n notices of game server i, waiting for them; fewer when they do not come.
    std::vector<Notice> take(int i, size_t n) {
        std::vector<Notice> out;
        waitUntil([&] {
            std::lock_guard<std::mutex> lk(mutex_);
            return inbox_[i].size() >= n;
        });
        std::lock_guard<std::mutex> lk(mutex_);
        while (out.size() < n && !inbox_[i].empty()) {
            auto notice = gsclient::decodePlayerNotice(inbox_[i].front());
            inbox_[i].pop_front();
            if (notice) out.push_back(Notice{notice->subOpcode, notice->sn, notice->text});
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::deque<gsclient::Frame>> inbox_;  // guarded by mutex_
};

}  // namespace admintest
