// SPDX-License-Identifier: MIT
// A reply's round trip, ended at the kernel's arrival stamp where that can be
// trusted. The kernel stamps on the real-time clock, the round trip runs on
// the monotonic microsecond clock: the stamp's age, taken on the real-time
// clock when the reply is read, is moved onto the monotonic one. One rule for
// every engine, so that no front end can record a round trip longer than the
// one the clock read gives, nor one below zero.
#pragma once

#include <cstdint>
#include <optional>

namespace ravelto {

enum class TArrivalStamp : uint8_t {
    Used,      // the round trip ends at the kernel's stamp
    Missing,   // no stamp came with the datagram: the clock read stands
    Rejected,  // the stamp's age is below zero or beyond the round trip: a
               // real-time clock step between the stamp and its reading
};
// The departure stamps are told the same way: Used, Missing, Rejected.

struct TStampedRoundTrip {
    uint32_t Microseconds = 0;
    TArrivalStamp Stamp = TArrivalStamp::Missing;
    friend bool operator==(const TStampedRoundTrip&, const TStampedRoundTrip&) = default;
};

// SentMicroseconds: the request's stamp; ReadMicroseconds: the clock read
// after the receive, both on the wrapping microsecond clock. AgeNs: how long
// before the read the kernel stamped the datagram, by the real-time clock;
// empty without a stamp. However late the read came, the stamp stands while
// its age fits inside the round trip. The age is taken off to the nearest
// microsecond, never below zero.
TStampedRoundTrip RoundTripByArrival(uint32_t SentMicroseconds, uint32_t ReadMicroseconds,
                                     std::optional<int64_t> AgeNs);

// Then the request's side: LateNs, how long after the clock read whose stamp
// the request carries the kernel stamped its departure, by the real-time
// clock; empty without a stamp. Taken off the round trip only while it fits
// inside it and is not below zero (a real-time clock step), so that the round
// trip can only get shorter and never below zero; to the nearest microsecond.
TStampedRoundTrip RoundTripByDeparture(uint32_t RoundTripMicroseconds,
                                       std::optional<int64_t> LateNs);

// The real-time clock that the kernel's arrival stamps are taken on.
int64_t RealTimeNanoseconds();

}  // namespace ravelto
