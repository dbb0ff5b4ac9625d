// Whether a timeout has elapsed between two wrapping 32-bit readings.
#pragma once

#include <cstdint>

namespace ravelto {

bool TimeoutElapsed(uint32_t Start, uint32_t Now, uint32_t Timeout);

}  // namespace ravelto
