// SPDX-License-Identifier: MIT
#include "ArrivalStamp.h"

#include <time.h>

#include <algorithm>

#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {

namespace {

// Nearest, so that no stamped figure is biased by half a microsecond; a stamp
// that fits only by its fraction takes the whole round trip and no more.
uint32_t LessByStamp(int64_t Microseconds, int64_t StampNs) {
    return static_cast<uint32_t>(std::max<int64_t>(Microseconds - (StampNs + 500) / 1000, 0));
}

}  // namespace

TStampedRoundTrip RoundTripByArrival(uint32_t SentMicroseconds, uint32_t ReadMicroseconds,
                                     std::optional<int64_t> AgeNs) {
    const int64_t ByClock = TimingDifference(SentMicroseconds, ReadMicroseconds);
    if (!AgeNs) return {static_cast<uint32_t>(ByClock), TArrivalStamp::Missing};
    if (*AgeNs < 0 || *AgeNs / 1000 > ByClock)
        return {static_cast<uint32_t>(ByClock), TArrivalStamp::Rejected};
    return {LessByStamp(ByClock, *AgeNs), TArrivalStamp::Used};
}

TStampedRoundTrip RoundTripByDeparture(uint32_t RoundTripMicroseconds,
                                       std::optional<int64_t> LateNs) {
    if (!LateNs) return {RoundTripMicroseconds, TArrivalStamp::Missing};
    if (*LateNs < 0 || *LateNs / 1000 > RoundTripMicroseconds)
        return {RoundTripMicroseconds, TArrivalStamp::Rejected};
    return {LessByStamp(RoundTripMicroseconds, *LateNs), TArrivalStamp::Used};
}

int64_t RealTimeNanoseconds() {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
    return static_cast<int64_t>(Now.tv_sec) * 1'000'000'000 + Now.tv_nsec;
}

}  // namespace ravelto
