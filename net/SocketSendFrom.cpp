// SPDX-License-Identifier: MIT
#include "SocketSendFrom.h"

#include <cstring>

#include "SocketIpv6.h"
#include "SocketRecords.h"
#include "easy_winsock_version_11.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

bool winsock_send_from(uint32_t socket_handle, uint16_t family, uint32_t address, uint16_t port,
                       uint32_t source_address, const void* buffer, int32_t length) {
    if (source_address == INADDR_ANY)
        return winsock_send(socket_handle, family, address, port, buffer, length);
    if (length < 0 || address == INADDR_ANY) return false;
    sockaddr_in record = AddressRecord(family, address, port);
    iovec data{const_cast<void*>(buffer), static_cast<size_t>(length)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
    msghdr message = MessageRecord(record, data, control, sizeof control);
    cmsghdr* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = IPPROTO_IP;
    entry->cmsg_type = IP_PKTINFO;
    entry->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // No interface index: the route picks the way out, only the source is fixed.
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = source_address;
    std::memcpy(CMSG_DATA(entry), &info, sizeof info);
    return SocketCalls.sendmsg(Fd(socket_handle), &message, 0) != SOCKET_ERROR;
}

bool winsock_send_from6(uint32_t socket_handle, const in6_addr& address, uint32_t scope_id,
                        uint16_t port, const in6_addr& source_address, int32_t interface_index,
                        const void* buffer, int32_t length) {
    if (IsUnspecified6(source_address) && interface_index == 0)
        return winsock_send6(socket_handle, address, scope_id, port, buffer, length);
    if (length < 0 || IsUnspecified6(address)) return false;
    sockaddr_in6 record = AddressRecord6(address, scope_id, port);
    iovec data{const_cast<void*>(buffer), static_cast<size_t>(length)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msghdr message = MessageRecord(record, data, control, sizeof control);
    cmsghdr* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = IPPROTO_IPV6;
    entry->cmsg_type = IPV6_PKTINFO;
    entry->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    // Linux takes an IPv4 source as ::ffff:a.b.c.d for an IPv4 datagram.
    in6_pktinfo info{};
    if (!IsUnspecified6(source_address)) info.ipi6_addr = source_address;
    info.ipi6_ifindex = static_cast<unsigned>(interface_index);
    std::memcpy(CMSG_DATA(entry), &info, sizeof info);
    return SocketCalls.sendmsg(Fd(socket_handle), &message, 0) != SOCKET_ERROR;
}

}  // namespace ravelto
