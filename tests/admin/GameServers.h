#pragma once
// Game servers for the administration tests: the network core in this process on a free loopback
// port, and game-server clients connected to it over TCP that register and read the notices.

#include <memory>
#include <vector>

#include "AdminTestSupport.h"
#include "admin/AdminContext.h"
#include "net/NetTestSupport.h"
#include "tools/GsClient.h"
#include "support/ServerParts.h"

namespace admintest {

class GameServers {
public:
    /// Starts the server and connects count registered game servers (numbers 1..count).
    explicit GameServers(int count) {
        EXPECT_TRUE(server_.ok());
        for (int i = 0; i < count; ++i) {
            auto c = std::make_unique<gsclient::Client>();
            std::string error;
            EXPECT_TRUE(c->connect("127.0.0.1", server_.port(), gsclient::Millis(20000), &error)) << error;
            EXPECT_TRUE(c->awaitServerInfo(gsclient::Millis(20000)));
            EXPECT_TRUE(c->registerGs(static_cast<uint32_t>(i + 1)));
            clients_.push_back(std::move(c));
        }
        EXPECT_TRUE(nettest::waitFor([&] { return server_.loggedIn() == static_cast<size_t>(count); }));
    }

    /// The broadcast the server itself uses.
    Broadcaster broadcaster() { return networkBroadcaster(server_.sessions()); }
    /// The process's administration context, with these game servers' sessions.
    const AdminContext& context() const { return context_; }

    int size() const { return static_cast<int>(clients_.size()); }

    /// The next n kick notices or room messages game server i receives; fewer when they do not
    /// come within a generous deadline.
    std::vector<Notice> take(int i, size_t n) {
        std::vector<Notice> out;
        while (out.size() < n) {
            gsclient::Frame f;
            auto status = clients_[i]->receiveWhere(
                f,
                [](const gsclient::Frame& fr) {
                    return gsclient::frameCategory(fr) == 1 &&
                           (gsclient::frameSubOpcode(fr) == 6 || gsclient::frameSubOpcode(fr) == 8);
                },
                gsclient::Millis(60000));
            if (status != gsclient::RecvStatus::Ok) break;
            auto notice = gsclient::decodePlayerNotice(f);
            if (notice) out.push_back(Notice{notice->subOpcode, notice->sn, notice->text});
        }
        return out;
    }

private:
    nettest::TestServer server_;
    const AdminContext context_{testenv::adminContext().settings, testenv::adminContext().rank, testenv::adminContext().pool,
                                testenv::adminContext().rankQueue, server_.sessions()};
    std::vector<std::unique_ptr<gsclient::Client>> clients_;
};

}  // namespace admintest
