// SPDX-License-Identifier: MIT
// The counter read as the engine's policies need it: how long until a
// millisecond reading falls due, and a 64-bit microsecond count that does not
// wrap within a test.
#pragma once

#include <cmath>
#include <cstdint>

#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {

// Microseconds until the millisecond reading reaches Target; 0 once it has.
// Without a counter nothing ever falls due.
inline int64_t MicrosecondsUntil(uint32_t Target) {
    if (!TimingAvailable) return INT64_MAX;
    int64_t Count = 0;
    QueryPerformanceCounter(Count);
    const long double Now =
        static_cast<long double>(Count) * 1000.0L / static_cast<long double>(TimingFrequency);
    const long double Reading = std::nearbyint(Now);
    const auto Left =
        static_cast<int32_t>(Target - static_cast<uint32_t>(static_cast<int64_t>(Reading)));
    if (Left <= 0) return 0;
    // The reading is rounded, so it turns to Target half a millisecond early.
    const long double Wait = (Reading + Left - 0.5L - Now) * 1000.0L;
    return Wait <= 0 ? 0 : static_cast<int64_t>(std::ceil(Wait));
}

// 0 without a counter, so that after the first request none falls due on a grid.
inline int64_t CounterMicroseconds() {
    if (!TimingAvailable) return 0;
    int64_t Count = 0;
    QueryPerformanceCounter(Count);
    return static_cast<int64_t>(static_cast<long double>(Count) * 1000000.0L /
                                static_cast<long double>(TimingFrequency));
}

}  // namespace ravelto
