// SPDX-License-Identifier: MIT
// Sends with a chosen source, as a reply leaves from the address its request
// arrived at (a control record of sendmsg).
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace ravelto {

// Sends with the given local address as the source (0: the route's choice).
bool winsock_send_from(uint32_t socket_handle, uint16_t family, uint32_t address, uint16_t port,
                       uint32_t source_address, const void* buffer, int32_t length);
// Sends with the given local address as the source (unspecified: the route's
// choice), on the given interface (0: the route's choice).
bool winsock_send_from6(uint32_t socket_handle, const in6_addr& address, uint32_t scope_id,
                        uint16_t port, const in6_addr& source_address, int32_t interface_index,
                        const void* buffer, int32_t length);

}  // namespace ravelto
