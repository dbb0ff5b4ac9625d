// SPDX-License-Identifier: MIT
// What a run counts and how its round trips spread, apart from how replies are
// told apart. One interface, fed by the reply matcher, so that a front end that
// summarises a run and one that fills a monitoring histogram count alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravelto {

enum class TReplyKind {
    OnTime,     // the first reply to the newest request
    Late,       // the first reply to a request, after a newer one went out
    Duplicate,  // another reply to a request already answered
    Unknown,    // a stamp this run never sent, or forgot
    Foreign,    // not from the address and port the requests went to
    AfterEnd,   // answers a request sent after the end: not part of the run
};

// Only OnTime and Late are round trips of this path; the other kinds are
// counted and their round trips, which anyone can forge, are not.
inline bool CountsAsReceived(TReplyKind Kind) {
    return Kind == TReplyKind::OnTime || Kind == TReplyKind::Late;
}

// Raised by the reply matcher on the thread that feeds it; not locked.
class TReplyStatistics {
  public:
    virtual ~TReplyStatistics() = default;
    // Sent is false when the send failed: no request left.
    virtual void RequestSent(bool Sent) = 0;
    // Every kind but AfterEnd; RoundTripMicroseconds means something only
    // where CountsAsReceived(Kind).
    virtual void ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) = 0;
    // A request is given up unanswered: forgotten for room or expired. A
    // reply that comes later is Unknown.
    virtual void RequestLost() = 0;
    // The same, with the request's own stamp, for a judge that needs to know
    // when it was outstanding.
    virtual void RequestGivenUp(uint32_t /*Stamp*/) { RequestLost(); }
};

// Round trips in microseconds, kept exactly up to a number of samples and
// from there in logarithmic buckets, so that memory stays bounded however
// long a run lasts. Min, max, mean and standard deviation stay exact.
class TRoundTripDistribution {
  public:
    // A day of one-a-second replies is summarised exactly.
    static constexpr size_t DefaultExactSamples = 86'400;
    // Neighbouring buckets' bounds differ by this factor; a bucket's value is
    // within RelativeError of every round trip in it.
    static constexpr double BucketRatio = 1.01;
    static constexpr double RelativeError = (BucketRatio - 1) / (BucketRatio + 1);  // 0.4975 %

    explicit TRoundTripDistribution(size_t ExactSamples = DefaultExactSamples);

    void Add(uint32_t RoundTripMicroseconds);
    uint64_t Count() const { return FCount; }
    bool Exact() const { return FBuckets.empty(); }
    uint32_t Min() const { return FMin; }
    uint32_t Max() const { return FMax; }
    double Mean() const;
    double StdDev() const;  // population
    // Nearest rank, P in (0, 100]: a measured round trip while exact, else
    // the value of the bucket that holds it, within [Min, Max]. Count() > 0.
    double Percentile(double P) const;
    // How many round trips are at most Microseconds: exact while exact, else
    // by the value of each bucket.
    uint64_t CountAtMost(double Microseconds) const;
    // What the samples or buckets take, for the bench and the fuzz target.
    size_t MemoryBytes() const;
    // The most MemoryBytes() can reach, however many samples are added.
    size_t MemoryBound() const;

  private:
    void MoveToBuckets();
    static size_t BucketOf(uint32_t RoundTripMicroseconds);
    static double BucketValue(size_t Bucket);

    size_t FExactSamples;
    uint64_t FCount = 0;
    uint32_t FMin = 0;
    uint32_t FMax = 0;
    // Exact sums of the differences from the first round trip, which keep the
    // spread accurate even when it is tiny against the round trips.
    uint32_t FFirst = 0;
    __extension__ __int128 FSumOfDifferences = 0;
    __extension__ unsigned __int128 FSumOfSquaredDifferences = 0;
    std::vector<uint32_t> FSamples;
    std::vector<uint64_t> FBuckets;  // empty while exact; bucket 0 holds 0 µs
};

struct TRunSummary {
    uint64_t Sent = 0;
    uint64_t SendErrors = 0;
    uint64_t Received = 0;
    uint64_t Lost = 0;
    uint64_t Late = 0;
    uint64_t Duplicates = 0;
    uint64_t Unknown = 0;
    uint64_t Foreign = 0;
    uint64_t IcmpErrors = 0;  // requests that drew an ICMP error, each once
    // Milliseconds; only meaningful when Received > 0.
    double Min = 0, Mean = 0, Max = 0, StdDev = 0, P50 = 0, P90 = 0, P99 = 0;
    // False once the percentiles come from buckets (within the distribution's
    // RelativeError).
    bool ExactPercentiles = true;
};

// The command line's statistics: counts and a bounded distribution, summarised at the end.
class TRunStatistics final : public TReplyStatistics {
  public:
    explicit TRunStatistics(size_t ExactSamples = TRoundTripDistribution::DefaultExactSamples)
        : FRoundTrips(ExactSamples) {}

    void RequestSent(bool Sent) override;
    void ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) override;
    void RequestLost() override {}  // lost is what was sent and not received, at the end

    uint64_t Received() const { return FReceived; }
    const TRoundTripDistribution& RoundTrips() const { return FRoundTrips; }
    TRunSummary Summary() const;

  private:
    uint64_t FSent = 0;
    uint64_t FSendErrors = 0;
    uint64_t FReceived = 0;
    uint64_t FLate = 0;
    uint64_t FDuplicates = 0;
    uint64_t FUnknown = 0;
    uint64_t FForeign = 0;
    TRoundTripDistribution FRoundTrips;
};

}  // namespace ravelto
