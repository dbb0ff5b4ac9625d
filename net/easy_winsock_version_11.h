// SPDX-License-Identifier: MIT
// One function per socket operation: one socket call each, a boolean success,
// no state and no error codes. Addresses are network order, ports host order.
// The calls added since for IPv6, arrival records, departure stamps, batches,
// waits and the rest live beside it in the Socket*.h headers.
#pragma once

#include <cstdint>
#include <string>

namespace ravelto {

constexpr uint32_t INVALID_SOCKET = 0xFFFFFFFFu;

bool winsock_open_socket(int32_t family, int32_t type, int32_t protocol, uint32_t& socket_handle);
bool winsock_bind_socket(uint16_t family, uint32_t address, uint16_t port, uint32_t& socket_handle);
bool winsock_get_local_address(uint32_t socket_handle, uint32_t& address);
bool winsock_get_local_port(uint32_t socket_handle, uint16_t& port);
bool winsock_set_blocking(uint32_t socket_handle, bool blocking);
bool winsock_set_broadcast(uint32_t socket_handle, int32_t value);
bool winsock_get_broadcast(uint32_t socket_handle, int32_t& value);
bool winsock_set_re_use_address(uint32_t socket_handle, int32_t value);
bool winsock_get_re_use_address(uint32_t socket_handle, int32_t& value);
bool winsock_set_multicast_ttl(uint32_t socket_handle, int32_t time_to_live);
bool winsock_get_multicast_ttl(uint32_t socket_handle, int32_t& time_to_live);
bool winsock_add_multicast_membership(uint32_t socket_handle, uint32_t group_address,
                                      uint32_t interface_address);
bool winsock_drop_multicast_membership(uint32_t socket_handle, uint32_t group_address,
                                       uint32_t interface_address);
bool winsock_set_multicast_interface(uint32_t socket_handle, uint32_t interface_address);
bool winsock_set_multicast_loopback(uint32_t socket_handle, int32_t value);
bool winsock_get_multicast_loopback(uint32_t socket_handle, int32_t& value);
// A text with an embedded NUL is refused without a call: the C calls would
// otherwise resolve only the part before it.
bool winsock_resolve_address(const std::string& text, uint32_t& address);
bool winsock_send(uint32_t socket_handle, uint16_t family, uint32_t address, uint16_t port,
                  const void* buffer, int32_t length);
bool winsock_receive(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                     uint32_t& source_address, uint16_t& source_port);
bool winsock_close_socket(uint32_t& socket_handle);

}  // namespace ravelto
