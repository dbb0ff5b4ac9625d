// SPDX-License-Identifier: MIT
// The kernel's software stamp of each datagram's departure (SO_TIMESTAMPING),
// queued with the datagram on the socket's error queue; either family.
#pragma once

#include <cstdint>

namespace ravelto {

// each_message: no datagram is stamped unless its send asks for it (a control
// message of winsock_send_messages); false where the kernel cannot.
bool winsock_set_transmit_time(uint32_t socket_handle, bool enabled, bool each_message = false);
// One departure from the error queue without waiting: the datagram as the
// kernel sent it, headers first (its payload is its end), and its stamp
// (CLOCK_REALTIME nanoseconds, stamp_valid false where none came). False when
// the queue is empty or the receive failed.
bool winsock_receive_transmit_time(uint32_t socket_handle, void* buffer, int32_t size,
                                   int32_t& received, bool& stamp_valid, int64_t& stamp_ns);

}  // namespace ravelto
