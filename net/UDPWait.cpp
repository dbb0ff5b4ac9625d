// SPDX-License-Identifier: MIT
#include "UDPWait.h"

#include "SocketWait.h"
#include "Unit_TUDPSocket_version_110.h"

namespace ravelto {

bool TUDPWait::ForData(int32_t TimeoutMicroseconds, bool& Readable) {
    Readable = false;
    if (!FSocket.FReceivePossible) {
        FSocket.ReportHint("winsock_wait_readable not possible");
        return false;
    }
    if (winsock_wait_readable(FSocket.FSocket, TimeoutMicroseconds, Readable)) return true;
    FSocket.ReportError("winsock_wait_readable failed");
    return false;
}

}  // namespace ravelto
