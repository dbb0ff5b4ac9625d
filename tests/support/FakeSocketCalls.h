// SPDX-License-Identifier: MIT
// A scripted stand-in for the platform's socket calls, for a test of a
// component above the socket call layer: it records each call as one line
// ("bind 0.0.0.0:7"), the watched component's capability flags at the call,
// fails the calls named in Failing, and hands out one scripted datagram with
// the ancillary records asked for. Point Fake at a TFake and swap FakeCalls in.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "net/Unit_TUDPSocket_version_110.h"
#include "platform/SocketCalls.h"

namespace ravelto::test {

// Plays the kernel for a component that reaches its sockets through the call table. A test fills a
// TFake with answers, points Fake at it and swaps FakeCalls in; each fake call then goes through
// Record, which logs it, notes the watched component's flags and decides success by name. The
// calls that return data build it from the same TFake, so script and log live in one place. One
// descriptor number, kFd, stands for the socket throughout, and Record fails the test when a call
// brings another.
constexpr int kFd = 42;

// Addresses are kept in network order and ports in host order, because the fakes copy the former
// as they are and pass the latter through htons.
struct TFake {
    std::vector<std::string> Calls;
    // Runs in step with Calls, index for index, as long as Watched is set before the first call
    // and stays set.
    std::vector<TUDPSocketCapabilities> Flags;  // the watched component's, at each call
    // Holds the name without its detail: "bind", "ioctl FIONBIO" or "setsockopt SO_BROADCAST". An
    // entry fails each such call until it is taken out.
    std::set<std::string> Failing;              // call names that fail
    const TUDPSocket* Watched = nullptr;
    int32_t OptionAnswer = 1;
    uint32_t LocalAddress = 0;
    uint16_t LocalPort = 0;
    std::string Datagram;
    uint32_t DatagramAddress = 0;
    uint16_t DatagramPort = 0;
    // What recvmsg hands with the datagram, when set.
    bool WithStamp = false;
    timespec Stamp{};
    bool WithInfo = false;
    uint32_t InfoDestination = 0;
    uint32_t InfoLocal = 0;
    // Returned by ppoll as it stands; a value above 0 also marks the socket readable. To play an
    // error, put "ppoll" in Failing.
    int PollResult = 0;
    // For an IPv6 socket: peers and the bound address come as IPv6 records,
    // the datagram from DatagramAddress6, with an IPV6_PKTINFO record if asked.
    bool Six = false;
    in6_addr LocalAddress6{};
    in6_addr DatagramAddress6{};
    bool WithInfo6 = false;
    in6_addr InfoDestination6{};
};

// The fakes use this pointer without a null check, so it has to be set before the component makes
// its first call, and the TFake must live until the last one.
inline TFake* Fake = nullptr;

inline std::string AddressText(uint32_t Address) {
    in_addr address{};
    address.s_addr = Address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Gives network order. Text that does not parse yields the same value as 255.255.255.255.
inline uint32_t Address(const char* Text) {
    return ::inet_addr(Text);
}

// Text that does not parse fails the test but still returns, with the all-zero address.
inline in6_addr Address6(const char* Text) {
    in6_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET6, Text, &address), 1) << Text;
    return address;
}

inline std::string AddressText6(const in6_addr& Address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &Address, text, sizeof text);
    return text;
}

// "10.0.0.1:7" or "[2001:db8::1]:7", by the record's own family and length.
inline std::string RecordText(const sockaddr* Record_, socklen_t Length) {
    if (Record_->sa_family == AF_INET6) {
        EXPECT_EQ(Length, sizeof(sockaddr_in6));
        const auto* record = reinterpret_cast<const sockaddr_in6*>(Record_);
        return "[" + AddressText6(record->sin6_addr) +
               "]:" + std::to_string(ntohs(record->sin6_port));
    }
    EXPECT_EQ(Length, 16u);
    const auto* record = reinterpret_cast<const sockaddr_in*>(Record_);
    return AddressText(record->sin_addr.s_addr) + ":" + std::to_string(ntohs(record->sin_port));
}

// The datagram's sender, in the socket's family.
inline socklen_t PeerRecord(void* Into) {
    // Into must have room for the record of the chosen family; it is copied bytewise, so the
    // buffer needs no particular alignment or type.
    if (Fake->Six) {
        sockaddr_in6 record{};
        record.sin6_family = AF_INET6;
        record.sin6_addr = Fake->DatagramAddress6;
        record.sin6_port = htons(Fake->DatagramPort);
        std::memcpy(Into, &record, sizeof record);
        return sizeof record;
    }
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = Fake->DatagramAddress;
    record.sin_port = htons(Fake->DatagramPort);
    std::memcpy(Into, &record, sizeof record);
    return sizeof record;
}

// Records the call and says whether it succeeds.
inline bool Record(int Fd, const std::string& Name, const std::string& Detail = "") {
    EXPECT_EQ(Fd, kFd) << Name;
    // Logged before the outcome is known, so a call that is made to fail appears in the log as
    // well.
    Fake->Calls.push_back(Detail.empty() ? Name : Name + " " + Detail);
    // Taken while the call is still under way, so it shows what the component claimed before it
    // learned the result.
    if (Fake->Watched != nullptr) Fake->Flags.push_back(Fake->Watched->Capabilities());
    // Only the name is looked up, never the detail. No errno is set here; a fake whose caller
    // looks at it has to set it, as FakePpoll does.
    return Fake->Failing.count(Name) == 0;
}

inline std::string OptionName(int Level, int Name) {
    if (Level == SOL_SOCKET && Name == SO_REUSEADDR) return "SO_REUSEADDR";
    if (Level == SOL_SOCKET && Name == SO_BROADCAST) return "SO_BROADCAST";
    if (Level == IPPROTO_IP && Name == IP_MULTICAST_IF) return "IP_MULTICAST_IF";
    if (Level == IPPROTO_IP && Name == IP_MULTICAST_TTL) return "IP_MULTICAST_TTL";
    if (Level == IPPROTO_IP && Name == IP_MULTICAST_LOOP) return "IP_MULTICAST_LOOP";
    if (Level == IPPROTO_IP && Name == IP_ADD_MEMBERSHIP) return "IP_ADD_MEMBERSHIP";
    if (Level == IPPROTO_IP && Name == IP_DROP_MEMBERSHIP) return "IP_DROP_MEMBERSHIP";
    if (Level == SOL_SOCKET && Name == SO_TIMESTAMPNS) return "SO_TIMESTAMPNS";
    if (Level == IPPROTO_IP && Name == IP_PKTINFO) return "IP_PKTINFO";
    if (Level == IPPROTO_IPV6 && Name == IPV6_V6ONLY) return "IPV6_V6ONLY";
    if (Level == IPPROTO_IPV6 && Name == IPV6_RECVPKTINFO) return "IPV6_RECVPKTINFO";
    if (Level == SOL_SOCKET && Name == SO_RXQ_OVFL) return "SO_RXQ_OVFL";
    if (Level == SOL_SOCKET && Name == SO_RCVBUF) return "SO_RCVBUF";
    if (Level == SOL_SOCKET && Name == SO_RCVBUFFORCE) return "SO_RCVBUFFORCE";
    if (Level == SOL_SOCKET && Name == SO_TIMESTAMPING) return "SO_TIMESTAMPING";
    return "option " + std::to_string(Level) + "/" + std::to_string(Name);
}

inline int FakeSocket(int Domain, int Type, int Protocol) {
    const std::string detail =
        std::to_string(Domain) + " " + std::to_string(Type) + " " + std::to_string(Protocol);
    // There is no descriptor yet, so kFd is passed to satisfy the check in Record.
    return Record(kFd, "socket", detail) ? kFd : -1;
}

inline int FakeBind(int Fd, const sockaddr* Record_, socklen_t Length) {
    return Record(Fd, "bind", RecordText(Record_, Length)) ? 0 : -1;
}

inline int FakeGetsockname(int Fd, sockaddr* Record_, socklen_t* Length) {
    if (!Record(Fd, "getsockname")) return -1;
    if (Fake->Six) {
        sockaddr_in6 record{};
        record.sin6_family = AF_INET6;
        record.sin6_addr = Fake->LocalAddress6;
        record.sin6_port = htons(Fake->LocalPort);
        // Length is the caller's room on entry and the record's size on return, as with the real
        // call.
        EXPECT_GE(*Length, sizeof record);
        std::memcpy(Record_, &record, sizeof record);
        *Length = sizeof record;
        return 0;
    }
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = Fake->LocalAddress;
    record.sin_port = htons(Fake->LocalPort);
    std::memcpy(Record_, &record, sizeof record);
    *Length = sizeof record;
    return 0;
}

inline int FakeIoctlFionbio(int Fd, int* Argument) {
    return Record(Fd, "ioctl FIONBIO", std::to_string(*Argument)) ? 0 : -1;
}

inline int FakeSetsockopt(int Fd, int Level, int Name, const void* Value, socklen_t Length) {
    // The option is part of the name, so a test can fail one option and let the others through.
    const std::string name = "setsockopt " + OptionName(Level, Name);
    std::string detail;
    // Membership requests carry two IPv4 addresses, group and interface, hence 8 bytes; the other
    // options are expected to be a 4-byte value.
    if (Level == IPPROTO_IP && (Name == IP_ADD_MEMBERSHIP || Name == IP_DROP_MEMBERSHIP)) {
        EXPECT_EQ(Length, 8u);
        ip_mreq request{};
        std::memcpy(&request, Value, sizeof request);
        detail = AddressText(request.imr_multiaddr.s_addr) + " on " +
                 AddressText(request.imr_interface.s_addr);
    } else {
        EXPECT_EQ(Length, 4u);
        int32_t value = 0;
        std::memcpy(&value, Value, sizeof value);
        // The multicast interface is an address in those 4 bytes, so it is logged dotted; as a
        // plain number it would depend on byte order.
        detail = Level == IPPROTO_IP && Name == IP_MULTICAST_IF
                     ? AddressText(static_cast<uint32_t>(value))
                     : std::to_string(value);
    }
    return Record(Fd, name, detail) ? 0 : -1;
}

inline int FakeGetsockopt(int Fd, int Level, int Name, void* Value, socklen_t* Length) {
    if (!Record(Fd, "getsockopt " + OptionName(Level, Name))) return -1;
    EXPECT_EQ(*Length, 4u);
    // The same answer serves whichever option is asked for. Length needs no update, being 4
    // already.
    std::memcpy(Value, &Fake->OptionAnswer, sizeof Fake->OptionAnswer);
    return 0;
}

inline ssize_t FakeSendto(int Fd, const void*, size_t Length, int, const sockaddr* Record_,
                          socklen_t RecordLength) {
    const std::string detail = RecordText(Record_, RecordLength) + " " + std::to_string(Length);
    return Record(Fd, "sendto", detail) ? static_cast<ssize_t>(Length) : -1;
}

inline ssize_t FakeRecvfrom(int Fd, void* Buffer, size_t Length, int, sockaddr* Record_,
                            socklen_t* RecordLength) {
    // The datagram is not used up, so each successful call delivers it again.
    if (!Record(Fd, "recvfrom")) return -1;
    const size_t copied = std::min(Length, Fake->Datagram.size());
    std::memcpy(Buffer, Fake->Datagram.data(), copied);
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = Fake->DatagramAddress;
    record.sin_port = htons(Fake->DatagramPort);
    std::memcpy(Record_, &record, sizeof record);
    *RecordLength = sizeof record;
    // Reports the datagram's full size even when the buffer took less: 10 bytes into a buffer of 4
    // copy 4 and return 10.
    return static_cast<ssize_t>(Fake->Datagram.size());
}

inline int FakeClose(int Fd) {
    return Record(Fd, "close") ? 0 : -1;
}

inline ssize_t FakeRecvmsg(int Fd, msghdr* Message, int) {
    if (!Record(Fd, "recvmsg")) return -1;
    const size_t copied = std::min(Message->msg_iov[0].iov_len, Fake->Datagram.size());
    std::memcpy(Message->msg_iov[0].iov_base, Fake->Datagram.data(), copied);
    EXPECT_GE(Message->msg_namelen, Fake->Six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    Message->msg_namelen = PeerRecord(Message->msg_name);
    Message->msg_flags = 0;
    // Counts the control bytes filled so far and so gives the offset of the next record.
    // CMSG_SPACE includes the padding between records: on 64-bit Linux the stamp takes 32 bytes,
    // and an address record after it starts at 32 and ends at 64.
    size_t used = 0;
    // Null when the caller brought no room for a control header; the stamp is then left out.
    cmsghdr* entry = CMSG_FIRSTHDR(Message);
    if (Fake->WithStamp && entry != nullptr) {
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SCM_TIMESTAMPNS;
        entry->cmsg_len = CMSG_LEN(sizeof(timespec));
        std::memcpy(CMSG_DATA(entry), &Fake->Stamp, sizeof Fake->Stamp);
        used += CMSG_SPACE(sizeof(timespec));
        Message->msg_controllen = used;
        entry = CMSG_NXTHDR(Message, entry);
    }
    if (Fake->WithInfo) {
        // The stamp branch has cut the length down to its own record, so it is widened again to
        // cover this one. The caller's control buffer must really have that room.
        Message->msg_controllen = used + CMSG_SPACE(sizeof(in_pktinfo));
        entry = used == 0
                    ? CMSG_FIRSTHDR(Message)
                    : reinterpret_cast<cmsghdr*>(static_cast<char*>(Message->msg_control) + used);
        in_pktinfo info{};
        info.ipi_addr.s_addr = Fake->InfoDestination;
        info.ipi_spec_dst.s_addr = Fake->InfoLocal;
        entry->cmsg_level = IPPROTO_IP;
        entry->cmsg_type = IP_PKTINFO;
        entry->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(entry), &info, sizeof info);
        used += CMSG_SPACE(sizeof info);
    }
    if (Fake->WithInfo6) {
        Message->msg_controllen = used + CMSG_SPACE(sizeof(in6_pktinfo));
        // With nothing written before, used is 0 and this is the start of the control buffer.
        entry = reinterpret_cast<cmsghdr*>(static_cast<char*>(Message->msg_control) + used);
        in6_pktinfo info{};
        info.ipi6_addr = Fake->InfoDestination6;
        entry->cmsg_level = IPPROTO_IPV6;
        entry->cmsg_type = IPV6_PKTINFO;
        entry->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(entry), &info, sizeof info);
        used += CMSG_SPACE(sizeof info);
    }
    // Leaves the length at what was written; 0 tells the caller that no record came with the
    // datagram.
    Message->msg_controllen = used;
    return static_cast<ssize_t>(Fake->Datagram.size());
}

inline ssize_t FakeSendmsg(int Fd, const msghdr* Message, int) {
    if (static_cast<const sockaddr*>(Message->msg_name)->sa_family == AF_INET6) {
        in6_pktinfo info{};
        // Without a control record info stays zero and the log reads "from ::". A record that is
        // present is taken to be packet info without a look at its type, so it has to come first.
        if (const cmsghdr* entry = CMSG_FIRSTHDR(Message))
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
        const std::string detail =
            RecordText(static_cast<const sockaddr*>(Message->msg_name), Message->msg_namelen) +
            " from " + AddressText6(info.ipi6_addr) + " " +
            std::to_string(Message->msg_iov[0].iov_len);
        return Record(Fd, "sendmsg", detail) ? static_cast<ssize_t>(Message->msg_iov[0].iov_len)
                                             : -1;
    }
    const auto* record = static_cast<const sockaddr_in*>(Message->msg_name);
    in_pktinfo info{};
    if (const cmsghdr* entry = CMSG_FIRSTHDR(Message))
        std::memcpy(&info, CMSG_DATA(entry), sizeof info);
    const std::string detail = AddressText(record->sin_addr.s_addr) + ":" +
                               std::to_string(ntohs(record->sin_port)) + " from " +
                               AddressText(info.ipi_spec_dst.s_addr) + " " +
                               std::to_string(Message->msg_iov[0].iov_len);
    return Record(Fd, "sendmsg", detail) ? static_cast<ssize_t>(Message->msg_iov[0].iov_len) : -1;
}

inline int FakePpoll(pollfd* Fds, nfds_t, const timespec* Timeout, const sigset_t*) {
    // Whole microseconds, the rest cut off: 1 s and 500,999 ns are logged as 1000500. Timeout must
    // not be null.
    const int64_t us = Timeout->tv_sec * 1000000 + Timeout->tv_nsec / 1000;
    if (!Record(Fds[0].fd, "ppoll", std::to_string(us))) {
        errno = ENOMEM;
        return -1;
    }
    // Returns at once whatever the timeout, and only the first entry is answered.
    Fds[0].revents = Fake->PollResult > 0 ? POLLIN : 0;
    return Fake->PollResult;
}

// The batch calls are recorded and find nothing, as on an idle socket.
inline int FakeRecvmmsg(int Fd, mmsghdr*, unsigned int Count, int, timespec*) {
    Record(Fd, "recvmmsg", std::to_string(Count));
    errno = EAGAIN;
    return -1;
}

inline int FakeSendmmsg(int Fd, mmsghdr*, unsigned int Count, int) {
    Record(Fd, "sendmmsg", std::to_string(Count));
    errno = EPERM;
    return -1;
}

inline const TSocketCalls FakeCalls{
    {FakeSocket, FakeBind, FakeGetsockname, FakeIoctlFionbio, FakeSetsockopt, FakeGetsockopt,
     FakeSendto, FakeRecvfrom, FakeClose, RealSocketCalls.inet_addr,
     RealSocketCalls.lookup_ipv4_host},
    FakeRecvmsg,
    FakeSendmsg,
    FakePpoll,
    RealSocketCalls.getifaddrs,
    RealSocketCalls.freeifaddrs,
    RealSocketCalls.inet_pton,
    RealSocketCalls.lookup_host,
    nullptr,  // connect
    FakeRecvmmsg,
    FakeSendmmsg,
};

}  // namespace ravelto::test
