// The allow-list of game-server addresses: parsing and matching, pure logic.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/AddressFilter.h"

using orvo::AddressFilter;
using orvo::RefusalLog;

namespace {

uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

TEST(AddressFilter, MatchesAddressesAndNetworks) {
    struct Case {
        const char* list;
        const char* address;
        bool allowed;
    } cases[] = {
        {"", "203.0.113.9", false},  // no list: loopback only
        {"", "10.0.0.1", false},
        {"", "126.255.255.255", false},
        {"", "127.0.0.1", true},
        {"", "127.255.0.9", true},
        {"10.0.0.0/8", "127.0.0.1", false},  // a list of its own lifts the loopback rule
        {"10.0.0.0/8", "10.200.0.1", true},
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.3", false},
        {"10.1.2.0/24", "10.1.2.255", true},
        {"10.1.2.0/24", "10.1.3.0", false},
        {"10.1.2.77/24", "10.1.2.1", true},  // host bits of a network are ignored
        {"192.168.0.0/16, 127.0.0.0/8", "127.200.0.1", true},
        {"192.168.0.0/16;127.0.0.1", "192.168.255.1", true},
        {"192.168.0.0/16 127.0.0.1", "172.16.0.1", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"127.0.0.5/32", "127.0.0.4", false},
    };
    for (const Case& c : cases) {
        AddressFilter f;
        ASSERT_TRUE(f.parse(c.list)) << c.list;
        EXPECT_EQ(f.allows(ip(c.address)), c.allowed) << c.list << " / " << c.address;
    }
}

TEST(AddressFilter, RejectsWhatIsNotAnAddressOrNetwork) {
    for (const char* item : {"localhost", "10.1", "0x7f.0.0.1", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",
                             "10.0.0.0/8/8", "::1", "256.0.0.1", "10.0.0.1/a"}) {
        AddressFilter f;
        ASSERT_TRUE(f.parse("127.0.0.1"));
        std::string bad;
        EXPECT_FALSE(f.parse(std::string("127.0.0.2, ") + item, &bad)) << item;
        EXPECT_EQ(bad, item);
        // A failed parse leaves the filter as it was.
        EXPECT_TRUE(f.allows(ip("127.0.0.1"))) << item;
        EXPECT_FALSE(f.allows(ip("127.0.0.2"))) << item;
    }
}

TEST(RefusalLog, OneLinePerAddressAndPeriod) {
    RefusalLog log(60000);
    const uint32_t a = ip("10.0.0.1"), b = ip("10.0.0.2");
    const uint32_t start = 0xFFFFF000u;  // the tick wraps within the period
    EXPECT_TRUE(log.due(a, start));
    EXPECT_FALSE(log.due(a, start + 1));
    EXPECT_TRUE(log.due(b, start + 1));  // each address has its own period
    EXPECT_FALSE(log.due(a, start + 59999));
    EXPECT_TRUE(log.due(a, start + 60000));
    EXPECT_FALSE(log.due(a, start + 60001));
}

// The overall rate: kLines lines a period whatever the addresses, the rest counted and reported by
// the first line after them.
TEST(RefusalRate, BoundsLinesOverallAndReportsTheLeftOut) {
    orvo::RefusalRate rate(60000);
    const uint32_t start = 0xFFFFF000u;  // the tick wraps within the period
    uint64_t leftOut = 99;
    for (uint32_t i = 0; i < orvo::RefusalRate::kLines; ++i) {
        ASSERT_TRUE(rate.take(start + i, leftOut)) << i;
        EXPECT_EQ(leftOut, 0u);
    }
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(rate.take(start + 100, leftOut));
    EXPECT_FALSE(rate.take(start + 59999, leftOut));
    ASSERT_TRUE(rate.take(start + 60000, leftOut));
    EXPECT_EQ(leftOut, 8u);
    ASSERT_TRUE(rate.take(start + 60001, leftOut));
    EXPECT_EQ(leftOut, 0u);
}

TEST(RefusalRate, EveryLoopbackAddressIsOnePeer) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.5", "127.0.0.1"}, {"127.255.3.9", "127.0.0.1"},
                 {"10.0.0.7", "10.0.0.7"},   {"128.0.0.1", "128.0.0.1"}, {"126.255.255.255", "126.255.255.255"}};
    for (const Case& c : cases) EXPECT_EQ(orvo::peerKey(ip(c.address)), ip(c.key)) << c.address;
}

}  // namespace
