// SPDX-License-Identifier: MIT
// The interface walks against a recording fake of the platform's calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/SocketInterfaces.h"
#include "net/SocketIpv6.h"
#include "tests/net/test_easy_winsock_version_11_fake.h"

namespace ravelto {
namespace {

using namespace test;

using SocketInterfacesFakeTest = EasyWinsock11FakeTest;

TEST_F(SocketInterfacesFakeTest, AnInterfaceAddressIsFoundInTheListWhichIsFreedOnce) {
    Fake.Interfaces = {htonl(INADDR_LOOPBACK), TenOneTwoThree};
    EXPECT_TRUE(winsock_is_interface_address(TenOneTwoThree));
    EXPECT_TRUE(winsock_is_interface_address(htonl(INADDR_LOOPBACK)));
    for (const uint32_t other : {htonl(0x0A0102FFu), htonl(0xE0000001u), 0u, 0xFFFFFFFFu})
        EXPECT_FALSE(winsock_is_interface_address(other)) << ntohl(other);
    EXPECT_EQ(CallNames().size(), 12u);
    for (size_t i = 0; i < Fake.Calls.size(); ++i)
        EXPECT_EQ(Fake.Calls[i].Name, i % 2 == 0 ? "getifaddrs" : "freeifaddrs");
    Fake = {};
    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_is_interface_address(TenOneTwoThree));
    EXPECT_EQ(CallNames(), std::vector<std::string>{"getifaddrs"}) << "nothing to free";
}

TEST_F(SocketInterfacesFakeTest, AnIpv6InterfaceAddressIsFoundAmongTheIpv6EntriesAlone) {
    Fake.Interfaces = {TenOneTwoThree};
    Fake.Interfaces6 = {Six("::1"), Six("2001:db8::5")};
    EXPECT_TRUE(winsock_is_interface_address6(Six("2001:db8::5")));
    EXPECT_TRUE(winsock_is_interface_address6(Six("::1")));
    // An IPv4 address is looked for among the IPv4 entries.
    EXPECT_TRUE(winsock_is_interface_address6(winsock_mapped_address(TenOneTwoThree)));
    for (const char* other : {"2001:db8::6", "ff02::1", "::", "::ffff:10.1.2.4", "::10.1.2.3"})
        EXPECT_FALSE(winsock_is_interface_address6(Six(other))) << other;
    for (size_t i = 0; i < Fake.Calls.size(); ++i)
        EXPECT_EQ(Fake.Calls[i].Name, i % 2 == 0 ? "getifaddrs" : "freeifaddrs");
    Fake = {};
    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_is_interface_address6(Six("::1")));
    EXPECT_EQ(CallNames(), std::vector<std::string>{"getifaddrs"});
}

}  // namespace
}  // namespace ravelto
