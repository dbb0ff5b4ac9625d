// SPDX-License-Identifier: MIT
#include "UDPBound.h"

#include "SocketIpv6.h"
#include "Unit_TUDPSocket_version_110.h"
#include "easy_winsock_version_11.h"

namespace ravelto {

bool TUDPBound::Address(uint32_t& Address, uint16_t& Port) {
    if (!FSocket.FGetInterfaceAddressPossible) {
        FSocket.ReportHint("Get Bound Address not possible");
        return false;
    }
    if (winsock_get_local_address(FSocket.FSocket, Address) &&
        winsock_get_local_port(FSocket.FSocket, Port))
        return true;
    FSocket.ReportError("Get Bound Address failed");
    return false;
}

bool TUDPBound::Address6(in6_addr& Address6, uint16_t& Port) {
    if (!FSocket.Family().Six()) {
        uint32_t Plain = 0;
        if (!Address(Plain, Port)) return false;
        Address6 = winsock_mapped_address(Plain);
        return true;
    }
    if (!FSocket.FGetInterfaceAddressPossible) {
        FSocket.ReportHint("Get Bound Address not possible");
        return false;
    }
    if (winsock_get_local_address6(FSocket.FSocket, Address6, Port)) return true;
    FSocket.ReportError("Get Bound Address failed");
    return false;
}

uint32_t TUDPBound::Handle() const {
    return FSocket.FSocketHeld ? FSocket.FSocket : INVALID_SOCKET;
}

}  // namespace ravelto
