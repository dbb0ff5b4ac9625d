// SPDX-License-Identifier: MIT
// A socket that shares its port and hears only its peer.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace ravelto {

// SO_REUSEPORT: sockets of the same user may share a port, a connected one
// taking its peer's datagrams.
bool winsock_set_re_use_port(uint32_t socket_handle, int32_t value);
// connect(): the kernel gives the socket only datagrams from this peer.
bool winsock_connect6(uint32_t socket_handle, int32_t family, const in6_addr& address,
                      uint32_t scope_id, uint16_t port);

}  // namespace ravelto
