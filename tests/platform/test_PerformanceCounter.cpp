// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include "platform/PerformanceCounter.h"

namespace ravelto {
namespace {

TEST(PerformanceCounterTest, RealCounterCountsMonotonicNanoseconds) {
    int64_t frequency = 0;
    ASSERT_TRUE(RealPerformanceCounter.QueryPerformanceFrequency(frequency));
    EXPECT_EQ(frequency, 1000000000);

    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    int64_t count = 0;
    ASSERT_TRUE(RealPerformanceCounter.QueryPerformanceCounter(count));
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    // The count must lie between two direct readings of the same clock, turned into nanoseconds: 2
    // s and 5 ns give 2000000005. The bounds are inclusive because neighbouring readings may be
    // equal.
    EXPECT_GE(count, before.tv_sec * 1000000000LL + before.tv_nsec);
    EXPECT_LE(count, after.tv_sec * 1000000000LL + after.tv_nsec);
}

TEST(PerformanceCounterTest, ScopedFakeReplacesTheCounterAndRestoresIt) {
    // The frequency of 10 differs from the real 1000000000, so the check after the block can tell
    // which counter answered.
    const TPerformanceCounter fake{
        [](int64_t& frequency) {
            frequency = 10;
            return true;
        },
        [](int64_t& count) {
            count = 42;
            return true;
        },
    };
    int64_t value = 0;
    {
        // The free functions below go through PerformanceCounter, so they see the fake until this
        // object leaves its block.
        TScopedPerformanceCounter scope(PerformanceCounter, fake);
        ASSERT_TRUE(QueryPerformanceFrequency(value));
        EXPECT_EQ(value, 10);
        ASSERT_TRUE(QueryPerformanceCounter(value));
        EXPECT_EQ(value, 42);
    }
    ASSERT_TRUE(QueryPerformanceFrequency(value));
    EXPECT_EQ(value, 1000000000);
}

}  // namespace
}  // namespace ravelto
