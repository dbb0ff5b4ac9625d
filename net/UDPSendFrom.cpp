// SPDX-License-Identifier: MIT
#include "UDPSendFrom.h"

#include "SocketIpv6.h"
#include "SocketSendFrom.h"
#include "Unit_TUDPSocket_version_110.h"

namespace ravelto {

bool TUDPSendFrom::Sent(bool Value) {
    if (Value)
        FSocket.ReportSuccess("winsock_send succeeded");
    else
        FSocket.ReportHint("winsock_send failed");
    return Value;
}

bool TUDPSendFrom::Send(const void* Data, int32_t Length, uint32_t SourceAddress) {
    if (!FSocket.FSendPossible) {
        FSocket.ReportHint("winsock_send not possible");
        return false;
    }
    if (FSocket.Family().Six()) return Send6(Data, Length, winsock_mapped_address(SourceAddress));
    return Sent(winsock_send_from(FSocket.FSocket, AF_INET, FSocket.FDestAddress, FSocket.FDestPort,
                                  SourceAddress, Data, Length));
}

bool TUDPSendFrom::Send6(const void* Data, int32_t Length, const in6_addr& SourceAddress) {
    if (!FSocket.FSendPossible) {
        FSocket.ReportHint("winsock_send not possible");
        return false;
    }
    const TUDPFamily& Family = FSocket.Family();
    if (Family.Six())
        return Sent(winsock_send_from6(FSocket.FSocket, Family.DestAddress6(), Family.DestScopeId(),
                                       FSocket.FDestPort, SourceAddress, 0, Data, Length));
    // An IPv4 socket can answer only from an IPv4 address, or from the route's.
    const bool Any = IN6_IS_ADDR_UNSPECIFIED(&SourceAddress);
    return Sent((Any || winsock_is_mapped_address(SourceAddress)) &&
                winsock_is_mapped_address(Family.DestAddress6()) &&
                winsock_send_from(FSocket.FSocket, AF_INET, FSocket.FDestAddress, FSocket.FDestPort,
                                  winsock_unmapped_address(SourceAddress), Data, Length));
}

}  // namespace ravelto
