// The socket error numbers and texts the server logs, from the errors the system reports.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <cerrno>

#include "net/Connection.h"

using namespace orvo;

namespace {

// Every errno the server gives a number of its own, and one it passes through, with everything
// that is logged for it. Asio reports the errors of its sockets in a category of its own
// ("asio.system"); the standard library's two categories carry the same values.
TEST(SocketErrors, SystemErrorsMapToTheServersNumbersAndTexts) {
    struct Case {
        int errnoValue;
        int number;
        int completionNumber;
        const char* recvText;
        const char* sendText;
    };
    const Case cases[] = {
        {ECONNRESET, 10054, 64, "[receive error] WSAECONNRESET",
         "[send Error] WSAECONNRESET\n[WSAECONNRESET] - An existing connection was forcibly closed by the remote host."},
        {ECONNABORTED, 10053, 64, "[receive error] WSAECONNABORTED", "[send Error] WSAECONNABORTED"},
        {ENOTCONN, 10057, 10057, "[receive error] WSAENOTCONN", "[send Error] WSAENOTCONN"},
        {EPIPE, 10058, 64, "[receive error] WSAESHUTDOWN", "[send Error] WSAESHUTDOWN [1][-1][3][-128]"},
        {ESHUTDOWN, 10058, 10058, "[receive error] WSAESHUTDOWN", "[send Error] WSAESHUTDOWN [1][-1][3][-128]"},
        {ENOBUFS, 10055, 10055, "", "[send Error] WSAENOBUFS [1][-1][3][-128]"},
        {EWOULDBLOCK, 10035, 10035, "[receive error] WSAEWOULDBLOCK", "[send Error] WSAEWOULDBLOCK"},
        {EINTR, 10004, 10004, "[receive error] WSAEINTR", "[send Error] WSAEINTR"},
        {EFAULT, 10014, 10014, "[receive error] WSAEFAULT", "[send Error] WSAEFAULT"},
        {EINVAL, 10022, 10022, "[receive error] WSAEINVAL", "[send Error] WSAEINVAL"},
        {EMSGSIZE, 10040, 10040, "[receive error] WSAEMSGSIZE", "[send Error] WSAEMSGSIZE"},
        {EOPNOTSUPP, 10045, 10045, "[receive error] WSAEOPNOTSUPP", "[send Error] WSAEOPNOTSUPP"},
        {ENETDOWN, 10050, 10050, "[receive error] WSAENETDOWN", "[send Error] WSAENETDOWN"},
        {ENETRESET, 10052, 10052, "[receive error] WSAENETRESET", "[send Error] WSAENETRESET"},
        {ENOTSOCK, 10038, 10038, "", "[send Error] WSAENOTSOCK"},
        {EACCES, 10013, 10013, "", "[send Error] WSAEACCES"},
        {EINPROGRESS, 10036, 10036, "[receive error] WSAEINPROGRESS", "[send Error] WSAEINPROGRESS"},
        {ECANCELED, 995, 995, "[receive error] WSA_OPERATION_ABORTED", "[send Error] WSA_OPERATION_ABORTED"},
        {ETIMEDOUT, ETIMEDOUT, 121, "", ""},
        {EIO, EIO, EIO, "", ""},
    };
    const uint8_t first4[4] = {1, 0xFF, 3, 0x80};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errnoValue);
        for (const std::error_category* category :
             {&std::system_category(), &std::generic_category(), &asio::error::get_system_category()}) {
            std::error_code ec(c.errnoValue, *category);
            SCOPED_TRACE(category->name());
            int number = socketErrorNumber(ec);
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(completionErrorNumber(ec), c.completionNumber);
            EXPECT_EQ(recvErrorText(number), c.recvText);
            EXPECT_EQ(sendErrorText(number, first4), c.sendText);
        }
    }
    EXPECT_EQ(socketErrorNumber(std::error_code()), 0);
    EXPECT_EQ(socketErrorNumber(asio::error::operation_aborted), 995);
    EXPECT_EQ(socketErrorNumber(asio::error::connection_reset), 10054);
    // The peer's orderly close ends a receive with WSAEDISCON.
    EXPECT_EQ(socketErrorNumber(asio::error::eof), 10101);
    EXPECT_EQ(completionErrorNumber(asio::error::eof), 10101);
    EXPECT_EQ(recvErrorText(10101), "[receive error] WSAEDISCON");
    // Outside the system's categories a value is no errno: it is passed through as it is.
    EXPECT_EQ(socketErrorNumber(asio::error::not_found), asio::error::not_found);
    EXPECT_EQ(completionErrorNumber(asio::error::not_found), asio::error::not_found);
}

// Numbers that no errno maps to still have their texts; the others have none.
TEST(SocketErrors, TextsByNumber) {
    EXPECT_EQ(recvErrorText(10093), "[receive error] WSANOTINITIALISED");
    EXPECT_EQ(sendErrorText(10093, nullptr), "[send Error] WSANOTINITIALISED");
    EXPECT_EQ(sendErrorText(10101, nullptr), "");
    for (int silent : {-1, 0, 64, 121, 997, 10000, 10001, 99999}) {
        SCOPED_TRACE(silent);
        EXPECT_EQ(recvErrorText(silent), "");
        EXPECT_EQ(sendErrorText(silent, nullptr), "");
    }
    // Without the packet's bytes the four numbers are zeros.
    EXPECT_EQ(sendErrorText(10055, nullptr), "[send Error] WSAENOBUFS [0][0][0][0]");
    EXPECT_EQ(sendErrorText(10058, nullptr), "[send Error] WSAESHUTDOWN [0][0][0][0]");
}

TEST(SocketErrors, FailedCompletionsUseTheWorkerErrorNumbers) {
    // A peer that went away is not worth a worker error line; our own cancel is not either.
    EXPECT_EQ(completionErrorNumber(asio::error::operation_aborted), 995);
    // The same from Asio's own error values, as its sockets report them.
    EXPECT_EQ(completionErrorNumber(asio::error::connection_reset), 64);
    EXPECT_EQ(completionErrorNumber(asio::error::broken_pipe), 64);
    EXPECT_EQ(completionErrorNumber(asio::error::connection_aborted), 64);
    EXPECT_EQ(completionErrorNumber(asio::error::timed_out), 121);
    EXPECT_EQ(completionErrorNumber(asio::error::network_down), 10050);
}

}  // namespace
