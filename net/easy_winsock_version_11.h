// SPDX-License-Identifier: MIT
// One function per socket operation: one socket call each, a boolean success,
// no state and no error codes. Addresses are network order, ports host order.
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

// What the kernel says about one received datagram beyond its source, when the
// socket asked for it (winsock_set_arrival_time, winsock_set_arrival_address).
struct winsock_arrival {
    bool stamp_valid = false;
    int64_t stamp_ns = 0;  // CLOCK_REALTIME, nanoseconds since the epoch
    bool address_valid = false;
    uint32_t destination_address = 0;  // the header's destination, network order
    uint32_t local_address = 0;        // this host's address to answer from, network order
    int32_t interface_index = 0;
};

bool winsock_set_arrival_time(uint32_t socket_handle, bool enabled);     // SO_TIMESTAMPNS
bool winsock_set_arrival_address(uint32_t socket_handle, bool enabled);  // IP_PKTINFO
bool winsock_receive_message(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                             uint32_t& source_address, uint16_t& source_port,
                             winsock_arrival& arrival);
// Sends with the given local address as the source (0: the route's choice).
bool winsock_send_from(uint32_t socket_handle, uint16_t family, uint32_t address, uint16_t port,
                       uint32_t source_address, const void* buffer, int32_t length);
// Whether the address (network order) is one of this host's interface
// addresses: a unicast address a datagram to which never leaves the host.
bool winsock_is_interface_address(uint32_t address);
// Waits until a datagram can be read or timeout_us has passed; false only when
// the wait itself failed (an interrupting signal is not a failure).
bool winsock_wait_readable(uint32_t socket_handle, int64_t timeout_us, bool& readable);

}  // namespace ravelto
