// SPDX-License-Identifier: MIT
#include "SocketReceiveQueue.h"

#include <linux/sock_diag.h>

#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

bool winsock_set_receive_drops(uint32_t socket_handle, bool enabled) {
    return SetOption(socket_handle, SOL_SOCKET, SO_RXQ_OVFL, enabled ? 1 : 0);
}

bool winsock_get_receive_drops(uint32_t socket_handle, uint32_t& drops) {
    uint32_t info[SK_MEMINFO_VARS]{};
    socklen_t length = sizeof info;
    if (SocketCalls.getsockopt(Fd(socket_handle), SOL_SOCKET, SO_MEMINFO, info, &length) ==
            SOCKET_ERROR ||
        length <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return false;
    drops = info[SK_MEMINFO_DROPS];
    return true;
}

bool winsock_set_receive_buffer(uint32_t socket_handle, int32_t bytes, bool force) {
    return SetOption(socket_handle, SOL_SOCKET, force ? SO_RCVBUFFORCE : SO_RCVBUF, bytes);
}

bool winsock_get_receive_buffer(uint32_t socket_handle, int32_t& bytes) {
    return GetOption(socket_handle, SOL_SOCKET, SO_RCVBUF, bytes);
}

}  // namespace ravelto
