// SPDX-License-Identifier: MIT
// How long --idle=wait lets the receive wait in the kernel. Kept apart from the
// rest of the command line so that the bench measures the very same wait.
#pragma once

#include <cstdint>

namespace ravelto {

// Short against the one-second cadence: a request goes out at most this late.
inline constexpr int32_t IdleWaitMilliseconds = 10;

}  // namespace ravelto
