// SPDX-License-Identifier: MIT
#include "IcmpErrors.h"

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/SocketCalls.h"

namespace ravelto {
namespace {

bool SetOption(int fd, int level, int name, int32_t value) {
    return SocketCalls.setsockopt(fd, level, name, &value, sizeof value) == 0;
}

TIcmpErrorKind KindOf(bool v6, uint8_t type, uint8_t code) {
    if (v6) {
        if (type == ICMP6_TIME_EXCEEDED) return TIcmpErrorKind::TimeExceeded;
        if (type != ICMP6_DST_UNREACH) return TIcmpErrorKind::Other;
        switch (code) {
            case ICMP6_DST_UNREACH_NOPORT:
                return TIcmpErrorKind::PortUnreachable;
            case ICMP6_DST_UNREACH_ADDR:
                return TIcmpErrorKind::HostUnreachable;
            case ICMP6_DST_UNREACH_NOROUTE:
                return TIcmpErrorKind::NetUnreachable;
            case ICMP6_DST_UNREACH_ADMIN:
                return TIcmpErrorKind::Prohibited;
            default:
                return TIcmpErrorKind::Other;
        }
    }
    if (type == ICMP_TIME_EXCEEDED) return TIcmpErrorKind::TimeExceeded;
    if (type != ICMP_DEST_UNREACH) return TIcmpErrorKind::Other;
    switch (code) {
        case ICMP_PORT_UNREACH:
            return TIcmpErrorKind::PortUnreachable;
        case ICMP_HOST_UNREACH:
        case ICMP_HOST_UNKNOWN:
            return TIcmpErrorKind::HostUnreachable;
        case ICMP_NET_UNREACH:
        case ICMP_NET_UNKNOWN:
            return TIcmpErrorKind::NetUnreachable;
        case ICMP_PKT_FILTERED:
        case ICMP_NET_ANO:
        case ICMP_HOST_ANO:
            return TIcmpErrorKind::Prohibited;
        default:
            return TIcmpErrorKind::Other;
    }
}

TEndpoint EndpointOf(const sockaddr_storage& record) {
    return TEndpoint::FromSockaddr(record).value_or(TEndpoint());
}

}  // namespace

bool winsock_set_icmp_errors(uint32_t socket_handle, int32_t family, bool enabled) {
    const int fd = static_cast<int>(socket_handle);
    if (family != AF_INET6) return SetOption(fd, IPPROTO_IP, IP_RECVERR, enabled ? 1 : 0);
    if (!SetOption(fd, IPPROTO_IPV6, IPV6_RECVERR, enabled ? 1 : 0)) return false;
    SetOption(fd, IPPROTO_IP, IP_RECVERR, enabled ? 1 : 0);
    return true;
}

bool winsock_receive_icmp_error(uint32_t socket_handle, TIcmpError& error, bool& is_icmp) {
    error = {};
    is_icmp = false;
    sockaddr_storage bound{};
    // Room for a transmit stamp's copy of the datagram, cut short here: only its start is read.
    uint8_t payload[64];
    iovec data{payload, sizeof payload};
    alignas(cmsghdr) char control[512];
    msghdr message{};
    message.msg_name = &bound;
    message.msg_namelen = sizeof bound;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t result =
        SocketCalls.recvmsg(static_cast<int>(socket_handle), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (result < 0) return false;
    if ((message.msg_flags & MSG_CTRUNC) != 0 || message.msg_controllen > sizeof control)
        return true;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
         entry = CMSG_NXTHDR(&message, entry)) {
        const bool v4 = entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_RECVERR;
        const bool v6 = entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_RECVERR;
        if ((!v4 && !v6) || entry->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err extended{};
        std::memcpy(&extended, CMSG_DATA(entry), sizeof extended);
        if (extended.ee_origin != SO_EE_ORIGIN_ICMP && extended.ee_origin != SO_EE_ORIGIN_ICMP6)
            continue;
        error.V6 = extended.ee_origin == SO_EE_ORIGIN_ICMP6;
        error.Type = extended.ee_type;
        error.Code = extended.ee_code;
        error.Kind = KindOf(error.V6, error.Type, error.Code);
        // The sender's address follows the record, as much of it as the kernel wrote.
        const size_t offered = entry->cmsg_len - CMSG_LEN(sizeof extended);
        sockaddr_storage sender{};
        std::memcpy(&sender, CMSG_DATA(entry) + sizeof extended, std::min(offered, sizeof sender));
        error.Sender = EndpointOf(sender);
        error.Bound = EndpointOf(bound);
        error.StartSize =
            static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(result), sizeof error.Start));
        std::memcpy(error.Start, payload, static_cast<size_t>(error.StartSize));
        is_icmp = true;
        break;
    }
    return true;
}

const char* IcmpErrorText(TIcmpErrorKind Kind) {
    switch (Kind) {
        case TIcmpErrorKind::PortUnreachable:
            return "Destination Port Unreachable";
        case TIcmpErrorKind::HostUnreachable:
            return "Destination Host Unreachable";
        case TIcmpErrorKind::NetUnreachable:
            return "Destination Net Unreachable";
        case TIcmpErrorKind::Prohibited:
            return "Packet filtered";
        case TIcmpErrorKind::TimeExceeded:
            return "Time to live exceeded";
        case TIcmpErrorKind::Other:
            break;
    }
    return "ICMP error";
}

}  // namespace ravelto
