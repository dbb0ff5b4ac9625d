// SPDX-License-Identifier: MIT
// The original socket calls on real sockets over loopback.
#include "tests/net/test_easy_winsock_version_11_loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/easy_winsock_version_11.h"
#include "platform/SocketLibrary.h"
#include "tests/support/FakeHostLookup.h"

namespace ravelto {
namespace {

using namespace test;

// A plain TEST without the fixture, because the fixture's SetUp would start the library.
TEST(EasyWinsock11NotStartedTest, NoSocketCanBeOpened) {
    ASSERT_EQ(SocketLibraryStartCount(), 0) << "an earlier test left the library started";
    // Any value other than INVALID_SOCKET will do: the check below shows that a failed open
    // overwrites the handle instead of leaving a number that looks usable.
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
    // Checks the delivery as well as the result, since a send that reports failure could still
    // have put the datagram out. Here 0 from poll is the wanted answer: 200 ms passed and nothing
    // came.
    pollfd entry{static_cast<int>(receiver), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 200), 0) << "a datagram for 0.0.0.0 arrived here";
}

TEST_F(EasyWinsock11LoopbackTest, BoundPortAndAddressReadBackInTheirOrders) {
    // A port whose two bytes differ, so a missing byte swap shows; try a few
    // in case one is taken.
    uint32_t handle = INVALID_SOCKET;
    // Zero means that nothing is bound yet, and it also ends the loop as soon as a bind succeeds.
    // The first candidate, 0x9C41, is 40001; with its bytes swapped it would read 0x419C, which is
    // 16796.
    uint16_t chosen = 0;
    for (uint16_t candidate = 0x9C41; candidate < 0x9C41 + 50 && chosen == 0; ++candidate) {
        ASSERT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
        if (winsock_bind_socket(AF_INET, Loopback, candidate, handle)) {
            chosen = candidate;
        } else {
            // The next round overwrites the handle, so the socket that could not be bound has to
            // be closed first. These sockets are not in FOpened, which is also why the bound one
            // is closed at the end of the test.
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

    // Asks the kernel directly, past the call layer. If bind and read-back both left out the byte
    // swap, their errors would cancel and the checks above would still pass.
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
    // Flags are switched on with -1 but only checked for being non-zero, because Linux reports
    // such a flag as 0 or 1 and not as the number that was set. The TTL is a real number and has
    // to come back as exactly 7.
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

TEST_F(EasyWinsock11LoopbackTest, NamesResolveFromTheHostsFileOrFailAtOnce) {
    test::TFakeHostLookup lookup;  // the names that fail ask no name server
    uint32_t address = Untouched;
    EXPECT_TRUE(winsock_resolve_address("localhost", address));
    EXPECT_EQ(address, Loopback);
    EXPECT_TRUE(winsock_resolve_address("127.0.0.9", address));
    EXPECT_EQ(address, htonl(0x7F000009u));
    // The last of these begins like a dotted address but is an ordinary name that does not
    // resolve.
    for (const char* text : {"nowhere.invalid", "", "300.1.2.3.invalid"}) {
        // Seeded again in each round, because the check that a failed lookup leaves the address
        // alone needs a known starting value.
        address = Untouched;
        EXPECT_FALSE(winsock_resolve_address(text, address)) << text;
        EXPECT_EQ(address, Untouched) << text;
    }
}

TEST_F(EasyWinsock11LoopbackTest, ClosedOrInvalidHandlesFailAndLeaveTheOutputs) {
    for (uint32_t handle : {Closed(), INVALID_SOCKET}) {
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
        uint32_t again = handle;
        EXPECT_FALSE(winsock_close_socket(again));
        EXPECT_EQ(again, handle);
    }
}

}  // namespace
}  // namespace ravelto
