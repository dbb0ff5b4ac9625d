// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/Output.h"

namespace ravelto {
namespace {

// The table fixes how LossPercentText picks its decimals: none for a whole percentage, otherwise
// one, so 1 of 3 is 33.3%. Where one decimal would round to 0 or 100, more follow until the text
// is neither, so 1 of 100000 is 0.001%. With nothing sent, 0 of 0 reads 0%.
TEST(OutputTest, LossIsAPercentageThatNeverReadsAsNoneOrAll) {
    const struct {
        // The last row loses all but one of UINT64_MAX, about 5.4e-18 short of 100 percent, a gap
        // that a double near 100 cannot hold.
        uint64_t Lost, Sent;
        const char* Text;
    } Cases[] = {
        {0, 0, "0%"},
        {0, 8, "0%"},
        {2, 8, "25%"},
        {8, 8, "100%"},
        {1, 3, "33.3%"},
        {2, 3, "66.7%"},
        {1, 8, "12.5%"},
        {1, 7, "14.3%"},
        {1, 1000, "0.1%"},
        {1, 100000, "0.001%"},
        {999, 1000, "99.9%"},
        {99999, 100000, "99.999%"},
        {1, 2001, "0.05%"},  // 0.04998: one decimal would read 0.0
        {UINT64_MAX - 1, UINT64_MAX, "99.99999999999999999%"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Lost) + " of " + std::to_string(Case.Sent));
        EXPECT_EQ(LossPercentText(Case.Lost, Case.Sent), Case.Text);
    }
}

// At this size neighbouring doubles lie about 0.24 microseconds apart, so six decimals still come
// out exact. A whole second keeps its six zeros.
TEST(OutputTest, TimesLeadWithSecondsAndMicroseconds) {
    EXPECT_EQ(TimePrefix(1766659200.123456), "[1766659200.123456]");
    EXPECT_EQ(TimePrefix(1766659200.0), "[1766659200.000000]");
}

// Text with -D leads every line of the run with its time; the final block stays
// as a ping user reads it. JSON always carries the time.
TEST(OutputTest, TimestampsLeadTheRunsLinesAndJsonAlwaysHasTheTime) {
    const TDestination Destination{"127.0.0.1", TEndpoint::V4(htonl(0x7f000001), 7000)};
    const auto Text = MakeOutput(false, false, true, Destination);
    const auto Plain = MakeOutput(false, false, false, Destination);
    const auto Json = MakeOutput(true, false, false, Destination);
    const double Time = 1766659200.5;
    const TRunSummary Figures{.Sent = 4,
                              .Received = 3,
                              .Lost = 1,
                              .Min = 0.02,
                              .Mean = 0.03,
                              .Max = 0.05,
                              .StdDev = 0.01};
    EXPECT_EQ(Text->Reply(Time, TReplyKind::OnTime, 3, 1, 20, Destination.Endpoint),
              "[1766659200.500000] reply from 127.0.0.1:7000: req=3 time=0.020 ms\n");
    EXPECT_EQ(Plain->Reply(Time, TReplyKind::Late, 2, 1, 1500, Destination.Endpoint),
              "reply from 127.0.0.1:7000: req=2 time=1.500 ms (late)\n");
    EXPECT_EQ(Text->Summary(Time, TSummaryKind::SoFar, Figures, {}, nullptr),
              "[1766659200.500000] 3/4 received, 25% lost, min/mean/max/stddev = "
              "0.020/0.030/0.050/0.010 ms\n");
    EXPECT_EQ(Text->Summary(Time, TSummaryKind::Final, Figures, {}, nullptr).substr(0, 4), "--- ");
    for (const std::string& Line :
         {Json->Start(Time, 1),
          Json->Reply(Time, TReplyKind::Unknown, 0, 1, 0, Destination.Endpoint),
          Json->Answer(Time, Destination.Endpoint, true), Json->Folded(Time, {}),
          Json->Summary(Time, TSummaryKind::Final, Figures, {}, nullptr),
          Json->RespondingSummary(Time, TSummaryKind::SoFar, 1, 0, 0, {}, nullptr)})
        EXPECT_NE(Line.find(",\"time\":1766659200.5,"), std::string::npos) << Line;
}

// The responder's summary tells what its limits held back, by limit, only
// where there are limits; without, it reads as it always did.
TEST(OutputTest, TheRespondersSummaryCountsWhatTheLimitsHeldBackWhereThereAreLimits) {
    const TDestination Nowhere{};
    const auto Text = MakeOutput(false, false, false, Nowhere);
    const auto Json = MakeOutput(true, false, false, Nowhere);
    const THeldAnswers Held{.BySource = 7, .ByTotal = 3};
    const struct {
        const THeldAnswers* Held;
        const char* TextFigures;
        const char* JsonHeld;  // empty: no held_back member
    } Cases[] = {
        {nullptr, "5 answered\n", ""},
        {&Held, "5 answered, 10 held back (7 over the per-source limit, 3 over the total)\n",
         ",\"held_back\":{\"source\":7,\"total\":3}}"},
    };
    for (const auto& Case : Cases) {
        const std::string Line =
            Text->RespondingSummary(1.0, TSummaryKind::Final, 7000, 5, 0, {}, Case.Held);
        EXPECT_EQ(Line, std::string("--- responder on receive port 7000 ---\n") + Case.TextFigures);
        const std::string Object =
            Json->RespondingSummary(1.0, TSummaryKind::Final, 7000, 5, 0, {}, Case.Held);
        EXPECT_EQ(Object.find("held_back") != std::string::npos, *Case.JsonHeld != 0) << Object;
        if (*Case.JsonHeld) EXPECT_NE(Object.find(Case.JsonHeld), std::string::npos) << Object;
    }
}

}  // namespace
}  // namespace ravelto
