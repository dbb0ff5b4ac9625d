// SPDX-License-Identifier: MIT
// What the kernel tells of a datagram's arrival beyond its source, in the
// control records of recvmsg: its stamp, the address it was sent to, the
// socket's drops so far. Each record only where the socket asked for it.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace ravelto {

struct winsock_arrival {
    bool stamp_valid = false;
    int64_t stamp_ns = 0;  // CLOCK_REALTIME, nanoseconds since the epoch
    bool address_valid = false;
    uint32_t destination_address = 0;  // the header's destination, network order
    uint32_t local_address = 0;        // this host's address to answer from, network order
    int32_t interface_index = 0;
    // On an IPv6 socket (IPV6_RECVPKTINFO): the header's destination, an IPv4
    // one on a dual-stack socket as ::ffff:a.b.c.d, and the interface it came in on.
    bool address6_valid = false;
    in6_addr destination_address6{};
    int32_t interface_index6 = 0;
    // With winsock_set_receive_drops: the datagrams the socket had dropped
    // for want of room when this one was queued (SO_RXQ_OVFL), where any had.
    bool drops_valid = false;
    uint32_t drops = 0;
};

bool winsock_set_arrival_time(uint32_t socket_handle, bool enabled);      // SO_TIMESTAMPNS
bool winsock_set_arrival_address(uint32_t socket_handle, bool enabled);   // IP_PKTINFO
bool winsock_set_arrival_address6(uint32_t socket_handle, bool enabled);  // IPV6_RECVPKTINFO

bool winsock_receive_message(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                             uint32_t& source_address, uint16_t& source_port,
                             winsock_arrival& arrival);
bool winsock_receive_message6(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                              in6_addr& source_address, uint32_t& source_scope,
                              uint16_t& source_port, winsock_arrival& arrival);

}  // namespace ravelto
