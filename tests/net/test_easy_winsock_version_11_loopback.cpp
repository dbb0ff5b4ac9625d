// SPDX-License-Identifier: MIT
// The socket call layer on real sockets on loopback, with the socket library
// started as the program does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/SocketArrival.h"
#include "net/SocketInterfaces.h"
#include "net/SocketIpv6.h"
#include "net/SocketSendFrom.h"
#include "net/SocketWait.h"
#include "net/easy_winsock_version_11.h"
#include "net/easy_winsock_version_12.h"
#include "platform/SocketLibrary.h"
#include "tests/support/FakeHostLookup.h"

namespace ravelto {
namespace {

const uint32_t Untouched = 0xDEADBEEFu;

class EasyWinsock11LoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(winsock_startup(2, 0)); }
    void TearDown() override {
        for (uint32_t handle : FOpened) winsock_close_socket(handle);
        winsock_cleanup();
    }

    // A non-blocking UDP socket bound to 127.0.0.1 and the given port.
    uint32_t Bound(uint16_t port = 0) {
        uint32_t handle = INVALID_SOCKET;
        EXPECT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
        if (handle == INVALID_SOCKET) return handle;
        FOpened.push_back(handle);
        EXPECT_TRUE(winsock_bind_socket(AF_INET, Loopback, port, handle));
        EXPECT_TRUE(winsock_set_blocking(handle, false));
        return handle;
    }

    static uint16_t PortOf(uint32_t handle) {
        uint16_t port = 0;
        EXPECT_TRUE(winsock_get_local_port(handle, port));
        return port;
    }

    // Waits up to two seconds for a datagram to be waiting, without taking it.
    static bool Waiting(uint32_t handle) {
        pollfd entry{static_cast<int>(handle), POLLIN, 0};
        return ::poll(&entry, 1, 2000) == 1;
    }

    const uint32_t Loopback = htonl(INADDR_LOOPBACK);

  private:
    std::vector<uint32_t> FOpened;
};

TEST(EasyWinsock11NotStartedTest, NoSocketCanBeOpened) {
    ASSERT_EQ(SocketLibraryStartCount(), 0) << "an earlier test left the library started";
    uint32_t handle = 12;
    EXPECT_FALSE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
    EXPECT_EQ(handle, INVALID_SOCKET);
}

// One receive into a buffer of the given size: a datagram it takes arrives
// whole with its sender; where it takes none the count is zero and the source
// and port are left as they were. Either way no remainder is left behind and
// the next datagram arrives whole.
struct TReceiveCase {
    const char* Name;
    const char* Sent;  // nullptr: nothing is sent
    int32_t Length;
    int32_t Buffer;
    bool Taken;
};

void PrintTo(const TReceiveCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class EasyWinsock11ReceiveTest : public EasyWinsock11LoopbackTest,
                                 public ::testing::WithParamInterface<TReceiveCase> {};

TEST_P(EasyWinsock11ReceiveTest, TakesWhatFitsWholeAndLeavesNothingBehind) {
    const TReceiveCase& Case = GetParam();
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    if (Case.Sent) {
        ASSERT_TRUE(
            winsock_send(sender, AF_INET, Loopback, PortOf(receiver), Case.Sent, Case.Length));
        ASSERT_TRUE(Waiting(receiver));
    }
    std::vector<char> buffer(static_cast<size_t>(Case.Buffer));
    int32_t received = 99;
    uint32_t source = Untouched;
    uint16_t port = 4321;
    EXPECT_EQ(winsock_receive(receiver, buffer.data(), Case.Buffer, received, source, port),
              Case.Taken);
    if (Case.Taken) {
        EXPECT_EQ(std::string(buffer.data(), received),
                  std::string(Case.Sent, static_cast<size_t>(Case.Length)));
        EXPECT_EQ(source, Loopback);
        EXPECT_EQ(port, PortOf(sender));
    } else {
        EXPECT_EQ(received, 0);
        EXPECT_EQ(source, Untouched);
        EXPECT_EQ(port, 4321);
    }

    EXPECT_FALSE(winsock_receive(receiver, buffer.data(), Case.Buffer, received, source, port))
        << "a remainder was left";
    ASSERT_TRUE(winsock_send(sender, AF_INET, Loopback, PortOf(receiver), "next", 4));
    ASSERT_TRUE(Waiting(receiver));
    EXPECT_TRUE(winsock_receive(receiver, buffer.data(), Case.Buffer, received, source, port));
    EXPECT_EQ(std::string(buffer.data(), received), "next");
}

INSTANTIATE_TEST_SUITE_P(Receives, EasyWinsock11ReceiveTest,
                         ::testing::Values(TReceiveCase{"nothing_waiting", nullptr, 0, 16, false},
                                           TReceiveCase{"zero_length", "", 0, 16, true},
                                           TReceiveCase{"fills_the_buffer", "12345", 5, 5, true},
                                           TReceiveCase{"a_byte_too_long", "123456", 6, 5, false}),
                         [](const ::testing::TestParamInfo<TReceiveCase>& Info) {
                             return std::string(Info.param.Name);
                         });

// Linux hands a datagram for 0.0.0.0 to this host, so an unresolved destination
// would silently measure the own host instead of failing.
TEST_F(EasyWinsock11LoopbackTest, SendToTheAnyAddressFailsAndDeliversNothing) {
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    EXPECT_FALSE(winsock_send(sender, AF_INET, 0, PortOf(receiver), "12345", 5));
    pollfd entry{static_cast<int>(receiver), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 200), 0) << "a datagram for 0.0.0.0 arrived here";
}

TEST_F(EasyWinsock11LoopbackTest, BoundPortAndAddressReadBackInTheirOrders) {
    // A port whose two bytes differ, so a missing byte swap shows; try a few
    // in case one is taken.
    uint32_t handle = INVALID_SOCKET;
    uint16_t chosen = 0;
    for (uint16_t candidate = 0x9C41; candidate < 0x9C41 + 50 && chosen == 0; ++candidate) {
        ASSERT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
        if (winsock_bind_socket(AF_INET, Loopback, candidate, handle)) {
            chosen = candidate;
        } else {
            winsock_close_socket(handle);
        }
    }
    ASSERT_NE(chosen, 0) << "no free port to bind";
    uint16_t port = 0;
    uint32_t address = 0;
    EXPECT_TRUE(winsock_get_local_port(handle, port));
    EXPECT_TRUE(winsock_get_local_address(handle, address));
    EXPECT_EQ(port, chosen);
    EXPECT_EQ(address, Loopback);

    sockaddr_in kernel{};
    socklen_t length = sizeof kernel;
    ASSERT_EQ(
        ::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&kernel), &length), 0);
    EXPECT_EQ(ntohs(kernel.sin_port), chosen);
    EXPECT_TRUE(winsock_close_socket(handle));
}

TEST_F(EasyWinsock11LoopbackTest, OptionsReadBackWhatWasSet) {
    const uint32_t socket = Bound();
    int32_t value = 0;
    EXPECT_TRUE(winsock_set_broadcast(socket, -1));
    EXPECT_TRUE(winsock_get_broadcast(socket, value));
    EXPECT_NE(value, 0);
    EXPECT_TRUE(winsock_set_re_use_address(socket, -1));
    EXPECT_TRUE(winsock_get_re_use_address(socket, value));
    EXPECT_NE(value, 0);
    EXPECT_TRUE(winsock_set_multicast_ttl(socket, 7));
    EXPECT_TRUE(winsock_get_multicast_ttl(socket, value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(winsock_set_multicast_loopback(socket, 0));
    EXPECT_TRUE(winsock_get_multicast_loopback(socket, value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(winsock_set_multicast_interface(socket, Loopback));
}

TEST_F(EasyWinsock11LoopbackTest, KernelStampsEachDatagramAndNamesTheAddressItWasSentTo) {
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

// 127.0.0.0/8 is all this host's: an answer from the address a request was
// sent to leaves from that address, not from the socket's first one.
TEST_F(EasyWinsock11LoopbackTest, SendFromLeavesFromTheGivenLoopbackAddress) {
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

TEST_F(EasyWinsock11LoopbackTest, WaitReadableReturnsOnADatagramOrWhenItsTimeIsUp) {
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    bool readable = true;
    EXPECT_TRUE(winsock_wait_readable(receiver, 1000, readable));
    EXPECT_FALSE(readable);
    ASSERT_TRUE(winsock_send(sender, AF_INET, Loopback, PortOf(receiver), "x", 1));
    EXPECT_TRUE(winsock_wait_readable(receiver, 2000000, readable));
    EXPECT_TRUE(readable);
}

TEST_F(EasyWinsock11LoopbackTest, OnlyAnInterfacesOwnAddressIsOne) {
    EXPECT_TRUE(winsock_is_interface_address(Loopback));
    for (const uint32_t other : {htonl(0x7FFFFFFFu), htonl(0xE0000001u), 0u, 0xFFFFFFFFu})
        EXPECT_FALSE(winsock_is_interface_address(other)) << ntohl(other);
}

TEST_F(EasyWinsock11LoopbackTest, NamesResolveFromTheHostsFileOrFailAtOnce) {
    test::TFakeHostLookup lookup;  // the names that fail ask no name server
    uint32_t address = Untouched;
    EXPECT_TRUE(winsock_resolve_address("localhost", address));
    EXPECT_EQ(address, Loopback);
    EXPECT_TRUE(winsock_resolve_address("127.0.0.9", address));
    EXPECT_EQ(address, htonl(0x7F000009u));
    for (const char* text : {"nowhere.invalid", "", "300.1.2.3.invalid"}) {
        address = Untouched;
        EXPECT_FALSE(winsock_resolve_address(text, address)) << text;
        EXPECT_EQ(address, Untouched) << text;
    }
}

TEST_F(EasyWinsock11LoopbackTest, ClosedOrInvalidHandlesFailAndLeaveTheOutputs) {
    uint32_t closed = INVALID_SOCKET;
    ASSERT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, closed));
    EXPECT_TRUE(winsock_close_socket(closed));
    for (uint32_t handle : {closed, INVALID_SOCKET}) {
        char buffer[8];
        int32_t received = 99;
        uint32_t address = Untouched;
        uint16_t port = 4321;
        EXPECT_FALSE(winsock_receive(handle, buffer, sizeof buffer, received, address, port));
        EXPECT_EQ(received, 0);
        EXPECT_FALSE(winsock_get_local_port(handle, port));
        EXPECT_FALSE(winsock_get_local_address(handle, address));
        EXPECT_EQ(address, Untouched);
        EXPECT_EQ(port, 4321);
        EXPECT_FALSE(winsock_send(handle, AF_INET, Loopback, 9, "x", 1));
        EXPECT_FALSE(winsock_set_blocking(handle, false));
        winsock_arrival arrival;
        EXPECT_FALSE(winsock_receive_message(handle, buffer, sizeof buffer, received, address, port,
                                             arrival));
        EXPECT_FALSE(winsock_send_from(handle, AF_INET, Loopback, 9, Loopback, "x", 1));
        bool readable = true;
        EXPECT_FALSE(winsock_wait_readable(handle, 1000, readable));
        EXPECT_FALSE(readable);
        uint32_t again = handle;
        EXPECT_FALSE(winsock_close_socket(again));
        EXPECT_EQ(again, handle);
    }
}

in6_addr Six(const char* text) {
    in6_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address), 1) << text;
    return address;
}

std::string SixText(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

// Real IPv6 sockets on ::1, and dual-stack ones that take IPv4 too.
class EasyWinsock11Ipv6LoopbackTest : public EasyWinsock11LoopbackTest {
  protected:
    // A non-blocking IPv6 UDP socket bound to the address, with both arrival
    // records and the stamp asked for.
    uint32_t Bound6(const char* address, bool dualStack) {
        uint32_t handle = INVALID_SOCKET;
        EXPECT_TRUE(winsock_open_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, handle));
        if (handle == INVALID_SOCKET) return handle;
        Opened6.push_back(handle);
        EXPECT_TRUE(winsock_set_v6_only(handle, dualStack ? 0 : 1));
        EXPECT_TRUE(winsock_bind_socket6(Six(address), 0, 0, handle));
        EXPECT_TRUE(winsock_set_blocking(handle, false));
        EXPECT_TRUE(winsock_set_arrival_time(handle, true));
        EXPECT_TRUE(winsock_set_arrival_address6(handle, true));
        if (dualStack) {
            EXPECT_TRUE(winsock_set_arrival_address(handle, true));
        }
        return handle;
    }
    static uint16_t PortOf6(uint32_t handle) {
        in6_addr address{};
        uint16_t port = 0;
        EXPECT_TRUE(winsock_get_local_address6(handle, address, port));
        return port;
    }
    void TearDown() override {
        for (uint32_t handle : Opened6) winsock_close_socket(handle);
        EasyWinsock11LoopbackTest::TearDown();
    }
    struct TReceived {
        std::string data;
        in6_addr source{};
        uint16_t port = 0;
        winsock_arrival arrival;
    };
    static TReceived Take6(uint32_t handle) {
        TReceived got;
        char buffer[16];
        int32_t received = 0;
        uint32_t scope = 0;
        EXPECT_TRUE(Waiting(handle));
        EXPECT_TRUE(winsock_receive_message6(handle, buffer, sizeof buffer, received, got.source,
                                             scope, got.port, got.arrival));
        got.data.assign(buffer, static_cast<size_t>(received));
        return got;
    }

  private:
    std::vector<uint32_t> Opened6;
};

TEST_F(EasyWinsock11Ipv6LoopbackTest, DatagramOverIpv6LoopbackArrivesStampedWithItsDestination) {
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

// One port for both families: an IPv4 request reaches the dual-stack socket
// from ::ffff:127.0.0.1 with the IPv4 record too, and the answer leaves from
// the IPv4 address it was sent to.
TEST_F(EasyWinsock11Ipv6LoopbackTest, DualStackSocketTakesIpv4AndAnswersFromItsArrivalAddress) {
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

TEST_F(EasyWinsock11Ipv6LoopbackTest, AnIpv6OnlySocketHearsNothingSentOverIpv4) {
    const uint32_t six = Bound6("::", false);
    const uint32_t four = Bound();
    int32_t only = 0;
    ASSERT_TRUE(winsock_get_v6_only(six, only));
    EXPECT_NE(only, 0);
    ASSERT_TRUE(winsock_send(four, AF_INET, Loopback, PortOf6(six), "12345", 5));
    pollfd entry{static_cast<int>(six), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 200), 0) << "an IPv4 datagram reached an IPv6-only socket";
}

TEST_F(EasyWinsock11Ipv6LoopbackTest, SendFromAnAddressOfThisHostLeavesFromIt) {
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

TEST_F(EasyWinsock11Ipv6LoopbackTest, OnlyAnInterfacesOwnIpv6AddressIsOne) {
    EXPECT_TRUE(winsock_is_interface_address6(Six("::1")));
    EXPECT_TRUE(winsock_is_interface_address6(winsock_mapped_address(Loopback)));
    for (const char* other : {"::", "ff02::1", "2001:db8::1", "::ffff:127.255.255.255"})
        EXPECT_FALSE(winsock_is_interface_address6(Six(other))) << other;
}

TEST_F(EasyWinsock11Ipv6LoopbackTest, TextsResolveForTheFamilyAskedFor) {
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
