#include "UnitTiming_version_0_7.h"

#include <cmath>

#include "PerformanceCounter.h"

namespace ravelto {

int64_t TimingFrequency = 0;
bool TimingAvailable = false;

namespace {

// Seconds first, then the unit, both in extended precision (a 64-bit significand
// holds any counter value exactly); lrint rounds ties to even in the default mode.
inline uint32_t Reading(long double UnitsPerSecond) {
    if (!TimingAvailable) return 0;
    int64_t count = 0;
    QueryPerformanceCounter(count);
    const long double seconds =
        static_cast<long double>(count) / static_cast<long double>(TimingFrequency);
    return static_cast<uint32_t>(std::llrint(seconds * UnitsPerSecond));
}

}  // namespace

uint32_t TimingMicroseconds() { return Reading(1000000.0L); }

uint32_t TimingMilliseconds() { return Reading(1000.0L); }

int64_t TimingDifference(uint32_t Earlier, uint32_t Later) {
    if (Later >= Earlier) return static_cast<int64_t>(Later) - Earlier;
    return static_cast<int64_t>(Later) + 4294967296LL - Earlier;
}

namespace UnitTiming_version_0_7 {

void Initialize() {
    TimingAvailable = false;
    // A zero or negative frequency would divide every reading by nothing.
    if (QueryPerformanceFrequency(TimingFrequency) && TimingFrequency > 0) TimingAvailable = true;
}

}  // namespace UnitTiming_version_0_7
}  // namespace ravelto
