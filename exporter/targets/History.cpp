// SPDX-License-Identifier: MIT
#include "History.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ravelto {
namespace {

constexpr double StepsAnOctave = 2048;

}  // namespace

uint16_t RoundTripCode(uint32_t Microseconds) {
    const double Code = std::round(StepsAnOctave * std::log2(1.0 + Microseconds));
    return static_cast<uint16_t>(std::min(Code, 65535.0));
}

double RoundTripOfCode(uint16_t Code) {
    return std::exp2(Code / StepsAnOctave) - 1.0;
}

TTargetHistory::TTargetHistory(size_t Minutes) : FRing(std::max<size_t>(Minutes, 1)) {}

size_t TTargetHistory::MemoryBytes(size_t Minutes) {
    return sizeof(TTargetHistory) + std::max<size_t>(Minutes, 1) * sizeof(TMinuteSummary);
}

void TTargetHistory::Advance(uint32_t Minute) {
    if (Minute <= FMinute) return;
    if (FMinute != 0) FRing[FMinute % FRing.size()] = Summarised();
    FMinute = Minute;
    FSent = FLost = FReplies = FKept = 0;
}

void TTargetHistory::RequestSent(uint32_t Minute) {
    Advance(Minute);
    if (Minute == FMinute && FSent < UINT16_MAX) ++FSent;
}

void TTargetHistory::RoundTrip(uint32_t Minute, uint32_t Microseconds) {
    Advance(Minute);
    if (Minute != FMinute) return;  // the clock stepped back: a minute already summarised
    if (FReplies < UINT16_MAX) ++FReplies;
    if (FKept < MostInMinute) FRoundTrips[FKept++] = Microseconds;
}

void TTargetHistory::RequestLost(uint32_t Minute) {
    // Known only a timeout after the request left, often in a minute since summarised.
    if (Minute == FMinute) {
        if (FLost < UINT16_MAX) ++FLost;
        return;
    }
    TMinuteSummary& Past = FRing[Minute % FRing.size()];
    if (Past.Minute == Minute && Past.Lost < UINT16_MAX) ++Past.Lost;
}

TMinuteSummary TTargetHistory::Summarised() const {
    TMinuteSummary Summary;
    Summary.Minute = FMinute;
    Summary.Sent = FSent;
    Summary.Lost = FLost;
    Summary.Replies = FReplies;
    if (FKept == 0) return Summary;
    std::array<uint32_t, MostInMinute> Sorted = FRoundTrips;
    std::sort(Sorted.begin(), Sorted.begin() + FKept);
    for (size_t Point = 0; Point < MinutePoints; ++Point) {
        // Between the two nearest ranks, as most tools take a quantile of few values.
        const double Where = MinutePointRanks[Point] * (FKept - 1);
        const size_t Below = static_cast<size_t>(Where);
        const size_t Above = std::min<size_t>(Below + 1, FKept - 1);
        const double Value =
            Sorted[Below] + (Where - Below) * (double(Sorted[Above]) - Sorted[Below]);
        Summary.Points[Point] =
            RoundTripCode(static_cast<uint32_t>(std::min(std::round(Value), 4294967295.0)));
    }
    return Summary;
}

std::vector<TMinuteSummary> TTargetHistory::Minutes(uint32_t First, uint32_t Last) const {
    std::vector<TMinuteSummary> Out;
    if (Last < First) return Out;
    Out.reserve(Last - First + 1);
    for (uint64_t Minute = First; Minute <= Last; ++Minute) {
        if (Minute == FMinute && FMinute != 0) {
            Out.push_back(Summarised());
            continue;
        }
        const TMinuteSummary& Kept = FRing[Minute % FRing.size()];
        Out.push_back(Kept.Minute == Minute && Minute != 0 ? Kept : TMinuteSummary{});
    }
    return Out;
}

bool MergedQuantiles(const std::vector<TMinuteSummary>& Minutes, const std::vector<double>& Ranks,
                     std::vector<double>& Microseconds) {
    Microseconds.clear();
    double Replies = 0;
    double Least = std::numeric_limits<double>::infinity(), Most = 0;
    for (const TMinuteSummary& Minute : Minutes) {
        if (Minute.Minute == 0 || Minute.Replies == 0) continue;
        Replies += Minute.Replies;
        Least = std::min(Least, Minute.At(TMinutePoint::Min));
        Most = std::max(Most, Minute.At(TMinutePoint::Max));
    }
    if (Replies == 0) return false;
    // The merged distribution is straight between any two of the minutes'
    // points: one sweep over them, each carrying a jump or a change of slope.
    struct TEvent {
        double Value;
        double Jump;
        double Slope;
    };
    std::vector<TEvent> Events;
    Events.reserve(Minutes.size() * 2 * MinutePoints);
    for (const TMinuteSummary& Minute : Minutes) {
        if (Minute.Minute == 0 || Minute.Replies == 0) continue;
        const double Weight = Minute.Replies / Replies;
        for (size_t Point = 0; Point + 1 < MinutePoints; ++Point) {
            const double From = RoundTripOfCode(Minute.Points[Point]);
            const double To = RoundTripOfCode(Minute.Points[Point + 1]);
            const double Share = Weight * (MinutePointRanks[Point + 1] - MinutePointRanks[Point]);
            if (To > From) {
                Events.push_back({From, 0, Share / (To - From)});
                Events.push_back({To, 0, -Share / (To - From)});
            } else {
                Events.push_back({From, Share, 0});
            }
        }
    }
    std::sort(Events.begin(), Events.end(),
              [](const TEvent& A, const TEvent& B) { return A.Value < B.Value; });
    double Below = 0, Slope = 0, At = Events.front().Value;
    size_t Next = 0;
    const auto Take = [&](double Value) {
        Microseconds.push_back(std::clamp(Value, Least, Most));
        ++Next;
    };
    while (Next < Ranks.size() && Ranks[Next] <= 0) Take(Least);
    for (const TEvent& Event : Events) {
        if (Next == Ranks.size()) break;
        const double Rise = Slope * (Event.Value - At);
        while (Next < Ranks.size() && Slope > 0 && Below + Rise >= Ranks[Next] && Ranks[Next] < 1)
            Take(At + (Ranks[Next] - Below) / Slope);
        Below += Rise;
        At = Event.Value;
        while (Next < Ranks.size() && Event.Jump > 0 && Below + Event.Jump >= Ranks[Next] &&
               Ranks[Next] < 1)
            Take(At);
        Below += Event.Jump;
        Slope = std::max(0.0, Slope + Event.Slope);
    }
    while (Next < Ranks.size()) Take(Most);  // rank 1, and what rounding left short
    return true;
}

}  // namespace ravelto
