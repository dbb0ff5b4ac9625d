// SPDX-License-Identifier: MIT
// One function per socket operation: one socket call each, a boolean success,
// no state and no error codes. Addresses are network order, ports host order.
#pragma once

#include <netinet/in.h>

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
// SO_REUSEPORT: sockets of the same user may share a port, a connected one
// taking its peer's datagrams.
bool winsock_set_re_use_port(uint32_t socket_handle, int32_t value);
// connect(): the kernel gives the socket only datagrams from this peer.
bool winsock_connect6(uint32_t socket_handle, int32_t family, const in6_addr& address,
                      uint32_t scope_id, uint16_t port);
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

bool winsock_set_arrival_time(uint32_t socket_handle, bool enabled);     // SO_TIMESTAMPNS
bool winsock_set_arrival_address(uint32_t socket_handle, bool enabled);  // IP_PKTINFO
// The kernel's software stamp of each datagram's departure (SO_TIMESTAMPING),
// queued with the datagram on the socket's error queue; either family.
bool winsock_set_transmit_time(uint32_t socket_handle, bool enabled);
// One departure from the error queue without waiting: the datagram as the
// kernel sent it, headers first (its payload is its end), and its stamp
// (CLOCK_REALTIME nanoseconds, stamp_valid false where none came). False when
// the queue is empty or the receive failed.
bool winsock_receive_transmit_time(uint32_t socket_handle, void* buffer, int32_t size,
                                   int32_t& received, bool& stamp_valid, int64_t& stamp_ns);
// SO_RXQ_OVFL: each datagram tells how many the socket has dropped so far.
bool winsock_set_receive_drops(uint32_t socket_handle, bool enabled);
// The kernel's count of the datagrams the socket dropped (SO_MEMINFO), any time.
bool winsock_get_receive_drops(uint32_t socket_handle, uint32_t& drops);
// SO_RCVBUF, or with force SO_RCVBUFFORCE, which may pass net.core.rmem_max
// (CAP_NET_ADMIN); the kernel doubles what is asked for. The get reads back
// what the socket holds.
bool winsock_set_receive_buffer(uint32_t socket_handle, int32_t bytes, bool force);
bool winsock_get_receive_buffer(uint32_t socket_handle, int32_t& bytes);

// Many datagrams in one call each way (recvmmsg, sendmmsg), on a socket of
// either family: addresses in their IPv6 form, an IPv4 one as ::ffff:a.b.c.d.
constexpr int32_t WinsockBatchMost = 64;
struct winsock_datagram {
    uint8_t data[32];
    int32_t received = 0;  // the datagram's real length, which may exceed data
    in6_addr source{};
    uint32_t source_scope = 0;
    uint16_t source_port = 0;
    winsock_arrival arrival;
};
// Up to count (at most WinsockBatchMost) waiting datagrams without waiting:
// how many came, 0 when none or the receive failed.
int32_t winsock_receive_messages(uint32_t socket_handle, int32_t family, winsock_datagram* batch,
                                 int32_t count);
struct winsock_departure {
    alignas(8) uint8_t data[256];  // the datagram as sent, headers first
    int32_t received = 0;
    bool stamp_valid = false;
    int64_t stamp_ns = 0;
};
// Up to count (at most WinsockBatchMost) departures from the error queue, as
// winsock_receive_transmit_time takes one; how many came.
int32_t winsock_receive_transmit_times(uint32_t socket_handle, winsock_departure* batch,
                                       int32_t count);
struct winsock_outgoing {
    in6_addr address{};
    uint32_t scope_id = 0;
    uint16_t port = 0;
    const void* buffer = nullptr;
    int32_t length = 0;
};
// Each datagram to its own address; sent[i] says whether it left. A datagram
// to the unspecified address, or of a family the socket does not speak, is
// refused as a send error and the rest still go.
void winsock_send_messages(uint32_t socket_handle, int32_t family, const winsock_outgoing* batch,
                           int32_t count, bool* sent);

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

// IPv6: the same operations on an AF_INET6 socket. An address is an in6_addr
// with its scope (the interface of a link-local address, else 0); on a
// dual-stack socket an IPv4 peer is ::ffff:a.b.c.d. Ports are host order.
bool winsock_bind_socket6(const in6_addr& address, uint32_t scope_id, uint16_t port,
                          uint32_t& socket_handle);
bool winsock_get_local_address6(uint32_t socket_handle, in6_addr& address, uint16_t& port);
// IPV6_V6ONLY: 0 lets IPv4 datagrams reach the socket too.
bool winsock_set_v6_only(uint32_t socket_handle, int32_t value);
bool winsock_get_v6_only(uint32_t socket_handle, int32_t& value);
bool winsock_set_arrival_address6(uint32_t socket_handle, bool enabled);  // IPV6_RECVPKTINFO
// A numeric IPv6 address (with a "%scope" where it is link-local), a dotted
// quad, or a host name looked up for the family (AF_INET6, AF_INET or
// AF_UNSPEC for the first of any); an IPv4 result as ::ffff:a.b.c.d.
bool winsock_resolve_address6(const std::string& text, int32_t family, in6_addr& address,
                              uint32_t& scope_id);
// The unspecified address, either way written, is refused as a send error.
bool winsock_send6(uint32_t socket_handle, const in6_addr& address, uint32_t scope_id,
                   uint16_t port, const void* buffer, int32_t length);
bool winsock_receive_message6(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                              in6_addr& source_address, uint32_t& source_scope,
                              uint16_t& source_port, winsock_arrival& arrival);
// Sends with the given local address as the source (unspecified: the route's
// choice), on the given interface (0: the route's choice).
bool winsock_send_from6(uint32_t socket_handle, const in6_addr& address, uint32_t scope_id,
                        uint16_t port, const in6_addr& source_address, int32_t interface_index,
                        const void* buffer, int32_t length);
bool winsock_is_interface_address6(const in6_addr& address);

// Helpers on the IPv6 form of an address.
in6_addr winsock_mapped_address(uint32_t address);  // ::ffff:a.b.c.d of a network order one
bool winsock_is_mapped_address(const in6_addr& address);
uint32_t winsock_unmapped_address(const in6_addr& address);  // 0 unless mapped

}  // namespace ravelto
