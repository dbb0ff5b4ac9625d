// SPDX-License-Identifier: MIT
// The IPv6 calls on real sockets over IPv6 loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/SocketIpv6.h"
#include "net/SocketSendFrom.h"
#include "tests/net/test_easy_winsock_version_11_loopback.h"
#include "tests/support/FakeHostLookup.h"

namespace ravelto {
namespace {

using namespace test;

using SocketIpv6Ipv6LoopbackTest = EasyWinsock11Ipv6LoopbackTest;

// One port for both families: an IPv4 request reaches the dual-stack socket
// from ::ffff:127.0.0.1 with the IPv4 record too, and the answer leaves from
// the IPv4 address it was sent to.
TEST_F(SocketIpv6Ipv6LoopbackTest, DualStackSocketTakesIpv4AndAnswersFromItsArrivalAddress) {
    const uint32_t both = Bound6("::", true);
    const uint32_t four = Bound();
    const uint32_t other = htonl(0x7F00002Au);  // 127.0.0.42
    ASSERT_TRUE(winsock_send(four, AF_INET, other, PortOf6(both), "12345", 5));
    const TReceived got = Take6(both);
    EXPECT_EQ(got.data, "12345");
    EXPECT_EQ(SixText(got.source), "::ffff:127.0.0.1");
    EXPECT_EQ(got.port, PortOf(four));
    EXPECT_TRUE(got.arrival.stamp_valid);
    ASSERT_TRUE(got.arrival.address_valid);
    EXPECT_EQ(got.arrival.local_address, other);
    ASSERT_TRUE(got.arrival.address6_valid);
    EXPECT_EQ(SixText(got.arrival.destination_address6), "::ffff:127.0.0.42");

    ASSERT_TRUE(winsock_send_from6(both, got.source, 0, got.port, winsock_mapped_address(other), 0,
                                   "reply", 5));
    ASSERT_TRUE(Waiting(four));
    char buffer[8];
    int32_t received = 0;
    uint32_t source = 0;
    uint16_t port = 0;
    ASSERT_TRUE(winsock_receive(four, buffer, sizeof buffer, received, source, port));
    EXPECT_EQ(std::string(buffer, received), "reply");
    EXPECT_EQ(source, other);
    EXPECT_EQ(port, PortOf6(both));
}

TEST_F(SocketIpv6Ipv6LoopbackTest, AnIpv6OnlySocketHearsNothingSentOverIpv4) {
    const uint32_t six = Bound6("::", false);
    const uint32_t four = Bound();
    int32_t only = 0;
    ASSERT_TRUE(winsock_get_v6_only(six, only));
    EXPECT_NE(only, 0);
    ASSERT_TRUE(winsock_send(four, AF_INET, Loopback, PortOf6(six), "12345", 5));
    pollfd entry{static_cast<int>(six), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 200), 0) << "an IPv4 datagram reached an IPv6-only socket";
}

TEST_F(SocketIpv6Ipv6LoopbackTest, TextsResolveForTheFamilyAskedFor) {
    test::TFakeHostLookup lookup;  // the names that fail ask no name server
    struct Row {
        const char* text;
        int family;
        const char* address;  // "" when it fails
    };
    const Row rows[] = {
        {"::1", AF_INET6, "::1"},
        {"::1", AF_UNSPEC, "::1"},
        {"::1", AF_INET, ""},
        {"127.0.0.9", AF_UNSPEC, "::ffff:127.0.0.9"},
        {"127.0.0.9", AF_INET6, ""},
        {"localhost", AF_INET, "::ffff:127.0.0.1"},
        {"nowhere.invalid", AF_UNSPEC, ""},
        {"[::1]", AF_UNSPEC, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " family " + std::to_string(row.family));
        in6_addr address = Six("2001:db8::dead");
        uint32_t scope = 0;
        const bool resolved = winsock_resolve_address6(row.text, row.family, address, scope);
        EXPECT_EQ(resolved, *row.address != '\0');
        EXPECT_EQ(SixText(address), resolved ? row.address : "2001:db8::dead");
    }
}

}  // namespace
}  // namespace ravelto
