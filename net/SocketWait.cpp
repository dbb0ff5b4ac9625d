// SPDX-License-Identifier: MIT
#include "SocketWait.h"

#include <errno.h>
#include <poll.h>

#include "SocketRecords.h"
#include "platform/SocketCalls.h"

namespace ravelto {

using namespace socket_records;

bool winsock_wait_readable(uint32_t socket_handle, int64_t timeout_us, bool& readable) {
    readable = false;
    // ppoll skips a negative descriptor and would simply wait out the time.
    if (Fd(socket_handle) < 0) return false;
    if (timeout_us < 0) timeout_us = 0;
    pollfd entry{Fd(socket_handle), POLLIN, 0};
    const timespec timeout{static_cast<time_t>(timeout_us / 1000000),
                           static_cast<long>(timeout_us % 1000000) * 1000};
    const int result = SocketCalls.ppoll(&entry, 1, &timeout, nullptr);
    if (result < 0) return errno == EINTR;
    if (result > 0 && (entry.revents & POLLNVAL) != 0) return false;
    // An error or hang-up on the socket is for the receive to report.
    readable = result > 0;
    return true;
}

}  // namespace ravelto
