// SPDX-License-Identifier: MIT
// Tells replies to this run's own requests apart from duplicates, late ones,
// ones it never asked for and ones from elsewhere, by the source and the stamp
// that a reply carries back, and feeds each outcome to the statistics. A stamp
// is found in constant time, whatever a flood of forged replies carries. Not
// locked: the caller serialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ReplyStatistics.h"
#include "net/Endpoint.h"

namespace ravelto {

class TReplyMatcher {
  public:
    // Requests remembered for matching. 4096 one-a-second requests are about
    // 68 minutes, less than the 71.6 minutes after which the microsecond stamp
    // wraps, so a remembered stamp never stands for two requests.
    static constexpr size_t DefaultRemembered = 4096;

    // With a peer, a reply from any other source is Foreign and its stamp is
    // not looked at, so that nobody else can answer, or spoil, a request.
    // Without one the caller has matched the source. Statistics outlives this.
    explicit TReplyMatcher(TReplyStatistics& Statistics,
                           std::optional<TEndpoint> Peer = std::nullopt,
                           size_t Remembered = DefaultRemembered);

    void RequestSent(uint32_t Stamp, bool Sent);
    TReplyKind ReplyReceived(const TEndpoint& From, uint32_t Stamp, uint32_t RoundTripMicroseconds);
    // Gives up the requests whose stamp, the send time on the microsecond
    // clock, is at least Timeout before Now; later replies to them are Unknown.
    void ExpireOlderThan(uint32_t NowMicroseconds, uint32_t TimeoutMicroseconds);
    // The end: later requests are not counted, and neither are replies to them.
    void Close() { FClosed = true; }

    // The number, from 1, of the request that the last reply answered among
    // those that left; 0 when it answered none (foreign or unknown).
    uint64_t LastRequestNumber() const { return FLastRequestNumber; }
    // The number, from 1, of the remembered request sent with Stamp; 0 for none.
    uint64_t RequestNumberOf(uint32_t Stamp) const {
        const std::optional<uint64_t> Sequence = Find(Stamp);
        return Sequence ? *Sequence + 1 : 0;
    }
    uint64_t Sent() const { return FSent; }
    uint64_t Received() const { return FReceived; }
    // Sent, not answered, not given up.
    uint64_t Outstanding() const { return FSent - FReceived - FGivenUp; }
    size_t RememberedRequests() const { return static_cast<size_t>(FNext - FOldest); }
    // Fixed at construction.
    size_t MemoryBytes() const;
    // Asks for the lines the next request and the next expiry will touch.
    void Prefetch() const {
        if (FRing.empty()) return;
        __builtin_prefetch(&FRing[FNext % FRing.size()]);
        __builtin_prefetch(&FRing[FOldest % FRing.size()]);
    }

  private:
    struct TRequest {
        uint32_t Stamp = 0;
        bool Answered = false;
        bool AfterEnd = false;
    };
    static constexpr uint64_t NoRequest = 0;  // an empty slot; slots hold sequence + 1

    TRequest& RequestAt(uint64_t Sequence) { return FRing[Sequence % FRing.size()]; }
    size_t Home(uint32_t Stamp) const;
    std::optional<uint64_t> Find(uint32_t Stamp) const;
    void Index(uint64_t Sequence);
    void Unindex(uint64_t Sequence);
    void ForgetOldest();

    TReplyStatistics& FStatistics;
    std::optional<TEndpoint> FPeer;
    bool FClosed = false;
    std::vector<TRequest> FRing;   // request Sequence at Sequence % size
    std::vector<uint64_t> FSlots;  // open addressing by stamp, at most half full
    unsigned FSlotBits = 0;
    uint64_t FOldest = 0;  // sequence of the oldest remembered request
    uint64_t FNext = 0;    // sequence of the next request
    uint64_t FSent = 0;
    uint64_t FReceived = 0;
    uint64_t FGivenUp = 0;  // counted requests forgotten or expired unanswered
    uint64_t FLastRequestNumber = 0;
};

}  // namespace ravelto
