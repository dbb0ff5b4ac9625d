// SPDX-License-Identifier: MIT
#include "PerformanceCounter.h"

#include <time.h>

namespace ravelto {
namespace {

// Fills the counter table with the monotonic clock; the frequency is fixed at a billion ticks a
// second, and clock_getres only tells whether the clock exists.
bool MonotonicFrequency(int64_t& Frequency) {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return false;
    Frequency = 1000000000;
    return true;
}

}  // namespace

const TPerformanceCounter RealPerformanceCounter{MonotonicFrequency, MonotonicCounter};
TPerformanceCounter PerformanceCounter = RealPerformanceCounter;

}  // namespace ravelto
