// SPDX-License-Identifier: MIT
// The recording stand-in for the platform's socket calls that the tests of the
// socket call layer share, original calls and added ones alike: it records
// each call with what it was handed and answers as the test sets it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <poll.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/SocketCalls.h"
#include "tests/net/test_Ipv6_support.h"

namespace ravelto::test {

using namespace std::string_literals;

inline constexpr int SOCKET_ERROR = -1;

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

inline TFakeState Fake;

inline std::vector<uint8_t> BytesOf(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return {bytes, bytes + length};
}

inline TCall& Push(const char* name, int fd = -1) {
    TCall& call = Fake.Calls.emplace_back();
    call.Name = name;
    call.Fd = fd;
    return call;
}

inline const TSocketCalls RecordingSocketCalls{
    {[](int domain, int type, int protocol) {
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
     }},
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

inline std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const TCall& call : Fake.Calls) names.push_back(call.Name);
    return names;
}

inline sockaddr_in Record(uint32_t address, uint16_t port) {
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

inline const uint32_t Untouched = 0xDEADBEEFu;
inline const uint32_t TenOneTwoThree = htonl(0x0A010203u);

// Every option setter and getter: level, option, length and the value passed.
struct TOptionCase {
    std::string Name;
    std::function<bool(uint32_t handle)> Call;
    int Level;
    int Option;
    socklen_t Length;
    std::vector<uint8_t> Passed;  // empty for getters
};

inline void PrintTo(const TOptionCase& row, std::ostream* out) {
    *out << row.Name;
}

inline int32_t GotValue;

inline std::vector<uint8_t> Int32Bytes(int32_t value) {
    return BytesOf(&value, sizeof value);
}

inline std::vector<uint8_t> MembershipBytes(uint32_t group, uint32_t interface_address) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = interface_address;
    return BytesOf(&request, sizeof request);
}

inline const uint32_t Group = htonl(0xEF010203u);

// A getter's row: what it reads is 4 bytes, and nothing is passed.
inline TOptionCase Getter(std::string Name, std::function<bool(uint32_t handle)> Call, int Level,
                          int Option) {
    return {std::move(Name), std::move(Call), Level, Option, 4, {}};
}

inline std::string OptionCaseName(const ::testing::TestParamInfo<TOptionCase>& Info) {
    return Info.param.Name;
}

// One option call on handle 21: its one platform call as the row says, then
// the same call failing.
inline void CheckOption(const TOptionCase& row) {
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

class OptionCallTest : public EasyWinsock11FakeTest,
                       public ::testing::WithParamInterface<TOptionCase> {};

inline sockaddr_in6 Record6(const in6_addr& address, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 record{};
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(port);
    record.sin6_addr = address;
    record.sin6_scope_id = scope;
    return record;
}

}  // namespace ravelto::test
