// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "probe/ReplyStatistics.h"

namespace ravelto {
namespace {

// Tests the round trip distribution and the run counters against figures worked out separately.
// RoundTrips makes repeatable input, NearestRank sorts a copy of it to find the true percentile,
// and a distribution fed one value at a time has to agree: exactly up to its limit, within a
// relative error beyond it. A second test watches memory over a long run, and the last one feeds
// replies of several kinds and checks the summary.
double NearestRank(std::vector<uint32_t> Sorted, double P) {
    std::sort(Sorted.begin(), Sorted.end());
    // Rank counts from 1: 14 percent of 1001 values is 140.14, which rounds up to 141 and picks
    // index 140.
    const auto Rank =
        static_cast<size_t>(std::ceil(P / 100.0 * static_cast<double>(Sorted.size())));
    // A rank of 0 would wrap the unsigned subtraction, hence the floor of 1. Sorted must not be
    // empty.
    return Sorted[std::max<size_t>(Rank, 1) - 1];
}

// Round trips spread over five decades, with a cluster, as a real path and its
// outliers give them.
std::vector<uint32_t> RoundTrips(size_t Count) {
    std::mt19937 Random(11);
    std::lognormal_distribution<double> Spread(std::log(2000.0), 1.5);
    std::vector<uint32_t> Values(Count);
    for (uint32_t& Value : Values)
        Value = static_cast<uint32_t>(std::clamp(Spread(Random), 0.0, 4e9));
    for (size_t I = 0; I < Count; I += 7) Values[I] = 135;
    // Neither index is a multiple of seven, so both extremes outlive the cluster. Count has to be
    // at least 6.
    Values[3] = 0;
    Values[5] = 0xFFFFFFFFu;
    return Values;
}

TEST(RoundTripDistributionTest, ExactUpToTheLimitThenWithinTheStatedError) {
    constexpr size_t Limit = 1000;
    for (const size_t Count : {Limit, Limit + 1, 50 * Limit}) {
        SCOPED_TRACE(Count);
        const std::vector<uint32_t> Values = RoundTrips(Count);
        TRoundTripDistribution Distribution(Limit);
        for (const uint32_t Value : Values) Distribution.Add(Value);

        EXPECT_EQ(Distribution.Exact(), Count <= Limit);
        EXPECT_EQ(Distribution.Count(), Count);
        EXPECT_EQ(Distribution.Min(), *std::min_element(Values.begin(), Values.end()));
        EXPECT_EQ(Distribution.Max(), *std::max_element(Values.begin(), Values.end()));
        double Sum = 0;
        for (const uint32_t Value : Values) Sum += Value;
        const double Mean = Sum / static_cast<double>(Count);
        double Squares = 0;
        for (const uint32_t Value : Values) Squares += (Value - Mean) * (Value - Mean);
        EXPECT_NEAR(Distribution.Mean(), Mean, Mean * 1e-12);
        EXPECT_NEAR(Distribution.StdDev(), std::sqrt(Squares / static_cast<double>(Count)),
                    Mean * 1e-9);
        for (const double P : {0.1, 1.0, 14.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
            SCOPED_TRACE(P);
            const double Exact = NearestRank(Values, P);
            // The error scales with the true value, so a true 0 must come back as 0; the tiny
            // extra factor absorbs rounding in the product.
            const double Tolerance =
                Distribution.Exact() ? 0.0
                                     : Exact * TRoundTripDistribution::RelativeError * (1 + 1e-9);
            EXPECT_NEAR(Distribution.Percentile(P), Exact, Tolerance);
        }
    }
    // The loop takes its tolerance from this constant, so a coarser one would loosen the check
    // unnoticed.
    EXPECT_LT(TRoundTripDistribution::RelativeError, 0.005);
}

TEST(RoundTripDistributionTest, MemoryStopsGrowingAtItsBound) {
    constexpr size_t Limit = 10'000;
    TRoundTripDistribution Distribution(Limit);
    std::mt19937 Random(3);
    size_t AtTheLimit = 0;
    for (size_t I = 1; I <= 40 * Limit; ++I) {
        Distribution.Add(Random());
        ASSERT_LE(Distribution.MemoryBytes(), Distribution.MemoryBound()) << I;
        // Taken at 20,000 values; the 380,000 that follow must not change the figure.
        if (I == 2 * Limit) AtTheLimit = Distribution.MemoryBytes();
    }
    EXPECT_EQ(Distribution.MemoryBytes(), AtTheLimit);
    EXPECT_LT(Distribution.MemoryBound(), Limit * sizeof(uint32_t) + 20'000);
}

TEST(RunStatisticsTest, EachKindCountsOnceAndOnlyAnsweredOnesAreRoundTrips) {
    TRunStatistics Statistics;
    Statistics.RequestSent(true);
    Statistics.RequestSent(true);
    Statistics.RequestSent(true);
    Statistics.RequestSent(false);
    const struct {
        TReplyKind Kind;
        uint32_t RoundTrip;
    } Replies[] = {{TReplyKind::OnTime, 2000}, {TReplyKind::Late, 4000}, {TReplyKind::Duplicate, 1},
                   {TReplyKind::Unknown, 1},   {TReplyKind::Foreign, 1}, {TReplyKind::Foreign, 1},
                   {TReplyKind::AfterEnd, 1}};
    // The round trips of 1 would pull Min down to 0.001 if a duplicate, unknown, foreign or
    // after-end reply were measured.
    for (const auto& Reply : Replies) Statistics.ReplyCounted(Reply.Kind, Reply.RoundTrip);
    Statistics.RequestLost();

    const TRunSummary S = Statistics.Summary();
    EXPECT_EQ(S.Sent, 3u);
    EXPECT_EQ(S.SendErrors, 1u);
    EXPECT_EQ(S.Received, 2u);
    EXPECT_EQ(S.Lost, 1u);
    EXPECT_EQ(S.Late, 1u);
    EXPECT_EQ(S.Duplicates, 1u);
    EXPECT_EQ(S.Unknown, 1u);
    EXPECT_EQ(S.Foreign, 2u);
    EXPECT_DOUBLE_EQ(S.Min, 2.0);
    EXPECT_DOUBLE_EQ(S.Max, 4.0);
    EXPECT_DOUBLE_EQ(S.Mean, 3.0);
    // Divides by the count: 2 and 4 lie 1 from their mean, giving 1.0, where dividing by one less
    // would give 1.41.
    EXPECT_DOUBLE_EQ(S.StdDev, 1.0);
}

}  // namespace
}  // namespace ravelto
