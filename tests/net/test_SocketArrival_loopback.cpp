// SPDX-License-Identifier: MIT
// The arrival records on real sockets over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/SocketArrival.h"
#include "tests/net/test_easy_winsock_version_11_loopback.h"

namespace ravelto {
namespace {

using namespace test;

using SocketArrivalLoopbackTest = EasyWinsock11LoopbackTest;
using SocketArrivalIpv6LoopbackTest = EasyWinsock11Ipv6LoopbackTest;

TEST_F(SocketArrivalLoopbackTest, KernelStampsEachDatagramAndNamesTheAddressItWasSentTo) {
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    ASSERT_TRUE(winsock_set_arrival_time(receiver, true));
    ASSERT_TRUE(winsock_set_arrival_address(receiver, true));
    timespec before{}, after{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_TRUE(winsock_send(sender, AF_INET, Loopback, PortOf(receiver), "12345", 5));
    ASSERT_TRUE(Waiting(receiver));
    char buffer[5];
    int32_t received = 0;
    uint32_t source = 0;
    uint16_t port = 0;
    winsock_arrival arrival;
    ASSERT_TRUE(
        winsock_receive_message(receiver, buffer, sizeof buffer, received, source, port, arrival));
    // Until the kernel has turned stamping on, it stamps when the datagram is read.
    ::clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_EQ(std::string(buffer, received), "12345");
    EXPECT_EQ(port, PortOf(sender));
    ASSERT_TRUE(arrival.stamp_valid);
    const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    EXPECT_GE(arrival.stamp_ns, ns(before));
    EXPECT_LE(arrival.stamp_ns, ns(after));
    ASSERT_TRUE(arrival.address_valid);
    EXPECT_EQ(arrival.destination_address, Loopback);
    EXPECT_EQ(arrival.local_address, Loopback);
    EXPECT_GT(arrival.interface_index, 0);
}

TEST_F(SocketArrivalIpv6LoopbackTest, DatagramOverIpv6LoopbackArrivesStampedWithItsDestination) {
    const uint32_t receiver = Bound6("::1", false);
    const uint32_t sender = Bound6("::1", false);
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_TRUE(winsock_send6(sender, Six("::1"), 0, PortOf6(receiver), "12345", 5));
    const TReceived got = Take6(receiver);
    EXPECT_EQ(got.data, "12345");
    EXPECT_EQ(SixText(got.source), "::1");
    EXPECT_EQ(got.port, PortOf6(sender));
    ASSERT_TRUE(got.arrival.stamp_valid);
    EXPECT_GE(got.arrival.stamp_ns, int64_t{before.tv_sec} * 1000000000 + before.tv_nsec);
    ASSERT_TRUE(got.arrival.address6_valid);
    EXPECT_EQ(SixText(got.arrival.destination_address6), "::1");
    EXPECT_GT(got.arrival.interface_index6, 0);
    EXPECT_FALSE(got.arrival.address_valid) << "no IPv4 record for an IPv6 datagram";
}

TEST_F(SocketArrivalLoopbackTest, ClosedOrInvalidHandlesFailAndLeaveTheOutputs) {
    for (uint32_t handle : {Closed(), INVALID_SOCKET}) {
        char buffer[8];
        int32_t received = 99;
        uint32_t address = Untouched;
        uint16_t port = 4321;
        winsock_arrival arrival;
        EXPECT_FALSE(winsock_receive_message(handle, buffer, sizeof buffer, received, address, port,
                                             arrival));
        EXPECT_EQ(received, 0);
        EXPECT_EQ(address, Untouched);
        EXPECT_EQ(port, 4321);
    }
}

}  // namespace
}  // namespace ravelto
