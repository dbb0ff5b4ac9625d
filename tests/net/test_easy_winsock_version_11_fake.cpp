// SPDX-License-Identifier: MIT
// The socket call layer over a recording, failing fake of the platform calls:
// what each function hands to its call and how it reads the answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/SocketArrival.h"
#include "net/SocketInterfaces.h"
#include "net/SocketIpv6.h"
#include "net/SocketSendFrom.h"
#include "net/SocketWait.h"
#include "net/easy_winsock_version_11.h"
#include "platform/SocketCalls.h"

namespace ravelto {
namespace {

using namespace std::string_literals;

constexpr int SOCKET_ERROR = -1;

// One platform call as the fake saw it.
struct TCall {
    std::string Name;
    int Fd = -1;
    int Level = -1;
    int Option = -1;
    socklen_t Length = 0;
    int32_t Value = 0;
    std::vector<uint8_t> Bytes;  // record or option bytes handed to the call
    std::string Text;
    int Flags = -1;
    size_t Size = 0;
};

// What the fake answers; every call returns Result unless it says otherwise.
struct TFakeState {
    std::vector<TCall> Calls;
    int Result = 0;
    ssize_t Transferred = 0;
    in_addr_t InetAddr = INADDR_NONE;
    bool LookupFinds = false;
    uint32_t LookupAddress = 0;
    int32_t OptionOut = 0;
    sockaddr_in Record{};
    std::vector<uint8_t> Control;       // what recvmsg hands back as ancillary data
    int MessageFlags = 0;               // and as msg_flags
    int Errno = 0;                      // set on a failed ppoll
    std::vector<uint32_t> Interfaces;   // getifaddrs's IPv4 addresses
    std::vector<in6_addr> Interfaces6;  // and its IPv6 ones, after them
    sockaddr_in6 Record6{};             // the peer handed back, when its family is set
    bool LookupFinds6 = false;
    sockaddr_in6 LookupAddress6{};
};

TFakeState Fake;

std::vector<uint8_t> BytesOf(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return {bytes, bytes + length};
}

TCall& Push(const char* name, int fd = -1) {
    TCall& call = Fake.Calls.emplace_back();
    call.Name = name;
    call.Fd = fd;
    return call;
}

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
        if (Fake.Result != 0) return Fake.Result;
        if (Fake.Record6.sin6_family == AF_INET6 && *length >= sizeof Fake.Record6)
            std::memcpy(address, &Fake.Record6, sizeof Fake.Record6);
        else
            std::memcpy(address, &Fake.Record, sizeof Fake.Record);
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
        call.Text = std::string(static_cast<const char*>(buffer), length);
        call.Flags = flags;
        call.Size = length;
        return Fake.Result == SOCKET_ERROR ? SOCKET_ERROR : Fake.Transferred;
    },
    [](int fd, void*, size_t length, int flags, sockaddr* address,
       socklen_t* address_length) -> ssize_t {
        TCall& call = Push("recvfrom", fd);
        call.Length = *address_length;
        call.Flags = flags;
        call.Size = length;
        if (Fake.Result == SOCKET_ERROR) return SOCKET_ERROR;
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
        if (Fake.LookupFinds) address = Fake.LookupAddress;
        return Fake.LookupFinds;
    },
    [](int fd, msghdr* message, int flags) -> ssize_t {
        TCall& call = Push("recvmsg", fd);
        call.Length = message->msg_namelen;
        call.Flags = flags;
        call.Size = message->msg_iovlen == 1 ? message->msg_iov[0].iov_len : 0;
        call.Value = static_cast<int32_t>(message->msg_controllen);
        if (Fake.Result == SOCKET_ERROR) return SOCKET_ERROR;
        if (Fake.Record6.sin6_family == AF_INET6 && message->msg_namelen >= sizeof Fake.Record6) {
            std::memcpy(message->msg_name, &Fake.Record6, sizeof Fake.Record6);
            message->msg_namelen = sizeof Fake.Record6;
        } else {
            std::memcpy(message->msg_name, &Fake.Record, sizeof Fake.Record);
            message->msg_namelen = sizeof Fake.Record;
        }
        if (Fake.Control.size() > message->msg_controllen) {
            ADD_FAILURE() << "control buffer of " << message->msg_controllen
                          << " bytes is too small";
            return SOCKET_ERROR;
        }
        if (!Fake.Control.empty())
            std::memcpy(message->msg_control, Fake.Control.data(), Fake.Control.size());
        message->msg_controllen = Fake.Control.size();
        message->msg_flags = Fake.MessageFlags;
        return Fake.Transferred;
    },
    [](int fd, const msghdr* message, int flags) -> ssize_t {
        TCall& call = Push("sendmsg", fd);
        call.Length = message->msg_namelen;
        call.Bytes = BytesOf(message->msg_name, message->msg_namelen);
        call.Flags = flags;
        for (size_t i = 0; i < message->msg_iovlen; ++i)
            call.Text.append(static_cast<const char*>(message->msg_iov[i].iov_base),
                             message->msg_iov[i].iov_len);
        call.Size = call.Text.size();
        for (cmsghdr* entry = CMSG_FIRSTHDR(message); entry != nullptr;
             entry = CMSG_NXTHDR(const_cast<msghdr*>(message), entry)) {
            call.Level = entry->cmsg_level;
            call.Option = entry->cmsg_type;
            call.Value = static_cast<int32_t>(entry->cmsg_len);
            const auto* data = CMSG_DATA(entry);
            call.Text.clear();
            call.Text.append(static_cast<const char*>(message->msg_iov[0].iov_base),
                             message->msg_iov[0].iov_len);
            if (entry->cmsg_level == IPPROTO_IPV6) {
                in6_pktinfo info{};
                std::memcpy(&info, data, sizeof info);
                char text[INET6_ADDRSTRLEN] = {};
                inet_ntop(AF_INET6, &info.ipi6_addr, text, sizeof text);
                call.Text +=
                    "|addr=" + std::string(text) + "|ifindex=" + std::to_string(info.ipi6_ifindex);
                continue;
            }
            in_pktinfo info{};
            std::memcpy(&info, data, sizeof info);
            call.Text += "|spec_dst=" + std::to_string(info.ipi_spec_dst.s_addr) +
                         "|ifindex=" + std::to_string(info.ipi_ifindex);
        }
        return Fake.Result == SOCKET_ERROR ? SOCKET_ERROR : Fake.Transferred;
    },
    [](pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
        TCall& call = Push("ppoll", count == 1 ? fds[0].fd : -1);
        call.Flags = count == 1 ? fds[0].events : -1;
        call.Size = timeout ? static_cast<size_t>(timeout->tv_sec) * 1000000000u +
                                  static_cast<size_t>(timeout->tv_nsec)
                            : SIZE_MAX;
        call.Value = mask == nullptr ? 0 : 1;
        if (Fake.Result < 0) errno = Fake.Errno;
        if (Fake.Result > 0 && count == 1) fds[0].revents = POLLIN;
        return Fake.Result;
    },
    [](ifaddrs** list) {
        Push("getifaddrs");
        if (Fake.Result == SOCKET_ERROR) return SOCKET_ERROR;
        static std::vector<ifaddrs> entries;
        static std::vector<sockaddr_in> records;
        static std::vector<sockaddr_in6> records6;
        static sockaddr_in6 other{};
        other.sin6_family = AF_INET6;
        records.assign(Fake.Interfaces.size(), sockaddr_in{});
        records6.assign(Fake.Interfaces6.size(), sockaddr_in6{});
        // An IPv6 entry first and a nameless one last, as real lists have.
        const size_t four = Fake.Interfaces.size();
        entries.assign(four + Fake.Interfaces6.size() + 2, ifaddrs{});
        entries[0].ifa_addr = reinterpret_cast<sockaddr*>(&other);
        for (size_t i = 0; i < four; ++i) {
            records[i].sin_family = AF_INET;
            records[i].sin_addr.s_addr = Fake.Interfaces[i];
            entries[i + 1].ifa_addr = reinterpret_cast<sockaddr*>(&records[i]);
        }
        for (size_t i = 0; i < Fake.Interfaces6.size(); ++i) {
            records6[i].sin6_family = AF_INET6;
            records6[i].sin6_addr = Fake.Interfaces6[i];
            entries[four + i + 1].ifa_addr = reinterpret_cast<sockaddr*>(&records6[i]);
        }
        for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i].ifa_next = &entries[i + 1];
        *list = entries.data();
        return 0;
    },
    [](ifaddrs* list) { Push("freeifaddrs").Value = list != nullptr ? 1 : 0; },
    [](int family, const char* text, void* address) {
        TCall& call = Push("inet_pton");
        call.Text = text;
        call.Value = family;
        return ::inet_pton(family, text, address);  // reads text alone: nothing to fake
    },
    [](const char* name, int family, sockaddr_in6& address) {
        TCall& call = Push("lookup_host");
        call.Text = name;
        call.Value = family;
        if (Fake.LookupFinds6) address = Fake.LookupAddress6;
        return Fake.LookupFinds6;
    },
    nullptr,  // connect
    [](int fd, mmsghdr*, unsigned int count, int, timespec*) {
        Push("recvmmsg", fd).Value = static_cast<int>(count);
        errno = EAGAIN;
        return -1;
    },
    [](int fd, mmsghdr*, unsigned int count, int) {
        Push("sendmmsg", fd).Value = static_cast<int>(count);
        errno = EPERM;
        return -1;
    },
};

std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const TCall& call : Fake.Calls) names.push_back(call.Name);
    return names;
}

sockaddr_in Record(uint32_t address, uint16_t port) {
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(port);
    record.sin_addr.s_addr = address;
    return record;
}

class EasyWinsock11FakeTest : public ::testing::Test {
  protected:
    EasyWinsock11FakeTest() : FScope(SocketCalls, RecordingSocketCalls) { Fake = {}; }
    ~EasyWinsock11FakeTest() override { Fake = {}; }

  private:
    TScopedSocketCalls FScope;
};

const uint32_t Untouched = 0xDEADBEEFu;
const uint32_t TenOneTwoThree = htonl(0x0A010203u);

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
        Fake = {};
        uint32_t address = Untouched;
        EXPECT_FALSE(winsock_resolve_address(text, address)) << '"' << text << '"';
        EXPECT_EQ(address, Untouched) << '"' << text << '"';
        EXPECT_EQ(CallNames(), (std::vector<std::string>{"inet_addr", "lookup_ipv4_host"}))
            << '"' << text << '"';
    }
}

TEST_F(EasyWinsock11FakeTest, TextWithAnEmbeddedNulIsRefusedWithoutACall) {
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

TEST_F(EasyWinsock11FakeTest, FailedOpenLeavesAllOnesInTheHandle) {
    Fake.Result = SOCKET_ERROR;
    uint32_t handle = 12;
    EXPECT_FALSE(winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, handle));
    EXPECT_EQ(handle, 0xFFFFFFFFu);
    EXPECT_EQ(handle, INVALID_SOCKET);
}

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
    EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));
    EXPECT_EQ(call.Bytes[2], 0x12);  // port in network order
    EXPECT_EQ(call.Bytes[3], 0x34);

    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_bind_socket(AF_INET, 0, 0, handle));
    EXPECT_EQ(handle, 7u);
}

// Every option setter and getter: level, option, length and the value passed.
struct TOptionCase {
    std::string Name;
    std::function<bool(uint32_t handle)> Call;
    int Level;
    int Option;
    socklen_t Length;
    std::vector<uint8_t> Passed;  // empty for getters
};

void PrintTo(const TOptionCase& row, std::ostream* out) {
    *out << row.Name;
}

int32_t GotValue;

std::vector<uint8_t> Int32Bytes(int32_t value) {
    return BytesOf(&value, sizeof value);
}

std::vector<uint8_t> MembershipBytes(uint32_t group, uint32_t interface_address) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = interface_address;
    return BytesOf(&request, sizeof request);
}

const uint32_t Group = htonl(0xEF010203u);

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
    {"set_arrival_time", [](uint32_t s) { return winsock_set_arrival_time(s, true); }, SOL_SOCKET,
     SO_TIMESTAMPNS, 4, Int32Bytes(1)},
    {"set_arrival_address", [](uint32_t s) { return winsock_set_arrival_address(s, true); },
     IPPROTO_IP, IP_PKTINFO, 4, Int32Bytes(1)},
    {"set_v6_only", [](uint32_t s) { return winsock_set_v6_only(s, 0); }, IPPROTO_IPV6, IPV6_V6ONLY,
     4, Int32Bytes(0)},
    {"get_v6_only",
     [](uint32_t s) { return winsock_get_v6_only(s, GotValue); },
     IPPROTO_IPV6,
     IPV6_V6ONLY,
     4,
     {}},
    {"set_arrival_address6", [](uint32_t s) { return winsock_set_arrival_address6(s, true); },
     IPPROTO_IPV6, IPV6_RECVPKTINFO, 4, Int32Bytes(1)},
};

class EasyWinsock11OptionTest : public EasyWinsock11FakeTest,
                                public ::testing::WithParamInterface<TOptionCase> {};

TEST_P(EasyWinsock11OptionTest, PassesLevelOptionLengthAndValue) {
    const TOptionCase& row = GetParam();
    const bool getter = row.Passed.empty();
    GotValue = 0;
    Fake.OptionOut = -1;
    EXPECT_TRUE(row.Call(21));
    ASSERT_EQ(Fake.Calls.size(), 1u);
    const TCall& call = Fake.Calls[0];
    EXPECT_EQ(call.Name, getter ? "getsockopt" : "setsockopt");
    EXPECT_EQ(call.Fd, 21);
    EXPECT_EQ(call.Level, row.Level);
    EXPECT_EQ(call.Option, row.Option);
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
    EXPECT_FALSE(winsock_get_local_address(3, address));
    EXPECT_FALSE(winsock_get_local_port(3, port));
    EXPECT_EQ(address, Untouched);
    EXPECT_EQ(port, 4321);
}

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

TEST_F(EasyWinsock11FakeTest, SendToTheAnyAddressIsRefusedWithoutACall) {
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
    EXPECT_EQ(Fake.Calls[0].Size, sizeof buffer);
}

TEST_F(EasyWinsock11FakeTest, FailedOrCutReceiveGivesCountZeroAndLeavesTheSender) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    char buffer[8];
    // A cut datagram shows as more bytes than the buffer holds.
    for (const ssize_t outcome : {ssize_t{SOCKET_ERROR}, ssize_t{sizeof buffer + 1}}) {
        Fake.Result = outcome == SOCKET_ERROR ? SOCKET_ERROR : 0;
        Fake.Transferred = outcome;
        int32_t received = 99;
        uint32_t source = Untouched;
        uint16_t port = 4321;
        EXPECT_FALSE(winsock_receive(4, buffer, sizeof buffer, received, source, port)) << outcome;
        EXPECT_EQ(received, 0);
        EXPECT_EQ(source, Untouched);
        EXPECT_EQ(port, 4321);
    }
}

// Ancillary records as the kernel lays them out, one after the other.
template <typename Payload>
void AppendControl(std::vector<uint8_t>& control, int level, int type, const Payload& payload,
                   size_t payloadLength = sizeof(Payload)) {
    std::vector<uint8_t> record(CMSG_SPACE(sizeof(Payload)), 0);
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(payloadLength);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(record.data(), &header, sizeof header);
    std::memcpy(record.data() + (CMSG_DATA(&header) - reinterpret_cast<unsigned char*>(&header)),
                &payload, sizeof payload);
    control.insert(control.end(), record.begin(), record.end());
}

in_pktinfo PacketInfo(uint32_t destination, uint32_t local, int index) {
    in_pktinfo info{};
    info.ipi_ifindex = index;
    info.ipi_addr.s_addr = destination;
    info.ipi_spec_dst.s_addr = local;
    return info;
}

TEST_F(EasyWinsock11FakeTest, MessageReceiveHandsTheStampAndTheArrivalAddressWithTheDatagram) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    Fake.Transferred = 5;
    const timespec stamp{1700000000, 123456789};
    const uint32_t broadcast = htonl(0x7FFFFFFFu), local = htonl(0x7F000001u);
    AppendControl(Fake.Control, SOL_SOCKET, SCM_TIMESTAMPNS, stamp);
    AppendControl(Fake.Control, IPPROTO_IP, IP_PKTINFO, PacketInfo(broadcast, local, 1));
    char buffer[8];
    int32_t received = -1;
    uint32_t source = Untouched;
    uint16_t port = 0;
    winsock_arrival arrival;
    EXPECT_TRUE(winsock_receive_message(4, buffer, sizeof buffer, received, source, port, arrival));
    EXPECT_EQ(received, 5);
    EXPECT_EQ(source, TenOneTwoThree);
    EXPECT_EQ(port, 0xABCD);
    EXPECT_TRUE(arrival.stamp_valid);
    EXPECT_EQ(arrival.stamp_ns, 1700000000123456789);
    EXPECT_TRUE(arrival.address_valid);
    EXPECT_EQ(arrival.destination_address, broadcast);
    EXPECT_EQ(arrival.local_address, local);
    EXPECT_EQ(arrival.interface_index, 1);
    ASSERT_EQ(CallNames(), std::vector<std::string>{"recvmsg"});
    EXPECT_EQ(Fake.Calls[0].Flags, MSG_TRUNC);
    EXPECT_EQ(Fake.Calls[0].Size, sizeof buffer);
    EXPECT_EQ(Fake.Calls[0].Length, 16u);
}

// What the kernel may leave out or cut: the datagram still counts, the missing
// facts are marked as missing and never read from the stale record.
TEST_F(EasyWinsock11FakeTest, MessageReceiveWithoutOrWithCutRecordsMarksThemMissing) {
    const timespec stamp{5, 6};
    struct Row {
        const char* name;
        bool withStamp;
        bool withInfo;
        int messageFlags;
        size_t shortLength;  // a record whose length is too short for its payload
        bool stampExpected;
        bool infoExpected;
    };
    const Row rows[] = {
        {"none", false, false, 0, 0, false, false},
        {"stamp only", true, false, 0, 0, true, false},
        {"info only", false, true, 0, 0, false, true},
        {"control cut", true, true, MSG_CTRUNC, 0, false, false},
        {"stamp record too short", true, false, 0, 4, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake = {};
        Fake.Transferred = 5;
        Fake.MessageFlags = row.messageFlags;
        if (row.withStamp)
            AppendControl(Fake.Control, SOL_SOCKET, SCM_TIMESTAMPNS, stamp,
                          row.shortLength ? row.shortLength : sizeof stamp);
        if (row.withInfo) AppendControl(Fake.Control, IPPROTO_IP, IP_PKTINFO, PacketInfo(1, 1, 2));
        char buffer[8];
        int32_t received = -1;
        uint32_t source = 0;
        uint16_t port = 0;
        winsock_arrival arrival;
        arrival.stamp_valid = arrival.address_valid = true;  // stale from an earlier datagram
        EXPECT_TRUE(
            winsock_receive_message(4, buffer, sizeof buffer, received, source, port, arrival));
        EXPECT_EQ(received, 5);
        EXPECT_EQ(arrival.stamp_valid, row.stampExpected);
        EXPECT_EQ(arrival.address_valid, row.infoExpected);
        if (row.stampExpected) {
            EXPECT_EQ(arrival.stamp_ns, 5000000006);
        }
    }
}

TEST_F(EasyWinsock11FakeTest, FailedOrCutMessageReceiveGivesCountZeroAndNoArrival) {
    Fake.Record = Record(TenOneTwoThree, 0xABCD);
    AppendControl(Fake.Control, SOL_SOCKET, SCM_TIMESTAMPNS, timespec{1, 2});
    char buffer[8];
    for (const ssize_t outcome : {ssize_t{SOCKET_ERROR}, ssize_t{sizeof buffer + 1}}) {
        Fake.Result = outcome == SOCKET_ERROR ? SOCKET_ERROR : 0;
        Fake.Transferred = outcome;
        int32_t received = 99;
        uint32_t source = Untouched;
        uint16_t port = 4321;
        winsock_arrival arrival;
        arrival.stamp_valid = true;
        EXPECT_FALSE(
            winsock_receive_message(4, buffer, sizeof buffer, received, source, port, arrival))
            << outcome;
        EXPECT_EQ(received, 0);
        EXPECT_EQ(source, Untouched);
        EXPECT_EQ(port, 4321);
        EXPECT_FALSE(arrival.stamp_valid);
    }
}

TEST_F(EasyWinsock11FakeTest, SendFromNamesTheSourceAddressAndNoInterface) {
    Fake.Transferred = 5;
    const uint32_t local = htonl(0x7F000009u);
    EXPECT_TRUE(winsock_send_from(4, AF_INET, TenOneTwoThree, 7, local, "hello", 5));
    ASSERT_EQ(CallNames(), std::vector<std::string>{"sendmsg"});
    const TCall& call = Fake.Calls[0];
    EXPECT_EQ(call.Fd, 4);
    EXPECT_EQ(call.Flags, 0);
    const sockaddr_in expected = Record(TenOneTwoThree, 7);
    EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));
    EXPECT_EQ(call.Level, IPPROTO_IP);
    EXPECT_EQ(call.Option, IP_PKTINFO);
    EXPECT_EQ(static_cast<size_t>(call.Value), CMSG_LEN(sizeof(in_pktinfo)));
    EXPECT_EQ(call.Text, "hello|spec_dst=" + std::to_string(local) + "|ifindex=0");

    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_send_from(4, AF_INET, TenOneTwoThree, 7, local, "hello", 5));
}

TEST_F(EasyWinsock11FakeTest, SendFromNoAddressIsThePlainSendAndTheAnyDestinationIsRefused) {
    EXPECT_TRUE(winsock_send_from(4, AF_INET, TenOneTwoThree, 7, 0, "hello", 5));
    EXPECT_FALSE(winsock_send_from(4, AF_INET, 0, 7, htonl(0x7F000001u), "hello", 5));
    EXPECT_FALSE(winsock_send_from(4, AF_INET, TenOneTwoThree, 7, htonl(0x7F000001u), "x", -1));
    EXPECT_EQ(CallNames(), std::vector<std::string>{"sendto"});
}

TEST_F(EasyWinsock11FakeTest, WaitReadablePassesItsTimeoutInNanosecondsAndReadsTheOutcome) {
    struct Row {
        const char* name;
        int64_t timeoutUs;
        int result;
        int error;
        bool succeeds;
        bool readable;
        size_t passedNs;
    };
    const Row rows[] = {
        {"datagram waiting", 1500, 1, 0, true, true, 1500000},
        {"timed out", 2000001, 0, 0, true, false, 2000001000},
        {"negative time waits not at all", -5, 0, 0, true, false, 0},
        {"interrupted by a signal", 10, -1, EINTR, true, false, 10000},
        {"failed", 10, -1, EBADF, false, false, 10000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake = {};
        Fake.Result = row.result;
        Fake.Errno = row.error;
        bool readable = !row.readable;
        EXPECT_EQ(winsock_wait_readable(6, row.timeoutUs, readable), row.succeeds);
        EXPECT_EQ(readable, row.readable);
        ASSERT_EQ(CallNames(), std::vector<std::string>{"ppoll"});
        EXPECT_EQ(Fake.Calls[0].Fd, 6);
        EXPECT_EQ(Fake.Calls[0].Flags, POLLIN);
        EXPECT_EQ(Fake.Calls[0].Size, row.passedNs);
        EXPECT_EQ(Fake.Calls[0].Value, 0) << "no signal mask";
    }
}

TEST_F(EasyWinsock11FakeTest, AnInterfaceAddressIsFoundInTheListWhichIsFreedOnce) {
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

sockaddr_in6 Record6(const in6_addr& address, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 record{};
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(port);
    record.sin6_addr = address;
    record.sin6_scope_id = scope;
    return record;
}

TEST_F(EasyWinsock11FakeTest, MappedAddressesCarryTheIpv4AddressInTheirLastFourBytes) {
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
TEST_F(EasyWinsock11FakeTest, ResolvingForAFamilyTriesOnlyWhatThatFamilyCanRead) {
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

TEST_F(EasyWinsock11FakeTest, ResolvingRefusesATextWithAnEmbeddedNulWithoutACall) {
    in6_addr address{};
    uint32_t scope = 0;
    for (const std::string& text : {"::1\0"s, "10.1.2.3\0.4"s, "\0"s})
        EXPECT_FALSE(winsock_resolve_address6(text, AF_UNSPEC, address, scope)) << text.size();
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(EasyWinsock11FakeTest, Ipv6BindAndSendBuildTheIpv6RecordWithItsScope) {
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
TEST_F(EasyWinsock11FakeTest, Ipv6SendToTheUnspecifiedAddressIsRefusedWithoutACall) {
    for (const char* unspecified : {"::", "::ffff:0.0.0.0"}) {
        EXPECT_FALSE(winsock_send6(4, Six(unspecified), 0, 7, "hello", 5)) << unspecified;
        EXPECT_FALSE(winsock_send_from6(4, Six(unspecified), 0, 7, Six("::1"), 0, "hello", 5))
            << unspecified;
    }
    EXPECT_FALSE(winsock_send6(4, Six("::1"), 0, 7, "hello", -1));
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(EasyWinsock11FakeTest, Ipv6LocalAddressComesFromAnIpv6RecordOnly) {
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

in6_pktinfo PacketInfo6(const in6_addr& destination, int index) {
    in6_pktinfo info{};
    info.ipi6_addr = destination;
    info.ipi6_ifindex = static_cast<unsigned>(index);
    return info;
}

TEST_F(EasyWinsock11FakeTest, Ipv6MessageReceiveHandsTheSenderTheStampAndBothArrivalRecords) {
    // An IPv4 datagram on a dual-stack socket: both families' records come.
    Fake.Record6 = Record6(winsock_mapped_address(TenOneTwoThree), 0xABCD);
    Fake.Transferred = 5;
    const timespec stamp{1700000000, 5};
    const uint32_t local = htonl(0x7F000005u);
    AppendControl(Fake.Control, SOL_SOCKET, SCM_TIMESTAMPNS, stamp);
    AppendControl(Fake.Control, IPPROTO_IPV6, IPV6_PKTINFO,
                  PacketInfo6(winsock_mapped_address(local), 2));
    AppendControl(Fake.Control, IPPROTO_IP, IP_PKTINFO, PacketInfo(local, local, 2));
    char buffer[8];
    int32_t received = -1;
    in6_addr source{};
    uint32_t scope = 99;
    uint16_t port = 0;
    winsock_arrival arrival;
    ASSERT_TRUE(
        winsock_receive_message6(4, buffer, sizeof buffer, received, source, scope, port, arrival));
    EXPECT_EQ(received, 5);
    EXPECT_EQ(SixText(source), "::ffff:10.1.2.3");
    EXPECT_EQ(scope, 0u);
    EXPECT_EQ(port, 0xABCD);
    EXPECT_TRUE(arrival.stamp_valid);
    EXPECT_EQ(arrival.stamp_ns, 1700000000000000005);
    ASSERT_TRUE(arrival.address6_valid);
    EXPECT_EQ(SixText(arrival.destination_address6), "::ffff:127.0.0.5");
    EXPECT_EQ(arrival.interface_index6, 2);
    ASSERT_TRUE(arrival.address_valid);
    EXPECT_EQ(arrival.local_address, local);
    EXPECT_EQ(Fake.Calls[0].Length, sizeof(sockaddr_in6));
    EXPECT_EQ(Fake.Calls[0].Flags, MSG_TRUNC);
}

TEST_F(EasyWinsock11FakeTest, Ipv6MessageReceiveFailsOnAnIpv4RecordACutOrAnError) {
    char buffer[8];
    struct Row {
        const char* name;
        bool six;
        int result;
        ssize_t transferred;
    };
    const Row rows[] = {
        {"an IPv4 record", false, 0, 5},
        {"cut", true, 0, sizeof buffer + 1},
        {"failed", true, SOCKET_ERROR, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake = {};
        Fake.Record = Record(TenOneTwoThree, 7);
        if (row.six) Fake.Record6 = Record6(Six("2001:db8::1"), 7);
        Fake.Result = row.result;
        Fake.Transferred = row.transferred;
        int32_t received = 99;
        in6_addr source = Six("2001:db8::dead");
        uint32_t scope = 5;
        uint16_t port = 4321;
        winsock_arrival arrival;
        EXPECT_FALSE(winsock_receive_message6(4, buffer, sizeof buffer, received, source, scope,
                                              port, arrival));
        EXPECT_EQ(received, 0);
        EXPECT_EQ(SixText(source), "2001:db8::dead");
        EXPECT_EQ(port, 4321);
    }
}

TEST_F(EasyWinsock11FakeTest, Ipv6SendFromNamesItsSourceAndInterfaceInIpv6PacketInfo) {
    struct Row {
        const char* name;
        const char* source;
        int index;
        std::vector<std::string> calls;
        std::string text;
    };
    const Row rows[] = {
        {"an IPv6 source", "2001:db8::5", 0, {"sendmsg"}, "hi|addr=2001:db8::5|ifindex=0"},
        {"an IPv4 source on a dual-stack socket",
         "::ffff:127.0.0.5",
         0,
         {"sendmsg"},
         "hi|addr=::ffff:127.0.0.5|ifindex=0"},
        {"an interface alone", "::", 3, {"sendmsg"}, "hi|addr=::|ifindex=3"},
        {"neither: the plain send", "::", 0, {"sendto"}, "hi"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fake = {};
        Fake.Transferred = 2;
        const in6_addr peer = Six("2001:db8::9");
        EXPECT_TRUE(winsock_send_from6(4, peer, 0, 7, Six(row.source), row.index, "hi", 2));
        ASSERT_EQ(CallNames(), row.calls);
        const TCall& call = Fake.Calls[0];
        const sockaddr_in6 expected = Record6(peer, 7);
        EXPECT_EQ(call.Bytes, BytesOf(&expected, sizeof expected));
        EXPECT_EQ(call.Text, row.text);
        if (row.calls[0] == "sendmsg") {
            EXPECT_EQ(call.Level, IPPROTO_IPV6);
            EXPECT_EQ(call.Option, IPV6_PKTINFO);
            EXPECT_EQ(static_cast<size_t>(call.Value), CMSG_LEN(sizeof(in6_pktinfo)));
        }
    }
    Fake = {};
    Fake.Result = SOCKET_ERROR;
    EXPECT_FALSE(winsock_send_from6(4, Six("2001:db8::9"), 0, 7, Six("::1"), 0, "hi", 2));
}

TEST_F(EasyWinsock11FakeTest, AnIpv6InterfaceAddressIsFoundAmongTheIpv6EntriesAlone) {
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
