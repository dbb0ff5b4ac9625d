// SPDX-License-Identifier: MIT
// Many datagrams in one call each way (recvmmsg, sendmmsg), on a socket of
// either family: addresses in their IPv6 form, an IPv4 one as ::ffff:a.b.c.d.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "SocketArrival.h"

namespace ravelto {

constexpr int32_t WinsockBatchMost = 64;

struct winsock_datagram {
    uint8_t data[32];
    int32_t received = 0;  // the datagram's real length, which may exceed data
    in6_addr source{};
    uint32_t source_scope = 0;
    uint16_t source_port = 0;
    winsock_arrival arrival;
};
// Up to count (at most WinsockBatchMost) waiting datagrams without waiting:
// how many came, 0 when none or the receive failed.
int32_t winsock_receive_messages(uint32_t socket_handle, int32_t family, winsock_datagram* batch,
                                 int32_t count);

struct winsock_departure {
    alignas(8) uint8_t data[256];  // the datagram as sent, headers first
    int32_t received = 0;
    bool stamp_valid = false;
    int64_t stamp_ns = 0;
};
// Up to count (at most WinsockBatchMost) departures from the error queue, as
// winsock_receive_transmit_time takes one; how many came.
int32_t winsock_receive_transmit_times(uint32_t socket_handle, winsock_departure* batch,
                                       int32_t count);

struct winsock_outgoing {
    in6_addr address{};
    uint32_t scope_id = 0;
    uint16_t port = 0;
    const void* buffer = nullptr;
    int32_t length = 0;
    bool stamp = false;  // its departure stamped (SOF_TIMESTAMPING_TX_SOFTWARE)
};
// Each datagram to its own address; sent[i] says whether it left. A datagram
// to the unspecified address, or of a family the socket does not speak, is
// refused as a send error and the rest still go.
void winsock_send_messages(uint32_t socket_handle, int32_t family, const winsock_outgoing* batch,
                           int32_t count, bool* sent);

}  // namespace ravelto
