// SPDX-License-Identifier: MIT
#include "MultiTargetRequester.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "ArrivalStamp.h"
#include "net/SocketBatches.h"
#include "platform/SocketCalls.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

int64_t ClockNs(clockid_t Clock) {
    timespec Now{};
    clock_gettime(Clock, &Now);
    return static_cast<int64_t>(Now.tv_sec) * 1'000'000'000 + Now.tv_nsec;
}

}  // namespace

TMultiTargetRequester::TMultiTargetRequester(TMultiTargetObserver& Observer)
    : FObserver(Observer) {}

TMultiTargetRequester::~TMultiTargetRequester() {
    // Execute uses the socket and the schedule, which go with this object.
    Terminate();
    WaitFor();
    if (FOpen) FUDPSocket.Close();
}

bool TMultiTargetRequester::Open() {
    // The arrival stamp lets the thread sleep without the sleep counting into
    // a round trip; the arrival address lets an answer leave from where its
    // request came in.
    FUDPSocket.Arrival().SetTimeEnabled(true);
    FUDPSocket.Arrival().SetAddressEnabled(true);
    // A reply this host dropped is no loss of the path's.
    FUDPSocket.ReceiveQueue().SetDropsEnabled(true);
    // Only the requests' departures are stamped: the answers to others'
    // requests are no departure of ours, and would cost a stamp each to read.
    FUDPSocket.DepartureStamps().SetEachMessage(true);
    if (!FUDPSocket.Open()) {
        FUDPSocket.Close();  // releases a socket that Open created before it failed
        return false;
    }
    // Don't fragment, whatever the path's MTU: a datagram this small never
    // needs it, and the kernel then spares each one the hashed IPv4 Id. Where
    // the option is refused the datagrams leave as before.
    const int Probe = IP_PMTUDISC_PROBE;
    setsockopt(static_cast<int>(FUDPSocket.Bound().Handle()), IPPROTO_IP, IP_MTU_DISCOVER, &Probe,
               sizeof Probe);
    FOpen = true;
    return true;
}

int64_t TMultiTargetRequester::PhaseNs(uint64_t Ordinal) {
    constexpr double GoldenFraction = 0.6180339887498949;
    const double Fraction = std::fmod(static_cast<double>(Ordinal) * GoldenFraction, 1.0);
    return std::clamp<int64_t>(static_cast<int64_t>(Fraction * PeriodNs), 0, PeriodNs - 1);
}

void TMultiTargetRequester::SetTargets(std::vector<TRequestTarget> Targets) {
    std::lock_guard<std::mutex> SetGuard(FSetLock);
    std::optional<TPlan> Retired;
    {
        std::lock_guard<std::mutex> Guard(FPendingLock);
        Retired.swap(FRetired);
    }
    TPlan Plan;
    std::unordered_set<TEndpoint> Sources;
    Sources.reserve(Targets.size());
    std::unordered_map<uint64_t, const TRequestTarget*> Wanted;
    Wanted.reserve(Targets.size());
    for (const TRequestTarget& Target : Targets) {
        // Two targets at one address and port could not be told apart: the first counts.
        if (!Sources.insert(Target.Endpoint).second) continue;
        if (!Wanted.emplace(Target.Id, &Target).second) Sources.erase(Target.Endpoint);
    }
    // Kept targets keep their phases and, so, their order; the new ones are
    // sorted among themselves and merged in.
    std::vector<TScheduled> Kept;
    Kept.reserve(Wanted.size());
    for (const TScheduled& Known : FPlanned) {
        const auto Found = Wanted.find(Known.Target.Id);
        if (Found == Wanted.end()) continue;
        Kept.push_back({*Found->second, Known.PhaseNs});
        Wanted.erase(Found);
    }
    std::vector<TScheduled> Added;
    for (const TRequestTarget& Target : Targets) {
        const auto Found = Wanted.find(Target.Id);
        if (Found == Wanted.end() || Found->second != &Target) continue;
        Added.push_back({Target, PhaseNs(FOrdinal++)});
    }
    std::sort(Added.begin(), Added.end(), DueBefore);
    Plan.Schedule.reserve(Kept.size() + Added.size());
    std::merge(Kept.begin(), Kept.end(), Added.begin(), Added.end(),
               std::back_inserter(Plan.Schedule), DueBefore);
    Plan.BySource.Reserve(Plan.Schedule.size());
    for (size_t Place = 0; Place < Plan.Schedule.size(); ++Place)
        Plan.BySource.Insert(Plan.Schedule[Place].Target.Endpoint, static_cast<uint32_t>(Place));
    FPlanned = Plan.Schedule;
    std::optional<TPlan> Untaken;
    {
        std::lock_guard<std::mutex> Guard(FPendingLock);
        Untaken.swap(FPending);
        FPending = std::move(Plan);
    }
}

void TMultiTargetRequester::TakeNewTargets(int64_t NowNs) {
    std::optional<TPlan> Plan;
    {
        std::lock_guard<std::mutex> Guard(FPendingLock);
        if (!FPending) return;
        Plan.swap(FPending);
    }
    // Carry on from the next request due, not from the clock: what was sent
    // ahead of time is not sent again, and what is due and not sent yet is
    // not skipped. A new target placed before it waits for the next second.
    const bool Carried = !FSchedule.empty();
    const TScheduled Next = Carried ? FSchedule[FNext] : TScheduled{};
    FSchedule.swap(Plan->Schedule);
    FBySource.Swap(Plan->BySource);
    // A kept target keeps its departures, at its new place.
    std::vector<TTargetState> States(FSchedule.size());
    if (Carried) {
        std::unordered_map<uint64_t, uint32_t> Places;
        Places.reserve(FSchedule.size());
        for (size_t Place = 0; Place < FSchedule.size(); ++Place)
            Places.emplace(FSchedule[Place].Target.Id, static_cast<uint32_t>(Place));
        const std::vector<TScheduled>& Old = Plan->Schedule;
        for (size_t Place = 0; Place < Old.size() && Place < FStates.size(); ++Place)
            if (const auto Found = Places.find(Old[Place].Target.Id); Found != Places.end())
                States[Found->second] = FStates[Place];
        std::deque<TAwaited> Awaited;
        for (TAwaited& Each : FAwaited) {
            const auto Found = Places.find(Each.Target);
            if (Found == Places.end()) continue;
            Each.Place = Found->second;
            Awaited.push_back(Each);
        }
        FAwaited.swap(Awaited);
    }
    FStates.swap(States);
    {
        std::lock_guard<std::mutex> Guard(FPendingLock);
        FRetired = std::move(Plan);
    }
    if (Carried) {
        FNext = static_cast<size_t>(
            std::lower_bound(FSchedule.begin(), FSchedule.end(), Next, DueBefore) -
            FSchedule.begin());
    } else {
        // A list after none has no grid to keep: its second starts now, so
        // that the first target is sent to at once.
        FCycleStartNs = NowNs;
        FNext = 0;
    }
    if (FNext == FSchedule.size()) {
        FNext = 0;
        FCycleStartNs += PeriodNs;
    }
}

void TMultiTargetRequester::Execute() {
    if (!FOpen) return;
    FCycleStartNs = ClockNs(CLOCK_MONOTONIC);
    FDropsReadNs = FCycleStartNs;
    while (!Terminated()) {
        int64_t Now = ClockNs(CLOCK_MONOTONIC);
        TakeNewTargets(Now);
        SendDueRequests(Now);
        Now = ClockNs(CLOCK_MONOTONIC);
        int64_t Wait = LongestWaitNs;
        if (!FSchedule.empty()) Wait = std::clamp<int64_t>(DueNs() - Now, 0, LongestWaitNs);
        Wait = std::min(Wait, std::max<int64_t>(FDropsReadNs + DropsReadEveryNs - Now, 0));
        bool Data = false, Errors = false;
        if (WaitForDatagrams(Wait, Data, Errors)) ReceiveWaiting(Data, Errors);
        ReadDrops(ClockNs(CLOCK_MONOTONIC));
    }
}

void TMultiTargetRequester::ReadDrops(int64_t NowNs) {
    // The datagrams bring the count as they come; a drop that no datagram
    // followed is asked for now and then.
    if (NowNs - FDropsReadNs >= DropsReadEveryNs) {
        FDropsReadNs = NowNs;
        FUDPSocket.ReceiveQueue().ReadDrops();
    }
    const uint32_t Drops = FUDPSocket.ReceiveQueue().Drops();
    if (Drops == FDropsSeen) return;
    FObserver.ReceiveDropped(static_cast<uint32_t>(Drops - FDropsSeen));
    FDropsSeen = Drops;
}

void TMultiTargetRequester::SendDueRequests(int64_t NowNs) {
    if (FSchedule.empty()) return;
    // After a stop of more than a period (a suspended process), the missed
    // requests are skipped rather than sent in a burst.
    if (NowNs - DueNs() >= PeriodNs) FCycleStartNs += (NowNs - DueNs()) / PeriodNs * PeriodNs;
    if (DueNs() > NowNs) return;
    uint32_t Places[SendBurst];
    int64_t DueAt[SendBurst];
    int Count = 0;
    for (size_t Sent = 0;
         Sent < FSchedule.size() && Count < SendBurst && DueNs() <= NowNs + SendAheadNs; ++Sent) {
        Places[Count] = static_cast<uint32_t>(FNext);
        DueAt[Count++] = DueNs();
        if (++FNext == FSchedule.size()) {
            FNext = 0;
            FCycleStartNs += PeriodNs;
        }
    }
    SendRequests(Places, DueAt, Count);
}

void TMultiTargetRequester::SendRequests(const uint32_t* Places, const int64_t* DueAtNs,
                                         int Count) {
    TpingPacket Packets[SendBurst];
    int64_t LeftNs[SendBurst];
    int64_t StampedRealNs[SendBurst];
    bool Sent[SendBurst];
    const bool Stamped = FUDPSocket.DepartureStamps().Active();
    if (Stamped) {
        // One call for all: each one's departure stamp says when it left.
        TUDPBatches::TOutgoing Out[SendBurst];
        for (int Index = 0; Index < Count; ++Index) {
            Packets[Index].Kind = PingRequest;
            LeftNs[Index] = ClockNs(CLOCK_MONOTONIC);
            Packets[Index].SetTimeValue(TimingMicroseconds());
            StampedRealNs[Index] = RealTimeNanoseconds();
            Out[Index] = {FSchedule[Places[Index]].Target.Endpoint, &Packets[Index],
                          sizeof Packets[Index], true};
        }
        FUDPSocket.Batches().Send(Out, Count, Sent);
    } else {
        // One at a time, each stamped just before it leaves: the clock read
        // is all the round trip has.
        for (int Index = 0; Index < Count; ++Index) {
            Packets[Index].Kind = PingRequest;
            LeftNs[Index] = ClockNs(CLOCK_MONOTONIC);
            Packets[Index].SetTimeValue(TimingMicroseconds());
            StampedRealNs[Index] = 0;
            // A target of a family the socket does not speak counts as not sent.
            FUDPSocket.Family().SetDestEndpoint(FSchedule[Places[Index]].Target.Endpoint);
            Sent[Index] = FUDPSocket.Send(&Packets[Index], sizeof Packets[Index]);
        }
    }
    uint64_t Ids[SendBurst];
    for (int Index = 0; Index < Count; ++Index) Ids[Index] = FSchedule[Places[Index]].Target.Id;
    FObserver.WillMeasure(Ids, Count);
    const int64_t NowNs = Count > 0 ? LeftNs[Count - 1] : 0;
    while (!FAwaited.empty() &&
           (FAwaited.front().Taken || NowNs - FAwaited.front().LeftNs > AwaitedNs))
        FAwaited.pop_front();
    for (int Index = 0; Index < Count; ++Index) {
        const uint32_t Place = Places[Index];
        const uint64_t Id = FSchedule[Place].Target.Id;
        const uint32_t Stamp = Packets[Index].TimeValue();
        TTargetState& State = FStates[Place];
        const uint8_t Slot = State.Next;
        State.Departures[Slot] = {Stamp, Sent[Index], false, StampedRealNs[Index], 0};
        State.Next = static_cast<uint8_t>((Slot + 1) % DeparturesKept);
        if (Stamped && Sent[Index])
            FAwaited.push_back({Id, Place, Stamp, Slot, false, LeftNs[Index]});
        FObserver.RequestSent(Id, Stamp, Sent[Index]);
        FObserver.RequestLeft(Id, LeftNs[Index] - DueAtNs[Index]);
    }
}

bool TMultiTargetRequester::WaitForDatagrams(int64_t WaitNs, bool& Data, bool& Errors) {
    // The socket's own wait, which tells datagrams from departure stamps, so
    // that a wake-up for one does not also ask for the other in vain.
    const int Fd = static_cast<int>(FUDPSocket.Bound().Handle());
    if (Fd < 0) return false;
    pollfd Entry{Fd, POLLIN, 0};
    // Rounded up to the microsecond: waking a little early would only mean a second wait.
    const int64_t Micro = (WaitNs + 999) / 1000;
    const timespec Timeout{static_cast<time_t>(Micro / 1'000'000),
                           static_cast<long>(Micro % 1'000'000) * 1000};
    if (SocketCalls.ppoll(&Entry, 1, &Timeout, nullptr) <= 0) return false;
    Data = (Entry.revents & POLLIN) != 0;
    Errors = (Entry.revents & POLLERR) != 0;
    return Data || Errors;
}

void TMultiTargetRequester::ReceiveWaiting(bool Data, bool Errors) {
    // The departures first: they wake the wait until taken, and a request's
    // departure is queued before its reply can come back. An error with no
    // departure queued is the socket's own, which a receive reports and
    // clears: otherwise it would wake every wait.
    if (Errors && !(FUDPSocket.DepartureStamps().Active() && TakeDepartures() > 0)) Data = true;
    if (!Data) return;
    const int32_t Got = FUDPSocket.Batches().Receive(ReceiveBurst);
    // Each reply's source first, then its target, so that all their table
    // slots, then all their states, are asked for together.
    TEndpoint Sources[ReceiveBurst];
    bool IsReply[ReceiveBurst] = {};
    for (int32_t Index = 0; Index < Got; ++Index)
        if (FUDPSocket.Batches().Select(Index, &FPacket, sizeof FPacket, FReceivedSize) &&
            FReceivedSize == static_cast<int32_t>(sizeof FPacket) && FPacket.Kind == PingReply) {
            IsReply[Index] = true;
            Sources[Index] = FUDPSocket.Family().SourceEndpoint();
            FBySource.Prefetch(Sources[Index]);
        }
    std::optional<uint32_t> Places[ReceiveBurst];
    uint64_t Ids[ReceiveBurst];
    int Replies = 0;
    for (int32_t Index = 0; Index < Got; ++Index)
        if (IsReply[Index] && (Places[Index] = FBySource.Find(Sources[Index]))) {
            Ids[Replies++] = FSchedule[*Places[Index]].Target.Id;
            __builtin_prefetch(&FStates[*Places[Index]]);
        }
    FObserver.WillMeasure(Ids, Replies);
    for (int32_t Index = 0; Index < Got; ++Index) {
        // Any other size is no datagram of ours: longer ones fail the receive,
        // shorter ones would leave stale bytes in the buffer.
        if (!FUDPSocket.Batches().Select(Index, &FPacket, sizeof FPacket, FReceivedSize) ||
            FReceivedSize != static_cast<int32_t>(sizeof FPacket))
            continue;
        if (FPacket.Kind == PingRequest)
            Answer();
        else if (FPacket.Kind == PingReply)
            MeasureReply(Places[Index]);
    }
}

void TMultiTargetRequester::Answer() {
    // One request to a broadcast or multicast address would draw an answer
    // from every instance that hears it.
    if (!FUDPSocket.Arrival().AtUnicastAddress()) {
        FRequestsNotForThisHost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const TEndpoint Source = FUDPSocket.Family().SourceEndpoint();
    if (!FObserver.AnswerAdmitted(Source)) return;
    FPacket.Kind = PingReply;
    FUDPSocket.Family().SetDestEndpoint(Source);
    // From the address the request came to, which the requester matches on.
    FObserver.RequestAnswered(FUDPSocket.SendFrom().Send6(&FPacket, sizeof FPacket,
                                                          FUDPSocket.Arrival().LocalAddress6()));
}

void TMultiTargetRequester::MeasureReply(std::optional<uint32_t> Found) {
    const uint32_t Read = TimingMicroseconds();
    std::optional<int64_t> AgeNs;
    if (FUDPSocket.Arrival().TimeValid())
        AgeNs = RealTimeNanoseconds() - FUDPSocket.Arrival().Time_ns();
    const uint32_t Stamp = FPacket.TimeValue();
    if (!Found) {
        FObserver.ForeignReply(FUDPSocket.Family().SourceEndpoint());
        return;
    }
    const uint32_t Place = *Found;
    const TStampedRoundTrip RoundTrip = RoundTripByArrival(Stamp, Read, AgeNs);
    uint32_t Microseconds = RoundTrip.Microseconds;
    if (FUDPSocket.DepartureStamps().Enabled()) {
        const TStampedRoundTrip Departed =
            RoundTripByDeparture(Microseconds, DepartureLateNs(Place, Stamp));
        Microseconds = Departed.Microseconds;
        if (Departed.Stamp != TArrivalStamp::Used)
            FRepliesWithoutDepartureStamp.fetch_add(1, std::memory_order_relaxed);
    }
    FObserver.ReplyReceived(FSchedule[Place].Target.Id, Stamp, Microseconds,
                            RoundTrip.Stamp == TArrivalStamp::Used);
}

int TMultiTargetRequester::TakeDepartures() {
    winsock_departure Batch[WinsockBatchMost];
    int Taken = 0;
    // Bounded, so that the socket's datagrams are not held back; the rest
    // wake the next wait.
    while (Taken < 4 * ReceiveBurst) {
        const int32_t Got = FUDPSocket.DepartureStamps().Receive(Batch, WinsockBatchMost);
        Taken += Got;
        for (int32_t Index = 0; Index < Got; ++Index) {
            const winsock_departure& Sent = Batch[Index];
            if (!Sent.stamp_valid || Sent.received < static_cast<int32_t>(sizeof(TpingPacket)))
                continue;
            // The datagram as sent, headers first: its payload is its end.
            TpingPacket Packet{};
            std::memcpy(&Packet, Sent.data + Sent.received - sizeof Packet, sizeof Packet);
            // Where every datagram is stamped, answers to others' requests are
            // too, and are no departure of ours.
            if (Packet.Kind != PingRequest) continue;
            TakeDeparture(Packet.TimeValue(), Sent.stamp_ns);
        }
        if (Got < WinsockBatchMost) break;
    }
    return Taken;
}

void TMultiTargetRequester::TakeDeparture(uint32_t Stamp, int64_t StampNs) {
    // The stamps come in the order sent: the request is at the front, or a
    // little behind it where stamps before it were lost.
    const size_t Searched = std::min<size_t>(FAwaited.size(), AwaitedSearched);
    for (size_t Index = 0; Index < Searched; ++Index) {
        TAwaited& Awaited = FAwaited[Index];
        if (Awaited.Taken || Awaited.Stamp != Stamp) continue;
        Awaited.Taken = true;
        TDeparture& Departure = FStates[Awaited.Place].Departures[Awaited.Slot];
        if (FSchedule[Awaited.Place].Target.Id == Awaited.Target && Departure.Stamp == Stamp) {
            Departure.LateNs = StampNs - Departure.StampedRealNs;
            Departure.Stamped = true;
        }
        // Those before it lost their stamps.
        FAwaited.erase(FAwaited.begin(), FAwaited.begin() + static_cast<ptrdiff_t>(Index) + 1);
        return;
    }
}

std::optional<int64_t> TMultiTargetRequester::DepartureLateNs(uint32_t Place,
                                                              uint32_t Stamp) const {
    for (const TDeparture& Departure : FStates[Place].Departures)
        if (Departure.Sent && Departure.Stamp == Stamp)
            return Departure.Stamped ? std::optional(Departure.LateNs) : std::nullopt;
    return std::nullopt;
}

}  // namespace ravelto
