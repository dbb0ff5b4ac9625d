// SPDX-License-Identifier: MIT
// Sending from a chosen address on real sockets over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/SocketSendFrom.h"
#include "tests/net/test_easy_winsock_version_11_loopback.h"

namespace ravelto {
namespace {

using namespace test;

using SocketSendFromLoopbackTest = EasyWinsock11LoopbackTest;
using SocketSendFromIpv6LoopbackTest = EasyWinsock11Ipv6LoopbackTest;

// 127.0.0.0/8 is all this host's: an answer from the address a request was
// sent to leaves from that address, not from the socket's first one.
TEST_F(SocketSendFromLoopbackTest, SendFromLeavesFromTheGivenLoopbackAddress) {
    uint32_t any = INVALID_SOCKET;
    ASSERT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, any));
    ASSERT_TRUE(winsock_bind_socket(AF_INET, INADDR_ANY, 0, any));
    const uint32_t receiver = Bound();
    const uint32_t other = htonl(0x7F00002Au);  // 127.0.0.42
    EXPECT_TRUE(winsock_send_from(any, AF_INET, Loopback, PortOf(receiver), other, "hi", 2));
    ASSERT_TRUE(Waiting(receiver));
    char buffer[4];
    int32_t received = 0;
    uint32_t source = 0;
    uint16_t port = 0;
    EXPECT_TRUE(winsock_receive(receiver, buffer, sizeof buffer, received, source, port));
    EXPECT_EQ(source, other);
    EXPECT_EQ(port, PortOf(any));
    EXPECT_TRUE(winsock_close_socket(any));
}

TEST_F(SocketSendFromIpv6LoopbackTest, SendFromAnAddressOfThisHostLeavesFromIt) {
    const uint32_t any = Bound6("::", false);
    const uint32_t receiver = Bound6("::1", false);
    ASSERT_TRUE(winsock_send_from6(any, Six("::1"), 0, PortOf6(receiver), Six("::1"), 0, "hi", 2));
    const TReceived got = Take6(receiver);
    EXPECT_EQ(got.data, "hi");
    EXPECT_EQ(SixText(got.source), "::1");
    EXPECT_EQ(got.port, PortOf6(any));
    // An address of no interface here cannot be a source.
    EXPECT_FALSE(
        winsock_send_from6(any, Six("::1"), 0, PortOf6(receiver), Six("2001:db8::1"), 0, "hi", 2));
}

TEST_F(SocketSendFromLoopbackTest, ClosedOrInvalidHandlesFail) {
    for (uint32_t handle : {Closed(), INVALID_SOCKET})
        EXPECT_FALSE(winsock_send_from(handle, AF_INET, Loopback, 9, Loopback, "x", 1));
}

}  // namespace
}  // namespace ravelto
