/*
 * Runs the session of a game-server connection from its greeting to its close. The connection
 * callback makes a User and hooks it to the connection's receives and close; onAccept then greets
 * the peer, joins the shared session set and may start the registration timer. Each receive enters
 * recvProcess, which cuts the bytes into frames, dispatches them by category and posts the next
 * receive; a path that returns early posts none. Session state belongs to the connection's strand,
 * the values other threads read are atomic, and the session set has its own mutex.
 */
#include "protocol/User.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "log/Logger.h"
#include "log/SystemInfo.h"
#include "base/Metrics.h"

using orvo::PacketPtr;
using orvo::PacketManager;

User::User(const UserContext& context, orvo::ConnectionPtr connection)
    : context_(context), connection_(std::move(connection)) {
    setHandler(1, static_cast<Handler>(&User::gsPacketProc));
    setHandler(2, static_cast<Handler>(&User::rankPacketProc));
    setHandler(3, static_cast<Handler>(&User::musicListPacketProc));
}

User::~User() = default;

orvo::Connection::ConnectionCallback gsConnectionCallback(const UserContext& context) {
    return [&context](const orvo::ConnectionPtr& connection) {
        std::shared_ptr<User> user;
        try {
            user = std::make_shared<User>(context, connection);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // The connection holds its session through these until its close lets them go.
        connection->setMessageCallback(
            [user](const orvo::ConnectionPtr&, uint32_t bytes, int channel) { user->recvProcess(bytes, channel); });
        connection->setCloseCallback([user](const orvo::ConnectionPtr&) { user->onClosed(); });
        return user->onAccept();
    };
}

void GsSessions::add(std::shared_ptr<User> user) {
    std::lock_guard<std::mutex> lk(lock_);
    users_.push_back(std::move(user));
}

void GsSessions::remove(const User* user) {
    // Declared before the guard, so it is destroyed after the guard has released the mutex. A user
    // not in the set changes nothing.
    std::shared_ptr<User> gone;  // the session may end with its entry: outside the lock
    std::lock_guard<std::mutex> lk(lock_);
    for (auto it = users_.begin(); it != users_.end(); ++it) {
        if (it->get() == user) {
            gone = std::move(*it);
            users_.erase(it);
            return;
        }
    }
}

size_t GsSessions::size() const {
    std::lock_guard<std::mutex> lk(lock_);
    return users_.size();
}

void User::setLogChannel(int channel) {
    MessageProcedure::setLogChannel(channel);
    connection_->setLogChannel(channel);
}

namespace {

const std::string& hostDescription() {
    // Built at the first greeting and kept; initialization of a local static is thread-safe, so
    // strands greeting at the same time share one result.
    static const std::string text = [] {
        std::string s;
        osDescription(s);
        return s;
    }();
    return text;
}

}  // namespace

bool User::onAccept() {
    if (PacketPtr packet = PacketManager::GetInstance().getPacket()) {
        packet->write8(1).write8(7).write8(0).writeString(hostDescription());
        if (connection_->sendPacket(std::move(packet)) == 0) orvo::Metrics::Get().framesOut.add(1);
    }
    // Greeted first: a broadcast reaches the connection only after its server information.
    context_.sessions.add(shared_from_this());
    orvo::ConnectionManager* manager = connection_->manager();
    if (manager && manager->UseSessionCheck) {
        const uint32_t timeout = manager->AcceptTimeout.load();
        // The timer holds the session weakly, so a pending deadline does not keep a closed session
        // alive. The timeout is captured by value: a later change of AcceptTimeout does not move
        // this deadline.
        connection_->runAfter(timeout, [weak = weak_from_this(), timeout] {
            if (std::shared_ptr<User> user = weak.lock()) user->registrationDue(timeout);
        });
    }
    return true;
}

void User::registrationDue(uint32_t timeout) {
    if (LoginCompleted.load(std::memory_order_acquire)) return;
    // Unsigned subtraction stays right when the tick wraps: accepted at 4294967290 and now at 10
    // gives 16 ms.
    const uint32_t elapsed = orvo::getTick() - connection_->acceptTime();
    char location[1024];
    std::snprintf(location, sizeof location, "%s LoginCompleted %d AcceptTimeout %d AcceptTime %d", "sessionmanager",
                  0, static_cast<int>(timeout), static_cast<int>(elapsed));
    onError(location, 896, 0);
}

void User::onClosed() {
    active.store(0, std::memory_order_release);
    // takeRest ignores the report period, so refusals counted since the last line are still
    // logged.
    if (uint64_t refused = relayLimiter_.takeRest()) reportRefusedRelays(refused);
    context_.sessions.remove(this);
}

void User::recvProcess(uint32_t bytes, int channel) {
    // The relays this receive makes go out together when it is over, whichever way it ends.
    struct Receiving {
        explicit Receiving(User& u) : user(u) { user.receiving_ = true; }
        ~Receiving() {
            user.receiving_ = false;
            user.flushRelays();
        }
        User& user;
    } receiving(*this);
    Logger& log = Logger::GetInstance();
    orvo::Connection& connection = *connection_;
    orvo::Connection::Input& in = connection.input();
    const char* ipText = connection.ip();
    connection.lastRecvTime.store(orvo::getTick(), std::memory_order_relaxed);
    int32_t heldBefore = in.held;
    in.held += static_cast<int32_t>(bytes);
    uint32_t no = static_cast<uint32_t>(gsNo.load(std::memory_order_relaxed));

    // A receive may not add more than was posted, nor exceed the buffer: with 100 bytes held and
    // 500 posted, 600 is the most accepted. The unsigned cast also turns a negative count into a
    // huge one, which fails the test.
    if (in.held > heldBefore + in.posted || static_cast<uint32_t>(in.held) > in.capacity) {
        log.log(logChannel(), "User[%s]...  user %u, size %d", ipText, no, in.held);
        onError("user", 126, no);
        return;
    }

    // Frames are taken from the front; the rest moves to the buffer start once, at the end.
    int32_t offset = 0;
    // in.held counts the bytes not yet taken and offset is where they start. With 12 bytes holding
    // frames of 5 and 4, offset goes 5, 9 and held 7, 3; if the next length says 8, the loop stops
    // and 3 bytes move to the front.
    while (in.held >= kMinPacketLength) {
        uint8_t* frame = in.data + offset;
        uint16_t length;
        std::memcpy(&length, frame, sizeof length);
        // Tested before the wait for the rest of the frame, so an oversized length is refused at
        // once and not waited for.
        if (length > kMaxPacketLength) {
            log.log(logChannel(), "User[%s]... user : %u, size : %d", ipText, no, static_cast<int>(length));
            onError("user", 59, no);
            return;
        }
        // A length of 0 would never advance offset, and the loop would not end.
        if (length < kMinPacketLength) {
            log.log(channel, "[User::recvProcess] Header size Error!! [%d]", static_cast<int>(length));
            onError("user", 66, no);
            return;
        }
        if (in.held < length) break;

        PacketPtr packet = PacketManager::GetInstance().getPacket();
        if (!packet) {
            log.log(channel, "[User::recvProcess] PacketManager getPacket  Error!! ");
            onError("user", 77, no);
            return;
        }
        packet->assign(frame, length);
        orvo::Metrics::Get().framesIn.add(frame[2]);
        connection.countDrainedFrame();
        offset += length;
        in.held -= length;
        if (in.held < 0) {
            log.log(channel, "[User::recvProcess] ReceivedSize Error!! [%d]", in.held);
            onError("user", 92, no);
            return;
        }

        active.store(1, std::memory_order_release);
        if (dispatch(*packet, channel)) {
            // The dispatched packet may have registered the peer, so later error lines of this
            // receive need the new number.
            no = static_cast<uint32_t>(gsNo.load(std::memory_order_relaxed));
            continue;
        }
        const uint8_t* head = packet->data();
        // The four bytes are the length word, the category and the opcode, printed signed: a
        // category of 200 shows as -56.
        log.log(logChannel(), "User[%s]... packetProc Error user : %d, %d, %d, %d, %d", ipText,
                gsNo.load(std::memory_order_relaxed), static_cast<int8_t>(head[0]), static_cast<int8_t>(head[1]),
                static_cast<int8_t>(head[2]), static_cast<int8_t>(head[3]));
        onError("user", 108, no);
        return;
    }
    if (offset > 0 && in.held > 0) std::memmove(in.data, in.data + offset, static_cast<size_t>(in.held));
    // Posted last, once the leftover bytes are at the buffer start, so that new bytes can follow
    // them and no receive is pending during the move.
    connection.postRecv();
}

void User::postQuery(QueryWorkers::Job job) { context_.queries.post(connection_->serial(), std::move(job)); }

bool User::relayAllowed() {
    const uint32_t now = orvo::getTick();
    const int32_t rate = context_.settings.nRelayRate.load(std::memory_order_relaxed);
    // The setting is read anew for each relay, so a change counts from the next one. Zero or a
    // negative rate means no limit.
    if (relayLimiter_.allow(now, rate > 0 ? static_cast<uint32_t>(rate) : 0)) return true;
    orvo::Metrics::Get().relaysRefused.add();
    // Asked only on a refusal: the first is logged at once with count 1, later ones gather until a
    // refusal at least 60000 ms after that line, or until the close.
    if (uint64_t refused = relayLimiter_.takeReport(now)) reportRefusedRelays(refused);
    return false;
}

void User::reportRefusedRelays(uint64_t count) {
    Logger::GetInstance().log(2, "Relay flood GS %d, Ip %s : %llu relays dropped (nRelayRate %d)",
                              gsNo.load(std::memory_order_relaxed), connection_->ip(), static_cast<unsigned long long>(count),
                              context_.settings.nRelayRate.load(std::memory_order_relaxed));
}
