// SPDX-License-Identifier: MIT
// An IPv4 or IPv6 address with a port, as one value: what a datagram is sent
// to or came from. Written the way each family is written, "192.0.2.1:7000"
// and "[2001:db8::1]:7000". An IPv4 address that reaches a dual-stack socket
// as ::ffff:a.b.c.d is the IPv4 endpoint, so that both sockets see one peer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace ravelto {

class TEndpoint {
  public:
    // No address at all: neither IsV4 nor IsV6.
    TEndpoint() = default;

    static TEndpoint V4(uint32_t NetworkOrderAddress, uint16_t Port);
    static TEndpoint V6(const in6_addr& Address, uint16_t Port, uint32_t ScopeId = 0);
    // Empty for any family but AF_INET and AF_INET6, or a length too short for it.
    static std::optional<TEndpoint> FromSockaddr(const sockaddr* Address, socklen_t Length);
    static std::optional<TEndpoint> FromSockaddr(const sockaddr_storage& Address);
    static TEndpoint FromSockaddr(const sockaddr_in& Address);
    static TEndpoint FromSockaddr(const sockaddr_in6& Address);

    bool IsV4() const { return FFamily == AF_INET; }
    bool IsV6() const { return FFamily == AF_INET6; }
    bool IsSet() const { return IsV4() || IsV6(); }
    // AF_INET, AF_INET6 or AF_UNSPEC.
    sa_family_t Family() const { return FFamily; }

    uint16_t Port() const { return FPort; }  // host order
    TEndpoint WithPort(uint16_t Port) const;
    // An IPv4 endpoint's address in network order; 0 for any other.
    uint32_t Address_uint32() const;
    // An IPv6 endpoint's address, or an IPv4 one as ::ffff:a.b.c.d.
    in6_addr Address6() const;
    uint32_t ScopeId() const { return FScopeId; }

    // Into Address, for sendto or bind; returns the length to pass, 0 for no address.
    socklen_t ToSockaddr(sockaddr_storage& Address) const;
    // Empty unless IsV4.
    std::optional<sockaddr_in> ToSockaddrIn() const;
    // An IPv4 endpoint as ::ffff:a.b.c.d, for a dual-stack socket; empty when not set.
    std::optional<sockaddr_in6> ToSockaddrIn6() const;

    // "192.0.2.1", "2001:db8::1", "fe80::1%2" (the scope as its index); "" when not set.
    std::string AddressText() const;
    // "192.0.2.1:7000", "[2001:db8::1]:7000"; "" when not set.
    std::string Text() const;

    size_t Hash() const;
    friend bool operator==(const TEndpoint&, const TEndpoint&) = default;

  private:
    sa_family_t FFamily = AF_UNSPEC;
    uint16_t FPort = 0;
    uint32_t FScopeId = 0;
    // An IPv4 address in its first four bytes, the rest zero.
    std::array<uint8_t, 16> FAddress{};
};

std::ostream& operator<<(std::ostream& Stream, const TEndpoint& Endpoint);

}  // namespace ravelto

template <>
struct std::hash<ravelto::TEndpoint> {
    size_t operator()(const ravelto::TEndpoint& Endpoint) const noexcept { return Endpoint.Hash(); }
};
