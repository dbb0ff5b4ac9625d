// SPDX-License-Identifier: MIT
#include "ReplyMatcher.h"

#include <algorithm>
#include <cmath>

namespace ravelto {

// Matches replies to requests by stamp and sums up the run. RequestSent puts each request that
// left at the back of a bounded queue, ReplyReceived marks it answered and keeps its round trip,
// and Summary works from those counts. The caller has to report a request before its reply, or the
// reply counts as unknown.
void TReplyMatcher::RequestSent(uint32_t Stamp, bool Sent) {
    if (!Sent) {
        // Never left, so no reply can carry its stamp.
        if (!FClosed) ++FSendErrors;
        return;
    }
    if (!FClosed) ++FSent;
    FRequests.push_back({Stamp, false, FClosed});
    // A forgotten request that had no reply is counted, so that Outstanding() no longer includes
    // it; the summary still has it as lost.
    if (FRequests.size() > FRemembered) {
        const TRequest& Oldest = FRequests.front();
        if (!Oldest.Answered && !Oldest.AfterEnd) ++FForgottenUnanswered;
        FRequests.pop_front();
    }
}

TReplyKind TReplyMatcher::ReplyReceived(uint32_t Stamp, uint32_t RoundTripMicroseconds) {
    // Newest first: a reply usually answers the latest request.
    for (auto Request = FRequests.rbegin(); Request != FRequests.rend(); ++Request) {
        if (Request->Stamp != Stamp) continue;
        if (Request->AfterEnd) return TReplyKind::AfterEnd;
        if (Request->Answered) {
            ++FDuplicates;
            return TReplyKind::Duplicate;
        }
        Request->Answered = true;
        ++FReceived;
        FRoundTrips.push_back(RoundTripMicroseconds);
        // Requests sent after Close() are in the queue too, so they also make a first reply to an
        // earlier request late.
        if (Request != FRequests.rbegin()) {
            ++FLate;
            return TReplyKind::Late;
        }
        return TReplyKind::OnTime;
    }
    ++FUnknown;
    return TReplyKind::Unknown;
}

TRunSummary TReplyMatcher::Summary() const {
    TRunSummary S;
    S.Sent = FSent;
    S.SendErrors = FSendErrors;
    S.Received = FReceived;
    S.Lost = FSent - FReceived;
    S.Late = FLate;
    S.Duplicates = FDuplicates;
    S.Unknown = FUnknown;
    if (FRoundTrips.empty()) return S;

    std::vector<uint32_t> Sorted = FRoundTrips;
    std::sort(Sorted.begin(), Sorted.end());
    double Sum = 0;
    for (const uint32_t R : Sorted) Sum += R;
    const double Mean = Sum / static_cast<double>(Sorted.size());
    double Squares = 0;
    for (const uint32_t R : Sorted) Squares += (R - Mean) * (R - Mean);
    // Nearest rank: every percentile is a round trip that was measured.
    const auto Percentile = [&Sorted](double P) {
        // With 10 round trips the 99th percentile has rank 10, the largest; the lower limit of 1
        // keeps the index from going below zero.
        const auto Rank = static_cast<size_t>(std::ceil(P / 100.0 * static_cast<double>(Sorted.size())));
        return static_cast<double>(Sorted[std::max<size_t>(Rank, 1) - 1]);
    };
    S.Min = Sorted.front() / 1000.0;
    S.Max = Sorted.back() / 1000.0;
    S.Mean = Mean / 1000.0;
    S.StdDev = std::sqrt(Squares / static_cast<double>(Sorted.size())) / 1000.0;
    S.P50 = Percentile(50) / 1000.0;
    S.P90 = Percentile(90) / 1000.0;
    S.P99 = Percentile(99) / 1000.0;
    return S;
}

}  // namespace ravelto
