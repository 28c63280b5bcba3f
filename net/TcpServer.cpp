#include "net/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "log/Logger.h"
#include "base/Metrics.h"
#include "net/Connection.h"
#include "net/ConnectionManager.h"

namespace orvo {

struct TcpServer::Impl {
    // One event loop per worker thread, each connection bound to one of them: a connection's
    // receives, sends and timers run on the thread that waits for its socket, and a reply posted
    // from another thread wakes that thread alone. Loop 0 also holds the acceptor.
    asio::io_context io;
    std::vector<std::unique_ptr<asio::io_context>> others;  // loops 1.., made by serviceInit
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    size_t nextLoop = 0;  // acceptStrand; the loop the next connection is bound to
    size_t loopCount() const { return 1 + others.size(); }
    asio::io_context& loop(size_t i) { return i == 0 ? io : *others[i - 1]; }
    // The acceptor, its peer endpoint and its retry timer are touched only on acceptStrand once
    // accepting has begun (and by the start-up thread before, the destructor after).
    Strand acceptStrand{asio::make_strand(io)};
    asio::ip::tcp::acceptor acceptor{io};
    asio::ip::tcp::socket accepted{io};
    asio::ip::tcp::endpoint peer;
    asio::steady_timer retry{io};
    bool closing = false;  // acceptStrand; the stop has closed the acceptor

    std::mutex endLock;
    std::condition_variable ended;
    bool accepting = false;  // guarded by endLock; an accept is pending or about to be posted

    std::vector<IOCPThread*> workers;  // start-up and stop thread only
};

namespace {


// The IPv4 address a peer is judged by: a v4-mapped address as the IPv4 one, the IPv6 loopback
// as 127.0.0.1, any other IPv6 address as 0.0.0.0, which no empty allow-list lets in.
asio::ip::address_v4 peerAddress(const asio::ip::address& peer) {
    if (peer.is_v4()) return peer.to_v4();
    const asio::ip::address_v6 v6 = peer.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    if (v6.is_loopback()) return asio::ip::address_v4::loopback();
    return asio::ip::address_v4::any();
}

uint32_t clamp32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
}

// Value in bytes of a "Key:   123 kB" line of a /proc file; 0 when absent.
uint64_t procValue(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        uint64_t value = 0;
        std::string unit;
        fields >> value >> unit;
        return unit == "kB" ? value * 1024 : value;
    }
    return 0;
}

}  // namespace

TcpServer::TcpServer(ConnectionManager& connections) : connections_(connections), impl_(std::make_unique<Impl>()) {}

TcpServer::~TcpServer() {
    std::error_code ec;
    impl_->acceptor.close(ec);
    // Destroying the loop destroys the handlers it still holds and the connections they keep.
}

size_t TcpServer::workerCount() const { return impl_->workers.size(); }

bool TcpServer::serviceInit(uint16_t listenPort, uint16_t workerCount, const std::string& listenAddress) {
    std::error_code ec;
    asio::ip::address_v4 address = asio::ip::address_v4::any();
    if (!listenAddress.empty()) {
        address = asio::ip::make_address_v4(listenAddress, ec);
        if (ec) {
            Logger::GetInstance().log(0, "listenAddress %s is not an IPv4 address", listenAddress.c_str());
            return false;
        }
    }
    asio::ip::tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (ec) return false;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    listenPort_ = listenPort;
    acceptor.bind(asio::ip::tcp::endpoint(address, listenPort), ec);
    if (ec) return false;
    acceptor.listen(200, ec);
    if (ec) return false;
    boundPort_ = acceptor.local_endpoint(ec).port();
    if (ec) return false;
    workerCount_ = workerCount;
    for (int i = 1; i < 2 * workerCount_; ++i) impl_->others.push_back(std::make_unique<asio::io_context>(1));
    for (size_t i = 0; i < impl_->loopCount(); ++i) impl_->work.emplace_back(impl_->loop(i).get_executor());
    return true;
}

bool TcpServer::serviceRun() {
    Logger::GetInstance().log(7, "Accept Thread run...");
    {
        std::lock_guard<std::mutex> lk(impl_->endLock);
        impl_->accepting = true;
    }
    asio::post(impl_->acceptStrand, [this] { acceptNext(); });
    for (int i = 0; i < 2 * workerCount_; ++i) {
        auto* worker = new IOCPThread(*this, static_cast<size_t>(i));
        impl_->workers.push_back(worker);
        ThreadManager::GetInstance().start(worker);
    }
    Metrics::Get().gsListening.store(true, std::memory_order_relaxed);
    return true;
}

void TcpServer::endAccepting() {
    if (acceptStopped_) return;
    acceptStopped_ = true;
    Metrics::Get().gsListening.store(false, std::memory_order_relaxed);
    // The acceptor belongs to its strand: the close runs there, and the pending accept then
    // completes as aborted. The connections still in the listen queue are reset by the close.
    asio::post(impl_->acceptStrand, [this] {
        impl_->closing = true;
        std::error_code ec;
        impl_->retry.cancel();
        impl_->acceptor.close(ec);
    });
}

void TcpServer::acceptEnded() {
    Metrics::Get().gsListening.store(false, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lk(impl_->endLock);
        impl_->accepting = false;
    }
    impl_->ended.notify_all();
}

void TcpServer::stopAccepting() {
    endAccepting();
    // The accepts end on a worker; a loop already stopped runs none, and none is pending then.
    std::unique_lock<std::mutex> lk(impl_->endLock);
    while (impl_->accepting && !impl_->io.stopped())
        impl_->ended.wait_for(lk, std::chrono::milliseconds(50));
}

void TcpServer::serviceStop() {
    if (stopped_) return;
    stopped_ = true;
    endAccepting();
    // Every worker returns from the loop: the equivalent of one quit completion per worker.
    impl_->work.clear();
    for (size_t i = 0; i < impl_->loopCount(); ++i) impl_->loop(i).stop();
}

void TcpServer::join() {
    for (IOCPThread* worker : impl_->workers) worker->join();
}

void TcpServer::memoryReport() {
    const std::string meminfo = "/proc/meminfo";
    uint64_t physTotal = procValue(meminfo, "MemTotal");
    uint64_t physFree = procValue(meminfo, "MemAvailable");
    uint64_t commitTotal = procValue(meminfo, "CommitLimit");
    uint64_t commitUsed = procValue(meminfo, "Committed_AS");
    uint64_t commitFree = commitTotal > commitUsed ? commitTotal - commitUsed : 0;
    // The process's address space: its limit (the x86-64 user space when unlimited) and its size.
    rlimit rl{};
    uint64_t virtTotal = uint64_t{1} << 47;
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) virtTotal = rl.rlim_cur;
    uint64_t virtUsed = procValue("/proc/self/status", "VmSize");
    uint64_t virtFree = virtTotal > virtUsed ? virtTotal - virtUsed : 0;

    Logger& log = Logger::GetInstance();
    auto block = [&log](const char* heading, uint64_t total, uint64_t remain) {
        log.log(7, "%s", heading);
        log.log(7, "  Total: %10u", clamp32(total));
        log.log(7, "  Usage: %10u", clamp32(total > remain ? total - remain : 0));
        log.log(7, " Remain: %10u", clamp32(remain));
    };
    block("PhysicalMemory(byte)", physTotal, physFree);
    block("VirtualMemory(byte)", virtTotal, virtFree);
    block("PagedFile(byte)", commitTotal, commitFree);
}

void TcpServer::acceptNext() {
    if (impl_->closing) {
        acceptEnded();
        return;
    }
    impl_->acceptor.async_accept(
        impl_->accepted, impl_->peer, asio::bind_executor(impl_->acceptStrand, [this](const std::error_code& ec) {
            if (impl_->closing || ec == asio::error::operation_aborted) {
                std::error_code ignored;
                impl_->accepted.close(ignored);
                acceptEnded();
                return;
            }
            if (ec) {
                // A failed accept is skipped; the short pause keeps a lasting failure (no
                // descriptors left) from spinning.
                if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
                    acceptNext();
                    return;
                }
                impl_->retry.expires_after(std::chrono::milliseconds(10));
                impl_->retry.async_wait(
                    asio::bind_executor(impl_->acceptStrand, [this](const std::error_code&) { acceptNext(); }));
                return;
            }
            accepted();
            acceptNext();
        }));
}

void TcpServer::accepted() {
    Logger& log = Logger::GetInstance();
    ConnectionManager& manager = connections_;
    asio::ip::tcp::socket socket(std::move(impl_->accepted));
    std::error_code ec;
    asio::ip::address_v4 address = peerAddress(impl_->peer.address());
    std::string ip = address.to_string();
    if (!admit(address.to_uint(), ip)) {
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        return;
    }

    // Only this strand adds connections, so a manager not full now is not full at the add below.
    if (manager.full()) {
        if (refusalDue(poolEmptyLog_, address.to_uint())) log.log(0, "Empty UserPool : %s", ip.c_str());
        Metrics::Get().refusedPoolEmpty.add();
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket.close(ec);
        return;
    }

    // Small notices go out at once; writes are gathered already, so Nagle only adds delay.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);

    ConnectionPtr connection;
    try {
        // Connections take the loops in turn; the socket moves to its loop's reactor.
        asio::io_context& loop = impl_->loop(impl_->nextLoop++ % impl_->loopCount());
        asio::ip::tcp::socket bound(loop);
        if (&loop != &impl_->io) {
            const auto handle = socket.release(ec);
            if (!ec) bound.assign(asio::ip::tcp::v4(), handle, ec);
            if (ec) {
                if (!bound.is_open()) ::close(handle);
                return;
            }
        } else {
            bound = std::move(socket);
        }
        connection = Connection::create(loop, std::move(bound), nextConnectionSerial(), Connection::kRecvCapacity,
                                        htonl(address.to_uint()), ip, &manager);
    } catch (const std::exception&) {
    }
    if (!connection || !connection->valid() || !manager.add(connection)) {
        log.log(7, "IOCP pSession->close %p, %p", static_cast<void*>(&socket), static_cast<void*>(connection.get()));
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        if (connection) connection->close();
        return;
    }
    Metrics::Get().connectionsAccepted.add();
    // The connection's first steps run on its strand, like everything after them.
    connection->start(manager.connectionCallback());
}


bool TcpServer::admit(uint32_t address, const std::string& text) {
    Logger& log = Logger::GetInstance();
    bool allowed;
    bool anyListed;
    {
        std::lock_guard<std::mutex> lk(allowLock_);
        allowed = allowList_.allows(address);
        anyListed = !allowList_.empty();
    }
    if (!allowed) {
        Metrics::Get().refusedByAllowList.add();
        if (refusalDue(refusedLog_, address)) {
            if (!anyListed)
                log.log(0, "Refused address : %s (GsAllowList is empty, so only loopback peers are served; "
                           "list the game servers' addresses in GsAllowList)", text.c_str());
            else
                log.log(0, "Refused address : %s", text.c_str());
        }
        return false;
    }
    if (maxPerAddress_ == 0) return true;
    // Every loopback address is one peer here (countFrom counts them together).
    const uint32_t held = connections_.countFrom(htonl(address));
    if (held < maxPerAddress_) return true;
    Metrics::Get().refusedPerAddress.add();
    if (refusalDue(crowdedLog_, peerKey(address))) {
        if ((address >> 24) == 127)
            log.log(0, "Too many sessions : %s holds %u, the most GsMaxPerAddress allows (every loopback address "
                       "counts as one peer)", text.c_str(), held);
        else
            log.log(0, "Too many sessions : %s holds %u, the most GsMaxPerAddress allows", text.c_str(), held);
    }
    return false;
}

bool TcpServer::refusalDue(RefusalLog& perAddress, uint32_t key) {
    const uint32_t now = getTick();
    if (!perAddress.due(key, now)) return false;
    uint64_t leftOut = 0;
    if (!refusalRate_.take(now, leftOut)) return false;
    if (leftOut > 0)
        Logger::GetInstance().log(0, "refusal lines resume: %llu left out, more than %u in %u s",
                                  static_cast<unsigned long long>(leftOut), RefusalRate::kLines,
                                  kRefusedLogPeriod / 1000);
    return true;
}

uint32_t TcpServer::workerThread(size_t index) {
    asio::io_context& loop = impl_->loop(index % impl_->loopCount());
    for (;;) {
        try {
            loop.run();
            return 1;  // the loop was stopped: quit
        } catch (const std::exception& e) {
            Logger::GetInstance().log(7, "[IOCompletionPort::WorkerThread] %s", e.what());
        }
    }
}

uint32_t IOCPThread::Run() { return port_.workerThread(index_); }

}  // namespace orvo
