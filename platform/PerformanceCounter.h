// SPDX-License-Identifier: MIT
// The high-resolution counter: CLOCK_MONOTONIC in nanoseconds, frequency 1e9.
#pragma once

#include <time.h>

#include <cstdint>

#include "Swappable.h"

namespace ravelto {

struct TPerformanceCounter {
    bool (*QueryPerformanceFrequency)(int64_t& Frequency);
    bool (*QueryPerformanceCounter)(int64_t& Count);
};

extern TPerformanceCounter PerformanceCounter;
extern const TPerformanceCounter RealPerformanceCounter;

using TScopedPerformanceCounter = TScopedSwap<TPerformanceCounter>;

// The real counter, which RealPerformanceCounter holds.
inline bool MonotonicCounter(int64_t& Count) {
    timespec now{};
    const bool ok = clock_gettime(CLOCK_MONOTONIC, &now) == 0;
    Count = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return ok;
}

inline bool QueryPerformanceFrequency(int64_t& Frequency) {
    return PerformanceCounter.QueryPerformanceFrequency(Frequency);
}
// The ping loop reads the clock on every pass: while the table holds the real
// counter it is called directly, inlined, instead of through the pointer.
inline bool QueryPerformanceCounter(int64_t& Count) {
    if (PerformanceCounter.QueryPerformanceCounter == &MonotonicCounter)
        return MonotonicCounter(Count);
    return PerformanceCounter.QueryPerformanceCounter(Count);
}

}  // namespace ravelto
