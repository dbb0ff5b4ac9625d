// SPDX-License-Identifier: MIT
#include "SocketTransmitStamps.h"

#include <linux/net_tstamp.h>

#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

bool winsock_set_transmit_time(uint32_t socket_handle, bool enabled, bool each_message) {
    // The filter keeps the kernel's own record off received datagrams, whose
    // stamp SO_TIMESTAMPNS gives; a kernel without it gets the rest alone.
    constexpr int32_t Flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // SOF_TIMESTAMPING_OPT_RX_FILTER, newer than some headers.
    constexpr int32_t OptRxFilter = 1 << 17;
    if (!enabled) return SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPING, 0);
    // Only reporting on the socket; a kernel that knows the filter takes the
    // stamping flags from each send's control message too.
    if (each_message)
        return SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPING,
                         SOF_TIMESTAMPING_SOFTWARE | OptRxFilter);
    return SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPING, Flags | OptRxFilter) ||
           SetOption(socket_handle, SOL_SOCKET, SO_TIMESTAMPING, Flags);
}

bool winsock_receive_transmit_time(uint32_t socket_handle, void* buffer, int32_t size,
                                   int32_t& received, bool& stamp_valid, int64_t& stamp_ns) {
    received = 0;
    stamp_valid = false;
    if (size < 0) return false;
    iovec data{buffer, static_cast<size_t>(size)};
    alignas(cmsghdr) char control[TransmitControlSize];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t result =
        SocketCalls.recvmsg(Fd(socket_handle), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (result < 0) return false;
    received = static_cast<int32_t>(result);
    ReadTransmitStamp(message, sizeof control, stamp_valid, stamp_ns);
    return true;
}

}  // namespace ravelto
