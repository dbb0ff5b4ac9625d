// SPDX-License-Identifier: MIT
// A wait in the kernel for a datagram, finer than the scheduler's tick (ppoll).
#pragma once

#include <cstdint>

namespace ravelto {

// Waits until a datagram can be read or timeout_us has passed; false only when
// the wait itself failed (an interrupting signal is not a failure).
bool winsock_wait_readable(uint32_t socket_handle, int64_t timeout_us, bool& readable);

}  // namespace ravelto
