// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <string>

#include "FakePerformanceCounter.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

// Checks how counter values become 32-bit microsecond and millisecond readings: rounding,
// wrapping, and what happens when the counter gives no usable frequency. The tests on the fake
// counter call StartClock first, since the clock keeps the frequency it read then, and set
// FakeCounter.Count before taking a reading. Expected values come from a table or from a long
// double calculation repeated in the test. The last test leaves the fake aside and compares the
// real counter with the system's monotonic clock.
enum class TClock { Microseconds, Milliseconds };

struct TReadingCase {
    std::string Name;
    TClock Clock;
    int64_t Frequency;
    // Signed, so a row can go below zero: at one count per microsecond, -1 scales to -1 and its
    // low 32 bits are 0xFFFFFFFF.
    int64_t Count;
    uint32_t Expected;
};

void PrintTo(const TReadingCase& row, std::ostream* out) {
    *out << row.Name;
}

class ClockReadingTest : public FakeCounterTest,
                         public ::testing::WithParamInterface<TReadingCase> {};

TEST_P(ClockReadingTest, ScalesRoundsAndKeepsTheLowThirtyTwoBits) {
    const TReadingCase& row = GetParam();
    StartClock(row.Frequency);
    // Stops here on failure, because an unavailable clock would read 0 and hide the real cause
    // behind a wrong value.
    ASSERT_TRUE(TimingAvailable);
    FakeCounter.Count = row.Count;
    const uint32_t reading =
        row.Clock == TClock::Microseconds ? TimingMicroseconds() : TimingMilliseconds();
    EXPECT_EQ(reading, row.Expected);
    // SetUp zeroed the tally and initialisation does not read the count, so the single query
    // belongs to this reading.
    EXPECT_EQ(FakeCounter.CounterQueries, 1);
}

constexpr int64_t Wrap = 4294967296LL;
// Equals the frequency for which Reading has an integer path when long double has at least 64
// mantissa bits. Count 1234567891 in microseconds has remainder 891, away from the tie, and gives
// (1234567891 + 500) / 1000 = 1234568.
constexpr int64_t Nanoseconds = 1000000000;
constexpr auto Micro = TClock::Microseconds;
constexpr auto Milli = TClock::Milliseconds;

// The far-up rows are ties whose quotient, rounded to a 64-bit significand and
// then multiplied, lands beside the tie; their expected values were worked out
// in exact rational arithmetic with that rounding, and differ by one from
// rounding the exact quotient.
const TReadingCase ReadingCases[] = {
    {"us_2_5_ties_to_even_down", Micro, 10000000, 25, 2},
    {"us_3_5_ties_to_even_up", Micro, 10000000, 35, 4},
    {"us_2_4999_rounds_down", Micro, 10000000000, 24999, 2},
    {"us_2_5001_rounds_up", Micro, 10000000000, 25001, 3},
    {"ms_2_5_ties_to_even_down", Milli, 10000, 25, 2},
    {"ms_3_5_ties_to_even_up", Milli, 10000, 35, 4},
    {"ms_2_4999_rounds_down", Milli, 10000000, 24999, 2},
    {"ms_2_5001_rounds_up", Milli, 10000000, 25001, 3},
    {"us_2_pow_32_plus_5_gives_5", Micro, 1000000, Wrap + 5, 5},
    {"ms_2_pow_32_plus_5_gives_5", Milli, 1000, Wrap + 5, 5},
    {"us_negative_count_wraps_to_the_top", Micro, 1000000, -1, 0xFFFFFFFFu},
    {"ns_counter_us", Micro, Nanoseconds, 1234567891, 1234568},
    {"ns_counter_ms", Milli, Nanoseconds, 1234567891, 1235},
    {"ns_counter_us_half_ties_to_even", Micro, Nanoseconds, 2500, 2},
    {"ns_counter_us_half_ties_to_even_up", Micro, Nanoseconds, 3500, 4},
    {"ns_counter_us_one_below_half", Micro, Nanoseconds, 2499, 2},
    {"ns_counter_us_one_above_half", Micro, Nanoseconds, 2501, 3},
    {"ns_counter_us_largest_count", Micro, Nanoseconds, INT64_MAX, 2783138808u},
    {"ns_counter_ms_largest_count", Milli, Nanoseconds, INT64_MAX, 2077252343u},
    {"ns_counter_us_far_tie_a", Micro, Nanoseconds, 4499684546039983500, 1928843439u},
    {"ns_counter_us_far_tie_b", Micro, Nanoseconds, 4437382111059384500, 2289458617u},
    {"ns_counter_ms_far_tie_a", Milli, Nanoseconds, 8752017260497500000, 3168878545u},
    {"ns_counter_ms_far_tie_b", Milli, Nanoseconds, 4367707119844500000, 4020347109u},
};

INSTANTIATE_TEST_SUITE_P(Table, ClockReadingTest, ::testing::ValuesIn(ReadingCases),
                         [](const auto& info) { return info.param.Name; });

// The nanosecond counter's readings against the quotient-then-product form
// written out directly, over counts spread across the whole range and every
// remainder near a tie, a whole unit and a half unit.
TEST_F(FakeCounterTest, NanosecondReadingsMatchTheExtendedForm) {
    StartClock(Nanoseconds);
    // Must keep the same order as Scaled, division before multiplication, because each step rounds
    // and another order could land on the other side of a tie.
    auto extended = [](int64_t count, long double units) {
        const long double seconds =
            static_cast<long double>(count) / static_cast<long double>(Nanoseconds);
        return static_cast<uint32_t>(std::llrint(seconds * units));
    };
    // A fixed seed makes every run test the same counts. It must not be zero, since the shifts and
    // xors below would then yield zero forever.
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int mismatches = 0;
    // The limit is tested only between passes, and one pass tries up to 16 counts, so slightly
    // more than ten failures can be reported.
    for (int i = 0; i < 20000 && mismatches < 10; ++i) {
        // Counts of every magnitude, from a few ticks to the top of the range.
        const int shift = static_cast<int>(next() % 63);
        // Shifting by at least 1 clears the sign bit, so base is never negative.
        const int64_t base = static_cast<int64_t>(next() >> (1 + shift));
        // Nanoseconds per microsecond and per millisecond, so that both clocks meet their own
        // ties.
        for (const int64_t ticks : {int64_t{1000}, int64_t{1000000}}) {
            // With 1000 ticks these are 0, 1, 498 to 502 and 999. Remainders 499 to 501 fall to
            // the extended form in Reading, while 498 and 502 are the nearest ones the integer
            // path handles.
            for (const int64_t rest : {int64_t{0}, int64_t{1}, ticks / 2 - 2, ticks / 2 - 1,
                                       ticks / 2, ticks / 2 + 1, ticks / 2 + 2, ticks - 1}) {
                // Swaps the remainder of base for the chosen one: base 1234567 with 1000 ticks and
                // rest 501 gives 1234501.
                const int64_t count = base - base % ticks + rest;
                if (count < 0) continue;
                FakeCounter.Count = count;
                const uint32_t micro = TimingMicroseconds();
                const uint32_t milli = TimingMilliseconds();
                if (micro != extended(count, 1000000.0L) || milli != extended(count, 1000.0L)) {
                    ++mismatches;
                    ADD_FAILURE() << "count " << count;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(FakeCounterTest, InitialisationReadsTheFrequencyOnce) {
    StartClock(1000);
    EXPECT_TRUE(TimingAvailable);
    EXPECT_EQ(TimingFrequency, 1000);
    EXPECT_EQ(FakeCounter.FrequencyQueries, 1);
    EXPECT_EQ(FakeCounter.CounterQueries, 0);
    FakeCounter.Count = 7;
    TimingMilliseconds();
    TimingMicroseconds();
    // Readings scale by the stored TimingFrequency, so the tally stays at the one query made by
    // StartClock.
    EXPECT_EQ(FakeCounter.FrequencyQueries, 1);
}

TEST_F(FakeCounterTest, WithoutACounterBothClocksReadZeroAndNeverQueryIt) {
    StartClock(1000, false);
    EXPECT_FALSE(TimingAvailable);
    FakeCounter.Count = 123456789;
    EXPECT_EQ(TimingMicroseconds(), 0u);
    EXPECT_EQ(TimingMilliseconds(), 0u);
    EXPECT_EQ(FakeCounter.CounterQueries, 0);
}

// A counter that claims a frequency of zero (or less) cannot scale anything:
// it counts as no counter rather than dividing by zero.
TEST_F(FakeCounterTest, AZeroOrNegativeFrequencyCountsAsNoCounter) {
    for (const int64_t frequency : {int64_t{0}, int64_t{-1000}}) {
        // The fake still answers the query here, so it is the check for a positive frequency in
        // Initialize that turns the clock off.
        StartClock(frequency);
        EXPECT_FALSE(TimingAvailable) << frequency;
        FakeCounter.Count = 123456789;
        EXPECT_EQ(TimingMicroseconds(), 0u) << frequency;
        EXPECT_EQ(TimingMilliseconds(), 0u) << frequency;
    }
    EXPECT_EQ(FakeCounter.CounterQueries, 0);
}

// Initialize clears the flag and decides afresh on each call, so an earlier failure leaves nothing
// behind.
TEST_F(FakeCounterTest, ReinitialisingAfterAFailureFindsTheCounterAgain) {
    StartClock(1000, false);
    ASSERT_FALSE(TimingAvailable);
    StartClock(1000);
    EXPECT_TRUE(TimingAvailable);
    FakeCounter.Count = 42;
    EXPECT_EQ(TimingMilliseconds(), 42u);
}

TEST(RealClockTest, BothClocksFollowTheMonotonicClock) {
    // This test has no fixture to initialise the clock, so it does so itself and does not depend
    // on which tests ran before.
    UnitTiming_version_0_7::Initialize();
    ASSERT_TRUE(TimingAvailable);
    EXPECT_EQ(TimingFrequency, 1000000000);
    timespec now{};
    // The system clock must be read before the counter: in the other order the difference could
    // wrap to nearly 2^32.
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t microseconds = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
    // A small tolerance covers the time between the two readings.
    EXPECT_LT(TimingDifference(static_cast<uint32_t>(microseconds), TimingMicroseconds()), 100000);
    // The division happens in 64 bits before the cast, because dividing an already wrapped
    // microsecond value would not give the low 32 bits of the milliseconds.
    EXPECT_LT(TimingDifference(static_cast<uint32_t>(microseconds / 1000), TimingMilliseconds()),
              100);
}

}  // namespace
}  // namespace ravelto
