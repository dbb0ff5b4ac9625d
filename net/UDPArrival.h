// SPDX-License-Identifier: MIT
// What a UDP socket learns of a datagram's arrival beyond its source, composed
// by TUDPSocket: asked for before Open, read of the last datagram received.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "SocketArrival.h"

namespace ravelto {

class TUDPArrival {
  public:
    // Set before Open. With either on, Receive takes the datagram with what the
    // kernel knows of its arrival; with both off it stays the plain receive.
    bool TimeEnabled() const { return FTimeEnabled; }
    void SetTimeEnabled(bool Value) { FTimeEnabled = Value; }
    bool AddressEnabled() const { return FAddressEnabled; }
    void SetAddressEnabled(bool Value) { FAddressEnabled = Value; }

    // Of the last datagram received: the kernel's arrival stamp (CLOCK_REALTIME
    // nanoseconds) and the address it was sent to, each where the kernel gave it.
    bool TimeValid() const { return FLast.stamp_valid; }
    int64_t Time_ns() const { return FLast.stamp_ns; }
    bool AddressValid() const { return FLast.address_valid; }
    uint32_t Address_uint32() const { return FLast.destination_address; }
    uint32_t LocalAddress_uint32() const { return FLast.local_address; }
    int32_t InterfaceIndex() const { return FLast.interface_index; }
    // On an IPv6 socket: the header's destination (IPV6_PKTINFO), an IPv4 one as
    // ::ffff:a.b.c.d.
    bool Address6Valid() const { return FLast.address6_valid; }
    const in6_addr& Address6() const { return FLast.destination_address6; }
    // The address of this host to answer from, of either family; unspecified
    // where the kernel did not say, or for a datagram to an IPv6 group, which
    // is no source.
    in6_addr LocalAddress6() const;
    // Sent to one of this host's own unicast addresses, not to a broadcast or
    // multicast address; false where the arrival address is unknown. An IPv4
    // datagram is judged by IP_PKTINFO, also on a dual-stack socket.
    bool AtUnicastAddress() const;

    // The socket's: whether its receive needs the records, the options at
    // Open (false only where asked for and refused), the last datagram's.
    bool Asked() const { return FTimeEnabled || FAddressEnabled; }
    bool ApplyTime(uint32_t Socket) const;
    // A dual-stack socket needs both: only IP_PKTINFO names the address an
    // IPv4 datagram is to be answered from.
    bool ApplyAddress(uint32_t Socket, bool Six, bool DualStack) const;
    winsock_arrival& Last() { return FLast; }

  private:
    bool FTimeEnabled = false;
    bool FAddressEnabled = false;
    winsock_arrival FLast;
};

}  // namespace ravelto
