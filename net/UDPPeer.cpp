// SPDX-License-Identifier: MIT
#include "UDPPeer.h"

#include "SocketPeer.h"
#include "Unit_TUDPSocket_version_110.h"

namespace ravelto {

bool TUDPPeer::Apply(uint32_t Socket) const {
    return !FReUsePort || winsock_set_re_use_port(Socket, 1);
}

bool TUDPPeer::Connect() {
    if (!FSocket.FSocketHeld) return false;
    const TUDPFamily& Family = FSocket.Family();
    if (winsock_connect6(FSocket.FSocket, Family.Value(), Family.DestAddress6(),
                         Family.DestScopeId(), FSocket.FDestPort))
        return true;
    FSocket.ReportHint("winsock_connect failed");
    return false;
}

}  // namespace ravelto
