// SPDX-License-Identifier: MIT
// A wait in the kernel for a UDP socket's next datagram, composed by TUDPSocket.
#pragma once

#include <cstdint>

namespace ravelto {

class TUDPSocket;

class TUDPWait {
  public:
    explicit TUDPWait(TUDPSocket& Socket) : FSocket(Socket) {}

    // Waits until a datagram can be received or the time is up. False only
    // when the wait failed; Readable says whether one is there.
    bool ForData(int32_t TimeoutMicroseconds, bool& Readable);

  private:
    TUDPSocket& FSocket;
};

}  // namespace ravelto
