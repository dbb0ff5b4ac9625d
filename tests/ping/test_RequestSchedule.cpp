// SPDX-License-Identifier: MIT
// When the next request falls due, on a counter the test sets: the grid's
// slots as sends come early, late or exactly on a later slot, the window's
// second as the rounded millisecond reading turns, and what holds requests
// back. The engine's tests see whole requests; these see the edges between.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "ping/RequestSchedule.h"
#include "tests/support/PingTestRig.h"

namespace ravelto {
namespace {

using test::FakeClock;

struct Row {
    const char* Name;
    TpingOptions Options;
    std::vector<int64_t> SendsUs;  // the first is the test's first request
    uint32_t LastSendMs;           // for the window's cadence
    bool Stopped;
    int64_t NowUs;
    int64_t Until;  // MicrosecondsUntilDue
};

constexpr int64_t None = INT64_MAX;

TEST(RequestSchedule, PutsTheNextRequestOnItsGridOrTheWindowsSecondUnlessHeldBack) {
    const TpingOptions Grid{.RequestIntervalUs = 250'000};
    const Row Rows[] = {
        {"the first send starts the grid", Grid, {10'000'000}, 0, false, 10'100'000, 150'000},
        {"due at its slot", Grid, {10'000'000}, 0, false, 10'250'000, 0},
        {"and after it", Grid, {10'000'000}, 0, false, 10'400'000, 0},
        {"a send on time", Grid, {10'000'000, 10'250'000}, 0, false, 10'250'000, 250'000},
        {"a late send keeps the grid",
         Grid,
         {10'000'000, 10'300'000},
         0,
         false,
         10'300'000,
         200'000},
        {"slots missed entirely are skipped",
         Grid,
         {10'000'000, 10'900'000},
         0,
         false,
         10'900'000,
         100'000},
        {"a send exactly on a later slot is that slot's",
         Grid,
         {10'000'000, 10'500'000},
         0,
         false,
         10'500'000,
         250'000},
        {"the window's second, rounded readings turning half a millisecond early",
         {},
         {},
         10'000,
         false,
         10'400'000,
         599'500},
        {"the window's second once passed", {}, {}, 10'000, false, 11'000'000, 0},
        {"a responder sends none", {.RespondOnly = true}, {}, 10'000, false, 10'400'000, None},
        {"stopped", Grid, {10'000'000}, 0, true, 10'100'000, None},
        {"stopped on the window's cadence", {}, {}, 10'000, true, 10'400'000, None},
        {"the limit reached",
         {.RequestIntervalUs = 250'000, .RequestLimit = 2},
         {10'000'000, 10'250'000},
         0,
         false,
         10'300'000,
         None},
        {"the limit not yet",
         {.RequestIntervalUs = 250'000, .RequestLimit = 3},
         {10'000'000, 10'250'000},
         0,
         false,
         10'300'000,
         200'000},
    };
    for (const Row& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        FakeClock Clock;
        TRequestSchedule Schedule;
        Schedule.Configure(Row.Options);
        bool First = true;
        for (const int64_t At : Row.SendsUs) {
            FakeClock::SetMicroseconds(static_cast<uint64_t>(At));
            Schedule.Sent(First);
            First = false;
        }
        if (Row.Stopped) Schedule.Stop();
        FakeClock::SetMicroseconds(static_cast<uint64_t>(Row.NowUs));
        EXPECT_EQ(Schedule.MicrosecondsUntilDue(Row.LastSendMs), Row.Until);
        EXPECT_EQ(Schedule.HeldBack(), Row.Until == None);
        if (Schedule.OnGrid() && !Schedule.HeldBack()) {
            EXPECT_EQ(Schedule.GridDue(), Row.Until == 0);
        }
    }
}

TEST(RequestSchedule, WithoutACounterNothingFallsDueAfterTheFirst) {
    for (const TpingOptions& Options : {TpingOptions{}, TpingOptions{.RequestIntervalUs = 1000}}) {
        SCOPED_TRACE(Options.RequestIntervalUs);
        FakeClock Clock(false);
        TRequestSchedule Schedule;
        Schedule.Configure(Options);
        Schedule.Sent(true);
        EXPECT_FALSE(Schedule.HeldBack());
        EXPECT_EQ(Schedule.MicrosecondsUntilDue(0), None);
        if (Schedule.OnGrid()) {
            EXPECT_FALSE(Schedule.GridDue());
        }
    }
}

}  // namespace
}  // namespace ravelto
