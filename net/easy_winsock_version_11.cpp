// SPDX-License-Identifier: MIT
#include "easy_winsock_version_11.h"

#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

namespace {

bool Membership(uint32_t socket_handle, int name, uint32_t group_address,
                uint32_t interface_address) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group_address;
    request.imr_interface.s_addr = interface_address;
    return SocketCalls.setsockopt(Fd(socket_handle), IPPROTO_IP, name, &request, sizeof request) !=
           SOCKET_ERROR;
}
bool LocalRecord(uint32_t socket_handle, sockaddr_in& record) {
    socklen_t length = sizeof record;
    return SocketCalls.getsockname(Fd(socket_handle), reinterpret_cast<sockaddr*>(&record),
                                   &length) == 0;
}

}  // namespace

// The handle is written on failure too: -1 is stored as 0xFFFFFFFF, and the signed view in the
// next step shows it as negative. Descriptor 0 is a valid result.
bool winsock_open_socket(int32_t family, int32_t type, int32_t protocol, uint32_t& socket_handle) {
    socket_handle = static_cast<uint32_t>(SocketCalls.socket(family, type, protocol));
    return static_cast<int32_t>(socket_handle) >= 0;
}

// Address 0 binds to all local IPv4 addresses, and port 0 lets the kernel pick one, which
// winsock_get_local_port then tells.
bool winsock_bind_socket(uint16_t family, uint32_t address, uint16_t port,
                         uint32_t& socket_handle) {
    const sockaddr_in record = AddressRecord(family, address, port);
    return SocketCalls.bind(Fd(socket_handle), reinterpret_cast<const sockaddr*>(&record),
                            sizeof record) >= 0;
}

bool winsock_get_local_address(uint32_t socket_handle, uint32_t& address) {
    sockaddr_in record{};
    if (!LocalRecord(socket_handle, record)) return false;
    address = record.sin_addr.s_addr;
    return true;
}

// Swaps to host order; on failure the caller's port is left unchanged.
bool winsock_get_local_port(uint32_t socket_handle, uint16_t& port) {
    sockaddr_in record{};
    if (!LocalRecord(socket_handle, record)) return false;
    port = ntohs(record.sin_port);
    return true;
}

bool winsock_set_blocking(uint32_t socket_handle, bool blocking) {
    // The kernel's flag asks for non-blocking, the opposite of the parameter, so true becomes 0.
    int non_blocking = blocking ? 0 : 1;
    return SocketCalls.ioctl_fionbio(Fd(socket_handle), &non_blocking) != SOCKET_ERROR;
}

// Linux refuses a send to a broadcast address unless this option is on.
bool winsock_set_broadcast(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, SOL_SOCKET, SO_BROADCAST, value);
}

bool winsock_get_broadcast(uint32_t socket_handle, int32_t& value) {
    return GetOption(socket_handle, SOL_SOCKET, SO_BROADCAST, value);
}

// Affects a later bind, so it has to be set before the socket is bound.
bool winsock_set_re_use_address(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, SOL_SOCKET, SO_REUSEADDR, value);
}

bool winsock_get_re_use_address(uint32_t socket_handle, int32_t& value) {
    return GetOption(socket_handle, SOL_SOCKET, SO_REUSEADDR, value);
}

// Applies to outgoing multicast datagrams only; unicast ones have a separate option. With 1 they
// do not pass a router.
bool winsock_set_multicast_ttl(uint32_t socket_handle, int32_t time_to_live) {
    return SetOption(socket_handle, IPPROTO_IP, IP_MULTICAST_TTL, time_to_live);
}

bool winsock_get_multicast_ttl(uint32_t socket_handle, int32_t& time_to_live) {
    return GetOption(socket_handle, IPPROTO_IP, IP_MULTICAST_TTL, time_to_live);
}

// Membership belongs to the socket, so the kernel ends it when the socket is closed, even without
// a drop.
bool winsock_add_multicast_membership(uint32_t socket_handle, uint32_t group_address,
                                      uint32_t interface_address) {
    return Membership(socket_handle, IP_ADD_MEMBERSHIP, group_address, interface_address);
}

bool winsock_drop_multicast_membership(uint32_t socket_handle, uint32_t group_address,
                                       uint32_t interface_address) {
    return Membership(socket_handle, IP_DROP_MEMBERSHIP, group_address, interface_address);
}

// Selects the way out for multicast sends, not where groups are received. The value is a bare IPv4
// address, and 0 gives the choice back to the kernel.
bool winsock_set_multicast_interface(uint32_t socket_handle, uint32_t interface_address) {
    return SocketCalls.setsockopt(Fd(socket_handle), IPPROTO_IP, IP_MULTICAST_IF,
                                  &interface_address, sizeof interface_address) != SOCKET_ERROR;
}

// On Linux this is a setting of the sending socket: it decides whether its multicast datagrams are
// also delivered on this host.
bool winsock_set_multicast_loopback(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, IPPROTO_IP, IP_MULTICAST_LOOP, value);
}

bool winsock_get_multicast_loopback(uint32_t socket_handle, int32_t& value) {
    return GetOption(socket_handle, IPPROTO_IP, IP_MULTICAST_LOOP, value);
}

// Tries numeric text first and asks the name lookup only when that fails, so a plain address costs
// no query. The address is written only on success.
bool winsock_resolve_address(const std::string& text, uint32_t& address) {
    // inet_addr gives all ones for this text and for text it cannot read alike.
    if (text == "255.255.255.255") {
        address = 0xFFFFFFFFu;
        return true;
    }
    if (text.find('\0') != std::string::npos) return false;
    const in_addr_t converted = SocketCalls.inet_addr(text.c_str());
    if (converted != INADDR_NONE) {
        address = converted;
        return true;
    }
    // The lookup writes to a local, so a failed one cannot change the caller's address.
    uint32_t found = 0;
    if (!SocketCalls.lookup_ipv4_host(text.c_str(), found)) return false;
    address = found;
    return true;
}

bool winsock_send(uint32_t socket_handle, uint16_t family, uint32_t address, uint16_t port,
                  const void* buffer, int32_t length) {
    // Linux delivers a datagram for 0.0.0.0 to this host, where an unresolved
    // destination would measure the own loopback path; refuse it as a send error.
    if (length < 0 || address == INADDR_ANY) return false;
    // A length of 0 gets here and sends an empty datagram, which UDP allows. A datagram goes out
    // whole or not at all, so only the error value is checked.
    const sockaddr_in record = AddressRecord(family, address, port);
    return SocketCalls.sendto(Fd(socket_handle), buffer, static_cast<size_t>(length), 0,
                              reinterpret_cast<const sockaddr*>(&record),
                              sizeof record) != SOCKET_ERROR;
}

// False covers both a failure and an empty queue on a non-blocking socket. True with a count of 0
// means that an empty datagram arrived.
bool winsock_receive(uint32_t socket_handle, void* buffer, int32_t size, int32_t& received,
                     uint32_t& source_address, uint16_t& source_port) {
    received = 0;
    if (size < 0) return false;
    sockaddr_in record{};
    socklen_t length = sizeof record;
    // Linux cuts an over-long datagram silently; with MSG_TRUNC it reports the
    // datagram's real length, so a cut shows as a count above the buffer size.
    const ssize_t result =
        SocketCalls.recvfrom(Fd(socket_handle), buffer, static_cast<size_t>(size), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&record), &length);
    // With a size of 1500, a 2000-byte datagram gives 2000 and is refused. It has already left the
    // queue, so the next call gets the following one. Past this test the result fits the 32-bit
    // count.
    if (result == SOCKET_ERROR || result > size) return false;
    received = static_cast<int32_t>(result);
    source_address = record.sin_addr.s_addr;
    source_port = ntohs(record.sin_port);
    return true;
}

// The caller's handle keeps its number after the close. The kernel may give that number to the
// next descriptor opened, so the caller must not use it again.
bool winsock_close_socket(uint32_t& socket_handle) {
    return SocketCalls.close(Fd(socket_handle)) == 0;
}

}  // namespace ravelto
