// The high-resolution counter: CLOCK_MONOTONIC in nanoseconds, frequency 1e9.
#pragma once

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

inline bool QueryPerformanceFrequency(int64_t& Frequency) {
    return PerformanceCounter.QueryPerformanceFrequency(Frequency);
}
inline bool QueryPerformanceCounter(int64_t& Count) {
    return PerformanceCounter.QueryPerformanceCounter(Count);
}

}  // namespace ravelto
