// SPDX-License-Identifier: MIT
#include "SocketIpv6.h"

#include <cstring>

#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

bool winsock_bind_socket6(const in6_addr& address, uint32_t scope_id, uint16_t port,
                          uint32_t& socket_handle) {
    const sockaddr_in6 record = AddressRecord6(address, scope_id, port);
    return SocketCalls.bind(Fd(socket_handle), reinterpret_cast<const sockaddr*>(&record),
                            sizeof record) >= 0;
}

bool winsock_get_local_address6(uint32_t socket_handle, in6_addr& address, uint16_t& port) {
    sockaddr_in6 record{};
    socklen_t length = sizeof record;
    if (SocketCalls.getsockname(Fd(socket_handle), reinterpret_cast<sockaddr*>(&record), &length) !=
            0 ||
        record.sin6_family != AF_INET6)
        return false;
    address = record.sin6_addr;
    port = ntohs(record.sin6_port);
    return true;
}

bool winsock_set_v6_only(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, IPPROTO_IPV6, IPV6_V6ONLY, value);
}

bool winsock_get_v6_only(uint32_t socket_handle, int32_t& value) {
    return GetOption(socket_handle, IPPROTO_IPV6, IPV6_V6ONLY, value);
}

bool winsock_resolve_address6(const std::string& text, int32_t family, in6_addr& address,
                              uint32_t& scope_id) {
    if (text.find('\0') != std::string::npos) return false;
    if (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC) return false;
    in6_addr numeric{};
    if (family != AF_INET && SocketCalls.inet_pton(AF_INET6, text.c_str(), &numeric) == 1) {
        address = numeric;
        scope_id = 0;
        return true;
    }
    if (family != AF_INET6) {
        // inet_addr gives all ones for this text and for text it cannot read alike.
        const bool broadcast = text == "255.255.255.255";
        const in_addr_t plain = broadcast ? INADDR_BROADCAST : SocketCalls.inet_addr(text.c_str());
        if (broadcast || plain != INADDR_NONE) {
            address = winsock_mapped_address(plain);
            scope_id = 0;
            return true;
        }
    }
    // Names, and a numeric address with its scope ("fe80::1%eth0"), which only
    // getaddrinfo reads.
    sockaddr_in6 found{};
    if (!SocketCalls.lookup_host(text.c_str(), family, found)) return false;
    address = found.sin6_addr;
    scope_id = found.sin6_scope_id;
    return true;
}

bool winsock_send6(uint32_t socket_handle, const in6_addr& address, uint32_t scope_id,
                   uint16_t port, const void* buffer, int32_t length) {
    if (length < 0 || IsUnspecified6(address)) return false;
    const sockaddr_in6 record = AddressRecord6(address, scope_id, port);
    return SocketCalls.sendto(Fd(socket_handle), buffer, static_cast<size_t>(length), 0,
                              reinterpret_cast<const sockaddr*>(&record),
                              sizeof record) != SOCKET_ERROR;
}

in6_addr winsock_mapped_address(uint32_t address) {
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xFF;
    mapped.s6_addr[11] = 0xFF;
    std::memcpy(&mapped.s6_addr[12], &address, sizeof address);
    return mapped;
}

bool winsock_is_mapped_address(const in6_addr& address) {
    return IN6_IS_ADDR_V4MAPPED(&address);
}

uint32_t winsock_unmapped_address(const in6_addr& address) {
    if (!winsock_is_mapped_address(address)) return 0;
    uint32_t plain = 0;
    std::memcpy(&plain, &address.s6_addr[12], sizeof plain);
    return plain;
}

}  // namespace ravelto
