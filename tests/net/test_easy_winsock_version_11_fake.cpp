// SPDX-License-Identifier: MIT
// The original socket calls against a recording fake of the platform's calls.
#include "tests/net/test_easy_winsock_version_11_fake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/easy_winsock_version_11.h"

namespace ravelto {
namespace {

using namespace test;

const TOptionCase OptionCases[] = {
    {"set_broadcast", [](uint32_t s) { return winsock_set_broadcast(s, -1); }, SOL_SOCKET,
     SO_BROADCAST, 4, Int32Bytes(-1)},
    Getter(
        "get_broadcast", [](uint32_t s) { return winsock_get_broadcast(s, GotValue); }, SOL_SOCKET,
        SO_BROADCAST),
    {"set_re_use_address", [](uint32_t s) { return winsock_set_re_use_address(s, 0); }, SOL_SOCKET,
     SO_REUSEADDR, 4, Int32Bytes(0)},
    Getter(
        "get_re_use_address", [](uint32_t s) { return winsock_get_re_use_address(s, GotValue); },
        SOL_SOCKET, SO_REUSEADDR),
    {"set_multicast_ttl", [](uint32_t s) { return winsock_set_multicast_ttl(s, 255); }, IPPROTO_IP,
     IP_MULTICAST_TTL, 4, Int32Bytes(255)},
    Getter(
        "get_multicast_ttl", [](uint32_t s) { return winsock_get_multicast_ttl(s, GotValue); },
        IPPROTO_IP, IP_MULTICAST_TTL),
    {"set_multicast_loopback", [](uint32_t s) { return winsock_set_multicast_loopback(s, -1); },
     IPPROTO_IP, IP_MULTICAST_LOOP, 4, Int32Bytes(-1)},
    Getter(
        "get_multicast_loopback",
        [](uint32_t s) { return winsock_get_multicast_loopback(s, GotValue); }, IPPROTO_IP,
        IP_MULTICAST_LOOP),
    {"set_multicast_interface",
     [](uint32_t s) { return winsock_set_multicast_interface(s, TenOneTwoThree); }, IPPROTO_IP,
     IP_MULTICAST_IF, 4, BytesOf(&TenOneTwoThree, 4)},
    {"add_multicast_membership",
     [](uint32_t s) { return winsock_add_multicast_membership(s, Group, TenOneTwoThree); },
     IPPROTO_IP, IP_ADD_MEMBERSHIP, 8, MembershipBytes(Group, TenOneTwoThree)},
    {"drop_multicast_membership",
     [](uint32_t s) { return winsock_drop_multicast_membership(s, Group, TenOneTwoThree); },
     IPPROTO_IP, IP_DROP_MEMBERSHIP, 8, MembershipBytes(Group, TenOneTwoThree)},
};

class EasyWinsock11OptionTest : public OptionCallTest {};

TEST_P(EasyWinsock11OptionTest, PassesLevelOptionLengthAndValue) {
    CheckOption(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, EasyWinsock11OptionTest, ::testing::ValuesIn(OptionCases),
                         OptionCaseName);

// inet_addr answers this valid address with the same all ones it uses for an error, so the text
// has to be recognised before any call. All ones is the same number in either byte order.
TEST_F(EasyWinsock11FakeTest, LimitedBroadcastTextResolvesWithoutAnyCall) {
    uint32_t address = 0;
    EXPECT_TRUE(winsock_resolve_address("255.255.255.255", address));
    EXPECT_EQ(address, 0xFFFFFFFFu);
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(EasyWinsock11FakeTest, DottedQuadResolvesThroughInetAddrAlone) {
    Fake.InetAddr = TenOneTwoThree;
    uint32_t address = Untouched;
    EXPECT_TRUE(winsock_resolve_address("10.1.2.3", address));
    EXPECT_EQ(address, TenOneTwoThree);
    ASSERT_EQ(CallNames(), std::vector<std::string>{"inet_addr"});
    EXPECT_EQ(Fake.Calls[0].Text, "10.1.2.3");
}

// InetAddr keeps its default of INADDR_NONE, which is what sends the text on to the lookup.
TEST_F(EasyWinsock11FakeTest, HostNameIsLookedUpAfterInetAddrFails) {
    Fake.LookupFinds = true;
    Fake.LookupAddress = TenOneTwoThree;
    uint32_t address = Untouched;
    EXPECT_TRUE(winsock_resolve_address("peer.example", address));
    EXPECT_EQ(address, TenOneTwoThree);
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"inet_addr", "lookup_ipv4_host"}));
    EXPECT_EQ(Fake.Calls[1].Text, "peer.example");
}

// Only the exact text is the special case: anything else that inet_addr reads
// as all ones is looked up as a name.
TEST_F(EasyWinsock11FakeTest, UnknownNameFailsAndLeavesTheAddressUntouched) {
    for (const char* text : {"nowhere.invalid", "", "255.255.255.255 ", " 255.255.255.255"}) {
        // Cleared for each text, so the list of calls checked below belongs to that text alone.
        Fake = {};
        uint32_t address = Untouched;
        EXPECT_FALSE(winsock_resolve_address(text, address)) << '"' << text << '"';
        EXPECT_EQ(address, Untouched) << '"' << text << '"';
        EXPECT_EQ(CallNames(), (std::vector<std::string>{"inet_addr", "lookup_ipv4_host"}))
            << '"' << text << '"';
    }
}

TEST_F(EasyWinsock11FakeTest, TextWithAnEmbeddedNulIsRefusedWithoutACall) {
    // Both ways of resolving are set to succeed, so a refusal can only come from the check of the
    // text itself.
    Fake.InetAddr = TenOneTwoThree;
    Fake.LookupFinds = true;
    for (const std::string& text :
         {"10.1.2.3\0.4"s, "255.255.255.255\0"s, "\0"s, "localhost\0x"s}) {
        uint32_t address = Untouched;
        EXPECT_FALSE(winsock_resolve_address(text, address)) << text.size();
        EXPECT_EQ(address, Untouched);
    }
    EXPECT_TRUE(Fake.Calls.empty());
}

// FIONBIO switches non-blocking mode on, so the flag is the inverse of the argument: blocking true
// passes 0 and false passes 1.
TEST_F(EasyWinsock11FakeTest, BlockingTrueClearsFionbioAndFalseSetsIt) {
    EXPECT_TRUE(winsock_set_blocking(9, true));
    EXPECT_TRUE(winsock_set_blocking(9, false));
    ASSERT_EQ(Fake.Calls.size(), 2u);
    EXPECT_EQ(Fake.Calls[0].Value, 0);
    EXPECT_EQ(Fake.Calls[1].Value, 1);
    EXPECT_EQ(Fake.Calls[0].Fd, 9);
    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_set_blocking(9, false));
}

TEST_F(EasyWinsock11FakeTest, OpenPassesItsArgumentsAndStoresWhatSocketReturns) {
    Fake.Result = 12;
    uint32_t handle = Untouched;
    EXPECT_TRUE(winsock_open_socket(2, 2, 17, handle));
    EXPECT_EQ(handle, 12u);
    ASSERT_EQ(Fake.Calls.size(), 1u);
    EXPECT_EQ(Fake.Calls[0].Level, 2);
    EXPECT_EQ(Fake.Calls[0].Option, 2);
    EXPECT_EQ(Fake.Calls[0].Value, 17);
}

// The -1 from the call turns into 0xFFFFFFFF in the unsigned handle, which is INVALID_SOCKET. The
// earlier value 12 does not survive a failed open.
TEST_F(EasyWinsock11FakeTest, FailedOpenLeavesAllOnesInTheHandle) {
    Fake.Result = SOCKET_ERROR;
    uint32_t handle = 12;
    EXPECT_FALSE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
    EXPECT_EQ(handle, 0xFFFFFFFFu);
    EXPECT_EQ(handle, INVALID_SOCKET);
}

// The handle keeps its number after a successful close as well as after a failed one, so it is up
// to the caller to stop using it.
TEST_F(EasyWinsock11FakeTest, CloseLeavesTheHandleVariableUnchanged) {
    for (const int result : {0, SOCKET_ERROR}) {
        Fake = {};
        Fake.Result = result;
        uint32_t handle = 12;
        EXPECT_EQ(winsock_close_socket(handle), result == 0);
        EXPECT_EQ(handle, 12u);
        ASSERT_EQ(CallNames(), std::vector<std::string>{"close"});
        EXPECT_EQ(Fake.Calls[0].Fd, 12);
    }
}

TEST_F(EasyWinsock11FakeTest, BindBuildsTheAddressRecordAndLeavesTheHandle) {
    uint32_t handle = 7;
    EXPECT_TRUE(winsock_bind_socket(AF_INET, TenOneTwoThree, 0x1234, handle));
    EXPECT_EQ(handle, 7u);
    ASSERT_EQ(Fake.Calls.size(), 1u);
    const TCall& call = Fake.Calls[0];
    EXPECT_EQ(call.Fd, 7);
    EXPECT_EQ(call.Length, 16u);
    const sockaddr_in expected = Record(TenOneTwoThree, 0x1234);
    // Compares the whole 16 byte record, so stray bytes in the padding would fail the test too.
    EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));
    EXPECT_EQ(call.Bytes[2], 0x12);  // port in network order
    EXPECT_EQ(call.Bytes[3], 0x34);

    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_bind_socket(AF_INET, 0, 0, handle));
    EXPECT_EQ(handle, 7u);
}

// The address stays in network order as it lies in the record, while the port is turned into host
// order: 0xABCD comes back as 0xABCD on any host.
TEST_F(EasyWinsock11FakeTest, LocalAddressAndPortComeFromGetsocknameInTheirOrders) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    uint32_t address = Untouched;
    uint16_t port = 0;
    EXPECT_TRUE(winsock_get_local_address(3, address));
    EXPECT_TRUE(winsock_get_local_port(3, port));
    EXPECT_EQ(address, TenOneTwoThree);
    EXPECT_EQ(port, 0xABCD);
    // Each getter has to offer the size of a whole sockaddr_in; the call may cut the record if the
    // length is smaller.
    for (const TCall& call : Fake.Calls) EXPECT_EQ(call.Length, 16u);

    Fake.Result = SOCKET_ERROR;
    address = Untouched;
    port = 4321;
    EXPECT_FALSE(winsock_get_local_address(3, address));
    EXPECT_FALSE(winsock_get_local_port(3, port));
    EXPECT_EQ(address, Untouched);
    EXPECT_EQ(port, 4321);
}

// The call reports two of five bytes and the send still succeeds: only SOCKET_ERROR counts as
// failure. A datagram goes out whole or not at all, so the count tells nothing more.
TEST_F(EasyWinsock11FakeTest, SendBuildsTheRecordAndIgnoresAShortCount) {
    Fake.Transferred = 2;
    EXPECT_TRUE(winsock_send(4, AF_INET, TenOneTwoThree, 7, "hello", 5));
    ASSERT_EQ(Fake.Calls.size(), 1u);
    const TCall& call = Fake.Calls[0];
    EXPECT_EQ(call.Fd, 4);
    EXPECT_EQ(call.Text, "hello");
    EXPECT_EQ(call.Flags, 0);
    EXPECT_EQ(call.Length, 16u);
    const sockaddr_in expected = Record(TenOneTwoThree, 7);
    EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));

    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_send(4, AF_INET, TenOneTwoThree, 7, "hello", 5));
}

// Linux takes address 0 as a destination to mean this host, so the layer turns it down before the
// datagram could be sent there.
TEST_F(EasyWinsock11FakeTest, SendToTheAnyAddressIsRefusedWithoutACall) {
    EXPECT_FALSE(winsock_send(4, AF_INET, 0, 7, "hello", 5));
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(EasyWinsock11FakeTest, ReceiveTakesTheSenderFromTheRecordInHostOrder) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    Fake.Transferred = 5;
    // Left unset on purpose of no check: the fake writes no payload, and only the count and the
    // sender are compared.
    char buffer[8];
    int32_t received = -1;
    uint32_t source = Untouched;
    uint16_t port = 0;
    EXPECT_TRUE(winsock_receive(4, buffer, sizeof buffer, received, source, port));
    EXPECT_EQ(received, 5);
    EXPECT_EQ(source, TenOneTwoThree);
    EXPECT_EQ(port, 0xABCD);
    ASSERT_EQ(Fake.Calls.size(), 1u);
    EXPECT_EQ(Fake.Calls[0].Length, 16u);
    EXPECT_EQ(Fake.Calls[0].Size, sizeof buffer);
}

TEST_F(EasyWinsock11FakeTest, FailedOrCutReceiveGivesCountZeroAndLeavesTheSender) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    char buffer[8];
    // A cut datagram shows as more bytes than the buffer holds.
    for (const ssize_t outcome : {ssize_t{SOCKET_ERROR}, ssize_t{sizeof buffer + 1}}) {
        // The two outcomes are -1 for a failed call and 9 for a datagram too long for the 8 byte
        // buffer. Only the first sets Result; the second is a successful call whose count must be
        // refused.
        Fake.Result = outcome == SOCKET_ERROR ? SOCKET_ERROR : 0;
        Fake.Transferred = outcome;
        // The count is seeded with 99 to show that it is set to 0, while the source and the port
        // must keep their seeds.
        int32_t received = 99;
        uint32_t source = Untouched;
        uint16_t port = 4321;
        EXPECT_FALSE(winsock_receive(4, buffer, sizeof buffer, received, source, port)) << outcome;
        EXPECT_EQ(received, 0);
        EXPECT_EQ(source, Untouched);
        EXPECT_EQ(port, 4321);
    }
}

}  // namespace
}  // namespace ravelto
