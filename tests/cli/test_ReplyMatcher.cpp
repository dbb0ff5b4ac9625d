// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "cli/ReplyMatcher.h"

namespace ravelto {
namespace {

// All the requests go out before the first reply, so the matcher must find each one by its stamp,
// not by its place in the sequence.
TEST(ReplyMatcherTest, StatisticsOfTheRoundTripsWhateverTheirOrder) {
    // 1 to 100 ms, answered in a shuffled order: every statistic has one right value.
    std::vector<uint32_t> Stamps(100);
    std::iota(Stamps.begin(), Stamps.end(), 1u);
    TReplyMatcher Matcher;
    for (const uint32_t Stamp : Stamps) Matcher.RequestSent(Stamp, true);
    std::shuffle(Stamps.begin(), Stamps.end(), std::mt19937(7));
    // Round trips go in as microseconds and the summary gives milliseconds: stamp 50 adds 50000
    // and counts as 50.0.
    for (const uint32_t Stamp : Stamps) Matcher.ReplyReceived(Stamp, Stamp * 1000);

    const TRunSummary S = Matcher.Summary();
    EXPECT_EQ(S.Received, 100u);
    EXPECT_EQ(S.Lost, 0u);
    EXPECT_DOUBLE_EQ(S.Min, 1.0);
    EXPECT_DOUBLE_EQ(S.Max, 100.0);
    EXPECT_DOUBLE_EQ(S.Mean, 50.5);
    EXPECT_NEAR(S.StdDev, 28.866070, 1e-6);  // population: sqrt((100^2 - 1) / 12)
    // A percentile is the value at a rank, not a blend of neighbours: the median is the 50th of
    // 100 values, 50.0, where interpolation would give 50.5.
    EXPECT_DOUBLE_EQ(S.P50, 50.0);
    EXPECT_DOUBLE_EQ(S.P90, 90.0);
    EXPECT_DOUBLE_EQ(S.P99, 99.0);
    // Only the newest request's reply was on time.
    EXPECT_EQ(S.Late, 99u);
}

// Each request is answered before the next is sent, so none of the replies is late.
TEST(ReplyMatcherTest, PercentilesOfFewRoundTripsAreMeasuredOnes) {
    TReplyMatcher Matcher;
    for (const uint32_t Stamp : {1u, 2u, 3u}) {
        Matcher.RequestSent(Stamp, true);
        Matcher.ReplyReceived(Stamp, Stamp * 1000 + 1);
    }
    const TRunSummary S = Matcher.Summary();
    // Half of three values rounds up to rank 2, which is 2001 microseconds; 90 and 99 percent both
    // round up to rank 3.
    EXPECT_DOUBLE_EQ(S.P50, 2.001);
    EXPECT_DOUBLE_EQ(S.P90, 3.001);
    EXPECT_DOUBLE_EQ(S.P99, 3.001);
    EXPECT_EQ(S.Late, 0u);
}

// With room for three, sending 4 and 5 pushes out 1 and 2. Reply 5 answers the newest request and
// is on time; 3 is late because newer ones were sent, and its second reply is a duplicate. Only 4
// stays outstanding.
TEST(ReplyMatcherTest, ForgottenRequestsAreLostAndTheirRepliesUnknown) {
    TReplyMatcher Matcher(3);
    for (uint32_t Stamp = 1; Stamp <= 5; ++Stamp) Matcher.RequestSent(Stamp, true);
    EXPECT_EQ(Matcher.Outstanding(), 3u);
    EXPECT_EQ(Matcher.ReplyReceived(1, 10), TReplyKind::Unknown);
    EXPECT_EQ(Matcher.ReplyReceived(5, 10), TReplyKind::OnTime);
    EXPECT_EQ(Matcher.ReplyReceived(3, 10), TReplyKind::Late);
    EXPECT_EQ(Matcher.ReplyReceived(3, 10), TReplyKind::Duplicate);
    EXPECT_EQ(Matcher.Outstanding(), 1u);
    const TRunSummary S = Matcher.Summary();
    EXPECT_EQ(S.Sent, 5u);
    EXPECT_EQ(S.Received, 2u);
    // Lost are the forgotten 1 and 2 and the unanswered 4; with the two received they add up to
    // the five sent. The duplicate and the unknown reply raise neither figure.
    EXPECT_EQ(S.Lost, 3u);
    EXPECT_EQ(S.Unknown, 1u);
}

TEST(ReplyMatcherTest, AfterTheEndNothingCountsAndAFailedSendIsNoRequest) {
    TReplyMatcher Matcher;
    Matcher.RequestSent(1, true);
    // A failed send goes into SendErrors and is not remembered, so a reply bearing its stamp
    // matches nothing.
    Matcher.RequestSent(2, false);
    EXPECT_EQ(Matcher.ReplyReceived(2, 10), TReplyKind::Unknown);
    Matcher.Close();
    // Sent after Close(), this request stays out of Sent, and its reply is told apart from an
    // unknown one.
    Matcher.RequestSent(3, true);
    EXPECT_EQ(Matcher.ReplyReceived(3, 10), TReplyKind::AfterEnd);
    // The request before the end is still answerable in the grace.
    EXPECT_EQ(Matcher.ReplyReceived(1, 20), TReplyKind::Late);
    EXPECT_EQ(Matcher.Outstanding(), 0u);
    const TRunSummary S = Matcher.Summary();
    EXPECT_EQ(S.Sent, 1u);
    EXPECT_EQ(S.SendErrors, 1u);
    EXPECT_EQ(S.Received, 1u);
    EXPECT_EQ(S.Lost, 0u);
    EXPECT_DOUBLE_EQ(S.Max, 0.02);
}

}  // namespace
}  // namespace ravelto
