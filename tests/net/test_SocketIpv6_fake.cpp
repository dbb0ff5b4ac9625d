// SPDX-License-Identifier: MIT
// The IPv6 calls against a recording fake of the platform's calls.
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

using SocketIpv6FakeTest = EasyWinsock11FakeTest;

const TOptionCase Ipv6OptionCases[] = {
    {"set_v6_only", [](uint32_t s) { return winsock_set_v6_only(s, 0); }, IPPROTO_IPV6, IPV6_V6ONLY,
     4, Int32Bytes(0)},
    {"get_v6_only",
     [](uint32_t s) { return winsock_get_v6_only(s, GotValue); },
     IPPROTO_IPV6,
     IPV6_V6ONLY,
     4,
     {}},
};

class SocketIpv6OptionTest : public OptionCallTest {};

TEST_P(SocketIpv6OptionTest, PassesLevelOptionLengthAndValue) {
    CheckOption(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SocketIpv6OptionTest, ::testing::ValuesIn(Ipv6OptionCases),
                         OptionCaseName);

TEST_F(SocketIpv6FakeTest, MappedAddressesCarryTheIpv4AddressInTheirLastFourBytes) {
    const in6_addr mapped = winsock_mapped_address(TenOneTwoThree);
    EXPECT_EQ(SixText(mapped), "::ffff:10.1.2.3");
    EXPECT_TRUE(winsock_is_mapped_address(mapped));
    EXPECT_EQ(winsock_unmapped_address(mapped), TenOneTwoThree);
    // The IPv4-compatible form and a plain IPv6 address are no IPv4 address.
    for (const char* other : {"::10.1.2.3", "2001:db8::a01:203", "::"}) {
        EXPECT_FALSE(winsock_is_mapped_address(Six(other))) << other;
        EXPECT_EQ(winsock_unmapped_address(Six(other)), 0u) << other;
    }
}

// Which calls a text takes for each family, and what it resolves to.
TEST_F(SocketIpv6FakeTest, ResolvingForAFamilyTriesOnlyWhatThatFamilyCanRead) {
    struct Row {
        const char* text;
        int family;
        bool lookupFinds;  // the lookup's answer, when asked: 2001:db8::99, scope 3
        bool resolves;
        const char* address;
        uint32_t scope;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"2001:db8::1", AF_UNSPEC, false, true, "2001:db8::1", 0, {"inet_pton"}},
        {"2001:db8::1", AF_INET6, false, true, "2001:db8::1", 0, {"inet_pton"}},
        {"::1", AF_INET6, false, true, "::1", 0, {"inet_pton"}},
        // An IPv6 text for IPv4 alone is a name to the lookup, which refuses it.
        {"2001:db8::1", AF_INET, false, false, "", 0, {"inet_addr", "lookup_host"}},
        {"10.1.2.3", AF_UNSPEC, false, true, "::ffff:10.1.2.3", 0, {"inet_pton", "inet_addr"}},
        {"10.1.2.3", AF_INET, false, true, "::ffff:10.1.2.3", 0, {"inet_addr"}},
        {"10.1.2.3", AF_INET6, false, false, "", 0, {"inet_pton", "lookup_host"}},
        {"255.255.255.255", AF_UNSPEC, false, true, "::ffff:255.255.255.255", 0, {"inet_pton"}},
        {"peer.example",
         AF_UNSPEC,
         true,
         true,
         "2001:db8::99",
         3,
         {"inet_pton", "inet_addr", "lookup_host"}},
        {"peer.example", AF_INET6, true, true, "2001:db8::99", 3, {"inet_pton", "lookup_host"}},
        {"fe80::1%eth0", AF_INET6, true, true, "2001:db8::99", 3, {"inet_pton", "lookup_host"}},
        {"nowhere.invalid",
         AF_UNSPEC,
         false,
         false,
         "",
         0,
         {"inet_pton", "inet_addr", "lookup_host"}},
        {"", AF_INET6, false, false, "", 0, {"inet_pton", "lookup_host"}},
        {"::1", AF_INET6 + 1, false, false, "", 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " family " + std::to_string(row.family));
        Fake = {};
        Fake.InetAddr = std::string(row.text) == "10.1.2.3" ? TenOneTwoThree : INADDR_NONE;
        Fake.LookupFinds6 = row.lookupFinds;
        Fake.LookupAddress6 = Record6(Six("2001:db8::99"), 0, 3);
        in6_addr address = Six("2001:db8::dead");
        uint32_t scope = 77;
        EXPECT_EQ(winsock_resolve_address6(row.text, row.family, address, scope), row.resolves);
        EXPECT_EQ(CallNames(), row.calls);
        if (row.resolves) {
            EXPECT_EQ(SixText(address), row.address);
            EXPECT_EQ(scope, row.scope);
        } else {
            EXPECT_EQ(SixText(address), "2001:db8::dead");
            EXPECT_EQ(scope, 77u);
        }
        for (const TCall& call : Fake.Calls) {
            if (call.Name == "lookup_host") {
                EXPECT_EQ(call.Value, row.family);
            }
        }
    }
}

TEST_F(SocketIpv6FakeTest, ResolvingRefusesATextWithAnEmbeddedNulWithoutACall) {
    in6_addr address{};
    uint32_t scope = 0;
    for (const std::string& text : {"::1\0"s, "10.1.2.3\0.4"s, "\0"s})
        EXPECT_FALSE(winsock_resolve_address6(text, AF_UNSPEC, address, scope)) << text.size();
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(SocketIpv6FakeTest, Ipv6BindAndSendBuildTheIpv6RecordWithItsScope) {
    uint32_t handle = 7;
    const in6_addr peer = Six("fe80::1");
    EXPECT_TRUE(winsock_bind_socket6(peer, 4, 0x1234, handle));
    EXPECT_TRUE(winsock_send6(7, peer, 4, 0x1234, "hello", 5));
    ASSERT_EQ(CallNames(), (std::vector<std::string>{"bind", "sendto"}));
    const sockaddr_in6 expected = Record6(peer, 0x1234, 4);
    for (const TCall& call : Fake.Calls) {
        EXPECT_EQ(call.Fd, 7);
        EXPECT_EQ(call.Length, sizeof(sockaddr_in6));
        EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));
    }
    EXPECT_EQ(Fake.Calls[1].Text, "hello");

    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_bind_socket6(peer, 4, 0x1234, handle));
    EXPECT_FALSE(winsock_send6(7, peer, 4, 0x1234, "hello", 5));
}

// Linux hands either form of the unspecified address to this host.
TEST_F(SocketIpv6FakeTest, Ipv6SendToTheUnspecifiedAddressIsRefusedWithoutACall) {
    for (const char* unspecified : {"::", "::ffff:0.0.0.0"}) {
        EXPECT_FALSE(winsock_send6(4, Six(unspecified), 0, 7, "hello", 5)) << unspecified;
        EXPECT_FALSE(winsock_send_from6(4, Six(unspecified), 0, 7, Six("::1"), 0, "hello", 5))
            << unspecified;
    }
    EXPECT_FALSE(winsock_send6(4, Six("::1"), 0, 7, "hello", -1));
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(SocketIpv6FakeTest, Ipv6LocalAddressComesFromAnIpv6RecordOnly) {
    Fake.Record6 = Record6(Six("2001:db8::5"), 0xABCD);
    in6_addr address{};
    uint16_t port = 0;
    EXPECT_TRUE(winsock_get_local_address6(3, address, port));
    EXPECT_EQ(SixText(address), "2001:db8::5");
    EXPECT_EQ(port, 0xABCD);
    EXPECT_EQ(Fake.Calls[0].Length, sizeof(sockaddr_in6));

    // An IPv4 socket's record is no IPv6 address.
    Fake = {};
    Fake.Record = Record(TenOneTwoThree, 7);
    port = 4321;
    EXPECT_FALSE(winsock_get_local_address6(3, address, port));
    EXPECT_EQ(port, 4321);
    Fake = {};
    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_get_local_address6(3, address, port));
}

}  // namespace
}  // namespace ravelto
