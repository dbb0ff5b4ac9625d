// SPDX-License-Identifier: MIT
#include "Endpoint.h"

#include <arpa/inet.h>

#include <cstring>

namespace ravelto {

// Converts between socket address structures, text and a single endpoint value. Both families meet
// in V4 and V6, which the FromSockaddr overloads call after turning the port into host order; the
// address bytes stay in network order throughout. V6 hands mapped addresses on to V4, so one IPv4
// peer has one representation, and equality and Hash can work on the plain fields. The way out
// goes through ToSockaddrIn and ToSockaddrIn6, which turn the port back.
TEndpoint TEndpoint::V4(uint32_t NetworkOrderAddress, uint16_t Port) {
    TEndpoint Endpoint;
    Endpoint.FFamily = AF_INET;
    Endpoint.FPort = Port;
    std::memcpy(Endpoint.FAddress.data(), &NetworkOrderAddress, sizeof NetworkOrderAddress);
    return Endpoint;
}

TEndpoint TEndpoint::V6(const in6_addr& Address, uint16_t Port, uint32_t ScopeId) {
    if (IN6_IS_ADDR_V4MAPPED(&Address)) {
        uint32_t V4Address = 0;
        std::memcpy(&V4Address, Address.s6_addr + 12, sizeof V4Address);
        return V4(V4Address, Port);
    }
    TEndpoint Endpoint;
    Endpoint.FFamily = AF_INET6;
    Endpoint.FPort = Port;
    Endpoint.FScopeId = ScopeId;
    std::memcpy(Endpoint.FAddress.data(), Address.s6_addr, sizeof Address.s6_addr);
    return Endpoint;
}

std::optional<TEndpoint> TEndpoint::FromSockaddr(const sockaddr* Address, socklen_t Length) {
    // The length must cover the family field before that field may be read.
    if (Address == nullptr || Length < static_cast<socklen_t>(sizeof(sa_family_t)))
        return std::nullopt;
    // Copied out: the caller's buffer need not be aligned for either struct.
    if (Address->sa_family == AF_INET && Length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in V4Address{};
        std::memcpy(&V4Address, Address, sizeof V4Address);
        return FromSockaddr(V4Address);
    }
    if (Address->sa_family == AF_INET6 && Length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 V6Address{};
        std::memcpy(&V6Address, Address, sizeof V6Address);
        return FromSockaddr(V6Address);
    }
    return std::nullopt;
}

// Passes the full storage size, which is large enough for both structures, so the family alone
// decides the result.
std::optional<TEndpoint> TEndpoint::FromSockaddr(const sockaddr_storage& Address) {
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
}

TEndpoint TEndpoint::FromSockaddr(const sockaddr_in& Address) {
    return V4(Address.sin_addr.s_addr, ntohs(Address.sin_port));
}

TEndpoint TEndpoint::FromSockaddr(const sockaddr_in6& Address) {
    return V6(Address.sin6_addr, ntohs(Address.sin6_port), Address.sin6_scope_id);
}

TEndpoint TEndpoint::WithPort(uint16_t Port) const {
    TEndpoint Endpoint = *this;
    Endpoint.FPort = Port;
    return Endpoint;
}

uint32_t TEndpoint::Address_uint32() const {
    uint32_t Address = 0;
    if (IsV4()) std::memcpy(&Address, FAddress.data(), sizeof Address);
    return Address;
}

in6_addr TEndpoint::Address6() const {
    in6_addr Address{};
    if (IsV6()) {
        std::memcpy(Address.s6_addr, FAddress.data(), sizeof Address.s6_addr);
    } else if (IsV4()) {
        // Builds the mapped form: ten zero bytes, two of 0xff, then the IPv4 address. An unset
        // endpoint falls past both branches and yields the all-zero address.
        Address.s6_addr[10] = 0xff;
        Address.s6_addr[11] = 0xff;
        std::memcpy(Address.s6_addr + 12, FAddress.data(), 4);
    }
    return Address;
}

socklen_t TEndpoint::ToSockaddr(sockaddr_storage& Address) const {
    // Cleared first, so an unset endpoint leaves AF_UNSPEC behind along with the returned 0.
    Address = {};
    if (const auto V4Address = ToSockaddrIn()) {
        std::memcpy(&Address, &*V4Address, sizeof *V4Address);
        return sizeof *V4Address;
    }
    if (IsV6()) {
        // The dereference relies on the IsV6 test above: ToSockaddrIn6 is empty only for an unset
        // endpoint.
        const sockaddr_in6 V6Address = *ToSockaddrIn6();
        std::memcpy(&Address, &V6Address, sizeof V6Address);
        return sizeof V6Address;
    }
    return 0;
}

std::optional<sockaddr_in> TEndpoint::ToSockaddrIn() const {
    if (!IsV4()) return std::nullopt;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(FPort);
    Address.sin_addr.s_addr = Address_uint32();
    return Address;
}

std::optional<sockaddr_in6> TEndpoint::ToSockaddrIn6() const {
    if (!IsSet()) return std::nullopt;
    sockaddr_in6 Address{};
    Address.sin6_family = AF_INET6;
    Address.sin6_port = htons(FPort);
    Address.sin6_addr = Address6();
    Address.sin6_scope_id = FScopeId;
    return Address;
}

std::string TEndpoint::AddressText() const {
    char Text[INET6_ADDRSTRLEN] = {};
    // inet_ntop reads as many bytes as the family needs, so for IPv4 it takes the first four.
    if (!IsSet() || inet_ntop(FFamily, FAddress.data(), Text, sizeof Text) == nullptr) return {};
    std::string Result = Text;
    if (IsV6() && FScopeId != 0) Result += "%" + std::to_string(FScopeId);
    return Result;
}

std::string TEndpoint::Text() const {
    if (!IsSet()) return {};
    const std::string Port = ":" + std::to_string(FPort);
    // The brackets keep the port's colon apart from those inside an IPv6 address.
    return IsV6() ? "[" + AddressText() + "]" + Port : AddressText() + Port;
}

// Equal endpoints must hash alike, so a field added to the class and its comparison may be mixed
// in here, but nothing that equality ignores.
size_t TEndpoint::Hash() const {
    // FNV-1a over every field: the fields are all the value there is.
    uint64_t Value = 14695981039346656037ull;
    const auto Mix = [&Value](uint8_t Byte) {
        Value ^= Byte;
        Value *= 1099511628211ull;
    };
    Mix(static_cast<uint8_t>(FFamily));
    Mix(static_cast<uint8_t>(FPort));
    // Bytes go in by shifting, low one first, so the result does not depend on the machine's byte
    // order: port 7000, 0x1B58, gives 0x58 and then 0x1B.
    Mix(static_cast<uint8_t>(FPort >> 8));
    for (int Shift = 0; Shift < 32; Shift += 8) Mix(static_cast<uint8_t>(FScopeId >> Shift));
    for (const uint8_t Byte : FAddress) Mix(Byte);
    return static_cast<size_t>(Value);
}

std::ostream& operator<<(std::ostream& Stream, const TEndpoint& Endpoint) {
    return Stream << (Endpoint.IsSet() ? Endpoint.Text() : std::string("(no address)"));
}

}  // namespace ravelto
