// SPDX-License-Identifier: MIT
#include "PeerSocket.h"

#include <netinet/in.h>

#include <string>

#include "net/IcmpErrors.h"

namespace ravelto {

void TPeerSocket::Open(TUDPSocket& Shared, const TEndpoint& Dest, bool IcmpErrors) {
    in6_addr Bound{};
    uint16_t Port = 0;
    if (!Shared.Bound().Address6(Bound, Port) || Port == 0 || Dest.Port() == 0) return;
    auto Peer = std::make_unique<TUDPSocket>(nullptr);
    Peer->Family().Set(Shared.Family().Value());
    Peer->Family().SetDualStack(Shared.Family().DualStack());
    Peer->SetBlocking(Shared.Blocking());
    Peer->Family().SetInterfaceAddress6(Bound);
    Peer->SetInterfacePort(std::to_string(Port));
    Peer->Arrival().SetTimeEnabled(Shared.Arrival().TimeEnabled());
    Peer->Peer().SetReUsePort(true);
    Peer->Family().SetDestEndpoint(Dest);
    if (!Peer->Open() || !Peer->Peer().Connect()) {
        Peer->Close();
        return;
    }
    if (IcmpErrors) winsock_set_icmp_errors(Peer->Bound().Handle(), Peer->Family().Value(), true);
    FSocket = std::move(Peer);
}

void TPeerSocket::Close() {
    if (!FSocket) return;
    FSocket->Close();
    FSocket.reset();
}

}  // namespace ravelto
