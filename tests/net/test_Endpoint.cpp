// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <unordered_set>

#include "net/Endpoint.h"

namespace ravelto {
namespace {

// Turns IPv6 text into the address that TEndpoint::V6 takes. inet_pton returns 1 just for
// well-formed text, so a mistyped literal fails the test and is named in the message. The check
// does not end the helper, which then returns the zeroed address.
in6_addr Six(const char* Text) {
    in6_addr Address{};
    EXPECT_EQ(inet_pton(AF_INET6, Text, &Address), 1) << Text;
    return Address;
}

// The IPv4 counterpart of Six. inet_pton leaves s_addr in network order and V4 takes it that way,
// while the port is passed in host order, as the byte order test below confirms.
TEndpoint Four(const char* Text, uint16_t Port) {
    in_addr Address{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &Address), 1) << Text;
    return TEndpoint::V4(Address.s_addr, Port);
}

TEST(Endpoint, IsWrittenTheWayItsFamilyIsWritten) {
    const struct {
        TEndpoint Endpoint;
        const char* Address;
        const char* Text;
    } Cases[] = {
        {Four("192.0.2.1", 7000), "192.0.2.1", "192.0.2.1:7000"},
        {Four("0.0.0.0", 0), "0.0.0.0", "0.0.0.0:0"},
        {Four("255.255.255.255", 65535), "255.255.255.255", "255.255.255.255:65535"},
        {TEndpoint::V6(Six("2001:db8::1"), 7000), "2001:db8::1", "[2001:db8::1]:7000"},
        {TEndpoint::V6(Six("::1"), 1), "::1", "[::1]:1"},
        {TEndpoint::V6(Six("fe80::1"), 9, 3), "fe80::1%3", "[fe80::1%3]:9"},
        // A dual-stack socket's view of an IPv4 peer is that peer.
        {TEndpoint::V6(Six("::ffff:10.0.0.1"), 7000), "10.0.0.1", "10.0.0.1:7000"},
        {TEndpoint(), "", ""},
    };
    // An unset endpoint has an empty Text() but prints "(no address)", so a log line about it does
    // not just end. The stream is therefore compared separately from Text().
    for (const auto& Case : Cases) {
        EXPECT_EQ(Case.Endpoint.AddressText(), Case.Address) << Case.Text;
        EXPECT_EQ(Case.Endpoint.Text(), Case.Text);
        std::ostringstream Printed;
        Printed << Case.Endpoint;
        EXPECT_EQ(Printed.str(), Case.Endpoint.IsSet() ? Case.Text : "(no address)");
    }
}

TEST(Endpoint, TellsItsFamily) {
    const struct {
        TEndpoint Endpoint;
        bool V4, V6;
        sa_family_t Family;
    } Cases[] = {
        {Four("127.0.0.1", 1), true, false, AF_INET},
        {TEndpoint::V6(Six("::1"), 1), false, true, AF_INET6},
        {TEndpoint::V6(Six("::ffff:127.0.0.1"), 1), true, false, AF_INET},
        {TEndpoint(), false, false, AF_UNSPEC},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(Case.Endpoint.IsV4(), Case.V4) << Case.Endpoint;
        EXPECT_EQ(Case.Endpoint.IsV6(), Case.V6) << Case.Endpoint;
        EXPECT_EQ(Case.Endpoint.IsSet(), Case.V4 || Case.V6) << Case.Endpoint;
        EXPECT_EQ(Case.Endpoint.Family(), Case.Family) << Case.Endpoint;
    }
}

TEST(Endpoint, GoesThroughEachSocketAddressAndBackUnchanged) {
    for (const TEndpoint& Endpoint :
         {Four("127.0.0.1", 7000), Four("10.1.2.3", 1), TEndpoint::V6(Six("2001:db8::5"), 7000),
          TEndpoint::V6(Six("fe80::2"), 65535, 7)}) {
        // Zeroed anew for each endpoint, so no bytes of a longer IPv6 address remain under a
        // shorter IPv4 one.
        sockaddr_storage Storage{};
        const socklen_t Length = Endpoint.ToSockaddr(Storage);
        EXPECT_EQ(Storage.ss_family, Endpoint.Family());
        EXPECT_EQ(Length, Endpoint.IsV4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(TEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&Storage), Length), Endpoint);
        EXPECT_EQ(TEndpoint::FromSockaddr(Storage), Endpoint);
        // Through the dual-stack form as well: an IPv4 one comes back as IPv4.
        EXPECT_EQ(TEndpoint::FromSockaddr(*Endpoint.ToSockaddrIn6()), Endpoint);
        // An IPv6 endpoint has no sockaddr_in form, so the optional is empty and must be tested
        // before it is dereferenced.
        EXPECT_EQ(Endpoint.ToSockaddrIn().has_value(), Endpoint.IsV4());
        if (Endpoint.IsV4()) {
            EXPECT_EQ(TEndpoint::FromSockaddr(*Endpoint.ToSockaddrIn()), Endpoint);
        }
    }
}

TEST(Endpoint, SocketAddressesInNetworkOrder) {
    // The two bytes of 0x1234 differ, so a port stored without the swap to network order would
    // show up as 0x3412.
    const TEndpoint Endpoint = Four("192.0.2.1", 0x1234);
    const sockaddr_in V4 = *Endpoint.ToSockaddrIn();
    EXPECT_EQ(V4.sin_family, AF_INET);
    EXPECT_EQ(V4.sin_port, htons(0x1234));
    EXPECT_EQ(V4.sin_addr.s_addr, htonl(0xc0000201));
    EXPECT_EQ(Endpoint.Address_uint32(), htonl(0xc0000201));
    const sockaddr_in6 Mapped = *Endpoint.ToSockaddrIn6();
    EXPECT_EQ(Mapped.sin6_port, htons(0x1234));
    EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&Mapped.sin6_addr));
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so 192 stands at 12 and the final 1
    // at 15.
    EXPECT_EQ(Mapped.sin6_addr.s6_addr[12], 192);
    EXPECT_EQ(Mapped.sin6_addr.s6_addr[15], 1);
    const TEndpoint V6 = TEndpoint::V6(Six("2001:db8::1"), 7000);
    // An IPv6 address has no 32-bit form and gives 0, which callers must not take for a real peer.
    EXPECT_EQ(V6.Address_uint32(), 0u);
    EXPECT_EQ(std::memcmp(V6.Address6().s6_addr, Six("2001:db8::1").s6_addr, 16), 0);
}

TEST(Endpoint, RefusesSocketAddressesOfOtherFamiliesOrTooShort) {
    sockaddr_storage Storage{};
    Storage.ss_family = AF_UNIX;
    EXPECT_FALSE(TEndpoint::FromSockaddr(Storage));
    const TEndpoint V4 = Four("127.0.0.1", 7);
    const TEndpoint V6 = TEndpoint::V6(Six("::1"), 7);
    const struct {
        const TEndpoint& Endpoint;
        socklen_t Length;
    } Short[] = {{V4, sizeof(sockaddr_in) - 1}, {V6, sizeof(sockaddr_in6) - 1}, {V4, 0}};
    for (const auto& Case : Short) {
        // The whole address is written first; the refusal must come from the length alone, here
        // one byte short of the family's structure, or zero.
        Case.Endpoint.ToSockaddr(Storage);
        EXPECT_FALSE(TEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&Storage), Case.Length))
            << Case.Endpoint << " in " << Case.Length << " bytes";
    }
    EXPECT_FALSE(TEndpoint::FromSockaddr(nullptr, sizeof Storage));
    // Nothing can be written for an unset endpoint, and the length 0 says so.
    EXPECT_EQ(TEndpoint().ToSockaddr(Storage), 0u);
    EXPECT_FALSE(TEndpoint().ToSockaddrIn6());
}

TEST(Endpoint, EqualOnlyInEveryPartAndHashedAsSuch) {
    // Each differs from the first in one part.
    const TEndpoint Endpoints[] = {
        Four("127.0.0.1", 7000),
        Four("127.0.0.1", 7001),
        Four("127.0.0.2", 7000),
        TEndpoint::V6(Six("::ffff:127.0.0.2"),
                      7001),                   // 127.0.0.2:7001 as a dual-stack socket sees it
        TEndpoint::V6(Six("::7f00:1"), 7000),  // IPv4-compatible: an IPv6 address
        TEndpoint::V6(Six("fe80::1"), 7000, 1),
        TEndpoint::V6(Six("fe80::1"), 7000, 2),
        TEndpoint::V6(Six("fe80::1"), 7000),
        TEndpoint(),
    };
    std::unordered_set<TEndpoint> Set;
    for (const TEndpoint& Endpoint : Endpoints) {
        // The first insert must find no equal element, the second must find the one just added.
        // Together they hold equality and hash to the same parts: address, port, scope and family.
        EXPECT_TRUE(Set.insert(Endpoint).second) << Endpoint << " equal to one before it";
        EXPECT_FALSE(Set.insert(Endpoint).second) << Endpoint;
        EXPECT_EQ(std::hash<TEndpoint>{}(Endpoint), std::hash<TEndpoint>{}(TEndpoint(Endpoint)));
    }
    EXPECT_EQ(Four("127.0.0.1", 7000).WithPort(7001), Endpoints[1]);
    EXPECT_NE(Endpoints[0], Endpoints[1]);
}

}  // namespace
}  // namespace ravelto
