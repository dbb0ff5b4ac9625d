// SPDX-License-Identifier: MIT
// How long --idle=wait lets the receive wait in the kernel. Kept apart from the
// rest of the command line so that the bench measures the very same wait.
#pragma once

#include <cstdint>

namespace ravelto {

// The longest wait; it ends sooner when a request or a warming datagram is due.
inline constexpr int32_t IdleWaitMilliseconds = 10;

}  // namespace ravelto
