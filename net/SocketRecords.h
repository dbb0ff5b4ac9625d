// SPDX-License-Identifier: MIT
// What the socket call files share and nobody above them needs: a handle as a
// descriptor, the address records, one integer option, a datagram's header.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "SocketArrival.h"

namespace ravelto::socket_records {

constexpr int SOCKET_ERROR = -1;

inline int Fd(uint32_t socket_handle) {
    return static_cast<int>(socket_handle);
}

inline sockaddr_in AddressRecord(uint16_t family, uint32_t address, uint16_t port) {
    sockaddr_in record{};
    record.sin_family = family;
    record.sin_port = htons(port);
    record.sin_addr.s_addr = address;
    return record;
}

inline sockaddr_in6 AddressRecord6(const in6_addr& address, uint32_t scope_id, uint16_t port) {
    sockaddr_in6 record{};
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(port);
    record.sin6_addr = address;
    record.sin6_scope_id = scope_id;
    return record;
}

bool SetOption(uint32_t socket_handle, int level, int name, int32_t value);
bool GetOption(uint32_t socket_handle, int level, int name, int32_t& value);

// One datagram's header for recvmsg and sendmsg: the peer, one buffer, a control area.
template <typename Record>
msghdr MessageRecord(Record& record, iovec& data, char* control, size_t control_size) {
    msghdr message{};
    message.msg_name = &record;
    message.msg_namelen = sizeof record;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = control_size;
    return message;
}

// Room for every record a receive may bring: the stamp and the arrival address
// of both families (a dual-stack socket gets both for an IPv4 datagram), and
// room for a kernel that adds its SO_TIMESTAMPING record to a socket that
// asked for departure stamps.
// scm_timestamping: three stamps, software, legacy and hardware.
constexpr size_t ScmTimestampingSize = 3 * sizeof(timespec);
constexpr size_t ArrivalControlSize =
    CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo)) +
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(ScmTimestampingSize) +
    CMSG_SPACE(sizeof(uint32_t));
void ReadArrival(msghdr& message, size_t control_size, winsock_arrival& arrival);

// The stamp, the error record and whatever address records the socket asked for.
constexpr size_t TransmitControlSize = 512;
void ReadTransmitStamp(const msghdr& message, size_t control_size, bool& stamp_valid,
                       int64_t& stamp_ns);

// ::, or ::ffff:0.0.0.0 on a dual-stack socket: Linux delivers either to this host.
bool IsUnspecified6(const in6_addr& address);

}  // namespace ravelto::socket_records
