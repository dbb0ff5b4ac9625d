// SPDX-License-Identifier: MIT
// A UDP socket that shares its port and hears only its peer, composed by
// TUDPSocket: asked for before Open, connected once open.
#pragma once

#include <cstdint>

namespace ravelto {

class TUDPSocket;

class TUDPPeer {
  public:
    explicit TUDPPeer(TUDPSocket& Socket) : FSocket(Socket) {}

    // Set before Open: SO_REUSEPORT, so that a second socket of this user may
    // share the port (see Connect).
    bool ReUsePort() const { return FReUsePort; }
    void SetReUsePort(bool Value) { FReUsePort = Value; }
    // On the open socket: only the destination's datagrams from now on, which
    // the kernel gives this socket before any other sharing its port.
    bool Connect();

    // The socket's, at Open: false only where asked for and refused.
    bool Apply(uint32_t Socket) const;

  private:
    TUDPSocket& FSocket;
    bool FReUsePort = false;
};

}  // namespace ravelto
