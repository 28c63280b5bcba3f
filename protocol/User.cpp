#include "protocol/User.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "log/Logger.h"
#include "log/SystemInfo.h"
#include "base/Metrics.h"
#include "net/SessionManager.h"

using orvo::PacketPtr;
using orvo::PacketManager;

User::User(const UserContext& context) : Session(kRecvCapacity), context_(context) {
    setHandler(1, static_cast<Handler>(&User::gsPacketProc));
    setHandler(2, static_cast<Handler>(&User::rankPacketProc));
    setHandler(3, static_cast<Handler>(&User::musicListPacketProc));
}

User::~User() = default;

orvo::SessionManager::Factory userFactory(const UserContext& context) {
    return [&context]() -> orvo::Session* {
        User* user = new (std::nothrow) User(context);
        if (user && !user->valid()) {
            delete user;
            return nullptr;
        }
        return user;
    };
}

void User::reset() {
    active.store(0, std::memory_order_release);
    gsNo.store(kUnregistered, std::memory_order_relaxed);
    relayLimiter_.reset();
    Session::reset();
}

namespace {

const std::string& hostDescription() {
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
        if (sendPacket(std::move(packet)) == 0) orvo::Metrics::Get().framesOut.add(1);
    }
    orvo::SessionManager* sessions = manager();
    if (sessions && sessions->UseSessionCheck) {
        const uint32_t timeout = sessions->AcceptTimeout.load();
        runAfter(timeout, [this, timeout] { registrationDue(timeout); });
    }
    return true;
}

void User::registrationDue(uint32_t timeout) {
    if (LoginCompleted.load(std::memory_order_acquire)) return;
    const uint32_t elapsed = orvo::getTick() - AcceptTime.load(std::memory_order_relaxed);
    char location[1024];
    std::snprintf(location, sizeof location, "%s LoginCompleted %d AcceptTimeout %d AcceptTime %d", "sessionmanager",
                  0, static_cast<int>(timeout), static_cast<int>(elapsed));
    onError(location, 896, 0);
}

void User::close() {
    active.store(0, std::memory_order_release);
    if (uint64_t refused = relayLimiter_.takeRest()) reportRefusedRelays(refused);
    bool wasOpen = closeSocket();
    // Reset before the session goes back to the pool: once there, the accept strand may hand it out.
    reset();
    if (wasOpen) releaseToManager();
}

bool User::recvProcess(uint32_t bytes, int channel) {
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
    lastRecvTime.store(orvo::getTick(), std::memory_order_relaxed);
    int32_t heldBefore = recvHeld;
    recvHeld += static_cast<int32_t>(bytes);
    uint32_t no = static_cast<uint32_t>(gsNo.load(std::memory_order_relaxed));

    if (recvHeld > heldBefore + recvPosted || static_cast<uint32_t>(recvHeld) > recvCapacity) {
        log.log(logChannel(), "User[%s]...  user %u, size %d", ipText, no, recvHeld);
        onError("user", 126, no);
        return true;
    }

    // Frames are taken from the front; the rest moves to the buffer start once, at the end.
    int32_t offset = 0;
    while (recvHeld >= kMinPacketLength) {
        uint8_t* frame = recvBuffer + offset;
        uint16_t length;
        std::memcpy(&length, frame, sizeof length);
        if (length > kMaxPacketLength) {
            log.log(logChannel(), "User[%s]... user : %u, size : %d", ipText, no, static_cast<int>(length));
            onError("user", 59, no);
            return true;
        }
        if (length < kMinPacketLength) {
            log.log(channel, "[User::recvProcess] Header size Error!! [%d]", static_cast<int>(length));
            onError("user", 66, no);
            return true;
        }
        if (recvHeld < length) break;

        PacketPtr packet = PacketManager::GetInstance().getPacket();
        if (!packet) {
            log.log(channel, "[User::recvProcess] PacketManager getPacket  Error!! ");
            onError("user", 77, no);
            return true;
        }
        packet->assign(frame, length);
        orvo::Metrics::Get().framesIn.add(frame[2]);
        countDrainedFrame();
        offset += length;
        recvHeld -= length;
        if (recvHeld < 0) {
            log.log(channel, "[User::recvProcess] ReceivedSize Error!! [%d]", recvHeld);
            onError("user", 92, no);
            return true;
        }

        active.store(1, std::memory_order_release);
        if (dispatch(*packet, channel)) {
            no = static_cast<uint32_t>(gsNo.load(std::memory_order_relaxed));
            continue;
        }
        const uint8_t* head = packet->data();
        log.log(logChannel(), "User[%s]... packetProc Error user : %d, %d, %d, %d, %d", ipText,
                gsNo.load(std::memory_order_relaxed), static_cast<int8_t>(head[0]), static_cast<int8_t>(head[1]),
                static_cast<int8_t>(head[2]), static_cast<int8_t>(head[3]));
        onError("user", 108, no);
        return true;
    }
    if (offset > 0 && recvHeld > 0) std::memmove(recvBuffer, recvBuffer + offset, static_cast<size_t>(recvHeld));
    postRecv();
    return true;
}

void User::postQuery(QueryWorkers::Job job) { context_.queries.post(this, serial(), std::move(job)); }

bool User::relayAllowed() {
    const uint32_t now = orvo::getTick();
    const int32_t rate = context_.settings.nRelayRate.load(std::memory_order_relaxed);
    if (relayLimiter_.allow(now, rate > 0 ? static_cast<uint32_t>(rate) : 0)) return true;
    orvo::Metrics::Get().relaysRefused.add();
    if (uint64_t refused = relayLimiter_.takeReport(now)) reportRefusedRelays(refused);
    return false;
}

void User::reportRefusedRelays(uint64_t count) {
    Logger::GetInstance().log(2, "Relay flood GS %d, Ip %s : %llu relays dropped (nRelayRate %d)",
                              gsNo.load(std::memory_order_relaxed), ipText, static_cast<unsigned long long>(count),
                              context_.settings.nRelayRate.load(std::memory_order_relaxed));
}
