// The socket error numbers and texts the server logs, from the errors the system reports.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <cerrno>

#include "nilolib/Session.h"

using namespace NILOLIB2;

namespace {

// Two error codes with the same number but different categories compare unequal, so each errno is
// built both here and in Asio's category to check that the mapping accepts either.
std::error_code sys(int e) { return std::error_code(e, std::system_category()); }
// Asio reports the errors of its sockets in a category of its own ("asio.system").
std::error_code asioSys(int e) { return std::error_code(e, asio::error::get_system_category()); }

TEST(SocketErrors, SystemErrorsMapToTheServersNumbersAndTexts) {
    // One errno with the number and the two log texts expected for it. An empty text means the
    // function must return an empty string for that number.
    struct Case {
        int errnoValue;
        int number;
        const char* recvText;
        const char* sendText;
    };
    // The mapping is not one to one: EPIPE and ESHUTDOWN both become 10058. The EIO row covers an
    // errno without a translation, which keeps its own value and has no text in either direction.
    const Case cases[] = {
        {ECONNRESET, 10054, "[receive error] WSAECONNRESET",
         "[send Error] WSAECONNRESET\n[WSAECONNRESET] - An existing connection was forcibly closed by the remote host."},
        {ECONNABORTED, 10053, "[receive error] WSAECONNABORTED", "[send Error] WSAECONNABORTED"},
        {ENOTCONN, 10057, "[receive error] WSAENOTCONN", "[send Error] WSAENOTCONN"},
        {EPIPE, 10058, "[receive error] WSAESHUTDOWN", "[send Error] WSAESHUTDOWN [1][-1][3][4]"},
        {ESHUTDOWN, 10058, "[receive error] WSAESHUTDOWN", "[send Error] WSAESHUTDOWN [1][-1][3][4]"},
        {ENOBUFS, 10055, "", "[send Error] WSAENOBUFS [1][-1][3][4]"},
        {EWOULDBLOCK, 10035, "[receive error] WSAEWOULDBLOCK", "[send Error] WSAEWOULDBLOCK"},
        {EINTR, 10004, "[receive error] WSAEINTR", "[send Error] WSAEINTR"},
        {EFAULT, 10014, "[receive error] WSAEFAULT", "[send Error] WSAEFAULT"},
        {EINVAL, 10022, "[receive error] WSAEINVAL", "[send Error] WSAEINVAL"},
        {EMSGSIZE, 10040, "[receive error] WSAEMSGSIZE", "[send Error] WSAEMSGSIZE"},
        {EOPNOTSUPP, 10045, "[receive error] WSAEOPNOTSUPP", "[send Error] WSAEOPNOTSUPP"},
        {ENETDOWN, 10050, "[receive error] WSAENETDOWN", "[send Error] WSAENETDOWN"},
        {ENETRESET, 10052, "[receive error] WSAENETRESET", "[send Error] WSAENETRESET"},
        {ENOTSOCK, 10038, "", "[send Error] WSAENOTSOCK"},
        {EACCES, 10013, "", "[send Error] WSAEACCES"},
        {EINPROGRESS, 10036, "[receive error] WSAEINPROGRESS", "[send Error] WSAEINPROGRESS"},
        {ECANCELED, 995, "[receive error] WSA_OPERATION_ABORTED", "[send Error] WSA_OPERATION_ABORTED"},
        {EIO, EIO, "", ""},
    };
    // Some send texts quote the first four bytes of the packet as signed values. 0xFF is there to
    // show it: 255 - 256 = -1, hence [1][-1][3][4] in the table.
    const uint8_t first4[4] = {1, 0xFF, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errnoValue);
        for (const std::error_code& ec : {sys(c.errnoValue), asioSys(c.errnoValue)}) {
            SCOPED_TRACE(ec.category().name());
            int number = socketErrorNumber(ec);
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(recvErrorText(number), c.recvText);
            EXPECT_EQ(sendErrorText(number, first4), c.sendText);
        }
    }
    // A default error code means success and must stay 0. The Asio enumerators below convert to
    // error codes implicitly. eof belongs to a separate Asio category and is no errno, so it needs
    // a case of its own to become 10101.
    EXPECT_EQ(socketErrorNumber(std::error_code()), 0);
    EXPECT_EQ(socketErrorNumber(asio::error::operation_aborted), 995);
    EXPECT_EQ(socketErrorNumber(asio::error::connection_reset), 10054);
    EXPECT_EQ(socketErrorNumber(asio::error::eof), 10101);
}

// Completion numbers are coarser than socket numbers. Reset, broken pipe and aborted, which
// socketErrorNumber tells apart as 10054, 10058 and 10053, all collapse to 64 here, while ENETDOWN
// keeps the same 10050 in both functions.
TEST(SocketErrors, FailedCompletionsUseTheWorkerErrorNumbers) {
    // A peer that went away is not worth a worker error line; our own cancel is not either.
    EXPECT_EQ(completionErrorNumber(sys(ECONNRESET)), 64);
    EXPECT_EQ(completionErrorNumber(sys(EPIPE)), 64);
    EXPECT_EQ(completionErrorNumber(sys(ECONNABORTED)), 64);
    EXPECT_EQ(completionErrorNumber(asio::error::operation_aborted), 995);
    EXPECT_EQ(completionErrorNumber(sys(ETIMEDOUT)), 121);
    EXPECT_EQ(completionErrorNumber(sys(ENETDOWN)), 10050);
    // The same from Asio's own category, as its sockets report them.
    EXPECT_EQ(completionErrorNumber(asio::error::connection_reset), 64);
    EXPECT_EQ(completionErrorNumber(asio::error::broken_pipe), 64);
    EXPECT_EQ(completionErrorNumber(asio::error::connection_aborted), 64);
    EXPECT_EQ(completionErrorNumber(asio::error::timed_out), 121);
    EXPECT_EQ(completionErrorNumber(asioSys(ENETDOWN)), 10050);
}

}  // namespace
