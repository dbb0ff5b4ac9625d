// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/Histogram.h"
#include "probe/ReplyStatistics.h"

namespace ravelto {
namespace {

uint64_t Total(const std::vector<THistogramRow>& Rows) {
    uint64_t Sum = 0;
    for (const THistogramRow& Row : Rows) Sum += Row.Count;
    return Sum;
}

// The rows run from the shortest round trip to the longest without a gap, widen
// by one factor, and count every round trip once, exact or bucketed alike.
TEST(HistogramTest, RowsSpanTheRoundTripsLogSpacedAndCountEachOnce) {
    const struct {
        const char* Name;
        std::vector<uint32_t> Values;
        size_t ExactSamples;
        size_t Rows;
    } Cases[] = {
        {"one value", {250, 250, 250}, 100, 1},
        {"three microseconds apart", {20, 21, 23, 21}, 100, 4},
        {"a decade", {100, 150, 300, 999, 1000}, 100, 10},
        {"with 0", {0, 1, 5, 10000}, 100, 10},
        {"bucketed", {100, 120, 300, 900, 1000, 5000, 5000, 20000}, 4, 10},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRoundTripDistribution Distribution(Case.ExactSamples);
        for (const uint32_t Value : Case.Values) Distribution.Add(Value);
        const std::vector<THistogramRow> Rows = HistogramRows(Distribution);
        ASSERT_EQ(Rows.size(), Case.Rows);
        EXPECT_EQ(Rows.front().FromMicroseconds, Distribution.Min());
        EXPECT_EQ(Rows.back().ToMicroseconds, Distribution.Max());
        EXPECT_EQ(Total(Rows), Case.Values.size());
        for (size_t Row = 1; Row < Rows.size(); ++Row) {
            EXPECT_EQ(Rows[Row].FromMicroseconds, Rows[Row - 1].ToMicroseconds);
            EXPECT_GT(Rows[Row].ToMicroseconds, Rows[Row].FromMicroseconds);
        }
        // Log-spaced: every row past the first (which may start at 0) widens by
        // the same factor.
        for (size_t Row = 2; Row < Rows.size(); ++Row)
            EXPECT_NEAR(Rows[Row].ToMicroseconds / Rows[Row].FromMicroseconds,
                        Rows[1].ToMicroseconds / Rows[1].FromMicroseconds, 1e-6);
    }
    EXPECT_TRUE(HistogramRows(TRoundTripDistribution()).empty());
}

TEST(HistogramTest, AValueOnARowsBoundCountsInTheLowerRow) {
    TRoundTripDistribution Distribution;
    for (const uint32_t Value : {10, 100, 1000}) Distribution.Add(Value);
    const std::vector<THistogramRow> Rows = HistogramRows(Distribution, 2);
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_NEAR(Rows[0].ToMicroseconds, 100, 1e-9);
    EXPECT_EQ(Rows[0].Count, 2u);
    EXPECT_EQ(Rows[1].Count, 1u);
}

TEST(HistogramTest, BarsAreScaledToTheWidestRowAndEveryCountShows) {
    const std::vector<THistogramRow> Rows = {
        {19, 21, 6}, {21, 230, 3}, {230, 1500, 0}, {1500, 12345, 1}};
    const std::string Text = HistogramText(Rows, 12);
    EXPECT_EQ(Text,
              "0.019 -  0.021 ms |############| 6\n"
              "0.021 -  0.230 ms |######      | 3\n"
              "0.230 -  1.500 ms |            | 0\n"
              "1.500 - 12.345 ms |##          | 1\n");
    // However small against the widest, a row with a count gets a mark.
    EXPECT_NE(HistogramText({{1, 2, 1000}, {2, 3, 1}}, 10).find("|#         |    1\n"),
              std::string::npos);
}

}  // namespace
}  // namespace ravelto
