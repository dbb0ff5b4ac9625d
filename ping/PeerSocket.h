// SPDX-License-Identifier: MIT
// A requester's second socket for its destination's replies: on the same
// port (SO_REUSEPORT on both) and connected to the destination, which the
// kernel then gives the destination's datagrams first, so that a flood from
// anywhere else fills only the other socket's queue.
#pragma once

#include <memory>

#include "net/Endpoint.h"
#include "net/Unit_TUDPSocket_version_110.h"

namespace ravelto {

class TPeerSocket {
  public:
    // Once Shared is open, bound and holding the destination. Where the
    // second socket cannot be had, there is none and the test runs on one.
    void Open(TUDPSocket& Shared, const TEndpoint& Dest, bool IcmpErrors);
    void Close();
    // nullptr while there is none.
    TUDPSocket* Socket() const { return FSocket.get(); }

  private:
    std::unique_ptr<TUDPSocket> FSocket;
};

}  // namespace ravelto
