// SPDX-License-Identifier: MIT
#include "Histogram.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ravelto {

namespace {

// Turns a distribution of round trips into rows with logarithmic bounds, then draws the rows as
// aligned text. The first step works in microseconds and takes each row's count as the difference
// of two cumulative counts. The second goes over the rows twice, once for the column widths and
// the largest count, once to write the lines.
std::string Milliseconds3(double Microseconds) {
    char Digits[32];
    const char* End = std::to_chars(Digits, Digits + sizeof Digits, Microseconds / 1000.0,
                                    std::chars_format::fixed, 3)
                          .ptr;
    return std::string(Digits, static_cast<size_t>(End - Digits));
}

}  // namespace

std::vector<THistogramRow> HistogramRows(const TRoundTripDistribution& RoundTrips, size_t Rows) {
    std::vector<THistogramRow> Result;
    if (RoundTrips.Count() == 0 || Rows == 0) return Result;
    const double Min = RoundTrips.Min();
    const double Max = RoundTrips.Max();
    // The fraction is cut off: 200 to 203.5 µs gives 4.5, so at most 4 rows. Equal ends give one
    // row.
    Rows = static_cast<size_t>(std::min<double>(static_cast<double>(Rows), Max - Min + 1));
    // A logarithm needs a start above 0; a round trip of 0 falls in the first row.
    const double Low = std::max(Min, 1.0);
    const double Ratio = Max > Low ? Max / Low : 1.0;
    uint64_t Below = 0;
    double From = Min;
    for (size_t Row = 1; Row <= Rows; ++Row) {
        // Bounds grow by a constant factor: from 100 to 10000 µs in two rows, the first ends at
        // 100 * 100^(1/2) = 1000. The last row takes Max and the full count directly, so rounding
        // in the power can't drop the longest round trip.
        const double To =
            Row == Rows
                ? Max
                : Low * std::pow(Ratio, static_cast<double>(Row) / static_cast<double>(Rows));
        // A round trip on a bound belongs below it, whatever the power's last bit.
        const uint64_t AtMost =
            Row == Rows ? RoundTrips.Count() : RoundTrips.CountAtMost(To * (1 + 1e-12));
        Result.push_back({From, To, AtMost - Below});
        Below = AtMost;
        From = To;
    }
    return Result;
}

std::string HistogramText(const std::vector<THistogramRow>& Rows, size_t BarWidth) {
    uint64_t Widest = 0;
    size_t FromWidth = 0, ToWidth = 0, CountWidth = 0;
    for (const THistogramRow& Row : Rows) {
        Widest = std::max(Widest, Row.Count);
        FromWidth = std::max(FromWidth, Milliseconds3(Row.FromMicroseconds).size());
        ToWidth = std::max(ToWidth, Milliseconds3(Row.ToMicroseconds).size());
        CountWidth = std::max(CountWidth, std::to_string(Row.Count).size());
    }
    // The inner min keeps the unsigned subtraction from wrapping when the text is wider than the
    // column.
    const auto Padded = [](std::string Text, size_t Width) {
        return std::string(Width - std::min(Width, Text.size()), ' ') + Text;
    };
    std::string Text;
    for (const THistogramRow& Row : Rows) {
        // A row with any round trip shows at least one mark.
        size_t Bar = Widest == 0 ? 0
                                 : static_cast<size_t>(std::llround(static_cast<double>(BarWidth) *
                                                                    static_cast<double>(Row.Count) /
                                                                    static_cast<double>(Widest)));
        // With a width of 40 and a largest count of 200, a count of 1 scales to 0.2 and rounds to
        // 0; this lifts it to 1.
        if (Row.Count > 0) Bar = std::max<size_t>(Bar, 1);
        Text += Padded(Milliseconds3(Row.FromMicroseconds), FromWidth) + " - " +
                Padded(Milliseconds3(Row.ToMicroseconds), ToWidth) + " ms |" +
                std::string(Bar, '#') + std::string(BarWidth - Bar, ' ') + "| " +
                Padded(std::to_string(Row.Count), CountWidth) + "\n";
    }
    return Text;
}

}  // namespace ravelto
