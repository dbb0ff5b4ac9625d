// SPDX-License-Identifier: MIT
// Tells replies to this run's own requests apart from duplicates, late ones and
// ones it never asked for, by the stamp that a reply carries back, and keeps the
// round trips for the summary. Not locked: the caller serialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace ravelto {

enum class TReplyKind {
    OnTime,     // the first reply to the newest request
    Late,       // the first reply to a request, after a newer one went out
    Duplicate,  // another reply to a request already answered
    Unknown,    // a stamp this run never sent, or forgot
    AfterEnd,   // answers a request sent after the end: not part of the run
};

struct TRunSummary {
    uint64_t Sent = 0;
    uint64_t SendErrors = 0;
    uint64_t Received = 0;
    uint64_t Lost = 0;
    uint64_t Late = 0;
    uint64_t Duplicates = 0;
    uint64_t Unknown = 0;
    // Milliseconds; only meaningful when Received > 0.
    double Min = 0, Mean = 0, Max = 0, StdDev = 0, P50 = 0, P90 = 0, P99 = 0;
};

class TReplyMatcher {
public:
    // Requests remembered for matching. 4096 one-a-second requests are about
    // 68 minutes, less than the 71.6 minutes after which the microsecond stamp
    // wraps, so a remembered stamp never stands for two requests.
    static constexpr size_t DefaultRemembered = 4096;
    explicit TReplyMatcher(size_t Remembered = DefaultRemembered) : FRemembered(Remembered) {}

    void RequestSent(uint32_t Stamp, bool Sent);
    TReplyKind ReplyReceived(uint32_t Stamp, uint32_t RoundTripMicroseconds);
    // The end: later requests are not counted, and neither are replies to them.
    void Close() { FClosed = true; }
    uint64_t Outstanding() const { return FSent - FReceived - FForgottenUnanswered; }
    uint64_t Received() const { return FReceived; }
    TRunSummary Summary() const;

private:
    struct TRequest {
        uint32_t Stamp;
        bool Answered;
        bool AfterEnd;
    };
    size_t FRemembered;
    bool FClosed = false;
    std::deque<TRequest> FRequests;  // oldest first
    uint64_t FSent = 0;
    uint64_t FSendErrors = 0;
    uint64_t FReceived = 0;
    uint64_t FForgottenUnanswered = 0;
    uint64_t FLate = 0;
    uint64_t FDuplicates = 0;
    uint64_t FUnknown = 0;
    std::vector<uint32_t> FRoundTrips;  // microseconds
};

}  // namespace ravelto
