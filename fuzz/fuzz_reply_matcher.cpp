// SPDX-License-Identifier: MIT
// Arbitrary sequences of sent stamps, failed sends, replies from the peer and
// from elsewhere, expiries and the end, through the reply matcher and the
// command line's statistics, against a plain scan of the remembered requests:
// the same kind for every reply, received never above sent, lost the sent not
// received, no request answered twice, memory fixed or within its bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <deque>

#include "FuzzRequire.h"
#include "probe/ReplyMatcher.h"

namespace ravelto {
namespace {

// Runs each decoded step against both the real TReplyMatcher and Model, a deque of remembered
// requests with the oldest at the front, and compares them after every step. What the matcher
// raises passes through TCountingStatistics, whose own tallies are held against the matcher's
// counters; the summary of the real statistics is checked at the end. Model, Counted and Answered
// are kept by the loop alone, so a change in the matcher's rules needs the same change in the
// matching case here.
const TEndpoint Peer = TEndpoint::V4(0x0100007f, 7000);

// Counts what the matcher raises and passes it on to the real statistics.
class TCountingStatistics final : public TReplyStatistics {
  public:
    explicit TCountingStatistics(size_t ExactSamples) : FRun(ExactSamples) {}
    void RequestSent(bool Sent) override {
        ++(Sent ? Sent_ : Failed);
        FRun.RequestSent(Sent);
    }
    void ReplyCounted(TReplyKind Kind, uint32_t RoundTrip) override {
        // The matcher must hold these replies back itself; one that reaches the statistics stops
        // the run.
        Require(Kind != TReplyKind::AfterEnd, "after the end is not counted");
        if (CountsAsReceived(Kind)) ++Received;
        FRun.ReplyCounted(Kind, RoundTrip);
    }
    void RequestLost() override {
        ++Lost;
        FRun.RequestLost();
    }
    const TRunStatistics& Run() const { return FRun; }

    uint64_t Sent_ = 0, Failed = 0, Received = 0, Lost = 0;

  private:
    TRunStatistics FRun;
};

struct TModelRequest {
    uint32_t Stamp;
    bool Answered;
    bool AfterEnd;
};

}  // namespace
}  // namespace ravelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace ravelto;
    FuzzedDataProvider Input(Data, Size);
    // A small room of 1 to 64 requests lets a short input fill it and reach the dropping of the
    // oldest.
    const size_t Remembered = Input.ConsumeBool() ? TReplyMatcher::DefaultRemembered
                                                  : Input.ConsumeIntegralInRange<size_t>(1, 64);
    const bool WithPeer = Input.ConsumeBool();
    TCountingStatistics Statistics(Input.ConsumeIntegralInRange<size_t>(0, 32));
    TReplyMatcher Matcher(Statistics, WithPeer ? std::optional(Peer) : std::nullopt, Remembered);
    const size_t Memory = Matcher.MemoryBytes();

    std::deque<TModelRequest> Model;
    bool Closed = false;
    uint64_t Counted = 0;  // requests sent before the end
    uint64_t Answered = 0;
    uint32_t LastStamp = 0;
    while (Input.remaining_bytes() > 0) {
        switch (Input.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:  // a request, often a second after the last one, sometimes a stamp again
            case 1: {
                const bool Sent = Input.ConsumeIntegralInRange<int>(0, 7) != 0;
                const uint32_t Stamp = Input.ConsumeBool()
                                           ? LastStamp + Input.ConsumeIntegral<uint16_t>()
                                           : Input.ConsumeIntegral<uint32_t>();
                Matcher.RequestSent(Stamp, Sent);
                // A failed send, one draw in eight, leaves no entry in Model, no count and no new
                // LastStamp.
                if (!Sent) break;
                LastStamp = Stamp;
                if (!Closed) ++Counted;
                // The oldest request makes room even if unanswered: with room for 1, a second
                // request with another stamp turns a reply to the first into Unknown.
                if (Model.size() == Remembered) Model.pop_front();
                Model.push_back({Stamp, false, Closed});
                break;
            }
            case 2:
            case 3: {  // a reply, mostly to a remembered stamp
                const bool Foreign = WithPeer && Input.ConsumeIntegralInRange<int>(0, 5) == 0;
                // Same address, other port: the port alone makes a sender foreign.
                const TEndpoint From = Foreign ? Peer.WithPort(7001) : Peer;
                uint32_t Stamp = Input.ConsumeIntegral<uint32_t>();
                if (!Model.empty() && Input.ConsumeBool())
                    Stamp = Model[Stamp % Model.size()].Stamp;
                TReplyKind Expected = TReplyKind::Unknown;
                if (Foreign) {
                    Expected = TReplyKind::Foreign;
                } else {
                    // Scanned from the newest, so a repeated stamp belongs to the latest request
                    // that bears it. With stamps 5, 9, 5 the first reply to 5 is OnTime, the
                    // second a Duplicate, and the older 5 stays unanswered.
                    for (auto Request = Model.rbegin(); Request != Model.rend(); ++Request) {
                        if (Request->Stamp != Stamp) continue;
                        Expected = Request->AfterEnd           ? TReplyKind::AfterEnd
                                   : Request->Answered         ? TReplyKind::Duplicate
                                   : Request == Model.rbegin() ? TReplyKind::OnTime
                                                               : TReplyKind::Late;
                        if (CountsAsReceived(Expected)) {
                            Request->Answered = true;
                            ++Answered;
                        }
                        break;
                    }
                }
                Require(Matcher.ReplyReceived(From, Stamp, Input.ConsumeIntegral<uint32_t>()) ==
                            Expected,
                        "the kind the scan gives");
                break;
            }
            case 4: {
                const uint32_t Now = Input.ConsumeIntegral<uint32_t>();
                const uint32_t Timeout = Input.ConsumeIntegral<uint32_t>();
                // The scan drops from the oldest and stops at the first request younger than
                // Timeout, even if one behind it has an older stamp. Age is an unsigned
                // difference, so Now 10 and stamp 0xFFFFFFF6 give 20; a Timeout of 0 drops
                // everything.
                Matcher.ExpireOlderThan(Now, Timeout);
                while (!Model.empty() && Now - Model.front().Stamp >= Timeout) Model.pop_front();
                break;
            }
            case 5:
                Matcher.Close();
                // Steps go on after the end: new requests are remembered but not counted, while
                // first replies to those sent before it still count.
                Closed = true;
                break;
        }
        Require(Matcher.RememberedRequests() == Model.size(), "remembered like the scan");
        Require(Matcher.RememberedRequests() <= Remembered, "remembered within the memory");
        Require(Matcher.MemoryBytes() == Memory, "memory fixed");
        Require(Matcher.Sent() == Counted && Statistics.Sent_ == Counted, "sent");
        Require(Matcher.Received() == Answered && Statistics.Received == Answered,
                "received, each once");
        Require(Matcher.Received() <= Matcher.Sent(), "received at most sent");
        // Three sent, one answered and one raised as lost leave one outstanding.
        Require(Matcher.Outstanding() == Counted - Answered - Statistics.Lost, "outstanding");
        const TRoundTripDistribution& RoundTrips = Statistics.Run().RoundTrips();
        Require(RoundTrips.Count() == Answered, "one round trip per answer");
        Require(RoundTrips.MemoryBytes() <= RoundTrips.MemoryBound(),
                "round trips within their bound");
    }

    // The summary's lost are all requests sent and not received, including those still
    // outstanding, while Statistics.Lost holds only those the matcher has raised.
    const TRunSummary S = Statistics.Run().Summary();
    Require(S.Sent == Counted && S.Received == Answered && S.Lost == S.Sent - S.Received,
            "summary counts");
    if (S.Received > 0) {
        Require(S.Min <= S.P50 && S.P50 <= S.P90 && S.P90 <= S.P99 && S.P99 <= S.Max,
                "percentiles in order");
        // The slack covers floating-point rounding: with equal round trips the mean may land a
        // hair outside them.
        Require(S.Min <= S.Mean * (1 + 1e-12) && S.Mean <= S.Max * (1 + 1e-12),
                "mean within the range");
        // The absolute 1e-9 matters when Min equals Max, where the relative slack comes to zero.
        Require(S.StdDev >= 0 && S.StdDev <= (S.Max - S.Min) * (1 + 1e-9) + 1e-9,
                "spread within the range");
    }
    return 0;
}
