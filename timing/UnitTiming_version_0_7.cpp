// SPDX-License-Identifier: MIT
#include "UnitTiming_version_0_7.h"

#include <cmath>

namespace ravelto {

int64_t TimingFrequency = 0;
bool TimingAvailable = false;

namespace TimingDetail {

// llrint rounds ties to even in the default mode; a 64-bit significand holds
// any counter value exactly.
uint32_t Scaled(int64_t Count, long double UnitsPerSecond) {
    const long double Seconds =
        static_cast<long double>(Count) / static_cast<long double>(TimingFrequency);
    return static_cast<uint32_t>(std::llrint(Seconds * UnitsPerSecond));
}

}  // namespace TimingDetail

namespace UnitTiming_version_0_7 {

void Initialize() {
    TimingAvailable = false;
    // A zero or negative frequency would divide every reading by nothing.
    if (QueryPerformanceFrequency(TimingFrequency) && TimingFrequency > 0) TimingAvailable = true;
}

}  // namespace UnitTiming_version_0_7
}  // namespace ravelto
