// SPDX-License-Identifier: MIT
// IPv6: the socket calls of an AF_INET6 socket, and the IPv6 form of an IPv4
// address. An address is an in6_addr with its scope (the interface of a
// link-local address, else 0); on a dual-stack socket an IPv4 peer is
// ::ffff:a.b.c.d. Ports are host order.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace ravelto {

bool winsock_bind_socket6(const in6_addr& address, uint32_t scope_id, uint16_t port,
                          uint32_t& socket_handle);
bool winsock_get_local_address6(uint32_t socket_handle, in6_addr& address, uint16_t& port);
// IPV6_V6ONLY: 0 lets IPv4 datagrams reach the socket too.
bool winsock_set_v6_only(uint32_t socket_handle, int32_t value);
bool winsock_get_v6_only(uint32_t socket_handle, int32_t& value);
// A numeric IPv6 address (with a "%scope" where it is link-local), a dotted
// quad, or a host name looked up for the family (AF_INET6, AF_INET or
// AF_UNSPEC for the first of any); an IPv4 result as ::ffff:a.b.c.d.
bool winsock_resolve_address6(const std::string& text, int32_t family, in6_addr& address,
                              uint32_t& scope_id);
// The unspecified address, either way written, is refused as a send error.
bool winsock_send6(uint32_t socket_handle, const in6_addr& address, uint32_t scope_id,
                   uint16_t port, const void* buffer, int32_t length);

in6_addr winsock_mapped_address(uint32_t address);  // ::ffff:a.b.c.d of a network order one
bool winsock_is_mapped_address(const in6_addr& address);
uint32_t winsock_unmapped_address(const in6_addr& address);  // 0 unless mapped

}  // namespace ravelto
