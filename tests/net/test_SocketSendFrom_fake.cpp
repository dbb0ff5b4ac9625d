// SPDX-License-Identifier: MIT
// Sending from a chosen address against a recording fake of the platform's calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/SocketIpv6.h"
#include "net/SocketSendFrom.h"
#include "tests/net/test_easy_winsock_version_11_fake.h"

namespace ravelto {
namespace {

using namespace test;

using SocketSendFromFakeTest = EasyWinsock11FakeTest;

TEST_F(SocketSendFromFakeTest, SendFromNamesTheSourceAddressAndNoInterface) {
    Fake.Transferred = 5;
    const uint32_t local = htonl(0x7F000009u);
    EXPECT_TRUE(winsock_send_from(4, AF_INET, TenOneTwoThree, 7, local, "hello", 5));
    ASSERT_EQ(CallNames(), std::vector<std::string>{"sendmsg"});
    const TCall& call = Fake.Calls[0];
    EXPECT_EQ(call.Fd, 4);
    EXPECT_EQ(call.Flags, 0);
    const sockaddr_in expected = Record(TenOneTwoThree, 7);
    EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));
    EXPECT_EQ(call.Level, IPPROTO_IP);
    EXPECT_EQ(call.Option, IP_PKTINFO);
    EXPECT_EQ(static_cast<size_t>(call.Value), CMSG_LEN(sizeof(in_pktinfo)));
    EXPECT_EQ(call.Text, "hello|spec_dst=" + std::to_string(local) + "|ifindex=0");

    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_send_from(4, AF_INET, TenOneTwoThree, 7, local, "hello", 5));
}

TEST_F(SocketSendFromFakeTest, SendFromNoAddressIsThePlainSendAndTheAnyDestinationIsRefused) {
    EXPECT_TRUE(winsock_send_from(4, AF_INET, TenOneTwoThree, 7, 0, "hello", 5));
    EXPECT_FALSE(winsock_send_from(4, AF_INET, 0, 7, htonl(0x7F000001u), "hello", 5));
    EXPECT_FALSE(winsock_send_from(4, AF_INET, TenOneTwoThree, 7, htonl(0x7F000001u), "x", -1));
    EXPECT_EQ(CallNames(), std::vector<std::string>{"sendto"});
}

TEST_F(SocketSendFromFakeTest, Ipv6SendFromNamesItsSourceAndInterfaceInIpv6PacketInfo) {
    struct Row {
        const char* name;
        const char* source;
        int index;
        std::vector<std::string> calls;
        std::string text;
    };
    const Row rows[] = {
        {"an IPv6 source", "2001:db8::5", 0, {"sendmsg"}, "hi|addr=2001:db8::5|ifindex=0"},
        {"an IPv4 source on a dual-stack socket",
         "::ffff:127.0.0.5",
         0,
         {"sendmsg"},
         "hi|addr=::ffff:127.0.0.5|ifindex=0"},
        {"an interface alone", "::", 3, {"sendmsg"}, "hi|addr=::|ifindex=3"},
        {"neither: the plain send", "::", 0, {"sendto"}, "hi"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake = {};
        Fake.Transferred = 2;
        const in6_addr peer = Six("2001:db8::9");
        EXPECT_TRUE(winsock_send_from6(4, peer, 0, 7, Six(row.source), row.index, "hi", 2));
        ASSERT_EQ(CallNames(), row.calls);
        const TCall& call = Fake.Calls[0];
        const sockaddr_in6 expected = Record6(peer, 7);
        EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));
        EXPECT_EQ(call.Text, row.text);
        if (row.calls[0] == "sendmsg") {
            EXPECT_EQ(call.Level, IPPROTO_IPV6);
            EXPECT_EQ(call.Option, IPV6_PKTINFO);
            EXPECT_EQ(static_cast<size_t>(call.Value), CMSG_LEN(sizeof(in6_pktinfo)));
        }
    }
    Fake = {};
    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_send_from6(4, Six("2001:db8::9"), 0, 7, Six("::1"), 0, "hi", 2));
}

}  // namespace
}  // namespace ravelto
