// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "FakePerformanceCounter.h"
#include "timing/UnitTimeout_version_3.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

// Two counter values, read through a clock that runs at one unit per count, so
// the readings are the counts modulo 2^32.
struct TIntervalCase {
    std::string Name;
    // Counts are 64-bit so that a row can place them beyond 2^32, while the clocks hand back only
    // the low 32 bits.
    int64_t EarlierCount;
    int64_t LaterCount;
    uint32_t Timeout;
    int64_t Difference;
    bool Elapsed;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row name in failures
// instead of the raw bytes.
void PrintTo(const TIntervalCase& row, std::ostream* out) {
    *out << row.Name;
}

class IntervalTest : public FakeCounterTest, public ::testing::WithParamInterface<TIntervalCase> {};

constexpr int64_t Wrap = 4294967296LL;

// In across_the_wrap_one_short the readings are 4294967040 and 743, so the difference is 743 +
// 4294967296 - 4294967040 = 999, one below the timeout of 1000.
const TIntervalCase IntervalCases[] = {
    {"same_reading_no_timeout", 77, 77, 0, 0, true},
    {"same_reading_some_timeout", 77, 77, 1, 0, false},
    {"one_short_of_the_timeout", 5000, 5999, 1000, 999, false},
    {"exactly_the_timeout", 5000, 6000, 1000, 1000, true},
    {"past_the_timeout", 5000, 9000, 1000, 4000, true},
    {"across_the_wrap_16_to_16", Wrap - 16, Wrap + 16, 32, 32, true},
    {"across_the_wrap_one_short", Wrap - 256, Wrap + 743, 1000, 999, false},
    {"across_the_wrap_exactly", Wrap - 256, Wrap + 744, 1000, 1000, true},
    {"from_zero_to_the_top", 0, Wrap - 1, 0xFFFFFFFFu, 4294967295LL, true},
    {"from_one_to_zero_after_the_wrap", 1, Wrap, 0xFFFFFFFFu, 4294967295LL, true},
    {"top_timeout_not_reached", 0, Wrap - 2, 0xFFFFFFFFu, 4294967294LL, false},
    {"a_whole_wrap_cannot_be_told_from_none", 5, Wrap + 5, 1, 0, false},
};

TEST_P(IntervalTest, DifferenceAndTimeoutOfTwoReadings) {
    const TIntervalCase& row = GetParam();
    for (const bool microseconds : {true, false}) {
        SCOPED_TRACE(microseconds ? "microsecond clock" : "millisecond clock");
        // The frequency equals the units per second of the clock under test, so one count is one
        // unit and both clocks must give the same results for a row.
        StartClock(microseconds ? 1000000 : 1000);
        auto read = [&](int64_t count) {
            FakeCounter.Count = count;
            return microseconds ? TimingMicroseconds() : TimingMilliseconds();
        };
        const uint32_t earlier = read(row.EarlierCount);
        const uint32_t later = read(row.LaterCount);
        EXPECT_EQ(TimingDifference(earlier, later), row.Difference);
        EXPECT_EQ(TimeoutElapsed(earlier, later, row.Timeout), row.Elapsed);
    }
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, IntervalTest, ::testing::ValuesIn(IntervalCases),
                         [](const auto& info) { return info.param.Name; });

// Without a counter every reading is 0, so only a timeout of 0 has elapsed.
TEST_F(FakeCounterTest, WithoutACounterOnlyAZeroTimeoutElapses) {
    StartClock(1000, false);
    FakeCounter.Count = 5000;
    const uint32_t start = TimingMilliseconds();
    // The count moves far on, yet the second reading stays 0 because an unavailable clock returns
    // before it queries the counter.
    FakeCounter.Count = 900000;
    const uint32_t now = TimingMilliseconds();
    EXPECT_EQ(TimingDifference(start, now), 0);
    EXPECT_TRUE(TimeoutElapsed(start, now, 0));
    EXPECT_FALSE(TimeoutElapsed(start, now, 1));
    EXPECT_FALSE(TimeoutElapsed(start, now, 1000));
}

}  // namespace
}  // namespace ravelto
