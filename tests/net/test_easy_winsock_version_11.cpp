// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/FakeHostLookup.h"
#include "platform/SocketCalls.h"
#include "platform/SocketLibrary.h"
#include "net/easy_winsock_version_11.h"
#include "net/easy_winsock_version_12.h"

namespace ravelto {
namespace {

using namespace std::string_literals;

// Checks the winsock_ functions first against a fake table of platform calls and then against real
// sockets on loopback. In the first half a fixture swaps SocketCalls for RecordingSocketCalls,
// whose entries note their arguments in Fake.Calls and answer from the other fields of the global
// Fake. A test sets those answers, calls a function and reads what reached the platform. The
// second half starts the socket library for each test, opens most sockets through Bound and closes
// those in TearDown. Output variables are preset to marker values, so a failed call that writes to
// them shows.
constexpr int SOCKET_ERROR = -1;

// One platform call as the fake saw it.
struct TCall {
    std::string Name;
    int Fd = -1;
    // The socket call has no level or option, so the fake keeps its domain here, its type in
    // Option and its protocol in Value.
    int Level = -1;
    int Option = -1;
    // Size of the address record or option value; the size of the data buffer goes to Size.
    socklen_t Length = 0;
    int32_t Value = 0;
    std::vector<uint8_t> Bytes;  // record or option bytes handed to the call
    // The data of a sendto, or the text passed to inet_addr or the host lookup.
    std::string Text;
    int Flags = -1;
    size_t Size = 0;
};

// What the fake answers; every call returns Result unless it says otherwise.
struct TFakeState {
    std::vector<TCall> Calls;
    // SOCKET_ERROR makes the socket calls fail. The socket call itself gives this number back as
    // the new descriptor.
    int Result = 0;
    // Byte count that sendto and recvfrom give when Result is not SOCKET_ERROR.
    ssize_t Transferred = 0;
    // Starts as "not an address", so a test that sets nothing goes on to the host lookup.
    in_addr_t InetAddr = INADDR_NONE;
    bool LookupFinds = false;
    uint32_t LookupAddress = 0;
    int32_t OptionOut = 0;
    // The address that getsockname and recvfrom hand back.
    sockaddr_in Record{};
};

// The entries of the call table capture nothing, so the state they share has to live outside them.
TFakeState Fake;

// Copies the bytes, because the records passed to a call may be gone by the time a test looks at
// them.
std::vector<uint8_t> BytesOf(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return {bytes, bytes + length};
}

// The reference points into a vector and is good only until the next Push.
TCall& Push(const char* name, int fd = -1) {
    TCall& call = Fake.Calls.emplace_back();
    call.Name = name;
    call.Fd = fd;
    return call;
}

// The entries are matched to the fields of TSocketCalls by position, so their order must follow
// that type.
const TSocketCalls RecordingSocketCalls{
    [](int domain, int type, int protocol) {
        TCall& call = Push("socket");
        call.Level = domain;
        call.Option = type;
        call.Value = protocol;
        return Fake.Result;
    },
    [](int fd, const sockaddr* address, socklen_t length) {
        TCall& call = Push("bind", fd);
        call.Length = length;
        call.Bytes = BytesOf(address, length);
        return Fake.Result;
    },
    [](int fd, sockaddr* address, socklen_t* length) {
        Push("getsockname", fd).Length = *length;
        // Written only on success, so that a failed call leaves the caller's record as it was.
        if (Fake.Result == 0) std::memcpy(address, &Fake.Record, sizeof Fake.Record);
        return Fake.Result;
    },
    [](int fd, int* argument) {
        Push("ioctl_fionbio", fd).Value = *argument;
        return Fake.Result;
    },
    [](int fd, int level, int name, const void* value, socklen_t length) {
        TCall& call = Push("setsockopt", fd);
        call.Level = level;
        call.Option = name;
        call.Length = length;
        call.Bytes = BytesOf(value, length);
        return Fake.Result;
    },
    [](int fd, int level, int name, void* value, socklen_t* length) {
        TCall& call = Push("getsockopt", fd);
        call.Level = level;
        call.Option = name;
        call.Length = *length;
        // Here anything but SOCKET_ERROR counts as success and hands out all four bytes of
        // OptionOut.
        if (Fake.Result != SOCKET_ERROR) {
            std::memcpy(value, &Fake.OptionOut, sizeof Fake.OptionOut);
            *length = 1;  // the layer must not look at the length that comes back
        }
        return Fake.Result;
    },
    [](int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
       socklen_t address_length) -> ssize_t {
        TCall& call = Push("sendto", fd);
        call.Length = address_length;
        call.Bytes = BytesOf(address, address_length);
        // Built with the explicit length, so zero bytes in the data are kept.
        call.Text = std::string(static_cast<const char*>(buffer), length);
        call.Flags = flags;
        call.Size = length;
        // The count may be smaller than the length asked for, which is how a test plays a short
        // send.
        return Fake.Result == SOCKET_ERROR ? SOCKET_ERROR : Fake.Transferred;
    },
    [](int fd, void*, size_t length, int flags, sockaddr* address,
       socklen_t* address_length) -> ssize_t {
        TCall& call = Push("recvfrom", fd);
        call.Length = *address_length;
        call.Flags = flags;
        call.Size = length;
        if (Fake.Result == SOCKET_ERROR) return SOCKET_ERROR;
        // Only the sender is filled in; the data buffer stays as it was, so fake tests can check
        // counts but no contents. Transferred may exceed the buffer length to play a cut datagram.
        std::memcpy(address, &Fake.Record, sizeof Fake.Record);
        return Fake.Transferred;
    },
    [](int fd) {
        Push("close", fd);
        return Fake.Result;
    },
    [](const char* text) {
        Push("inet_addr").Text = text;
        return Fake.InetAddr;
    },
    [](const char* name, uint32_t& address) {
        Push("lookup_ipv4_host").Text = name;
        // The address is written only when the name is found, as the tests for an untouched
        // address need.
        if (Fake.LookupFinds) address = Fake.LookupAddress;
        return Fake.LookupFinds;
    },
};

// Lets a test compare the order and number of calls in one step.
std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const TCall& call : Fake.Calls) names.push_back(call.Name);
    return names;
}

// Takes the address in network order as it is, but the port in host order and swaps it.
sockaddr_in Record(uint32_t address, uint16_t port) {
    // Zeroing the whole record also clears its padding, which the byte-for-byte comparisons rely
    // on.
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(port);
    record.sin_addr.s_addr = address;
    return record;
}

class EasyWinsock11FakeTest : public ::testing::Test {
  protected:
    // Clearing Fake here and in the destructor keeps calls and answers of one test out of the
    // next.
    EasyWinsock11FakeTest() : FScope(SocketCalls, RecordingSocketCalls) { Fake = {}; }
    ~EasyWinsock11FakeTest() override { Fake = {}; }

  private:
    // The loopback tests run in the same program and need the real calls, so the swap must end
    // with the fixture.
    TScopedSocketCalls FScope;
};

// Marks an output that must not be written: none of the calls here is expected to produce this
// value.
const uint32_t Untouched = 0xDEADBEEFu;
const uint32_t TenOneTwoThree = htonl(0x0A010203u);

TEST_F(EasyWinsock11FakeTest, LimitedBroadcastTextResolvesWithoutAnyCall) {
    uint32_t address = 0;
    // inet_addr gives all ones both for this text and for a failure, so the text has to be
    // recognised before any call is made.
    EXPECT_TRUE(winsock_resolve_address("255.255.255.255", address));
    EXPECT_EQ(address, 0xFFFFFFFFu);
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(EasyWinsock11FakeTest, DottedQuadResolvesThroughInetAddrAlone) {
    Fake.InetAddr = TenOneTwoThree;
    uint32_t address = Untouched;
    EXPECT_TRUE(winsock_resolve_address("10.1.2.3", address));
    EXPECT_EQ(address, TenOneTwoThree);
    // A usable answer from inet_addr ends the search; the host lookup is not asked.
    ASSERT_EQ(CallNames(), std::vector<std::string>{"inet_addr"});
    EXPECT_EQ(Fake.Calls[0].Text, "10.1.2.3");
}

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
        // The cleared fake fails both steps: inet_addr gives INADDR_NONE and the lookup finds
        // nothing.
        Fake = {};
        uint32_t address = Untouched;
        EXPECT_FALSE(winsock_resolve_address(text, address)) << '"' << text << '"';
        EXPECT_EQ(address, Untouched) << '"' << text << '"';
        EXPECT_EQ(CallNames(), (std::vector<std::string>{"inet_addr", "lookup_ipv4_host"}))
            << '"' << text << '"';
    }
}

TEST_F(EasyWinsock11FakeTest, TextWithAnEmbeddedNulIsRefusedWithoutACall) {
    // Both calls are set to succeed, so only a check of the text itself can refuse it. Passed on
    // as a C string, the first text would end at its zero byte and be taken as 10.1.2.3.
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

TEST_F(EasyWinsock11FakeTest, BlockingTrueClearsFionbioAndFalseSetsIt) {
    EXPECT_TRUE(winsock_set_blocking(9, true));
    EXPECT_TRUE(winsock_set_blocking(9, false));
    ASSERT_EQ(Fake.Calls.size(), 2u);
    // FIONBIO switches non-blocking mode on, so the flag is inverted: blocking true sends 0 and
    // blocking false sends 1.
    EXPECT_EQ(Fake.Calls[0].Value, 0);
    EXPECT_EQ(Fake.Calls[1].Value, 1);
    EXPECT_EQ(Fake.Calls[0].Fd, 9);
    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_set_blocking(9, false));
}

TEST_F(EasyWinsock11FakeTest, OpenPassesItsArgumentsAndStoresWhatSocketReturns) {
    Fake.Result = 12;
    uint32_t handle = Untouched;
    // On Linux these numbers are AF_INET, SOCK_DGRAM and IPPROTO_UDP. Each is looked for below in
    // the field where the fake keeps it.
    EXPECT_TRUE(winsock_open_socket(2, 2, 17, handle));
    EXPECT_EQ(handle, 12u);
    ASSERT_EQ(Fake.Calls.size(), 1u);
    EXPECT_EQ(Fake.Calls[0].Level, 2);
    EXPECT_EQ(Fake.Calls[0].Option, 2);
    EXPECT_EQ(Fake.Calls[0].Value, 17);
}

TEST_F(EasyWinsock11FakeTest, FailedOpenLeavesAllOnesInTheHandle) {
    Fake.Result = SOCKET_ERROR;
    uint32_t handle = 12;
    EXPECT_FALSE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
    // The earlier 12 is overwritten: -1 stored in an unsigned 32-bit handle is 0xFFFFFFFF, the
    // value of INVALID_SOCKET.
    EXPECT_EQ(handle, 0xFFFFFFFFu);
    EXPECT_EQ(handle, INVALID_SOCKET);
}

TEST_F(EasyWinsock11FakeTest, CloseLeavesTheHandleVariableUnchanged) {
    for (const int result : {0, SOCKET_ERROR}) {
        Fake = {};
        Fake.Result = result;
        uint32_t handle = 12;
        EXPECT_EQ(winsock_close_socket(handle), result == 0);
        // The variable keeps 12 whether or not the close worked, so a caller has to forget the
        // handle itself.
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
    EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));
    // Bytes 0 and 1 hold the family. The port 0x1234 follows with its high byte first, whatever
    // the byte order of the machine.
    EXPECT_EQ(call.Bytes[2], 0x12);  // port in network order
    EXPECT_EQ(call.Bytes[3], 0x34);

    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_bind_socket(AF_INET, 0, 0, handle));
    EXPECT_EQ(handle, 7u);
}

// Every option setter and getter: level, option, length and the value passed.
struct TOptionCase {
    std::string Name;
    // Runs the function under test with fixed arguments, so that only the handle is left to the
    // test.
    std::function<bool(uint32_t handle)> Call;
    int Level;
    int Option;
    socklen_t Length;
    std::vector<uint8_t> Passed;  // empty for getters
};

// Makes the test framework print the row's name instead of its raw bytes.
void PrintTo(const TOptionCase& row, std::ostream* out) {
    *out << row.Name;
}

// Output of the getter rows, whose lambdas capture nothing. The test sets it to 0 before each row.
int32_t GotValue;

std::vector<uint8_t> Int32Bytes(int32_t value) {
    return BytesOf(&value, sizeof value);
}

// Both addresses are in network order and stored unchanged; the group comes first, the interface
// second.
std::vector<uint8_t> MembershipBytes(uint32_t group, uint32_t interface_address) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = interface_address;
    return BytesOf(&request, sizeof request);
}

const uint32_t Group = htonl(0xEF010203u);

// Flags given as -1 must reach the platform as -1 and not be turned into 1. TTL and loopback are
// passed as four bytes, and a membership request as eight, two addresses of four bytes each. An
// empty last entry marks a getter.
const TOptionCase OptionCases[] = {
    {"set_broadcast", [](uint32_t s) { return winsock_set_broadcast(s, -1); }, SOL_SOCKET,
     SO_BROADCAST, 4, Int32Bytes(-1)},
    {"get_broadcast",
     [](uint32_t s) { return winsock_get_broadcast(s, GotValue); },
     SOL_SOCKET,
     SO_BROADCAST,
     4,
     {}},
    {"set_re_use_address", [](uint32_t s) { return winsock_set_re_use_address(s, 0); }, SOL_SOCKET,
     SO_REUSEADDR, 4, Int32Bytes(0)},
    {"get_re_use_address",
     [](uint32_t s) { return winsock_get_re_use_address(s, GotValue); },
     SOL_SOCKET,
     SO_REUSEADDR,
     4,
     {}},
    {"set_multicast_ttl", [](uint32_t s) { return winsock_set_multicast_ttl(s, 255); }, IPPROTO_IP,
     IP_MULTICAST_TTL, 4, Int32Bytes(255)},
    {"get_multicast_ttl",
     [](uint32_t s) { return winsock_get_multicast_ttl(s, GotValue); },
     IPPROTO_IP,
     IP_MULTICAST_TTL,
     4,
     {}},
    {"set_multicast_loopback", [](uint32_t s) { return winsock_set_multicast_loopback(s, -1); },
     IPPROTO_IP, IP_MULTICAST_LOOP, 4, Int32Bytes(-1)},
    {"get_multicast_loopback",
     [](uint32_t s) { return winsock_get_multicast_loopback(s, GotValue); },
     IPPROTO_IP,
     IP_MULTICAST_LOOP,
     4,
     {}},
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

// Inherits the swap of the call table and adds the table row as parameter.
class EasyWinsock11OptionTest : public EasyWinsock11FakeTest,
                                public ::testing::WithParamInterface<TOptionCase> {};

TEST_P(EasyWinsock11OptionTest, PassesLevelOptionLengthAndValue) {
    const TOptionCase& row = GetParam();
    const bool getter = row.Passed.empty();
    GotValue = 0;
    // All four bytes are 0xFF while GotValue starts at 0. The fake reports a length of 1, so a
    // getter that took only that one byte would give 255 on a little-endian machine instead of -1.
    Fake.OptionOut = -1;
    EXPECT_TRUE(row.Call(21));
    ASSERT_EQ(Fake.Calls.size(), 1u);
    const TCall& call = Fake.Calls[0];
    EXPECT_EQ(call.Name, getter ? "getsockopt" : "setsockopt");
    EXPECT_EQ(call.Fd, 21);
    EXPECT_EQ(call.Level, row.Level);
    EXPECT_EQ(call.Option, row.Option);
    // For a getter this is the size offered to the call, noted before the fake changes it.
    EXPECT_EQ(call.Length, row.Length);
    if (getter) {
        EXPECT_EQ(GotValue, -1);
    } else {
        EXPECT_EQ(call.Bytes, row.Passed);
    }

    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(row.Call(21));
}

INSTANTIATE_TEST_SUITE_P(Table, EasyWinsock11OptionTest, ::testing::ValuesIn(OptionCases),
                         [](const auto& info) { return info.param.Name; });

TEST_F(EasyWinsock11FakeTest, LocalAddressAndPortComeFromGetsocknameInTheirOrders) {
    // The two port bytes differ, so a missing swap would show as 0xCDAB on a little-endian
    // machine. The address is expected in network order, the port in host order.
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    uint32_t address = Untouched;
    uint16_t port = 0;
    EXPECT_TRUE(winsock_get_local_address(3, address));
    EXPECT_TRUE(winsock_get_local_port(3, port));
    EXPECT_EQ(address, TenOneTwoThree);
    EXPECT_EQ(port, 0xABCD);
    for (const TCall& call : Fake.Calls) EXPECT_EQ(call.Length, 16u);

    Fake.Result = SOCKET_ERROR;
    address = Untouched;
    port = 4321;
    // After a failed getsockname neither output may be written; both keep the values set just
    // above.
    EXPECT_FALSE(winsock_get_local_address(3, address));
    EXPECT_FALSE(winsock_get_local_port(3, port));
    EXPECT_EQ(address, Untouched);
    EXPECT_EQ(port, 4321);
}

TEST_F(EasyWinsock11FakeTest, SendBuildsTheRecordAndIgnoresAShortCount) {
    Fake.Transferred = 2;
    // Two of five bytes sent still counts as success: of the results tried here, only SOCKET_ERROR
    // makes the send fail.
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

TEST_F(EasyWinsock11FakeTest, SendToTheAnyAddressIsRefusedWithoutACall) {
    // Address 0 is turned down before sendto is reached, whatever the port and data are.
    EXPECT_FALSE(winsock_send(4, AF_INET, 0, 7, "hello", 5));
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(EasyWinsock11FakeTest, ReceiveTakesTheSenderFromTheRecordInHostOrder) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    Fake.Transferred = 5;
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
    // The full capacity of 8 is offered to the call, although only 5 bytes are reported back.
    EXPECT_EQ(Fake.Calls[0].Size, sizeof buffer);
}

TEST_F(EasyWinsock11FakeTest, FailedOrCutReceiveGivesCountZeroAndLeavesTheSender) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    char buffer[8];
    // A cut datagram shows as more bytes than the buffer holds.
    for (const ssize_t outcome : {ssize_t{SOCKET_ERROR}, ssize_t{sizeof buffer + 1}}) {
        // For the cut case the call itself succeeds: Result is 0 and 9 bytes are reported for a
        // buffer of 8. The layer has to turn that into a failure by comparing the two.
        Fake.Result = outcome == SOCKET_ERROR ? SOCKET_ERROR : 0;
        Fake.Transferred = outcome;
        int32_t received = 99;
        uint32_t source = Untouched;
        uint16_t port = 4321;
        EXPECT_FALSE(winsock_receive(4, buffer, sizeof buffer, received, source, port)) << outcome;
        // The count is the one output that a failure does write; address and port keep their
        // earlier values.
        EXPECT_EQ(received, 0);
        EXPECT_EQ(source, Untouched);
        EXPECT_EQ(port, 4321);
    }
}

// Real sockets on loopback, with the socket library started as the program does.
class EasyWinsock11LoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(winsock_startup(2, 0)); }
    void TearDown() override {
        // Sockets are closed while the library is still started; the cleanup follows.
        for (uint32_t handle : FOpened) winsock_close_socket(handle);
        winsock_cleanup();
    }

    // A non-blocking UDP socket bound to 127.0.0.1 and the given port.
    uint32_t Bound(uint16_t port = 0) {
        uint32_t handle = INVALID_SOCKET;
        EXPECT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
        // An invalid handle is returned without being listed, so TearDown does not try to close
        // it.
        if (handle == INVALID_SOCKET) return handle;
        // Listed before the bind, so the socket is closed even if a later step fails.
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
        // The result is 1 when the socket is ready, 0 after the time limit and -1 on an error. The
        // sockets do not block, so a receive straight after a send could otherwise come too early.
        return ::poll(&entry, 1, 2000) == 1;
    }

    // In network order, as the winsock_ functions take and give addresses.
    const uint32_t Loopback = htonl(INADDR_LOOPBACK);

  private:
    std::vector<uint32_t> FOpened;
};

TEST(EasyWinsock11NotStartedTest, NoSocketCanBeOpened) {
    // A plain test without the fixture, which would start the library. The start count is shared
    // by the whole program, so it is checked first to tell a leftover start from a real failure
    // below.
    ASSERT_EQ(SocketLibraryStartCount(), 0) << "an earlier test left the library started";
    uint32_t handle = 12;
    EXPECT_FALSE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
    EXPECT_EQ(handle, INVALID_SOCKET);
}

TEST_F(EasyWinsock11LoopbackTest, EmptyNonBlockingReceiveFailsAtOnceWithCountZero) {
    const uint32_t socket = Bound();
    char buffer[16];
    int32_t received = 99;
    uint32_t source = Untouched;
    uint16_t port = 4321;
    EXPECT_FALSE(winsock_receive(socket, buffer, sizeof buffer, received, source, port));
    // Count 0 comes with a false result here; an empty datagram gives the same count with a true
    // result.
    EXPECT_EQ(received, 0);
    EXPECT_EQ(source, Untouched);
    EXPECT_EQ(port, 4321);
}

TEST_F(EasyWinsock11LoopbackTest, ZeroLengthDatagramArrivesWithItsSender) {
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    // An empty datagram still carries an address, so the receiver must learn its sender.
    ASSERT_TRUE(winsock_send(sender, AF_INET, Loopback, PortOf(receiver), "", 0));
    ASSERT_TRUE(Waiting(receiver));
    char buffer[16];
    int32_t received = 99;
    uint32_t source = Untouched;
    uint16_t port = 0;
    EXPECT_TRUE(winsock_receive(receiver, buffer, sizeof buffer, received, source, port));
    EXPECT_EQ(received, 0);
    EXPECT_EQ(source, Loopback);
    EXPECT_EQ(port, PortOf(sender));
}

// Linux hands a datagram for 0.0.0.0 to this host, so an unresolved destination
// would silently measure the own host instead of failing.
TEST_F(EasyWinsock11LoopbackTest, SendToTheAnyAddressFailsAndDeliversNothing) {
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    EXPECT_FALSE(winsock_send(sender, AF_INET, 0, PortOf(receiver), "12345", 5));
    pollfd entry{static_cast<int>(receiver), POLLIN, 0};
    // Expects the wait to run out, so this test takes the full 200 ms when it passes. Waiting
    // would take two seconds.
    EXPECT_EQ(::poll(&entry, 1, 200), 0) << "a datagram for 0.0.0.0 arrived here";
}

TEST_F(EasyWinsock11LoopbackTest, DatagramThatFillsTheBufferExactlyArrivesWhole) {
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    ASSERT_TRUE(winsock_send(sender, AF_INET, Loopback, PortOf(receiver), "12345", 5));
    ASSERT_TRUE(Waiting(receiver));
    // Exactly as large as the datagram: five bytes in a buffer of five are not a cut, only a sixth
    // would be.
    char buffer[5];
    int32_t received = 0;
    uint32_t source = 0;
    uint16_t port = 0;
    EXPECT_TRUE(winsock_receive(receiver, buffer, sizeof buffer, received, source, port));
    // The buffer has no room for a terminating zero, so the text is built from the count.
    EXPECT_EQ(std::string(buffer, received), "12345");
}

TEST_F(EasyWinsock11LoopbackTest, DatagramOneByteTooLongFailsAndLeavesNoRemainder) {
    const uint32_t receiver = Bound();
    const uint32_t sender = Bound();
    ASSERT_TRUE(winsock_send(sender, AF_INET, Loopback, PortOf(receiver), "123456", 6));
    ASSERT_TRUE(Waiting(receiver));
    char buffer[5];
    int32_t received = 99;
    uint32_t source = Untouched;
    uint16_t port = 4321;
    EXPECT_FALSE(winsock_receive(receiver, buffer, sizeof buffer, received, source, port));
    EXPECT_EQ(received, 0);
    EXPECT_EQ(source, Untouched);
    EXPECT_EQ(port, 4321);

    // The kernel drops the rest of a datagram that was too long, so the sixth byte must not turn
    // up as a datagram of its own.
    EXPECT_FALSE(winsock_receive(receiver, buffer, sizeof buffer, received, source, port));
    // The socket has to stay usable after the failure: the next datagram arrives whole and from
    // its beginning.
    ASSERT_TRUE(winsock_send(sender, AF_INET, Loopback, PortOf(receiver), "next", 4));
    ASSERT_TRUE(Waiting(receiver));
    EXPECT_TRUE(winsock_receive(receiver, buffer, sizeof buffer, received, source, port));
    EXPECT_EQ(std::string(buffer, received), "next");
}

TEST_F(EasyWinsock11LoopbackTest, BoundPortAndAddressReadBackInTheirOrders) {
    // A port whose two bytes differ, so a missing byte swap shows; try a few
    // in case one is taken.
    uint32_t handle = INVALID_SOCKET;
    uint16_t chosen = 0;
    // Tries the ports 40001 to 40050 and stops at the first that binds. Without a swap, 0x9C41
    // would show as 0x419C, which is 16796. The upper limit of 40051 fits in 16 bits, so the
    // counter cannot wrap.
    for (uint16_t candidate = 0x9C41; candidate < 0x9C41 + 50 && chosen == 0; ++candidate) {
        ASSERT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
        if (winsock_bind_socket(AF_INET, Loopback, candidate, handle)) {
            chosen = candidate;
        } else {
            // Each failed try closes its socket before the next pass puts a new handle into the
            // same variable.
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
    // Asks the kernel directly, because a swap missing in both the bind and the read would cancel
    // out and pass the checks above.
    ASSERT_EQ(
        ::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&kernel), &length), 0);
    EXPECT_EQ(ntohs(kernel.sin_port), chosen);
    // This socket was not opened through Bound, so TearDown does not know it and the test closes
    // it.
    EXPECT_TRUE(winsock_close_socket(handle));
}

TEST_F(EasyWinsock11LoopbackTest, OptionsReadBackWhatWasSet) {
    const uint32_t socket = Bound();
    int32_t value = 0;
    EXPECT_TRUE(winsock_set_broadcast(socket, -1));
    EXPECT_TRUE(winsock_get_broadcast(socket, value));
    // Only "not zero" is checked, because the kernel may hand back 1 for a flag that was set with
    // -1.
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
    for (const char* text : {"nowhere.invalid", "", "300.1.2.3.invalid"}) {
        address = Untouched;
        EXPECT_FALSE(winsock_resolve_address(text, address)) << text;
        EXPECT_EQ(address, Untouched) << text;
    }
}

TEST_F(EasyWinsock11LoopbackTest, ClosedOrInvalidHandlesFailAndLeaveTheOutputs) {
    uint32_t closed = INVALID_SOCKET;
    ASSERT_TRUE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, closed));
    // The number stays in the variable after the close. Nothing may be opened between here and the
    // loop, as the system gives out the lowest free descriptor and would make this number valid
    // again.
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
        // A copy, so the check below can show that a failed close leaves the caller's variable
        // alone.
        uint32_t again = handle;
        EXPECT_FALSE(winsock_close_socket(again));
        EXPECT_EQ(again, handle);
    }
}

}  // namespace
}  // namespace ravelto
