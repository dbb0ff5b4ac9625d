// SPDX-License-Identifier: MIT
// The flat table of source endpoints against std::unordered_map, the table it
// stands in for: every endpoint kept is found at its place, every other one
// is not, whatever the family, port, scope or how full the table is.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ping/EndpointPlaces.h"

namespace ravelto {
namespace {

TEndpoint V6(uint8_t Last, uint16_t Port, uint32_t Scope = 0) {
    in6_addr Address{};
    Address.s6_addr[0] = 0xfd;
    Address.s6_addr[15] = Last;
    return TEndpoint::V6(Address, Port, Scope);
}

TEST(EndpointPlaces, NearEndpointsAreToldApart) {
    // Each differs from the first in one field only.
    const std::vector<TEndpoint> Near = {
        TEndpoint::V4(htonl(0x7F000001), 7000),
        TEndpoint::V4(htonl(0x7F000001), 7001),
        TEndpoint::V4(htonl(0x7F000002), 7000),
        TEndpoint::V4(htonl(0x0100007F), 7000),
        V6(1, 7000),
        V6(1, 7000, 2),
        V6(2, 7000),
        V6(1, 7001),
        TEndpoint(),
    };
    TEndpointPlaces Places;
    for (size_t Index = 0; Index < Near.size(); ++Index)
        EXPECT_TRUE(Places.Insert(Near[Index], static_cast<uint32_t>(Index))) << Index;
    for (size_t Index = 0; Index < Near.size(); ++Index)
        EXPECT_EQ(Places.Find(Near[Index]), Index) << Near[Index];
    EXPECT_EQ(Places.Find(V6(3, 7000)), std::nullopt);
    EXPECT_EQ(Places.Find(TEndpoint::V4(htonl(0x7F000001), 7002)), std::nullopt);
    // An IPv4 address met as ::ffff:a.b.c.d on a dual-stack socket is the same source.
    in6_addr Mapped{};
    Mapped.s6_addr[10] = Mapped.s6_addr[11] = 0xff;
    Mapped.s6_addr[12] = 127;
    Mapped.s6_addr[15] = 1;
    EXPECT_EQ(Places.Find(TEndpoint::V6(Mapped, 7000)), 0u);
}

TEST(EndpointPlaces, TheFirstPlaceStandsForAnEndpointGivenTwice) {
    TEndpointPlaces Places;
    EXPECT_TRUE(Places.Insert(V6(1, 9), 4));
    EXPECT_FALSE(Places.Insert(V6(1, 9), 5));
    EXPECT_EQ(Places.Find(V6(1, 9)), 4u);
    EXPECT_EQ(Places.Size(), 1u);
}

TEST(EndpointPlaces, AgreesWithAnUnorderedMapWhileItGrowsAndOnceReserved) {
    // Many sources on one port, as the exporter's targets are: grown one at a
    // time from empty, and reserved up front, both must find what the map finds.
    for (const bool Reserved : {false, true}) {
        TEndpointPlaces Places;
        std::unordered_map<TEndpoint, uint32_t> Map;
        const uint32_t Count = 100'000;
        if (Reserved) Places.Reserve(Count);
        for (uint32_t Index = 0; Index < Count; ++Index) {
            const TEndpoint Source = TEndpoint::V4(htonl(0xC6120000u + Index), 9);
            Places.Insert(Source, Index);
            Map.emplace(Source, Index);
        }
        EXPECT_EQ(Places.Size(), Map.size());
        size_t Wrong = 0;
        for (uint32_t Index = 0; Index < 2 * Count; ++Index) {
            const TEndpoint Asked = TEndpoint::V4(htonl(0xC6120000u + Index), 9);
            const auto Found = Map.find(Asked);
            Wrong += Places.Find(Asked) !=
                     (Found == Map.end() ? std::nullopt : std::optional(Found->second));
        }
        EXPECT_EQ(Wrong, 0u) << (Reserved ? "reserved" : "grown");
    }
}

TEST(EndpointPlaces, EmptyAndSwapped) {
    TEndpointPlaces Empty, Full;
    EXPECT_EQ(Empty.Find(V6(1, 1)), std::nullopt);
    Full.Insert(V6(1, 1), 7);
    Empty.Swap(Full);
    EXPECT_EQ(Empty.Find(V6(1, 1)), 7u);
    EXPECT_EQ(Full.Find(V6(1, 1)), std::nullopt);
    EXPECT_EQ(Full.Size(), 0u);
}

}  // namespace
}  // namespace ravelto
