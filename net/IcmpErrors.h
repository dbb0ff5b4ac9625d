// SPDX-License-Identifier: MIT
// The ICMP errors that a socket's own datagrams draw (a closed port, a host
// that does not answer its neighbours), which an unconnected UDP socket hears
// only when it asks for them: the kernel then queues each on the socket's
// error queue, with its sender and the start of the datagram that drew it.
#pragma once

#include <cstdint>

#include "Endpoint.h"

namespace ravelto {

enum class TIcmpErrorKind : uint8_t {
    PortUnreachable,
    HostUnreachable,
    NetUnreachable,
    Prohibited,    // administratively, by a filter
    TimeExceeded,  // the hop limit ran out on the way
    Other,
};

struct TIcmpError {
    TIcmpErrorKind Kind = TIcmpErrorKind::Other;
    uint8_t Type = 0;  // ICMP or ICMPv6, as on the wire
    uint8_t Code = 0;
    bool V6 = false;     // an ICMPv6 error
    TEndpoint Sender;    // the host that sent the error, port 0; unset where unknown
    TEndpoint Bound;     // where the datagram that drew it was going
    uint8_t Start[8]{};  // the start of that datagram's payload
    int32_t StartSize = 0;
};

// IP_RECVERR, and on an IPv6 socket IPV6_RECVERR too (IP_RECVERR there covers
// its IPv4 peers on a dual-stack socket, where the kernel allows it).
bool winsock_set_icmp_errors(uint32_t socket_handle, int32_t family, bool enabled);
// One queued error without waiting. False when none is queued; true with
// IsIcmp false for a record of another origin (a local error, a transmit
// stamp), which is taken off the queue all the same.
bool winsock_receive_icmp_error(uint32_t socket_handle, TIcmpError& error, bool& is_icmp);
// What ping calls it: "Destination Port Unreachable".
const char* IcmpErrorText(TIcmpErrorKind Kind);

}  // namespace ravelto
