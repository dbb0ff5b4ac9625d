// SPDX-License-Identifier: MIT
// Sends from a chosen address of this host, composed by TUDPSocket: a reply
// must leave from the address its request arrived at.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace ravelto {

class TUDPSocket;

class TUDPSendFrom {
  public:
    explicit TUDPSendFrom(TUDPSocket& Socket) : FSocket(Socket) {}

    // Sends to the destination from the given address of this host, as Send
    // does and with its reports; 0 behaves as Send.
    bool Send(const void* Data, int32_t Length, uint32_t SourceAddress);
    // The same with an address of either family (IPv4 as ::ffff:a.b.c.d);
    // the unspecified address behaves as Send.
    bool Send6(const void* Data, int32_t Length, const in6_addr& SourceAddress);

  private:
    bool Sent(bool Value);

    TUDPSocket& FSocket;
};

}  // namespace ravelto
