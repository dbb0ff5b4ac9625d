// SPDX-License-Identifier: MIT
// The interface walks on this host's own addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/SocketInterfaces.h"
#include "tests/net/test_easy_winsock_version_11_loopback.h"

namespace ravelto {
namespace {

using namespace test;

using SocketInterfacesLoopbackTest = EasyWinsock11LoopbackTest;
using SocketInterfacesIpv6LoopbackTest = EasyWinsock11Ipv6LoopbackTest;

TEST_F(SocketInterfacesLoopbackTest, OnlyAnInterfacesOwnAddressIsOne) {
    EXPECT_TRUE(winsock_is_interface_address(Loopback));
    for (const uint32_t other : {htonl(0x7FFFFFFFu), htonl(0xE0000001u), 0u, 0xFFFFFFFFu})
        EXPECT_FALSE(winsock_is_interface_address(other)) << ntohl(other);
}

TEST_F(SocketInterfacesIpv6LoopbackTest, OnlyAnInterfacesOwnIpv6AddressIsOne) {
    EXPECT_TRUE(winsock_is_interface_address6(Six("::1")));
    EXPECT_TRUE(winsock_is_interface_address6(winsock_mapped_address(Loopback)));
    for (const char* other : {"::", "ff02::1", "2001:db8::1", "::ffff:127.255.255.255"})
        EXPECT_FALSE(winsock_is_interface_address6(Six(other))) << other;
}

}  // namespace
}  // namespace ravelto
