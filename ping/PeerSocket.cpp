// SPDX-License-Identifier: MIT
#include "PeerSocket.h"

#include <netinet/in.h>

#include <string>

#include "net/IcmpErrors.h"

namespace ravelto {

void TPeerSocket::Open(TUDPSocket& Shared, const TEndpoint& Dest, bool IcmpErrors) {
    in6_addr Bound{};
    uint16_t Port = 0;
    if (!Shared.BoundAddress6(Bound, Port) || Port == 0 || Dest.Port() == 0) return;
    auto Peer = std::make_unique<TUDPSocket>(nullptr);
    Peer->SetFamily(Shared.Family());
    Peer->SetDualStack(Shared.DualStack());
    Peer->SetBlocking(Shared.Blocking());
    Peer->SetInterfaceAddress6(Bound);
    Peer->SetInterfacePort(std::to_string(Port));
    Peer->Arrival().SetTimeEnabled(Shared.Arrival().TimeEnabled());
    Peer->SetReUsePort(true);
    Peer->SetDestEndpoint(Dest);
    if (!Peer->Open() || !Peer->Connect()) {
        Peer->Close();
        return;
    }
    if (IcmpErrors) winsock_set_icmp_errors(Peer->SocketHandle(), Peer->Family(), true);
    FSocket = std::move(Peer);
}

void TPeerSocket::Close() {
    if (!FSocket) return;
    FSocket->Close();
    FSocket.reset();
}

}  // namespace ravelto
