// SPDX-License-Identifier: MIT
#include "UnitPingTest.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "ArrivalStamp.h"
#include "CounterReadings.h"
#include "UnitPingData.h"
#include "net/easy_winsock_version_11.h"
#include "timing/UnitTimeout_version_3.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

// A copy runs: an event may assign itself anew, or clear itself, while it runs,
// which would otherwise destroy it in the middle of its call.
template <typename Event, typename... Arguments>
void Raise(const Event& Handler, Arguments... Values) {
    if (!Handler) return;
    const Event Call = Handler;
    Call(Values...);
}

}  // namespace

TpingTest::TpingTest() : FUDPSocket(new TUDPSocket(nullptr)) {}

TpingTest::~TpingTest() {
    // Execute uses the socket, so the thread must be gone before it is freed.
    Terminate();
    WaitFor();
    delete FUDPSocket;
}

void TpingTest::SetOptions(const TpingOptions& Value) {
    FOptions = Value;
    if (FOptions.IdleWaitMs < 0) FOptions.IdleWaitMs = 0;
    if (FOptions.RequestIntervalUs < 0) FOptions.RequestIntervalUs = 0;
    FSchedule.Configure(FOptions);
    FCadence.Configure(FOptions);
    FWarm.Configure(FOptions);
    FIdle.Configure(FOptions);
}

bool TpingTest::OpenSocket() {
    // Only switched on, never off: a front end may have set them on the socket itself.
    if (FOptions.KernelArrivalTime) FUDPSocket->Arrival().SetTimeEnabled(true);
    if (FOptions.ReplyFromArrivalAddress || FOptions.AnswerOnlyUnicast ||
        FWarm.NeedsArrivalAddress())
        FUDPSocket->Arrival().SetAddressEnabled(true);
    if (FOptions.PeerSocket && !FOptions.RespondOnly) FUDPSocket->Peer().SetReUsePort(true);
    if (!FUDPSocket->Open()) {
        FUDPSocket->Close();  // releases a socket that Open created before it failed
        return false;
    }
    FDest = FUDPSocket->Family().DestEndpoint();
    // Without them the run goes on as it would have, with nothing said of errors.
    if (FOptions.IcmpErrors)
        winsock_set_icmp_errors(FUDPSocket->Bound().Handle(), FUDPSocket->Family().Value(), true);
    if (FOptions.PeerSocket && !FOptions.RespondOnly)
        FPeer.Open(*FUDPSocket, FDest, FOptions.IcmpErrors);
    if (FWarm.On()) FWarm.FindOwnAddress(*FUDPSocket);
    return true;
}

bool TpingTest::CloseSocket() {
    FPeer.Close();
    return FUDPSocket->Close();
}

void TpingTest::Execute() {
    if (!OpenSocket()) return;
    FFailure.Guarded([this] { Run(); });
    FFailure.Guarded([this] { Raise(OnTestStopped, static_cast<TObject*>(this)); });
    CloseSocket();
}

void TpingTest::Run() {
    FFirstSend = true;
    FLastSendTime = TimingMilliseconds();
    FCurrentTime = TimingMilliseconds();
    FWarm.Begin(FCurrentTime);
    Raise(OnTestStarted, static_cast<TObject*>(this));

    while (!Terminated()) {
        // A datagram of any other size is dropped: Receive fails for longer ones,
        // and a shorter one would leave stale bytes of an earlier datagram in FPacket.
        // The destination's socket first: its queue holds only the destination's datagrams.
        TUDPSocket* const Peer = FPeer.Socket();
        const bool FromPeer = Peer && Take(*Peer);
        const bool Received = Take(*FUDPSocket) || FromPeer;
        // A queued error fails one receive, and wakes the idle wait until it is
        // taken; an error a request drew goes to the socket connected to its
        // destination where there is one.
        if (!Received && FOptions.IcmpErrors) {
            TakeIcmpErrors(*FUDPSocket);
            if (Peer) TakeIcmpErrors(*Peer);
        }
        FCurrentTime = TimingMilliseconds();
        if (RequestDue()) {
            if (FWarm.On()) FWarm.Warm(*FUDPSocket, FPacket, FCurrentTime);
            SendRequest();
        } else if (FWarm.Due(FCurrentTime, FSchedule, FLastSendTime, FCadence)) {
            FWarm.Warm(*FUDPSocket, FPacket, FCurrentTime);
        }
        // Waits only once the socket is drained.
        if (FIdle.On() && !Received && !Terminated() && !FIdle.PollingOn()) IdleWait();
    }
}

bool TpingTest::Take(TUDPSocket& Socket) {
    if (!Socket.Receive(&FPacket, sizeof FPacket, FReceivedSize)) return false;
    if (FReceivedSize == static_cast<int32_t>(sizeof FPacket)) {
        FIdle.Heard();
        FFrom = &Socket;
        if (FPacket.Kind == PingRequest)
            Answer();
        else if (FPacket.Kind == PingReply)
            StoreRoundTrip();
    }
    return true;
}

bool TpingTest::RequestDue() {
    if (FSchedule.HeldBack()) return false;
    // The first request goes out on the first pass, before any timeout is tested.
    if (FFirstSend) return true;
    if (FSchedule.OnGrid()) return FSchedule.GridDue();
    return TimeoutElapsed(FLastSendTime, FCurrentTime, 1000);
}

// Never past what falls due: the next request, a requester's expected one
// (inside its window this is 0, so the thread polls, and warms as it goes),
// the next warming datagram.
void TpingTest::IdleWait() {
    const int64_t Request = FSchedule.MicrosecondsUntilDue(FLastSendTime);
    const int64_t Requester = FCadence.Anticipates()
                                  ? FCadence.MicrosecondsUntilWindow(CounterMicroseconds())
                                  : INT64_MAX;
    const int64_t Warming =
        FWarm.MicrosecondsUntilDue(FCurrentTime, FSchedule, FLastSendTime, FCadence);
    if (!FIdle.Wait(*FUDPSocket, FPeer.Socket(), std::min({Request, Requester, Warming}))) {
        // Polling on instead would take a whole processor unasked.
        FFailure.Fail("the test stopped: the idle wait failed");
        Terminate();
    }
}

void TpingTest::Answer() {
    FWarm.RequestArrived();
    if (FOptions.AnswerOnlyUnicast && !FFrom->Arrival().AtUnicastAddress()) {
        FRequestsNotForThisHost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const TEndpoint Source = FFrom->Family().SourceEndpoint();
    if (OnAnswerAdmit && !OnAnswerAdmit(this, Source)) return;
    FPacket.Kind = PingReply;
    if (FCadence.Learns()) FCadence.Learn(Source, CounterMicroseconds());
    FWarm.LearnArrival(*FFrom);
    FUDPSocket->Family().SetDestEndpoint(Source);
    const bool Sent = FOptions.ReplyFromArrivalAddress &&
                              (FFrom->Arrival().AddressValid() || FFrom->Arrival().Address6Valid())
                          ? FUDPSocket->SendFrom().Send6(&FPacket, sizeof FPacket,
                                                         FFrom->Arrival().LocalAddress6())
                          : FUDPSocket->Send(&FPacket, sizeof FPacket);
    Raise(OnRequestAnswered, this, Source, Sent);
}

void TpingTest::TakeIcmpErrors(TUDPSocket& Socket) {
    // Bounded, so that a flood of errors cannot hold up the requests.
    for (int Taken = 0; Taken < 64; ++Taken) {
        TIcmpError Error;
        bool IsIcmp = false;
        if (!winsock_receive_icmp_error(Socket.Bound().Handle(), Error, IsIcmp)) return;
        if (!IsIcmp) continue;
        TpingPacket Drew{};
        const bool Request =
            Error.StartSize >= static_cast<int32_t>(sizeof Drew) && Error.Start[0] == PingRequest;
        if (Request) std::memcpy(&Drew, Error.Start, sizeof Drew);
        Raise(OnIcmpError, this, Error, Request, Drew.TimeValue());
    }
}

uint32_t TpingTest::RoundTrip(uint32_t Stamp) {
    const uint32_t Now = TimingMicroseconds();
    if (!FOptions.KernelArrivalTime) return static_cast<uint32_t>(TimingDifference(Stamp, Now));
    std::optional<int64_t> AgeNs;
    if (FFrom->Arrival().TimeValid()) AgeNs = RealTimeNanoseconds() - FFrom->Arrival().Time_ns();
    const TStampedRoundTrip Measured = RoundTripByArrival(Stamp, Now, AgeNs);
    if (Measured.Stamp == TArrivalStamp::Missing)
        FArrivalStampsMissing.fetch_add(1, std::memory_order_relaxed);
    else if (Measured.Stamp == TArrivalStamp::Rejected)
        FArrivalStampsRejected.fetch_add(1, std::memory_order_relaxed);
    return Measured.Microseconds;
}

void TpingTest::StoreRoundTrip() {
    // The clock is read inside the lock, so a wait for it counts into the round trip.
    PingData->FLock.Enter();
    const uint32_t Measured = RoundTrip(FPacket.TimeValue());
    PingData->RoundTripTime = Measured;
    PingData->FLock.Leave();
    Raise(OnReplyMeasured, this, FPacket.TimeValue(), Measured, FFrom->Family().SourceEndpoint());
}

void TpingTest::SendRequest() {
    FUDPSocket->Family().SetDestEndpoint(FDest);
    FPacket.Kind = PingRequest;
    FPacket.SetTimeValue(TimingMicroseconds());
    const bool Sent = FUDPSocket->Send(&FPacket, sizeof FPacket);
    FLastSendTime = TimingMilliseconds();
    FCurrentTime = TimingMilliseconds();
    FSchedule.Sent(FFirstSend);
    FFirstSend = false;
    Raise(OnRequestSent, this, FPacket.TimeValue(), Sent);
}

}  // namespace ravelto
