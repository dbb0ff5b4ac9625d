// SPDX-License-Identifier: MIT
#include "UDPReceiveQueue.h"

#include "SocketReceiveQueue.h"

namespace ravelto {

bool TUDPReceiveQueue::ReadDrops() {
    uint32_t Drops = 0;
    if (FSocket == INVALID_SOCKET || !winsock_get_receive_drops(FSocket, Drops)) return false;
    FDrops = Drops;
    return true;
}

bool TUDPReceiveQueue::ApplyDrops() const {
    return !FDropsEnabled || winsock_set_receive_drops(FSocket, true);
}

bool TUDPReceiveQueue::RequestBuffer() {
    FBufferBytes = 0;
    if (FBufferRequest <= 0) return true;
    // Past the system's cap where allowed, else up to it.
    return winsock_set_receive_buffer(FSocket, FBufferRequest, true) ||
           winsock_set_receive_buffer(FSocket, FBufferRequest, false);
}

void TUDPReceiveQueue::ReadBuffer() {
    if (FBufferRequest > 0 && !winsock_get_receive_buffer(FSocket, FBufferBytes)) FBufferBytes = 0;
}

}  // namespace ravelto
