// SPDX-License-Identifier: MIT
#include "UDPArrival.h"

#include "SocketIpv6.h"

namespace ravelto {

bool TUDPArrival::ApplyTime(uint32_t Socket) const {
    return !FTimeEnabled || winsock_set_arrival_time(Socket, true);
}

bool TUDPArrival::ApplyAddress(uint32_t Socket, bool Six, bool DualStack) const {
    return !FAddressEnabled ||
           !((Six && !winsock_set_arrival_address6(Socket, true)) ||
             ((!Six || DualStack) && !winsock_set_arrival_address(Socket, true)));
}

in6_addr TUDPArrival::LocalAddress6() const {
    if (FLast.address_valid) return winsock_mapped_address(FLast.local_address);
    if (FLast.address6_valid && !IN6_IS_ADDR_MULTICAST(&FLast.destination_address6))
        return FLast.destination_address6;
    return in6_addr{};
}

bool TUDPArrival::AtUnicastAddress() const {
    if (!FLast.address_valid) {
        // IPv6 has no broadcast: a datagram to this host came to one of its
        // unicast (or anycast) addresses unless it went to a group. An IPv4
        // one without IP_PKTINFO cannot be told from a broadcast.
        const in6_addr& Destination6 = FLast.destination_address6;
        return FLast.address6_valid && !IN6_IS_ADDR_MULTICAST(&Destination6) &&
               !IN6_IS_ADDR_UNSPECIFIED(&Destination6) && !winsock_is_mapped_address(Destination6);
    }
    const uint32_t Destination = ntohl(FLast.destination_address);
    // The kernel names the header's own address as the one to answer from only
    // for a datagram to a local unicast address; broadcasts get an interface's.
    return FLast.destination_address == FLast.local_address && Destination != INADDR_ANY &&
           Destination != INADDR_BROADCAST && !IN_MULTICAST(Destination);
}

}  // namespace ravelto
