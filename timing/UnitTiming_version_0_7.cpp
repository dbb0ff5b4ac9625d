#include "UnitTiming_version_0_7.h"

#include <cfloat>
#include <cmath>

#include "PerformanceCounter.h"

namespace ravelto {

int64_t TimingFrequency = 0;
bool TimingAvailable = false;

namespace {

constexpr int64_t NanosecondFrequency = 1000000000;

// Seconds first, then the unit, both in extended precision (a 64-bit significand
// holds any counter value exactly); llrint rounds ties to even in the default mode.
inline uint32_t Scaled(int64_t count, long double UnitsPerSecond) {
    const long double seconds =
        static_cast<long double>(count) / static_cast<long double>(TimingFrequency);
    return static_cast<uint32_t>(std::llrint(seconds * UnitsPerSecond));
}

// The real counter counts nanoseconds, so a reading is count / TicksPerUnit
// rounded. The two extended roundings above move that quotient by less than
// 2 / TicksPerUnit (each at most 2^-64 relative, and the quotient is below
// 2^63 / TicksPerUnit), so unless the remainder lies within 1 of a tie, the
// nearest integer of the exact quotient is the same result; near a tie the
// extended form decides, since there it can land on either side.
template <int64_t UnitsPerSecond>
inline uint32_t Reading() {
    if (!TimingAvailable) return 0;
    int64_t count = 0;
    QueryPerformanceCounter(count);
    if constexpr (LDBL_MANT_DIG >= 64) {
        constexpr int64_t TicksPerUnit = NanosecondFrequency / UnitsPerSecond;
        constexpr int64_t Half = TicksPerUnit / 2;
        if (TimingFrequency == NanosecondFrequency && count >= 0) {
            const auto ticks = static_cast<uint64_t>(count);
            // Rounds without a branch on the remainder, which would be a coin toss.
            if (ticks % TicksPerUnit - (Half - 1) > 2) {
                return static_cast<uint32_t>((ticks + Half) / TicksPerUnit);
            }
        }
    }
    return Scaled(count, static_cast<long double>(UnitsPerSecond));
}

}  // namespace

uint32_t TimingMicroseconds() {
    return Reading<1000000>();
}

uint32_t TimingMilliseconds() {
    return Reading<1000>();
}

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
