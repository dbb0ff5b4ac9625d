// Microsecond and millisecond clocks from the performance counter, 32 bits, wrapping.
#pragma once

#include <cstdint>

namespace ravelto {

extern int64_t TimingFrequency;
extern bool TimingAvailable;

uint32_t TimingMicroseconds();
uint32_t TimingMilliseconds();
// (later - earlier) modulo 2^32: right for intervals shorter than one wrap.
int64_t TimingDifference(uint32_t Earlier, uint32_t Later);

namespace UnitTiming_version_0_7 {
void Initialize();
}

}  // namespace ravelto
