// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "ping/ArrivalStamp.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

// Checks how a round trip measured on the microsecond clock is corrected with time stamps.
// RoundTripByArrival takes off the time a reply waited before it was read, and
// RoundTripByDeparture the time a request took to leave after the clock was read. Both drop the
// part below a microsecond and use the stamp only if the correction is not negative and fits
// inside the round trip; otherwise the round trip stays as it was and is marked as missing or
// rejected. Each function has a table of edge cases and a random run, and the last run feeds the
// arrival result into the departure step.
constexpr int64_t Us = 1000;
constexpr int64_t Ms = 1000 * Us;
constexpr int64_t S = 1000 * Ms;

TEST(ArrivalStamp, TheStampStandsOnlyWhileItsAgeFitsInsideTheRoundTrip) {
    const struct {
        const char* Name;
        uint32_t Sent, Read;
        std::optional<int64_t> AgeNs;
        TStampedRoundTrip Expected;
    } Cases[] = {
        {"no stamp", 1000, 1250, std::nullopt, {250, TArrivalStamp::Missing}},
        {"read as it came", 1000, 1250, 0, {250, TArrivalStamp::Used}},
        {"read 100 us after it came", 1000, 1250, 100 * Us, {150, TArrivalStamp::Used}},
        // To the nearest microsecond: rounding down would add half a
        // microsecond to every stamped round trip.
        {"under half a microsecond more rounds down",
         1000,
         1250,
         100 * Us + 499,
         {150, TArrivalStamp::Used}},
        {"half a microsecond more rounds up",
         1000,
         1250,
         100 * Us + 500,
         {149, TArrivalStamp::Used}},
        {"part of a microsecond more rounds up",
         1000,
         1250,
         100 * Us + 999,
         {149, TArrivalStamp::Used}},
        {"under half a microsecond", 1000, 1250, 499, {250, TArrivalStamp::Used}},
        {"the whole round trip in the queue", 1000, 1250, 250 * Us, {0, TArrivalStamp::Used}},
        // Rounded up past the whole: zero, never below.
        {"within a microsecond of the whole", 1000, 1250, 250 * Us + 999, {0, TArrivalStamp::Used}},
        {"half a microsecond past the whole", 1000, 1250, 250 * Us + 500, {0, TArrivalStamp::Used}},
        {"a zero round trip, stamped within it", 1000, 1000, 700, {0, TArrivalStamp::Used}},
        // Ages that cannot be: the real-time clock moved between stamp and read.
        {"a microsecond more than the round trip",
         1000,
         1250,
         251 * Us,
         {250, TArrivalStamp::Rejected}},
        {"between the round trip and a second",
         1000,
         1250,
         500 * Ms,
         {250, TArrivalStamp::Rejected}},
        {"a second and more, longer than the round trip",
         0,
         500'000,
         1200 * Ms,
         {500'000, TArrivalStamp::Rejected}},
        {"below zero", 1000, 1250, -1, {250, TArrivalStamp::Rejected}},
        {"clock stepped back 0.2 s",
         1000,
         1250,
         50 * Us - 200 * Ms,
         {250, TArrivalStamp::Rejected}},
        {"clock stepped on 0.2 s", 1000, 1250, 50 * Us + 200 * Ms, {250, TArrivalStamp::Rejected}},
        // A read delayed past a second (a stopped process): the stamp keeps the
        // true 0.3 s round trip.
        {"read 1 s late", 0, 1'300'000, 1 * S, {300'000, TArrivalStamp::Used}},
        {"read 5 s late", 7, 5'300'007, 5 * S, {300'000, TArrivalStamp::Used}},
        // The microsecond clock wraps every 71.6 minutes.
        {"across the wrap", 0xFFFFFF00u, 0x100u, 12 * Us, {500, TArrivalStamp::Used}},
        {"across the wrap, age too long",
         0xFFFFFF00u,
         0x100u,
         600 * Us,
         {512, TArrivalStamp::Rejected}},
        {"sent at the clock's last microsecond", 0xFFFFFFFFu, 0, 0, {1, TArrivalStamp::Used}},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(RoundTripByArrival(Case.Sent, Case.Read, Case.AgeNs), Case.Expected) << Case.Name;
    }
}

TEST(ArrivalStamp, NeverLongerThanTheClockReadNorBelowZero) {
    // Round trips and ages around the edges where a wrong rule goes wrong.
    std::mt19937_64 Random(21);
    std::uniform_int_distribution<int64_t> Age(-2 * S, 6 * S);
    std::uniform_int_distribution<uint32_t> Clock;
    std::uniform_int_distribution<uint32_t> Trip(0, 6'000'000);
    for (int Case = 0; Case < 100'000; ++Case) {
        const uint32_t Sent = Clock(Random);
        const uint32_t Read = Sent + Trip(Random);
        const int64_t AgeNs =
            Case % 4 == 0 ? static_cast<int64_t>(Read - Sent) * Us + Case % 2000 : Age(Random);
        const TStampedRoundTrip Got = RoundTripByArrival(Sent, Read, AgeNs);
        const int64_t ByClock = TimingDifference(Sent, Read);
        ASSERT_LE(Got.Microseconds, ByClock) << Sent << " " << Read << " " << AgeNs;
        if (Got.Stamp == TArrivalStamp::Used)
            ASSERT_EQ(Got.Microseconds, std::max<int64_t>(ByClock - (AgeNs + 500) / 1000, 0))
                << Sent << " " << Read;
        else
            ASSERT_EQ(Got.Microseconds, ByClock);
    }
}

TEST(DepartureStamp, TheLatenessComesOffOnlyWhileItFitsInsideTheRoundTrip) {
    const struct {
        const char* Name;
        uint32_t RoundTrip;
        std::optional<int64_t> LateNs;
        TStampedRoundTrip Expected;
    } Cases[] = {
        {"no stamp", 250, std::nullopt, {250, TArrivalStamp::Missing}},
        {"left as it was stamped", 250, 0, {250, TArrivalStamp::Used}},
        {"left 30 us after the clock read", 250, 30 * Us, {220, TArrivalStamp::Used}},
        {"under half a microsecond more rounds down",
         250,
         30 * Us + 499,
         {220, TArrivalStamp::Used}},
        {"half a microsecond more rounds up", 250, 30 * Us + 500, {219, TArrivalStamp::Used}},
        {"the whole round trip before it left", 250, 250 * Us, {0, TArrivalStamp::Used}},
        {"within a microsecond of the whole", 250, 250 * Us + 999, {0, TArrivalStamp::Used}},
        {"a zero round trip, stamped as read", 0, 999, {0, TArrivalStamp::Used}},
        // Latenesses that cannot be: the real-time clock moved between read and stamp.
        {"a microsecond more than the round trip", 250, 251 * Us, {250, TArrivalStamp::Rejected}},
        {"clock stepped on 0.2 s", 250, 200 * Ms, {250, TArrivalStamp::Rejected}},
        {"below zero", 250, -1, {250, TArrivalStamp::Rejected}},
        {"clock stepped back 0.2 s", 250, 10 * Us - 200 * Ms, {250, TArrivalStamp::Rejected}},
        {"the longest round trip",
         0xFFFFFFFFu,
         5 * S,
         {0xFFFFFFFFu - 5'000'000, TArrivalStamp::Used}},
        {"beyond any round trip", 0xFFFFFFFFu, INT64_MAX, {0xFFFFFFFFu, TArrivalStamp::Rejected}},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(RoundTripByDeparture(Case.RoundTrip, Case.LateNs), Case.Expected) << Case.Name;
    }
}

TEST(DepartureStamp, AfterTheArrivalNeverLongerThanTheClockReadNorBelowZero) {
    std::mt19937_64 Random(23);
    std::uniform_int_distribution<int64_t> Late(-2 * S, 6 * S);
    std::uniform_int_distribution<uint32_t> Clock;
    std::uniform_int_distribution<uint32_t> Trip(0, 6'000'000);
    for (int Case = 0; Case < 100'000; ++Case) {
        const uint32_t Sent = Clock(Random);
        const uint32_t Read = Sent + Trip(Random);
        const int64_t AgeNs = Late(Random) / 4;
        const TStampedRoundTrip Arrived = RoundTripByArrival(Sent, Read, AgeNs);
        const int64_t LateNs = Case % 4 == 0
                                   ? static_cast<int64_t>(Arrived.Microseconds) * Us + Case % 2000
                                   : Late(Random);
        const TStampedRoundTrip Got = RoundTripByDeparture(Arrived.Microseconds, LateNs);
        ASSERT_LE(Got.Microseconds, TimingDifference(Sent, Read)) << Sent << " " << Read;
        ASSERT_LE(Got.Microseconds, Arrived.Microseconds);
        if (Got.Stamp == TArrivalStamp::Used)
            ASSERT_EQ(Got.Microseconds,
                      std::max<int64_t>(Arrived.Microseconds - (LateNs + 500) / 1000, 0))
                << LateNs;
        else
            ASSERT_EQ(Got.Microseconds, Arrived.Microseconds) << LateNs;
    }
}

}  // namespace
}  // namespace ravelto
