// SPDX-License-Identifier: MIT
#include "UDPFamily.h"

#include <arpa/inet.h>

#include "SocketArrival.h"
#include "SocketIpv6.h"
#include "Unit_TUDPSocket_version_110.h"

namespace ravelto {

void TUDPFamily::SetDestAddress6(const in6_addr& Value, uint32_t ScopeId) {
    FDestAddress6 = Value;
    FDestScopeId = ScopeId;
    FSocket.FDestAddress = winsock_unmapped_address(Value);
}

void TUDPFamily::SetInterfaceAddress6(const in6_addr& Value, uint32_t ScopeId) {
    FInterfaceAddress6 = Value;
    FInterfaceScopeId = ScopeId;
    FSocket.FInterfaceAddress = winsock_unmapped_address(Value);
}

TEndpoint TUDPFamily::DestEndpoint() const {
    return TEndpoint::V6(FDestAddress6, FSocket.FDestPort, FDestScopeId);
}

void TUDPFamily::SetDestEndpoint(const TEndpoint& Value) {
    SetDestAddress6(Value.Address6(), Value.ScopeId());
    FSocket.FDestPort = Value.Port();
}

TEndpoint TUDPFamily::SourceEndpoint() const {
    return TEndpoint::V6(FSourceAddress6, FSocket.FSourcePort, FSourceScopeId);
}

bool TUDPFamily::ApplyV6Only(uint32_t Socket) const {
    // Set either way, so that the system's default (bindv6only) decides nothing.
    return winsock_set_v6_only(Socket, FDualStack ? 0 : 1);
}

bool TUDPFamily::Bind(uint32_t& Socket) const {
    return winsock_bind_socket6(FInterfaceAddress6, FInterfaceScopeId, FSocket.FInterfacePort,
                                Socket);
}

bool TUDPFamily::Send(const void* Data, int32_t Length) const {
    return winsock_send6(FSocket.FSocket, FDestAddress6, FDestScopeId, FSocket.FDestPort, Data,
                         Length);
}

bool TUDPFamily::Receive(void* Buffer, int32_t Capacity, int32_t& Count, winsock_arrival& Arrival) {
    const bool Received =
        winsock_receive_message6(FSocket.FSocket, Buffer, Capacity, Count, FSourceAddress6,
                                 FSourceScopeId, FSocket.FSourcePort, Arrival);
    if (Received) FSocket.FSourceAddress = winsock_unmapped_address(FSourceAddress6);
    return Received;
}

void TUDPFamily::DestFollows() {
    FDestAddress6 = winsock_mapped_address(FSocket.FDestAddress);
    FDestScopeId = 0;
}

void TUDPFamily::InterfaceFollows() {
    FInterfaceAddress6 = winsock_mapped_address(FSocket.FInterfaceAddress);
    FInterfaceScopeId = 0;
}

void TUDPFamily::SourceFollows() {
    FSourceAddress6 = winsock_mapped_address(FSocket.FSourceAddress);
    FSourceScopeId = 0;
}

void TUDPFamily::SetSource(const in6_addr& Address, uint32_t ScopeId) {
    FSourceAddress6 = Address;
    FSourceScopeId = ScopeId;
    FSocket.FSourceAddress = winsock_unmapped_address(Address);
}

void TUDPFamily::SetAddressPair(uint32_t& Field, in6_addr& Field6, uint32_t& ScopeId,
                                const std::string& Value, bool EmptyIsAny, const char* Succeeded,
                                const char* Failed) {
    if (EmptyIsAny && Value.empty()) {
        Field6 = in6_addr{};
        ScopeId = 0;
        Field = 0;
        return;
    }
    // A dual-stack socket sends to either family, an IPv6 only one to IPv6.
    if (winsock_resolve_address6(Value, FDualStack ? AF_UNSPEC : AF_INET6, Field6, ScopeId)) {
        Field = winsock_unmapped_address(Field6);
        FSocket.ReportSuccess(Succeeded);
    } else {
        FSocket.ReportError(Failed);
    }
}

std::string TUDPFamily::AddressText6(const in6_addr& Address, const char* Succeeded,
                                     const char* Failed) {
    if (winsock_is_mapped_address(Address))
        return FSocket.AddressText(winsock_unmapped_address(Address), Succeeded, Failed);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &Address, text, sizeof text) == nullptr) {
        FSocket.ReportError(Failed);
        return std::string();
    }
    FSocket.ReportSuccess(Succeeded);
    return text;
}

std::string TUDPFamily::InterfaceAddress() {
    uint16_t Port = 0;
    if (!FSocket.FGetInterfaceAddressPossible) {
        FSocket.ReportHint("Get Local Interface Address, part 1 not possible");
    } else if (winsock_get_local_address6(FSocket.FSocket, FInterfaceAddress6, Port)) {
        FSocket.FInterfaceAddress = winsock_unmapped_address(FInterfaceAddress6);
        FSocket.ReportSuccess("Get Local Interface Address, part 1 succeeded");
    } else {
        FSocket.ReportError("Get Local Interface Address, part 1 failed");
    }
    return AddressText6(FInterfaceAddress6, "Get Local Interface Address, part 2 succeeded",
                        "Get Local Interface Address, part 2 failed");
}

bool TUDPFamily::ReadInterfacePort() {
    in6_addr Bound{};
    return winsock_get_local_address6(FSocket.FSocket, Bound, FSocket.FInterfacePort);
}

void TUDPFamily::SetInterfaceAddress(const std::string& Value) {
    SetAddressPair(FSocket.FInterfaceAddress, FInterfaceAddress6, FInterfaceScopeId, Value, true,
                   "Set Local Interface Address succeeded", "Set Local Interface Address failed");
}

void TUDPFamily::SetDestAddress(const std::string& Value) {
    SetAddressPair(FSocket.FDestAddress, FDestAddress6, FDestScopeId, Value, false,
                   "Set Destination Address succeeded", "Set Destination Address failed");
}

std::string TUDPFamily::SourceAddress() {
    return AddressText6(FSourceAddress6, "Get Source Address succeeded",
                        "Get Source Address failed");
}

std::string TUDPFamily::DestAddress() {
    return AddressText6(FDestAddress6, "Get Destination Address succeeded",
                        "Get Destination Address failed");
}

}  // namespace ravelto
