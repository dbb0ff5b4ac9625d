// SPDX-License-Identifier: MIT
#include "SocketArrival.h"

#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

bool winsock_set_arrival_time(uint32_t socket_handle, bool enabled) {
    return SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPNS, enabled ? 1 : 0);
}

bool winsock_set_arrival_address(uint32_t socket_handle, bool enabled) {
    return SetOption(socket_handle, IPPROTO_IP, IP_PKTINFO, enabled ? 1 : 0);
}

bool winsock_set_arrival_address6(uint32_t socket_handle, bool enabled) {
    return SetOption(socket_handle, IPPROTO_IPV6, IPV6_RECVPKTINFO, enabled ? 1 : 0);
}

bool winsock_receive_message(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                             uint32_t& source_address, uint16_t& source_port,
                             winsock_arrival& arrival) {
    received = 0;
    arrival = {};
    if (size < 0) return false;
    sockaddr_in record{};
    iovec data{buffer, static_cast<size_t>(size)};
    alignas(cmsghdr) char control[ArrivalControlSize];
    msghdr message = MessageRecord(record, data, control, sizeof control);
    const ssize_t result = SocketCalls.recvmsg(Fd(socket_handle), &message, MSG_TRUNC);
    if (result == SOCKET_ERROR || result > size) return false;
    ReadArrival(message, sizeof control, arrival);
    received = static_cast<int32_t>(result);
    source_address = record.sin_addr.s_addr;
    source_port = ntohs(record.sin_port);
    return true;
}

bool winsock_receive_message6(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                              in6_addr& source_address, uint32_t& source_scope,
                              uint16_t& source_port, winsock_arrival& arrival) {
    received = 0;
    arrival = {};
    if (size < 0) return false;
    sockaddr_in6 record{};
    iovec data{buffer, static_cast<size_t>(size)};
    alignas(cmsghdr) char control[ArrivalControlSize];
    msghdr message = MessageRecord(record, data, control, sizeof control);
    const ssize_t result = SocketCalls.recvmsg(Fd(socket_handle), &message, MSG_TRUNC);
    if (result == SOCKET_ERROR || result > size) return false;
    // A record of another family says nothing of its sender.
    if (message.msg_namelen < sizeof record || record.sin6_family != AF_INET6) return false;
    ReadArrival(message, sizeof control, arrival);
    received = static_cast<int32_t>(result);
    source_address = record.sin6_addr;
    source_scope = record.sin6_scope_id;
    source_port = ntohs(record.sin6_port);
    return true;
}

}  // namespace ravelto
