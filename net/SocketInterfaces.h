// SPDX-License-Identifier: MIT
// This host's own addresses, from a walk of its interfaces (getifaddrs).
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace ravelto {

// Whether the address (network order) is one of this host's interface
// addresses: a unicast address a datagram to which never leaves the host.
bool winsock_is_interface_address(uint32_t address);
// The same of an IPv6 one; ::ffff:a.b.c.d is judged as its IPv4 address.
bool winsock_is_interface_address6(const in6_addr& address);

}  // namespace ravelto
