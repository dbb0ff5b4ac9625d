// SPDX-License-Identifier: MIT
// Whether a timeout has elapsed between two wrapping 32-bit readings.
#pragma once

#include <cstdint>

#include "UnitTiming_version_0_7.h"

namespace ravelto {

// Inline: the ping loop asks on every pass.
inline bool TimeoutElapsed(uint32_t Start, uint32_t Now, uint32_t Timeout) {
    return TimingDifference(Start, Now) >= static_cast<int64_t>(Timeout);
}

}  // namespace ravelto
