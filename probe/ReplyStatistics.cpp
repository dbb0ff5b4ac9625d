// SPDX-License-Identifier: MIT
#include "ReplyStatistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ravelto {

namespace {

// Counts the outcomes of a run and condenses its round trips into a summary. Each first reply goes
// through ReplyCounted into Add, which updates the running extremes and sums and then stores the
// value, as a sample while there is room and in a logarithmic bucket afterwards. The change to
// buckets happens once and is not undone; Percentile and CountAtMost ask Exact() which of the two
// stores to read.
const double LogBucketRatio = std::log(TRoundTripDistribution::BucketRatio);

}  // namespace

TRoundTripDistribution::TRoundTripDistribution(size_t ExactSamples) : FExactSamples(ExactSamples) {}

size_t TRoundTripDistribution::BucketOf(uint32_t RoundTripMicroseconds) {
    // Bucket 1 + i holds [BucketRatio^i, BucketRatio^(i + 1)).
    if (RoundTripMicroseconds == 0) return 0;
    // 1 µs has logarithm 0 and lands in bucket 1; 2 µs gives 69.66, cut to 69, so bucket 70.
    return 1 + static_cast<size_t>(std::log(static_cast<double>(RoundTripMicroseconds)) /
                                   LogBucketRatio);
}

// Bucket 1 spans 1 to 1.01 µs and stands for 2.02 / 2.01, about 1.005 µs.
double TRoundTripDistribution::BucketValue(size_t Bucket) {
    if (Bucket == 0) return 0;
    // The point whose relative distance to both bounds is the same.
    return 2 * std::pow(BucketRatio, static_cast<double>(Bucket)) / (BucketRatio + 1);
}

void TRoundTripDistribution::Add(uint32_t RoundTripMicroseconds) {
    // Has to come before the count goes up and before the difference is taken, since FFirst is the
    // reference for both sums.
    if (FCount == 0) FFirst = FMin = FMax = RoundTripMicroseconds;
    FMin = std::min(FMin, RoundTripMicroseconds);
    FMax = std::max(FMax, RoundTripMicroseconds);
    ++FCount;
    const int64_t Difference = int64_t{RoundTripMicroseconds} - FFirst;
    FSumOfDifferences += Difference;
    const auto Magnitude = static_cast<uint64_t>(Difference < 0 ? -Difference : Difference);
    FSumOfSquaredDifferences += Magnitude * Magnitude;  // below 2^64
    // Exact() is needed beside the size check: after the move FSamples is empty and would
    // otherwise take samples again.
    if (Exact() && FSamples.size() < FExactSamples) {
        // Grown by hand so that the capacity never passes the exact limit.
        if (FSamples.size() == FSamples.capacity())
            FSamples.reserve(
                std::min(std::max<size_t>(64, 2 * FSamples.capacity()), FExactSamples));
        FSamples.push_back(RoundTripMicroseconds);
        return;
    }
    // The first sample beyond the limit moves the earlier ones, then is counted in a bucket
    // itself. With a limit of 0 this happens on the first call.
    if (Exact()) MoveToBuckets();
    ++FBuckets[BucketOf(RoundTripMicroseconds)];
}

void TRoundTripDistribution::MoveToBuckets() {
    // Sized for the largest 32-bit value, so no index from BucketOf falls outside. A non-empty
    // FBuckets is also what turns Exact() false.
    FBuckets.assign(BucketOf(std::numeric_limits<uint32_t>::max()) + 1, 0);
    for (const uint32_t Sample : FSamples) ++FBuckets[BucketOf(Sample)];
    // Swapping with a temporary gives the memory back; clear() would keep the capacity, which
    // MemoryBytes() counts.
    std::vector<uint32_t>().swap(FSamples);
}

double TRoundTripDistribution::Mean() const {
    if (FCount == 0) return 0.0;
    // For 1000 and 1004 the differences sum to 4, so the mean is 1000 + 4 / 2 = 1002.
    return static_cast<double>(FFirst + static_cast<long double>(FSumOfDifferences) / FCount);
}

double TRoundTripDistribution::StdDev() const {
    if (FCount == 0) return 0.0;
    const auto N = static_cast<long double>(FCount);
    const auto Sum = static_cast<long double>(FSumOfDifferences);
    // Shifting every value by FFirst leaves the spread as it is: 1000 and 1004 give (16 - 4 * 4 /
    // 2) / 2 = 4, a deviation of 2. Rounding may leave a tiny negative variance, hence the floor
    // at 0 before the root.
    const long double Variance =
        (static_cast<long double>(FSumOfSquaredDifferences) - Sum * Sum / N) / N;
    return static_cast<double>(std::sqrt(std::max<long double>(Variance, 0)));
}

double TRoundTripDistribution::Percentile(double P) const {
    if (FCount == 0) return 0.0;
    // The median of 5 samples has rank ceil(2.5) = 3, the third smallest; the clamp keeps the rank
    // from 1 to FCount.
    const auto Rank = std::clamp<uint64_t>(
        static_cast<uint64_t>(std::ceil(P / 100.0 * static_cast<double>(FCount))), 1, FCount);
    if (Exact()) {
        // nth_element reorders its input, so it works on a copy.
        std::vector<uint32_t> Copy = FSamples;
        const auto Nth = Copy.begin() + static_cast<std::ptrdiff_t>(Rank - 1);
        std::nth_element(Copy.begin(), Nth, Copy.end());
        return *Nth;
    }
    uint64_t Below = 0;
    for (size_t Bucket = 0; Bucket < FBuckets.size(); ++Bucket) {
        Below += FBuckets[Bucket];
        // A bucket's value can lie outside what was measured: if every sample is 1 µs, 1.005 is
        // brought back to 1.
        if (Below >= Rank) return std::clamp<double>(BucketValue(Bucket), FMin, FMax);
    }
    return FMax;
}

uint64_t TRoundTripDistribution::CountAtMost(double Microseconds) const {
    if (Exact())
        return static_cast<uint64_t>(std::count_if(FSamples.begin(), FSamples.end(),
                                                   [&](uint32_t S) { return S <= Microseconds; }));
    uint64_t Count = 0;
    for (size_t Bucket = 0; Bucket < FBuckets.size(); ++Bucket)
        if (std::clamp<double>(BucketValue(Bucket), FMin, FMax) <= Microseconds)
            Count += FBuckets[Bucket];
    return Count;
}

size_t TRoundTripDistribution::MemoryBytes() const {
    return FSamples.capacity() * sizeof(uint32_t) + FBuckets.capacity() * sizeof(uint64_t);
}

size_t TRoundTripDistribution::MemoryBound() const {
    // Both while the samples move into the buckets.
    return FExactSamples * sizeof(uint32_t) +
           (BucketOf(std::numeric_limits<uint32_t>::max()) + 1) * sizeof(uint64_t);
}

void TRunStatistics::RequestSent(bool Sent) {
    ++(Sent ? FSent : FSendErrors);
}

void TRunStatistics::ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) {
    switch (Kind) {
        case TReplyKind::Late:
            // A late reply is a received one too, so FLate is a part of FReceived and not an
            // addition to it.
            ++FLate;
            [[fallthrough]];
        case TReplyKind::OnTime:
            ++FReceived;
            FRoundTrips.Add(RoundTripMicroseconds);
            break;
        case TReplyKind::Duplicate:
            ++FDuplicates;
            break;
        case TReplyKind::Unknown:
            ++FUnknown;
            break;
        case TReplyKind::Foreign:
            ++FForeign;
            break;
        case TReplyKind::AfterEnd:
            break;
    }
}

TRunSummary TRunStatistics::Summary() const {
    TRunSummary S;
    S.Sent = FSent;
    S.SendErrors = FSendErrors;
    S.Received = FReceived;
    // Requests still waiting for a reply count as lost here.
    S.Lost = FSent - FReceived;
    S.Late = FLate;
    S.Duplicates = FDuplicates;
    S.Unknown = FUnknown;
    S.Foreign = FForeign;
    // Without round trips the times stay 0.
    if (FRoundTrips.Count() == 0) return S;
    S.Min = FRoundTrips.Min() / 1000.0;
    S.Max = FRoundTrips.Max() / 1000.0;
    S.Mean = FRoundTrips.Mean() / 1000.0;
    S.StdDev = FRoundTrips.StdDev() / 1000.0;
    S.P50 = FRoundTrips.Percentile(50) / 1000.0;
    S.P90 = FRoundTrips.Percentile(90) / 1000.0;
    S.P99 = FRoundTrips.Percentile(99) / 1000.0;
    S.ExactPercentiles = FRoundTrips.Exact();
    return S;
}

}  // namespace ravelto
