// SPDX-License-Identifier: MIT
// Each target's recent round trips a minute at a time, for the exporter's page:
// a ring of per-minute summaries made when the target is, so that its cost is
// fixed whatever the path does. A minute's round trips are kept exactly until
// it ends (one request a second fills a few dozen), then reduced to the
// quantiles the page draws; loss counts go with the minute the requests left in.
//
// Not locked: the target book serialises the writer and the page's reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravelto {

// A round trip in 16 bits on a log scale: 2048 steps an octave of
// (1 + microseconds), so that a decoded value is within 0.017 % of the one
// coded, from 0 to 4294 s.
uint16_t RoundTripCode(uint32_t Microseconds);
double RoundTripOfCode(uint16_t Code);  // microseconds

// The quantiles a minute keeps, in this order.
enum class TMinutePoint : uint8_t { Min, P10, P50, P90, P99, Max };
constexpr size_t MinutePoints = 6;
constexpr std::array<double, MinutePoints> MinutePointRanks = {0, 0.1, 0.5, 0.9, 0.99, 1};

struct TMinuteSummary {
    uint32_t Minute = 0;   // its number: seconds since the epoch / the minute's length; 0: none
    uint16_t Sent = 0;     // requests that left in it
    uint16_t Lost = 0;     // of those, unanswered within the timeout
    uint16_t Replies = 0;  // round trips counted in it
    std::array<uint16_t, MinutePoints> Points{};  // coded; meaningful when Replies > 0
    double At(TMinutePoint Point) const {
        return RoundTripOfCode(Points[static_cast<size_t>(Point)]);
    }
};

class TTargetHistory {
  public:
    // Round trips a minute keeps exactly; more in one minute (longer minutes
    // than a minute) are counted and the latest dropped from its quantiles.
    static constexpr size_t MostInMinute = 72;

    explicit TTargetHistory(size_t Minutes);

    // The minute is the caller's clock's (seconds since the epoch / length).
    void RequestSent(uint32_t Minute);
    void RoundTrip(uint32_t Minute, uint32_t Microseconds);
    // A request that left in Minute was lost.
    void RequestLost(uint32_t Minute);

    // The minutes from First to Last, oldest first, one entry a minute; those
    // not kept (never measured, or older than the ring) have Minute 0. The
    // minute under way is summarised as it stands.
    std::vector<TMinuteSummary> Minutes(uint32_t First, uint32_t Last) const;
    size_t Length() const { return FRing.size(); }
    // What one target's history costs, with its minutes.
    static size_t MemoryBytes(size_t Minutes);

  private:
    void Advance(uint32_t Minute);
    TMinuteSummary Summarised() const;

    std::vector<TMinuteSummary> FRing;  // minute M at M % size
    uint32_t FMinute = 0;               // the minute under way; 0: none yet
    uint16_t FSent = 0;
    uint16_t FLost = 0;
    uint16_t FReplies = 0;
    uint16_t FKept = 0;
    std::array<uint32_t, MostInMinute> FRoundTrips{};
};

// Quantiles of many minutes' round trips together, from their summaries alone:
// each minute as the distribution that runs straight between its kept
// quantiles, weighted by its replies. For a rank a minute keeps, the result
// lies between the least and the greatest of the minutes' own (so does the
// true one), and is exact for one minute. Ranks increase; Microseconds gets one
// value each. False, and nothing, when no minute has a reply.
bool MergedQuantiles(const std::vector<TMinuteSummary>& Minutes, const std::vector<double>& Ranks,
                     std::vector<double>& Microseconds);

}  // namespace ravelto
