#pragma once
// The administration page: a small HTTP server in the process that shows the ban and broadcast
// controls and the administration log, and hands the operator's actions to the administration
// thread. Every request but the page itself and the login needs the session cookie; every state
// change is a POST from the page's own origin.

#include <memory>
#include <string>
#include <thread>

#include "admin/AdminAuth.h"

namespace httplib {
class Server;
}
class AdminThread;

class AdminWeb {
public:
    AdminWeb(AdminThread& admin, std::string password);
    ~AdminWeb();
    AdminWeb(const AdminWeb&) = delete;
    AdminWeb& operator=(const AdminWeb&) = delete;

    /// Binds host:port and serves on a thread of its own; false when the address cannot be bound
    /// (see error). The socket is never shared: no other process can listen on the same port.
    bool start(const std::string& host, int port);
    /// Why start failed: the system's error text.
    const std::string& error() const { return error_; }
    /// Stops serving and waits for the serving thread. Not from a request handler.
    void stop();
    /// The port actually bound (useful when 0 was asked for).
    int port() const { return port_; }

private:
    void routes();

    AdminThread& admin_;
    std::string password_;
    AdminSessions sessions_;
    LoginThrottle throttle_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string error_;
};
