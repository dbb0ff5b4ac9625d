// SPDX-License-Identifier: MIT
// The round trips' spread as rows a terminal can draw: log-spaced ranges from
// the shortest to the longest, counted from the bounded distribution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "probe/ReplyStatistics.h"

namespace ravelto {

struct THistogramRow {
    double FromMicroseconds = 0;  // the first row holds its lower bound, every row its upper
    double ToMicroseconds = 0;
    uint64_t Count = 0;
};

inline constexpr size_t HistogramRowsAtMost = 10;

// No more rows than whole microseconds between the shortest and the longest;
// empty with no round trips.
std::vector<THistogramRow> HistogramRows(const TRoundTripDistribution& RoundTrips,
                                         size_t Rows = HistogramRowsAtMost);
// One line a row: its range in milliseconds, a bar scaled to the widest, its count.
std::string HistogramText(const std::vector<THistogramRow>& Rows, size_t BarWidth = 40);

}  // namespace ravelto
