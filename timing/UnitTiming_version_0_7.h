// SPDX-License-Identifier: MIT
// Microsecond and millisecond clocks from the performance counter, 32 bits, wrapping.
#pragma once

#include <cfloat>
#include <cstdint>

#include "platform/PerformanceCounter.h"

namespace ravelto {

extern int64_t TimingFrequency;
extern bool TimingAvailable;

// (later - earlier) modulo 2^32: right for intervals shorter than one wrap.
inline int64_t TimingDifference(uint32_t Earlier, uint32_t Later) {
    if (Later >= Earlier) return static_cast<int64_t>(Later) - Earlier;
    return static_cast<int64_t>(Later) + 4294967296LL - Earlier;
}

namespace UnitTiming_version_0_7 {
void Initialize();
}

// The readings, inline because the ping loop takes one on every pass.
namespace TimingDetail {

constexpr int64_t NanosecondFrequency = 1000000000;

// Seconds first, then the unit, both in extended precision.
uint32_t Scaled(int64_t Count, long double UnitsPerSecond);

// The real counter counts nanoseconds, so a reading is count / TicksPerUnit
// rounded. The two extended roundings move that quotient by less than
// 2 / TicksPerUnit (each at most 2^-64 relative, and the quotient is below
// 2^63 / TicksPerUnit), so unless the remainder lies within 1 of a tie, the
// nearest integer of the exact quotient is the same result; near a tie the
// extended form decides, since there it can land on either side.
template <int64_t UnitsPerSecond>
inline uint32_t Reading() {
    if (!TimingAvailable) return 0;
    int64_t Count = 0;
    QueryPerformanceCounter(Count);
    if constexpr (LDBL_MANT_DIG >= 64) {
        constexpr int64_t TicksPerUnit = NanosecondFrequency / UnitsPerSecond;
        constexpr int64_t Half = TicksPerUnit / 2;
        if (TimingFrequency == NanosecondFrequency && Count >= 0) {
            const auto Ticks = static_cast<uint64_t>(Count);
            // Rounds without a branch on the remainder, which would be a coin toss.
            if (Ticks % TicksPerUnit - (Half - 1) > 2) {
                return static_cast<uint32_t>((Ticks + Half) / TicksPerUnit);
            }
        }
    }
    return Scaled(Count, static_cast<long double>(UnitsPerSecond));
}

}  // namespace TimingDetail

inline uint32_t TimingMicroseconds() {
    return TimingDetail::Reading<1000000>();
}

inline uint32_t TimingMilliseconds() {
    return TimingDetail::Reading<1000>();
}

}  // namespace ravelto
