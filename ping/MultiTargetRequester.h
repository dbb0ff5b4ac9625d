// SPDX-License-Identifier: MIT
// Requests to many destinations from one socket and one thread: each
// destination on its own one-second grid, the grids spread over the second,
// the thread asleep in the kernel until the next request is due or a datagram
// arrives. Like every instance it answers the requests it receives, those
// sent to a unicast address of this host only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "EndpointPlaces.h"
#include "PingDatagram.h"
#include "net/Endpoint.h"
#include "net/Unit_TUDPSocket_version_110.h"
#include "platform/Thread.h"

namespace ravelto {

// One destination. Id is the owner's name for it: it stays the same target,
// on the same grid, across a change of the list.
struct TRequestTarget {
    uint64_t Id = 0;
    TEndpoint Endpoint;
    friend bool operator==(const TRequestTarget&, const TRequestTarget&) = default;
};

// Raised on the requester's thread, one call per datagram; not locked.
class TMultiTargetObserver {
  public:
    virtual ~TMultiTargetObserver() = default;
    virtual void RequestSent(uint64_t Target, uint32_t Stamp, bool Sent) = 0;
    // From the target's address and port. KernelStamp is false where the
    // kernel gave no arrival stamp and the clock was read instead.
    virtual void ReplyReceived(uint64_t Target, uint32_t Stamp, uint32_t RoundTripMicroseconds,
                               bool KernelStamp) = 0;
    // A reply from an address and port that is none of the targets.
    virtual void ForeignReply(const TEndpoint& From) = 0;
    virtual void RequestAnswered(bool Sent) = 0;
    // Before each answer: false leaves the request unanswered (a rate limit).
    virtual bool AnswerAdmitted(const TEndpoint& /*Source*/) { return true; }
    // After RequestSent: how long after its place on its grid the request
    // left, negative when it went a little ahead to share a wake-up.
    virtual void RequestLeft(uint64_t /*Target*/, int64_t /*LateNs*/) {}
    // Datagrams this host's socket dropped for want of room, since the last
    // call: replies among them would otherwise pass for the path's loss.
    virtual void ReceiveDropped(uint64_t /*Count*/) {}
    // Before the calls of a batch of requests or replies: the targets they are
    // for, so that the state of all of them can be fetched from memory at once
    // rather than one miss after another.
    virtual void WillMeasure(const uint64_t* /*Targets*/, int /*Count*/) {}
};

class TMultiTargetRequester : public TThread {
  public:
    static constexpr int64_t PeriodNs = 1'000'000'000;
    // The longest sleep, so that a termination or a new list is seen soon.
    static constexpr int64_t LongestWaitNs = 250'000'000;
    // Requests due within this much of the first one due leave with it: one
    // wake-up for several, whose replies then tend to come back together. The
    // same targets share a wake-up every second, so each keeps its spacing.
    static constexpr int64_t SendAheadNs = 5'000'000;
    // Datagrams taken in one go before due requests are looked at again, so
    // that a flood cannot hold the requests back.
    static constexpr int ReceiveBurst = 64;
    // The most requests that leave in one wake-up: their replies, and their
    // departure stamps, come back together and must fit the receive buffer.
    static constexpr int SendBurst = 64;
    // How often the kernel is asked for the socket's drops when no datagram
    // brought the count.
    static constexpr int64_t DropsReadEveryNs = 100'000'000;

    // Observer outlives this.
    explicit TMultiTargetRequester(TMultiTargetObserver& Observer);
    ~TMultiTargetRequester() override;

    // Configure (InterfacePort, InterfaceAddress) before Open.
    TUDPSocket& UDPSocket() { return FUDPSocket; }
    // Before Open: each request's departure taken from the kernel's transmit
    // stamp instead of the clock read that stamped it, so that the time the
    // send took in the kernel does not count into the round trip. Where the
    // kernel refuses, the clock read stands (DepartureStampsActive false).
    void SetDepartureStampsEnabled(bool Value) { FUDPSocket.DepartureStamps().SetEnabled(Value); }
    bool DepartureStampsActive() const { return FUDPSocket.DepartureStamps().Active(); }
    // With departure stamps asked for: replies whose round trip kept the
    // clock read's departure (no stamp came, or it did not fit); any thread.
    uint64_t RepliesWithoutDepartureStamp() const {
        return FRepliesWithoutDepartureStamp.load(std::memory_order_relaxed);
    }
    // How long a request's departure is kept for its reply.
    static constexpr int64_t DepartureKeptNs = 4 * PeriodNs;

    // On the owner's thread, before Resume, so that a port that cannot be
    // bound is known before anything runs. False: nothing to resume.
    bool Open();

    // From any thread; the requester takes the new list within one wait.
    // A target whose Id was there before keeps its place on the grid, and
    // neither repeats nor skips a request. The new schedule is built here, in
    // time linear in the lists (and k log k for k new targets), so that the
    // sending thread only swaps it in.
    void SetTargets(std::vector<TRequestTarget> Targets);

    // Where in the second a target's grid lies: spread evenly whatever the
    // number of targets, by the golden ratio's sequence.
    static int64_t PhaseNs(uint64_t Ordinal);

    // Requests left unanswered because they were sent to a broadcast or
    // multicast address, or to one the kernel did not name; any thread.
    uint64_t RequestsNotForThisHost() const {
        return FRequestsNotForThisHost.load(std::memory_order_relaxed);
    }

  protected:
    void Execute() override;

  private:
    struct TScheduled {
        TRequestTarget Target;
        int64_t PhaseNs;
    };
    // Due order within the second: by phase, then by Id.
    static bool DueBefore(const TScheduled& A, const TScheduled& B) {
        return A.PhaseNs != B.PhaseNs ? A.PhaseNs < B.PhaseNs : A.Target.Id < B.Target.Id;
    }
    struct TPlan {
        std::vector<TScheduled> Schedule;
        TEndpointPlaces BySource;  // -> place in Schedule
    };
    // A request's departure, kept with its target for the reply: the
    // real-time clock read taken with the request's own stamp, and how much
    // later the kernel's departure stamp says it left.
    struct TDeparture {
        uint32_t Stamp = 0;
        bool Sent = false;
        bool Stamped = false;
        int64_t StampedRealNs = 0;
        int64_t LateNs = 0;
    };
    // One request a second: those of the last DepartureKeptNs, one per slot.
    static constexpr size_t DeparturesKept = DepartureKeptNs / PeriodNs;
    // Each target's own, beside its place in the schedule.
    struct TTargetState {
        TDeparture Departures[DeparturesKept];
        uint8_t Next = 0;  // the slot of the next request
    };
    // A departure stamp comes within microseconds; one not come by then was lost.
    static constexpr int64_t AwaitedNs = PeriodNs;
    // How far behind the front a stamp is looked for.
    static constexpr size_t AwaitedSearched = 64;
    // A departure whose stamp the error queue has still to bring, in the order sent.
    struct TAwaited {
        uint64_t Target;
        uint32_t Place;  // in FSchedule
        uint32_t Stamp;
        uint8_t Slot;
        bool Taken;
        int64_t LeftNs;  // monotonic, for how long it is awaited
    };

    void TakeNewTargets(int64_t NowNs);
    int64_t DueNs() const { return FCycleStartNs + FSchedule[FNext].PhaseNs; }
    void SendDueRequests(int64_t NowNs);
    // The requests at FSchedule's places Places, each due at its DueAtNs.
    void SendRequests(const uint32_t* Places, const int64_t* DueAtNs, int Count);
    // Until a datagram or a departure stamp is queued, or WaitNs has passed:
    // false when neither came.
    bool WaitForDatagrams(int64_t WaitNs, bool& Data, bool& Errors);
    void ReceiveWaiting(bool Data, bool Errors);
    void Answer();
    // Found: the place of the target it is from, if any.
    void MeasureReply(std::optional<uint32_t> Found);
    // How many departures the error queue gave.
    int TakeDepartures();
    void TakeDeparture(uint32_t Stamp, int64_t StampNs);
    std::optional<int64_t> DepartureLateNs(uint32_t Place, uint32_t Stamp) const;
    void ReadDrops(int64_t NowNs);

    TMultiTargetObserver& FObserver;
    TUDPSocket FUDPSocket;
    bool FOpen = false;
    TpingPacket FPacket{};
    int32_t FReceivedSize = 0;

    // SetTargets' own, under FSetLock: the last schedule it built.
    std::mutex FSetLock;
    std::vector<TScheduled> FPlanned;
    uint64_t FOrdinal = 0;  // targets ever placed

    std::mutex FPendingLock;
    std::optional<TPlan> FPending;  // built, not taken yet
    std::optional<TPlan> FRetired;  // the thread's previous one, freed by SetTargets

    // The thread's own; sorted by DueBefore.
    std::vector<TScheduled> FSchedule;
    std::vector<TTargetState> FStates;  // FSchedule's, place by place
    TEndpointPlaces FBySource;          // -> place in FSchedule
    size_t FNext = 0;                   // next due in FSchedule
    int64_t FCycleStartNs = 0;
    std::atomic<uint64_t> FRequestsNotForThisHost{0};

    std::deque<TAwaited> FAwaited;
    std::atomic<uint64_t> FRepliesWithoutDepartureStamp{0};

    uint32_t FDropsSeen = 0;  // the socket's count, as last passed on
    int64_t FDropsReadNs = 0;
};

}  // namespace ravelto
