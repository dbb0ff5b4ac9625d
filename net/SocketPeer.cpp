// SPDX-License-Identifier: MIT
#include "SocketPeer.h"

#include "SocketIpv6.h"
#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

bool winsock_set_re_use_port(uint32_t socket_handle, int32_t value) {
    return SetOption(socket_handle, SOL_SOCKET, SO_REUSEPORT, value);
}

bool winsock_connect6(uint32_t socket_handle, int32_t family, const in6_addr& address,
                      uint32_t scope_id, uint16_t port) {
    if (family == AF_INET6) {
        sockaddr_in6 Peer{};
        Peer.sin6_family = AF_INET6;
        Peer.sin6_addr = address;
        Peer.sin6_scope_id = scope_id;
        Peer.sin6_port = htons(port);
        return SocketCalls.connect != nullptr &&
               SocketCalls.connect(Fd(socket_handle), reinterpret_cast<sockaddr*>(&Peer),
                                   sizeof Peer) == 0;
    }
    if (!winsock_is_mapped_address(address)) return false;
    sockaddr_in Peer{};
    Peer.sin_family = AF_INET;
    Peer.sin_addr.s_addr = winsock_unmapped_address(address);
    Peer.sin_port = htons(port);
    return SocketCalls.connect != nullptr &&
           SocketCalls.connect(Fd(socket_handle), reinterpret_cast<sockaddr*>(&Peer),
                               sizeof Peer) == 0;
}

}  // namespace ravelto
