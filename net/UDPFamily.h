// SPDX-License-Identifier: MIT
// A UDP socket's address family, composed by TUDPSocket: IPv4 unless asked for
// IPv6, each address also in its IPv6 form, the endpoints of either family,
// and the family's own steps where the socket's IPv4 ones stand.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "Endpoint.h"

namespace ravelto {

class TUDPSocket;
struct winsock_arrival;

class TUDPFamily {
  public:
    explicit TUDPFamily(TUDPSocket& Socket) : FSocket(Socket) {}

    // AF_INET (the default) or AF_INET6; set before Open and before the
    // addresses, whose texts are then read for the family. With DualStack an
    // IPv6 socket takes IPv4 datagrams too, their peers as ::ffff:a.b.c.d;
    // without it, it takes only IPv6 ones.
    int32_t Value() const { return FFamily; }
    bool Six() const { return FFamily == AF_INET6; }
    void Set(int32_t Value) { FFamily = Value == AF_INET6 ? AF_INET6 : AF_INET; }
    bool DualStack() const { return FDualStack; }
    void SetDualStack(bool Value) { FDualStack = Value; }

    // Every address also in its IPv6 form, whatever the family, an IPv4 one as
    // ::ffff:a.b.c.d, kept the same as the socket's 32-bit one: setting either
    // sets both (an address that is no IPv4 one leaves 0 in the 32-bit form).
    const in6_addr& DestAddress6() const { return FDestAddress6; }
    uint32_t DestScopeId() const { return FDestScopeId; }
    void SetDestAddress6(const in6_addr& Value, uint32_t ScopeId = 0);
    const in6_addr& SourceAddress6() const { return FSourceAddress6; }
    uint32_t SourceScopeId() const { return FSourceScopeId; }
    const in6_addr& InterfaceAddress6() const { return FInterfaceAddress6; }
    void SetInterfaceAddress6(const in6_addr& Value, uint32_t ScopeId = 0);
    // The destination and the last datagram's source as endpoints, either family.
    TEndpoint DestEndpoint() const;
    void SetDestEndpoint(const TEndpoint& Value);
    TEndpoint SourceEndpoint() const;

    // The socket's steps for an IPv6 socket, each where its IPv4 one stands.
    // The 32-bit forms follow the IPv6 ones and back.
    bool ApplyV6Only(uint32_t Socket) const;
    bool Bind(uint32_t& Socket) const;
    bool Send(const void* Data, int32_t Length) const;
    bool Receive(void* Buffer, int32_t Capacity, int32_t& Count, winsock_arrival& Arrival);
    void DestFollows();
    void InterfaceFollows();
    void SourceFollows();
    void SetSource(const in6_addr& Address, uint32_t ScopeId);
    std::string InterfaceAddress();
    bool ReadInterfacePort();
    void SetInterfaceAddress(const std::string& Value);
    void SetDestAddress(const std::string& Value);
    std::string SourceAddress();
    std::string DestAddress();

  private:
    // The family's text of an address field, both forms kept alike.
    void SetAddressPair(uint32_t& Field, in6_addr& Field6, uint32_t& ScopeId,
                        const std::string& Value, bool EmptyIsAny, const char* Succeeded,
                        const char* Failed);
    std::string AddressText6(const in6_addr& Address, const char* Succeeded, const char* Failed);

    TUDPSocket& FSocket;
    int32_t FFamily = AF_INET;
    bool FDualStack = false;
    in6_addr FInterfaceAddress6{};
    uint32_t FInterfaceScopeId = 0;
    in6_addr FDestAddress6{};
    uint32_t FDestScopeId = 0;
    in6_addr FSourceAddress6{};
    uint32_t FSourceScopeId = 0;
};

}  // namespace ravelto
