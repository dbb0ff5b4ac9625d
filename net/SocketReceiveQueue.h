// SPDX-License-Identifier: MIT
// The socket's receive queue: its size, and the datagrams it dropped for want of room.
#pragma once

#include <cstdint>

namespace ravelto {

// SO_RXQ_OVFL: each datagram tells how many the socket has dropped so far.
bool winsock_set_receive_drops(uint32_t socket_handle, bool enabled);
// The kernel's count of the datagrams the socket dropped (SO_MEMINFO), any time.
bool winsock_get_receive_drops(uint32_t socket_handle, uint32_t& drops);
// SO_RCVBUF, or with force SO_RCVBUFFORCE, which may pass net.core.rmem_max
// (CAP_NET_ADMIN); the kernel doubles what is asked for. The get reads back
// what the socket holds.
bool winsock_set_receive_buffer(uint32_t socket_handle, int32_t bytes, bool force);
bool winsock_get_receive_buffer(uint32_t socket_handle, int32_t& bytes);

}  // namespace ravelto
