// SPDX-License-Identifier: MIT
#include "ArrivalStamp.h"

#include <time.h>

#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {

// Takes the kernel's measured delay off a round trip, at the reply's end or the request's, and
// hands back the uncorrected time with a reason when the delay is absent or does not fit.
TStampedRoundTrip RoundTripByArrival(uint32_t SentMicroseconds, uint32_t ReadMicroseconds,
                                     std::optional<int64_t> AgeNs) {
    const int64_t ByClock = TimingDifference(SentMicroseconds, ReadMicroseconds);
    if (!AgeNs) return {static_cast<uint32_t>(ByClock), TArrivalStamp::Missing};
    // Whole microseconds, rounded down: the round trip is never made shorter
    // than the stamp says.
    if (*AgeNs < 0 || *AgeNs / 1000 > ByClock)
        return {static_cast<uint32_t>(ByClock), TArrivalStamp::Rejected};
    // With ByClock 500 and an age of 120900 ns, 120 comes off and 380 remains.
    return {static_cast<uint32_t>(ByClock - *AgeNs / 1000), TArrivalStamp::Used};
}

TStampedRoundTrip RoundTripByDeparture(uint32_t RoundTripMicroseconds,
                                       std::optional<int64_t> LateNs) {
    if (!LateNs) return {RoundTripMicroseconds, TArrivalStamp::Missing};
    // The sign is tested in nanoseconds because -500 / 1000 truncates to 0 and would pass as a
    // fit.
    if (*LateNs < 0 || *LateNs / 1000 > RoundTripMicroseconds)
        return {RoundTripMicroseconds, TArrivalStamp::Rejected};
    return {static_cast<uint32_t>(RoundTripMicroseconds - *LateNs / 1000), TArrivalStamp::Used};
}

int64_t RealTimeNanoseconds() {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
    return static_cast<int64_t>(Now.tv_sec) * 1'000'000'000 + Now.tv_nsec;
}

}  // namespace ravelto
