#include "PerformanceCounter.h"

#include <time.h>

namespace ravelto {
namespace {

bool MonotonicFrequency(int64_t& Frequency) {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return false;
    Frequency = 1000000000;
    return true;
}

bool MonotonicCounter(int64_t& Count) {
    timespec now{};
    const bool ok = clock_gettime(CLOCK_MONOTONIC, &now) == 0;
    Count = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return ok;
}

}  // namespace

const TPerformanceCounter RealPerformanceCounter{MonotonicFrequency, MonotonicCounter};
TPerformanceCounter PerformanceCounter = RealPerformanceCounter;

}  // namespace ravelto
