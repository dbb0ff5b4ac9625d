// SPDX-License-Identifier: MIT
// The open UDP socket as the kernel holds it, composed by TUDPSocket: its
// descriptor and the address it is bound to.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace ravelto {

class TUDPSocket;

class TUDPBound {
  public:
    explicit TUDPBound(TUDPSocket& Socket) : FSocket(Socket) {}

    // The address and port the open socket is bound to, network order address,
    // host order port; reports only a failure.
    bool Address(uint32_t& Address, uint16_t& Port);
    // Of either family: an IPv4 socket's address as ::ffff:a.b.c.d.
    bool Address6(in6_addr& Address, uint16_t& Port);
    // The descriptor while the socket is open, for options the component does
    // not carry (a front end's receive timeout); INVALID_SOCKET otherwise.
    uint32_t Handle() const;

  private:
    TUDPSocket& FSocket;
};

}  // namespace ravelto
