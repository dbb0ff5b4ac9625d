// SPDX-License-Identifier: MIT
// A UDP socket's receive queue, composed by TUDPSocket: the buffer asked for
// and the one granted, and the datagrams the queue dropped for want of room.
#pragma once

#include <cstdint>

#include "SocketArrival.h"
#include "easy_winsock_version_11.h"

namespace ravelto {

class TUDPReceiveQueue {
  public:
    // Set before Open: each datagram brings the number the socket has dropped
    // for want of room so far (SO_RXQ_OVFL). Drops is the last such number
    // seen; ReadDrops asks the kernel for it at any time the socket is held.
    bool DropsEnabled() const { return FDropsEnabled; }
    void SetDropsEnabled(bool Value) { FDropsEnabled = Value; }
    uint32_t Drops() const { return FDrops; }
    bool ReadDrops();
    // Set before Open: the receive buffer asked for (0: the system's default),
    // past net.core.rmem_max where the process may (CAP_NET_ADMIN). After Open,
    // BufferBytes is what the kernel granted (it counts twice what is asked
    // for, the half being its own overhead).
    void SetBufferRequest(int32_t Bytes) { FBufferRequest = Bytes; }
    int32_t BufferBytes() const { return FBufferBytes; }

    // The socket's steps, in the order Open takes them. Each Apply is false
    // only where the option was asked for and refused.
    void Held(uint32_t Socket) { FSocket = Socket; }
    void Released() { FSocket = INVALID_SOCKET; }
    bool ApplyDrops() const;
    bool RequestBuffer();
    void ReadBuffer();
    void Seen(const winsock_arrival& Arrival) {
        if (Arrival.drops_valid) FDrops = Arrival.drops;
    }

  private:
    uint32_t FSocket = INVALID_SOCKET;
    bool FDropsEnabled = false;
    uint32_t FDrops = 0;
    int32_t FBufferRequest = 0;
    int32_t FBufferBytes = 0;
};

}  // namespace ravelto
