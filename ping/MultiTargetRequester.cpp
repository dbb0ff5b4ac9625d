// SPDX-License-Identifier: MIT
#include "MultiTargetRequester.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "ArrivalStamp.h"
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
    FUDPSocket.SetArrivalTimeEnabled(true);
    FUDPSocket.SetArrivalAddressEnabled(true);
    if (!FUDPSocket.Open()) {
        FUDPSocket.Close();  // releases a socket that Open created before it failed
        return false;
    }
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
    Plan.BySource.reserve(Targets.size());
    std::unordered_map<uint64_t, const TRequestTarget*> Wanted;
    Wanted.reserve(Targets.size());
    for (const TRequestTarget& Target : Targets) {
        // Two targets at one address and port could not be told apart: the first counts.
        if (!Plan.BySource.emplace(Target.Endpoint, Target.Id).second) continue;
        if (!Wanted.emplace(Target.Id, &Target).second) Plan.BySource.erase(Target.Endpoint);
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
    FBySource.swap(Plan->BySource);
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
    while (!Terminated()) {
        int64_t Now = ClockNs(CLOCK_MONOTONIC);
        TakeNewTargets(Now);
        SendDueRequests(Now);
        Now = ClockNs(CLOCK_MONOTONIC);
        int64_t Wait = LongestWaitNs;
        if (!FSchedule.empty()) Wait = std::clamp<int64_t>(DueNs() - Now, 0, LongestWaitNs);
        bool Readable = false;
        // Rounded up: waking a little early would only mean a second wait.
        if (FUDPSocket.WaitForData(static_cast<int32_t>((Wait + 999) / 1000), Readable) && Readable)
            ReceiveWaiting();
    }
}

void TMultiTargetRequester::SendDueRequests(int64_t NowNs) {
    if (FSchedule.empty()) return;
    // After a stop of more than a period (a suspended process), the missed
    // requests are skipped rather than sent in a burst.
    if (NowNs - DueNs() >= PeriodNs) FCycleStartNs += (NowNs - DueNs()) / PeriodNs * PeriodNs;
    if (DueNs() > NowNs) return;
    for (size_t Sent = 0; Sent < FSchedule.size() && DueNs() <= NowNs + SendAheadNs; ++Sent) {
        SendRequest(FSchedule[FNext].Target, DueNs());
        if (++FNext == FSchedule.size()) {
            FNext = 0;
            FCycleStartNs += PeriodNs;
        }
    }
}

void TMultiTargetRequester::SendRequest(const TRequestTarget& Target, int64_t DueAtNs) {
    FPacket.Kind = PingRequest;
    const int64_t LeftNs = ClockNs(CLOCK_MONOTONIC);
    FPacket.SetTimeValue(TimingMicroseconds());
    const bool Stamped = FUDPSocket.TransmitTimeActive();
    const int64_t StampedRealNs = Stamped ? RealTimeNanoseconds() : 0;
    // A target of a family the socket does not speak counts as not sent.
    FUDPSocket.SetDestEndpoint(Target.Endpoint);
    const bool Sent = FUDPSocket.Send(&FPacket, sizeof FPacket);
    if (Stamped) {
        while (!FDepartures.empty() && LeftNs - FDepartures.front().LeftNs > DepartureKeptNs)
            FDepartures.pop_front();
        if (Sent)
            FDepartures.push_back(
                {Target.Id, FPacket.TimeValue(), LeftNs, StampedRealNs, std::nullopt});
    }
    FObserver.RequestSent(Target.Id, FPacket.TimeValue(), Sent);
    FObserver.RequestLeft(Target.Id, LeftNs - DueAtNs);
}

void TMultiTargetRequester::ReceiveWaiting() {
    // The departures first: they wake the wait until taken, and a request's
    // departure is queued before its reply can come back.
    if (FUDPSocket.TransmitTimeActive()) TakeDepartures();
    for (int Taken = 0; Taken < ReceiveBurst; ++Taken) {
        if (!FUDPSocket.Receive(&FPacket, sizeof FPacket, FReceivedSize)) return;
        // Any other size is no datagram of ours: longer ones fail the receive,
        // shorter ones would leave stale bytes in the buffer.
        if (FReceivedSize != static_cast<int32_t>(sizeof FPacket)) continue;
        if (FPacket.Kind == PingRequest)
            Answer();
        else if (FPacket.Kind == PingReply)
            MeasureReply();
    }
}

void TMultiTargetRequester::Answer() {
    // One request to a broadcast or multicast address would draw an answer
    // from every instance that hears it.
    if (!FUDPSocket.ArrivedAtUnicastAddress()) {
        FRequestsNotForThisHost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    FPacket.Kind = PingReply;
    FUDPSocket.SetDestEndpoint(FUDPSocket.SourceEndpoint());
    // From the address the request came to, which the requester matches on.
    FObserver.RequestAnswered(
        FUDPSocket.SendFrom6(&FPacket, sizeof FPacket, FUDPSocket.ArrivalLocalAddress6()));
}

void TMultiTargetRequester::MeasureReply() {
    const uint32_t Read = TimingMicroseconds();
    std::optional<int64_t> AgeNs;
    if (FUDPSocket.ArrivalTimeValid()) AgeNs = RealTimeNanoseconds() - FUDPSocket.ArrivalTime_ns();
    const uint32_t Stamp = FPacket.TimeValue();
    const TEndpoint From = FUDPSocket.SourceEndpoint();
    const auto Target = FBySource.find(From);
    if (Target == FBySource.end()) {
        FObserver.ForeignReply(From);
        return;
    }
    const TStampedRoundTrip RoundTrip = RoundTripByArrival(Stamp, Read, AgeNs);
    uint32_t Microseconds = RoundTrip.Microseconds;
    if (FUDPSocket.TransmitTimeEnabled()) {
        const TStampedRoundTrip Departed =
            RoundTripByDeparture(Microseconds, DepartureLateNs(Target->second, Stamp));
        Microseconds = Departed.Microseconds;
        if (Departed.Stamp != TArrivalStamp::Used)
            FRepliesWithoutDepartureStamp.fetch_add(1, std::memory_order_relaxed);
    }
    FObserver.ReplyReceived(Target->second, Stamp, Microseconds,
                            RoundTrip.Stamp == TArrivalStamp::Used);
}

void TMultiTargetRequester::TakeDepartures() {
    // The datagram as sent, headers first: room for any header the kernel
    // leaves on, and a longer one is none of ours.
    alignas(8) uint8_t Sent[256];
    int32_t Count = 0;
    bool StampValid = false;
    int64_t StampNs = 0;
    // Bounded, so that the socket's datagrams are not held back; the rest
    // wake the next wait.
    for (int Taken = 0; Taken < 4 * ReceiveBurst; ++Taken) {
        if (!FUDPSocket.ReceiveTransmitTime(Sent, sizeof Sent, Count, StampValid, StampNs)) return;
        if (!StampValid || Count < static_cast<int32_t>(sizeof(TpingPacket))) continue;
        TpingPacket Packet{};
        std::memcpy(&Packet, Sent + Count - sizeof Packet, sizeof Packet);
        // Answers to others' requests are stamped too, and are no departure of ours.
        if (Packet.Kind != PingRequest) continue;
        // The departures come in the order sent: the request is near the back.
        for (auto Departure = FDepartures.rbegin(); Departure != FDepartures.rend(); ++Departure) {
            if (Departure->Stamp != Packet.TimeValue() || Departure->LateNs) continue;
            Departure->LateNs = StampNs - Departure->StampedRealNs;
            break;
        }
    }
}

std::optional<int64_t> TMultiTargetRequester::DepartureLateNs(uint64_t Target,
                                                              uint32_t Stamp) const {
    // A reply comes back soon after its request: search from the newest.
    for (auto Departure = FDepartures.rbegin(); Departure != FDepartures.rend(); ++Departure)
        if (Departure->Target == Target && Departure->Stamp == Stamp) return Departure->LateNs;
    return std::nullopt;
}

}  // namespace ravelto
