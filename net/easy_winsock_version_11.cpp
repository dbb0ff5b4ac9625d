// SPDX-License-Identifier: MIT
#include "easy_winsock_version_11.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cstring>

#include "platform/SocketCalls.h"

namespace ravelto {
namespace {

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

bool SetOption(uint32_t socket_handle, int level, int name, int32_t value) {
    return SocketCalls.setsockopt(Fd(socket_handle), level, name, &value, sizeof value) !=
           SOCKET_ERROR;
}

bool GetOption(uint32_t socket_handle, int level, int name, int32_t& value) {
    socklen_t length = sizeof value;
    return SocketCalls.getsockopt(Fd(socket_handle), level, name, &value, &length) != SOCKET_ERROR;
}

bool Membership(uint32_t socket_handle, int name, uint32_t group_address,
                uint32_t interface_address) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group_address;
    request.imr_interface.s_addr = interface_address;
    return SocketCalls.setsockopt(Fd(socket_handle), IPPROTO_IP, name, &request, sizeof request) !=
           SOCKET_ERROR;
}

bool LocalRecord(uint32_t socket_handle, sockaddr_in& record) {
    socklen_t length = sizeof record;
    return SocketCalls.getsockname(Fd(socket_handle), reinterpret_cast<sockaddr*>(&record),
                                   &length) == 0;
}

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
constexpr size_t ArrivalControlSize =
    CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo)) +
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(scm_timestamping)) +
    CMSG_SPACE(sizeof(uint32_t));

void ReadArrival(msghdr& message, size_t control_size, winsock_arrival& arrival) {
    // A control buffer the kernel had to cut holds no record worth reading.
    if ((message.msg_flags & MSG_CTRUNC) != 0 || message.msg_controllen > control_size) return;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
         entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_TIMESTAMPNS &&
            entry->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
            arrival.stamp_ns = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            arrival.stamp_valid = true;
        } else if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            arrival.destination_address = info.ipi_addr.s_addr;
            arrival.local_address = info.ipi_spec_dst.s_addr;
            arrival.interface_index = info.ipi_ifindex;
            arrival.address_valid = true;
        } else if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            arrival.destination_address6 = info.ipi6_addr;
            arrival.interface_index6 = static_cast<int32_t>(info.ipi6_ifindex);
            arrival.address6_valid = true;
        } else if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SO_RXQ_OVFL &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(&arrival.drops, CMSG_DATA(entry), sizeof arrival.drops);
            arrival.drops_valid = true;
        }
    }
}

// The stamp, the error record and whatever address records the socket asked for.
constexpr size_t TransmitControlSize = 512;

void ReadTransmitStamp(const msghdr& message, size_t control_size, bool& stamp_valid,
                       int64_t& stamp_ns) {
    // A cut datagram's end is not its payload, and a cut control buffer's records are unsure.
    if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 ||
        message.msg_controllen > control_size)
        return;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
         entry = CMSG_NXTHDR(const_cast<msghdr*>(&message), entry)) {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_TIMESTAMPING ||
            entry->cmsg_len < CMSG_LEN(sizeof(scm_timestamping)))
            continue;
        scm_timestamping stamps{};
        std::memcpy(&stamps, CMSG_DATA(entry), sizeof stamps);
        // The software stamp is the first; an all-zero one is none.
        if (stamps.ts[0].tv_sec == 0 && stamps.ts[0].tv_nsec == 0) continue;
        stamp_ns = static_cast<int64_t>(stamps.ts[0].tv_sec) * 1000000000 + stamps.ts[0].tv_nsec;
        stamp_valid = true;
    }
}

sockaddr_in6 AddressRecord6(const in6_addr& address, uint32_t scope_id, uint16_t port) {
    sockaddr_in6 record{};
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(port);
    record.sin6_addr = address;
    record.sin6_scope_id = scope_id;
    return record;
}

}  // namespace

in6_addr winsock_mapped_address(uint32_t address) {
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xFF;
    mapped.s6_addr[11] = 0xFF;
    std::memcpy(&mapped.s6_addr[12], &address, sizeof address);
    return mapped;
}

bool winsock_is_mapped_address(const in6_addr& address) {
    return IN6_IS_ADDR_V4MAPPED(&address);
}

uint32_t winsock_unmapped_address(const in6_addr& address) {
    if (!winsock_is_mapped_address(address)) return 0;
    uint32_t plain = 0;
    std::memcpy(&plain, &address.s6_addr[12], sizeof plain);
    return plain;
}

namespace {

// ::, or ::ffff:0.0.0.0 on a dual-stack socket: Linux delivers either to this host.
bool IsUnspecified6(const in6_addr& address) {
    return IN6_IS_ADDR_UNSPECIFIED(&address) ||
           (winsock_is_mapped_address(address) && winsock_unmapped_address(address) == INADDR_ANY);
}

}  // namespace

bool winsock_open_socket(int32_t family, int32_t type, int32_t protocol, uint32_t& socket_handle) {
    socket_handle = static_cast<uint32_t>(SocketCalls.socket(family, type, protocol));
    return static_cast<int32_t>(socket_handle) >= 0;
}

bool winsock_bind_socket(uint16_t family, uint32_t address, uint16_t port,
                         uint32_t& socket_handle) {
    const sockaddr_in record = AddressRecord(family, address, port);
    return SocketCalls.bind(Fd(socket_handle), reinterpret_cast<const sockaddr*>(&record),
                            sizeof record) >= 0;
}

bool winsock_get_local_address(uint32_t socket_handle, uint32_t& address) {
    sockaddr_in record{};
    if (!LocalRecord(socket_handle, record)) return false;
    address = record.sin_addr.s_addr;
    return true;
}

bool winsock_get_local_port(uint32_t socket_handle, uint16_t& port) {
    sockaddr_in record{};
    if (!LocalRecord(socket_handle, record)) return false;
    port = ntohs(record.sin_port);
    return true;
}

bool winsock_set_blocking(uint32_t socket_handle, bool blocking) {
    int non_blocking = blocking ? 0 : 1;
    return SocketCalls.ioctl_fionbio(Fd(socket_handle), &non_blocking) != SOCKET_ERROR;
}

bool winsock_set_broadcast(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, SOL_SOCKET, SO_BROADCAST, value);
}

bool winsock_get_broadcast(uint32_t socket_handle, int32_t& value) {
    return GetOption(socket_handle, SOL_SOCKET, SO_BROADCAST, value);
}

bool winsock_set_re_use_address(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, SOL_SOCKET, SO_REUSEADDR, value);
}

bool winsock_get_re_use_address(uint32_t socket_handle, int32_t& value) {
    return GetOption(socket_handle, SOL_SOCKET, SO_REUSEADDR, value);
}

bool winsock_set_re_use_port(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, SOL_SOCKET, SO_REUSEPORT, value);
}

bool winsock_connect6(uint32_t socket_handle, int32_t family, const in6_addr& address,
                      uint32_t scope_id, uint16_t port) {
    if (family == AF_INET6) {
        sockaddr_in6 Peer{};
        Peer.sin6_family = AF_INET6;
        Peer.sin6_addr = address;
        Peer.sin6_scope_id = scope_id;
        Peer.sin6_port = htons(port);
        return SocketCalls.connect != nullptr &&
               SocketCalls.connect(Fd(socket_handle), reinterpret_cast<sockaddr*>(&Peer),
                                   sizeof Peer) == 0;
    }
    if (!winsock_is_mapped_address(address)) return false;
    sockaddr_in Peer{};
    Peer.sin_family = AF_INET;
    Peer.sin_addr.s_addr = winsock_unmapped_address(address);
    Peer.sin_port = htons(port);
    return SocketCalls.connect != nullptr &&
           SocketCalls.connect(Fd(socket_handle), reinterpret_cast<sockaddr*>(&Peer),
                               sizeof Peer) == 0;
}

bool winsock_set_multicast_ttl(uint32_t socket_handle, int32_t time_to_live) {
    return SetOption(socket_handle, IPPROTO_IP, IP_MULTICAST_TTL, time_to_live);
}

bool winsock_get_multicast_ttl(uint32_t socket_handle, int32_t& time_to_live) {
    return GetOption(socket_handle, IPPROTO_IP, IP_MULTICAST_TTL, time_to_live);
}

bool winsock_add_multicast_membership(uint32_t socket_handle, uint32_t group_address,
                                      uint32_t interface_address) {
    return Membership(socket_handle, IP_ADD_MEMBERSHIP, group_address, interface_address);
}

bool winsock_drop_multicast_membership(uint32_t socket_handle, uint32_t group_address,
                                       uint32_t interface_address) {
    return Membership(socket_handle, IP_DROP_MEMBERSHIP, group_address, interface_address);
}

bool winsock_set_multicast_interface(uint32_t socket_handle, uint32_t interface_address) {
    return SocketCalls.setsockopt(Fd(socket_handle), IPPROTO_IP, IP_MULTICAST_IF,
                                  &interface_address, sizeof interface_address) != SOCKET_ERROR;
}

bool winsock_set_multicast_loopback(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, IPPROTO_IP, IP_MULTICAST_LOOP, value);
}

bool winsock_get_multicast_loopback(uint32_t socket_handle, int32_t& value) {
    return GetOption(socket_handle, IPPROTO_IP, IP_MULTICAST_LOOP, value);
}

bool winsock_resolve_address(const std::string& text, uint32_t& address) {
    // inet_addr gives all ones for this text and for text it cannot read alike.
    if (text == "255.255.255.255") {
        address = 0xFFFFFFFFu;
        return true;
    }
    if (text.find('\0') != std::string::npos) return false;
    const in_addr_t converted = SocketCalls.inet_addr(text.c_str());
    if (converted != INADDR_NONE) {
        address = converted;
        return true;
    }
    uint32_t found = 0;
    if (!SocketCalls.lookup_ipv4_host(text.c_str(), found)) return false;
    address = found;
    return true;
}

bool winsock_send(uint32_t socket_handle, uint16_t family, uint32_t address, uint16_t port,
                  const void* buffer, int32_t length) {
    // Linux delivers a datagram for 0.0.0.0 to this host, where an unresolved
    // destination would measure the own loopback path; refuse it as a send error.
    if (length < 0 || address == INADDR_ANY) return false;
    const sockaddr_in record = AddressRecord(family, address, port);
    return SocketCalls.sendto(Fd(socket_handle), buffer, static_cast<size_t>(length), 0,
                              reinterpret_cast<const sockaddr*>(&record),
                              sizeof record) != SOCKET_ERROR;
}

bool winsock_receive(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                     uint32_t& source_address, uint16_t& source_port) {
    received = 0;
    if (size < 0) return false;
    sockaddr_in record{};
    socklen_t length = sizeof record;
    // Linux cuts an over-long datagram silently; with MSG_TRUNC it reports the
    // datagram's real length, so a cut shows as a count above the buffer size.
    const ssize_t result =
        SocketCalls.recvfrom(Fd(socket_handle), buffer, static_cast<size_t>(size), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&record), &length);
    if (result == SOCKET_ERROR || result > size) return false;
    received = static_cast<int32_t>(result);
    source_address = record.sin_addr.s_addr;
    source_port = ntohs(record.sin_port);
    return true;
}

bool winsock_set_arrival_time(uint32_t socket_handle, bool enabled) {
    return SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPNS, enabled ? 1 : 0);
}

bool winsock_set_transmit_time(uint32_t socket_handle, bool enabled) {
    // The filter keeps the kernel's own record off received datagrams, whose
    // stamp SO_TIMESTAMPNS gives; a kernel without it gets the rest alone.
    constexpr int32_t Flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // SOF_TIMESTAMPING_OPT_RX_FILTER, newer than some headers.
    constexpr int32_t OptRxFilter = 1 << 17;
    if (!enabled) return SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPING, 0);
    return SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPING, Flags | OptRxFilter) ||
           SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPING, Flags);
}

bool winsock_receive_transmit_time(uint32_t socket_handle, void* buffer, int32_t size,
                                   int32_t& received, bool& stamp_valid, int64_t& stamp_ns) {
    received = 0;
    stamp_valid = false;
    if (size < 0) return false;
    iovec data{buffer, static_cast<size_t>(size)};
    alignas(cmsghdr) char control[TransmitControlSize];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t result =
        SocketCalls.recvmsg(Fd(socket_handle), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (result < 0) return false;
    received = static_cast<int32_t>(result);
    ReadTransmitStamp(message, sizeof control, stamp_valid, stamp_ns);
    return true;
}

bool winsock_set_arrival_address(uint32_t socket_handle, bool enabled) {
    return SetOption(socket_handle, IPPROTO_IP, IP_PKTINFO, enabled ? 1 : 0);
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

bool winsock_is_interface_address(uint32_t address) {
    ifaddrs* list = nullptr;
    if (SocketCalls.getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next)
        found = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    SocketCalls.freeifaddrs(list);
    return found;
}

bool winsock_wait_readable(uint32_t socket_handle, int64_t timeout_us, bool& readable) {
    readable = false;
    // ppoll skips a negative descriptor and would simply wait out the time.
    if (Fd(socket_handle) < 0) return false;
    if (timeout_us < 0) timeout_us = 0;
    pollfd entry{Fd(socket_handle), POLLIN, 0};
    const timespec timeout{static_cast<time_t>(timeout_us / 1000000),
                           static_cast<long>(timeout_us % 1000000) * 1000};
    const int result = SocketCalls.ppoll(&entry, 1, &timeout, nullptr);
    if (result < 0) return errno == EINTR;
    if (result > 0 && (entry.revents & POLLNVAL) != 0) return false;
    // An error or hang-up on the socket is for the receive to report.
    readable = result > 0;
    return true;
}

bool winsock_bind_socket6(const in6_addr& address, uint32_t scope_id, uint16_t port,
                          uint32_t& socket_handle) {
    const sockaddr_in6 record = AddressRecord6(address, scope_id, port);
    return SocketCalls.bind(Fd(socket_handle), reinterpret_cast<const sockaddr*>(&record),
                            sizeof record) >= 0;
}

bool winsock_get_local_address6(uint32_t socket_handle, in6_addr& address, uint16_t& port) {
    sockaddr_in6 record{};
    socklen_t length = sizeof record;
    if (SocketCalls.getsockname(Fd(socket_handle), reinterpret_cast<sockaddr*>(&record), &length) !=
            0 ||
        record.sin6_family != AF_INET6)
        return false;
    address = record.sin6_addr;
    port = ntohs(record.sin6_port);
    return true;
}

bool winsock_set_v6_only(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, IPPROTO_IPV6, IPV6_V6ONLY, value);
}

bool winsock_get_v6_only(uint32_t socket_handle, int32_t& value) {
    return GetOption(socket_handle, IPPROTO_IPV6, IPV6_V6ONLY, value);
}

bool winsock_set_arrival_address6(uint32_t socket_handle, bool enabled) {
    return SetOption(socket_handle, IPPROTO_IPV6, IPV6_RECVPKTINFO, enabled ? 1 : 0);
}

bool winsock_resolve_address6(const std::string& text, int32_t family, in6_addr& address,
                              uint32_t& scope_id) {
    if (text.find('\0') != std::string::npos) return false;
    if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) return false;
    in6_addr numeric{};
    if (family != AF_INET && SocketCalls.inet_pton(AF_INET6, text.c_str(), &numeric) == 1) {
        address = numeric;
        scope_id = 0;
        return true;
    }
    if (family != AF_INET6) {
        // inet_addr gives all ones for this text and for text it cannot read alike.
        const bool broadcast = text == "255.255.255.255";
        const in_addr_t plain = broadcast ? INADDR_BROADCAST : SocketCalls.inet_addr(text.c_str());
        if (broadcast || plain != INADDR_NONE) {
            address = winsock_mapped_address(plain);
            scope_id = 0;
            return true;
        }
    }
    // Names, and a numeric address with its scope ("fe80::1%eth0"), which only
    // getaddrinfo reads.
    sockaddr_in6 found{};
    if (!SocketCalls.lookup_host(text.c_str(), family, found)) return false;
    address = found.sin6_addr;
    scope_id = found.sin6_scope_id;
    return true;
}

bool winsock_send6(uint32_t socket_handle, const in6_addr& address, uint32_t scope_id,
                   uint16_t port, const void* buffer, int32_t length) {
    if (length < 0 || IsUnspecified6(address)) return false;
    const sockaddr_in6 record = AddressRecord6(address, scope_id, port);
    return SocketCalls.sendto(Fd(socket_handle), buffer, static_cast<size_t>(length), 0,
                              reinterpret_cast<const sockaddr*>(&record),
                              sizeof record) != SOCKET_ERROR;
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

bool winsock_is_interface_address6(const in6_addr& address) {
    if (winsock_is_mapped_address(address))
        return winsock_is_interface_address(winsock_unmapped_address(address));
    // No interface's address, whatever a list may hold.
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) return false;
    ifaddrs* list = nullptr;
    if (SocketCalls.getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next)
        found = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET6 &&
                IN6_ARE_ADDR_EQUAL(
                    &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, &address);
    SocketCalls.freeifaddrs(list);
    return found;
}

bool winsock_close_socket(uint32_t& socket_handle) {
    return SocketCalls.close(Fd(socket_handle)) == 0;
}

bool winsock_set_receive_drops(uint32_t socket_handle, bool enabled) {
    return SetOption(socket_handle, SOL_SOCKET, SO_RXQ_OVFL, enabled ? 1 : 0);
}

bool winsock_get_receive_drops(uint32_t socket_handle, uint32_t& drops) {
    uint32_t info[SK_MEMINFO_VARS]{};
    socklen_t length = sizeof info;
    if (SocketCalls.getsockopt(Fd(socket_handle), SOL_SOCKET, SO_MEMINFO, info, &length) ==
            SOCKET_ERROR ||
        length <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return false;
    drops = info[SK_MEMINFO_DROPS];
    return true;
}

bool winsock_set_receive_buffer(uint32_t socket_handle, int32_t bytes, bool force) {
    return SetOption(socket_handle, SOL_SOCKET, force ? SO_RCVBUFFORCE : SO_RCVBUF, bytes);
}

bool winsock_get_receive_buffer(uint32_t socket_handle, int32_t& bytes) {
    return GetOption(socket_handle, SOL_SOCKET, SO_RCVBUF, bytes);
}

int32_t winsock_receive_messages(uint32_t socket_handle, int32_t family, winsock_datagram* batch,
                                 int32_t count) {
    count = std::clamp<int32_t>(count, 0, WinsockBatchMost);
    mmsghdr messages[WinsockBatchMost];
    iovec data[WinsockBatchMost];
    sockaddr_in6 records[WinsockBatchMost];
    alignas(cmsghdr) char control[WinsockBatchMost][ArrivalControlSize];
    for (int32_t index = 0; index < count; ++index) {
        data[index] = {batch[index].data, sizeof batch[index].data};
        records[index] = {};
        messages[index] = {};
        messages[index].msg_hdr =
            MessageRecord(records[index], data[index], control[index], sizeof control[index]);
    }
    const int result =
        count == 0 ? 0
                   : SocketCalls.recvmmsg(Fd(socket_handle), messages, static_cast<unsigned>(count),
                                          MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (result <= 0) return 0;
    int32_t kept = 0;
    for (int32_t index = 0; index < result; ++index) {
        winsock_datagram& datagram = batch[kept];
        const sockaddr_in6& record6 = records[index];
        const auto& record4 = reinterpret_cast<const sockaddr_in&>(records[index]);
        const socklen_t named = messages[index].msg_hdr.msg_namelen;
        // A record of a family the socket does not speak says nothing of its sender.
        if (family == AF_INET6 && named >= sizeof record6 && record6.sin6_family == AF_INET6) {
            datagram.source = record6.sin6_addr;
            datagram.source_scope = record6.sin6_scope_id;
            datagram.source_port = ntohs(record6.sin6_port);
        } else if (family == AF_INET && named >= sizeof record4 && record4.sin_family == AF_INET) {
            datagram.source = winsock_mapped_address(record4.sin_addr.s_addr);
            datagram.source_scope = 0;
            datagram.source_port = ntohs(record4.sin_port);
        } else {
            continue;
        }
        // The datagram's bytes stay where they came in: a kept one moves down.
        if (kept != index) std::memcpy(datagram.data, batch[index].data, sizeof datagram.data);
        datagram.received = static_cast<int32_t>(messages[index].msg_len);
        datagram.arrival = {};
        ReadArrival(messages[index].msg_hdr, sizeof control[index], datagram.arrival);
        ++kept;
    }
    return kept;
}

int32_t winsock_receive_transmit_times(uint32_t socket_handle, winsock_departure* batch,
                                       int32_t count) {
    count = std::clamp<int32_t>(count, 0, WinsockBatchMost);
    mmsghdr messages[WinsockBatchMost];
    iovec data[WinsockBatchMost];
    alignas(cmsghdr) char control[WinsockBatchMost][TransmitControlSize];
    for (int32_t index = 0; index < count; ++index) {
        data[index] = {batch[index].data, sizeof batch[index].data};
        messages[index] = {};
        messages[index].msg_hdr.msg_iov = &data[index];
        messages[index].msg_hdr.msg_iovlen = 1;
        messages[index].msg_hdr.msg_control = control[index];
        messages[index].msg_hdr.msg_controllen = sizeof control[index];
    }
    const int result =
        count == 0 ? 0
                   : SocketCalls.recvmmsg(Fd(socket_handle), messages, static_cast<unsigned>(count),
                                          MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
    if (result <= 0) return 0;
    for (int32_t index = 0; index < result; ++index) {
        batch[index].received = static_cast<int32_t>(messages[index].msg_len);
        batch[index].stamp_valid = false;
        batch[index].stamp_ns = 0;
        ReadTransmitStamp(messages[index].msg_hdr, sizeof control[index], batch[index].stamp_valid,
                          batch[index].stamp_ns);
    }
    return result;
}

void winsock_send_messages(uint32_t socket_handle, int32_t family, const winsock_outgoing* batch,
                           int32_t count, bool* sent) {
    mmsghdr messages[WinsockBatchMost];
    iovec data[WinsockBatchMost];
    sockaddr_in6 records[WinsockBatchMost];
    int32_t at[WinsockBatchMost];  // the batch's index of each message
    for (int32_t first = 0; first < count;) {
        int32_t taken = 0;
        for (; first < count && taken < WinsockBatchMost; ++first) {
            const winsock_outgoing& datagram = batch[first];
            sent[first] = false;
            const bool mapped = winsock_is_mapped_address(datagram.address);
            if (datagram.length < 0 || IsUnspecified6(datagram.address) ||
                (family == AF_INET && !mapped))
                continue;
            socklen_t length = sizeof(sockaddr_in6);
            if (family == AF_INET) {
                sockaddr_in record4 = AddressRecord(
                    AF_INET, winsock_unmapped_address(datagram.address), datagram.port);
                std::memcpy(&records[taken], &record4, sizeof record4);
                length = sizeof record4;
            } else {
                records[taken] = AddressRecord6(datagram.address, datagram.scope_id, datagram.port);
            }
            data[taken] = {const_cast<void*>(datagram.buffer),
                           static_cast<size_t>(datagram.length)};
            messages[taken] = {};
            messages[taken].msg_hdr.msg_name = &records[taken];
            messages[taken].msg_hdr.msg_namelen = length;
            messages[taken].msg_hdr.msg_iov = &data[taken];
            messages[taken].msg_hdr.msg_iovlen = 1;
            at[taken++] = first;
        }
        // The kernel stops at a datagram it refuses: that one failed, the rest go again.
        for (int32_t next = 0; next < taken;) {
            const int result = SocketCalls.sendmmsg(Fd(socket_handle), messages + next,
                                                    static_cast<unsigned>(taken - next), 0);
            if (result <= 0) {
                ++next;
                continue;
            }
            for (int32_t index = next; index < next + result; ++index) sent[at[index]] = true;
            next += result;
        }
    }
}

}  // namespace ravelto
