// SPDX-License-Identifier: MIT
#include "UnitPingTest.h"

#include <netinet/in.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "ArrivalStamp.h"
#include "UnitPingData.h"
#include "net/easy_winsock_version_11.h"
#include "platform/SocketCalls.h"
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

// Microseconds until the millisecond reading reaches Target; 0 once it has.
// Without a counter nothing ever falls due.
int64_t MicrosecondsUntil(uint32_t Target) {
    if (!TimingAvailable) return INT64_MAX;
    int64_t Count = 0;
    QueryPerformanceCounter(Count);
    const long double Now =
        static_cast<long double>(Count) * 1000.0L / static_cast<long double>(TimingFrequency);
    const long double Reading = std::nearbyint(Now);
    const auto Left =
        static_cast<int32_t>(Target - static_cast<uint32_t>(static_cast<int64_t>(Reading)));
    if (Left <= 0) return 0;
    // The reading is rounded, so it turns to Target half a millisecond early.
    const long double Wait = (Reading + Left - 0.5L - Now) * 1000.0L;
    return Wait <= 0 ? 0 : static_cast<int64_t>(std::ceil(Wait));
}

// The counter in microseconds, 64 bits wide, for the request grid; 0 without a
// counter, so that after the first request none falls due.
int64_t CounterMicroseconds() {
    if (!TimingAvailable) return 0;
    int64_t Count = 0;
    QueryPerformanceCounter(Count);
    return static_cast<int64_t>(static_cast<long double>(Count) * 1000000.0L /
                                static_cast<long double>(TimingFrequency));
}

bool IsLoopback(uint32_t Address) {
    return (ntohl(Address) >> 24) == 127;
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
}

std::string TpingTest::FailureText() const {
    std::lock_guard<std::mutex> Guard(FFailureLock);
    return FFailureText;
}

void TpingTest::Fail(const std::string& Why) {
    {
        std::lock_guard<std::mutex> Guard(FFailureLock);
        if (FFailed.load(std::memory_order_relaxed)) return;  // the first cause is the one
        FFailureText = Why;
    }
    FFailed.store(true, std::memory_order_release);
}

bool TpingTest::OpenSocket() {
    // Only switched on, never off: a front end may have set them on the socket itself.
    if (FOptions.KernelArrivalTime) FUDPSocket->SetArrivalTimeEnabled(true);
    if (FOptions.ReplyFromArrivalAddress || FOptions.AnswerOnlyUnicast ||
        (FOptions.WarmPaths && FOptions.WarmByArrival))
        FUDPSocket->SetArrivalAddressEnabled(true);
    if (FOptions.PeerSocket && !FOptions.RespondOnly) FUDPSocket->SetReUsePort(true);
    if (!FUDPSocket->Open()) {
        FUDPSocket->Close();  // releases a socket that Open created before it failed
        return false;
    }
    FDest = FUDPSocket->DestEndpoint();
    // Without them the run goes on as it would have, with nothing said of errors.
    if (FOptions.IcmpErrors)
        winsock_set_icmp_errors(FUDPSocket->SocketHandle(), FUDPSocket->Family(), true);
    if (FOptions.PeerSocket && !FOptions.RespondOnly) OpenPeerSocket();
    if (FOptions.WarmPaths) FindOwnAddress();
    return true;
}

void TpingTest::FindOwnAddress() {
    // Warming datagrams must stay on this host and reach only this socket: a
    // multicast or broadcast bound address would send them out to the segment.
    // Without a bound port, or anywhere else, the test simply runs cold.
    FOwn = TEndpoint();
    FWarmFromArrival = false;
    in6_addr Bound{};
    uint16_t Port = 0;
    if (!FUDPSocket->BoundAddress6(Bound, Port) || Port == 0) return;
    const TEndpoint Local = TEndpoint::V6(Bound, Port);
    if (Local.IsV4()) {
        const uint32_t Plain = Local.Address_uint32();
        if (Plain == INADDR_ANY) {
            FOwn = TEndpoint::V4(htonl(INADDR_LOOPBACK), Port);
        } else if (IsLoopback(Plain) ? Plain != htonl(0x7FFFFFFFu)
                                     : winsock_is_interface_address(Plain)) {
            FOwn = Local;
        }
    } else if (IN6_IS_ADDR_UNSPECIFIED(&Bound)) {
        FOwn = TEndpoint::V6(in6addr_loopback, Port);
    } else if (!IN6_IS_ADDR_MULTICAST(&Bound) && winsock_is_interface_address6(Bound)) {
        FOwn = Local;
    }
}

bool TpingTest::CloseSocket() {
    if (FPeerSocket) {
        FPeerSocket->Close();
        FPeerSocket.reset();
    }
    return FUDPSocket->Close();
}

// A socket of its own for the destination's replies, connected to it and
// sharing the port: the kernel gives it the destination's datagrams first, so
// that a flood from anywhere else fills only the other socket's queue.
// Without it the test runs on one socket, as ever.
void TpingTest::OpenPeerSocket() {
    in6_addr Bound{};
    uint16_t Port = 0;
    if (!FUDPSocket->BoundAddress6(Bound, Port) || Port == 0 || FDest.Port() == 0) return;
    auto Peer = std::make_unique<TUDPSocket>(nullptr);
    Peer->SetFamily(FUDPSocket->Family());
    Peer->SetDualStack(FUDPSocket->DualStack());
    Peer->SetBlocking(FUDPSocket->Blocking());
    Peer->SetInterfaceAddress6(Bound);
    Peer->SetInterfacePort(std::to_string(Port));
    Peer->SetArrivalTimeEnabled(FUDPSocket->ArrivalTimeEnabled());
    Peer->SetReUsePort(true);
    Peer->SetDestEndpoint(FDest);
    if (!Peer->Open() || !Peer->Connect()) {
        Peer->Close();
        return;
    }
    if (FOptions.IcmpErrors) winsock_set_icmp_errors(Peer->SocketHandle(), Peer->Family(), true);
    FPeerSocket = std::move(Peer);
}

bool TpingTest::WaitForEither(int32_t TimeoutMicroseconds) {
    pollfd Both[2] = {{static_cast<int>(FUDPSocket->SocketHandle()), POLLIN, 0},
                      {static_cast<int>(FPeerSocket->SocketHandle()), POLLIN, 0}};
    const timespec Timeout{TimeoutMicroseconds / 1000000, (TimeoutMicroseconds % 1000000) * 1000};
    const int Result = SocketCalls.ppoll(Both, 2, &Timeout, nullptr);
    return Result >= 0 || errno == EINTR;
}

void TpingTest::Execute() {
    if (!OpenSocket()) return;
    Guarded([this] { Run(); });
    Guarded([this] { Raise(OnTestStopped, static_cast<TObject*>(this)); });
    CloseSocket();
}

// Nothing thrown on this thread may end the process: the test stops, says why,
// and closes its socket like any other stop.
template <typename Step>
void TpingTest::Guarded(Step&& Body) {
    try {
        Body();
    } catch (const std::exception& Error) {
        Fail(std::string("the test stopped: an event handler failed: ") + Error.what());
    } catch (...) {
        Fail("the test stopped: an event handler failed");
    }
}

void TpingTest::Run() {
    FFirstSend = true;
    FLastSendTime = TimingMilliseconds();
    FCurrentTime = TimingMilliseconds();
    FLastWarmTime = FCurrentTime;
    Raise(OnTestStarted, static_cast<TObject*>(this));

    while (!Terminated()) {
        // A datagram of any other size is dropped: Receive fails for longer ones,
        // and a shorter one would leave stale bytes of an earlier datagram in FPacket.
        // The destination's socket first: its queue holds only the destination's datagrams.
        const bool FromPeer = FPeerSocket && Take(*FPeerSocket);
        const bool Received = Take(*FUDPSocket) || FromPeer;
        // A queued error fails one receive, and wakes the idle wait until it is
        // taken; an error a request drew goes to the socket connected to its
        // destination where there is one.
        if (!Received && FOptions.IcmpErrors) {
            TakeIcmpErrors(*FUDPSocket);
            if (FPeerSocket) TakeIcmpErrors(*FPeerSocket);
        }
        FCurrentTime = TimingMilliseconds();
        if (RequestDue()) {
            if (FOptions.WarmPaths) Warm();
            SendRequest();
        } else if (WarmDue()) {
            Warm();
        }
        // Waits only once the socket is drained.
        if (FOptions.IdleWaitMs > 0 && !Received && !Terminated() && !PollingOn()) IdleWait();
    }
}

bool TpingTest::Take(TUDPSocket& Socket) {
    if (!Socket.Receive(&FPacket, sizeof FPacket, FReceivedSize)) return false;
    if (FReceivedSize == static_cast<int32_t>(sizeof FPacket)) {
        if (FOptions.BusyPollUs > 0) FLastDatagramUs = CounterMicroseconds();
        FFrom = &Socket;
        if (FPacket.Kind == PingRequest)
            Answer();
        else if (FPacket.Kind == PingReply)
            StoreRoundTrip();
    }
    return true;
}

bool TpingTest::RequestDue() {
    if (FOptions.RespondOnly || FRequestsStopped.load(std::memory_order_relaxed)) return false;
    if (FOptions.RequestLimit > 0 && FRequestsSent >= FOptions.RequestLimit) return false;
    // The first request goes out on the first pass, before any timeout is tested.
    if (FFirstSend) return true;
    if (FOptions.RequestIntervalUs > 0) return CounterMicroseconds() >= FNextRequestUs;
    return TimeoutElapsed(FLastSendTime, FCurrentTime, 1000);
}

int64_t TpingTest::MicrosecondsUntilRequest() const {
    if (FOptions.RespondOnly || FRequestsStopped.load(std::memory_order_relaxed)) return INT64_MAX;
    if (FOptions.RequestLimit > 0 && FRequestsSent >= FOptions.RequestLimit) return INT64_MAX;
    if (FOptions.RequestIntervalUs > 0)
        return TimingAvailable ? std::max<int64_t>(FNextRequestUs - CounterMicroseconds(), 0)
                               : INT64_MAX;
    return MicrosecondsUntil(FLastSendTime + 1000);
}

// A responder cannot know when a request will come, only that one came lately.
bool TpingTest::WarmDueAfterRequest() const {
    return FOptions.WarmAfterRequestMs == 0 ||
           (FRequestArrived &&
            !TimeoutElapsed(FLastRequestArrival, FCurrentTime, FOptions.WarmAfterRequestMs));
}

bool TpingTest::WarmDue() const {
    if (!FOptions.WarmPaths || !TimeoutElapsed(FLastWarmTime, FCurrentTime, WarmPeriodMs))
        return false;
    if (FOptions.RespondOnly && FOptions.AnticipateUs > 0)
        return MicrosecondsUntilAnticipated(CounterMicroseconds()) == 0;
    if (FOptions.RespondOnly) return WarmDueAfterRequest();
    return FOptions.WarmAheadMs == 0 ||
           MicrosecondsUntilRequest() <= int64_t{FOptions.WarmAheadMs} * 1000;
}

bool TpingTest::PollingOn() const {
    return FOptions.BusyPollUs > 0 &&
           CounterMicroseconds() - FLastDatagramUs < int64_t{FOptions.BusyPollUs};
}

void TpingTest::IdleWait() {
    int64_t Wait = static_cast<int64_t>(FOptions.IdleWaitMs) * 1000;
    Wait = std::min(Wait, MicrosecondsUntilRequest());
    const bool Anticipates = FOptions.RespondOnly && FOptions.AnticipateUs > 0;
    // Inside a window this is 0: the thread polls, and warms as it goes.
    if (Anticipates) Wait = std::min(Wait, MicrosecondsUntilAnticipated(CounterMicroseconds()));
    if (FOptions.WarmPaths && FOwn.Port() != 0 && !Anticipates) {
        int64_t Warming = MicrosecondsUntil(FLastWarmTime + WarmPeriodMs);
        // Where warming waits for a request to come near, it starts as the request does.
        if (!FOptions.RespondOnly && FOptions.WarmAheadMs > 0)
            Warming = std::max(Warming,
                               MicrosecondsUntilRequest() - int64_t{FOptions.WarmAheadMs} * 1000);
        if (!FOptions.RespondOnly || WarmDueAfterRequest()) Wait = std::min(Wait, Warming);
    }
    if (Wait <= 0) return;
    bool Readable = false;
    const int32_t Microseconds = static_cast<int32_t>(std::min<int64_t>(Wait, INT32_MAX));
    if (FPeerSocket ? !WaitForEither(Microseconds)
                    : !FUDPSocket->WaitForData(Microseconds, Readable)) {
        // Polling on instead would take a whole processor unasked.
        Fail("the test stopped: the idle wait failed");
        Terminate();
    }
}

void TpingTest::Answer() {
    FLastRequestArrival = TimingMilliseconds();
    FRequestArrived = true;
    if (FOptions.AnswerOnlyUnicast && !FFrom->ArrivedAtUnicastAddress()) {
        FRequestsNotForThisHost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    FPacket.Kind = PingReply;
    const TEndpoint Source = FFrom->SourceEndpoint();
    if (FOptions.AnticipateUs > 0) LearnCadence(Source, CounterMicroseconds());
    if (FOptions.WarmPaths && FOptions.WarmByArrival) LearnWarmAddress();
    FUDPSocket->SetDestEndpoint(Source);
    const bool Sent =
        FOptions.ReplyFromArrivalAddress &&
                (FFrom->ArrivalAddressValid() || FFrom->ArrivalAddress6Valid())
            ? FUDPSocket->SendFrom6(&FPacket, sizeof FPacket, FFrom->ArrivalLocalAddress6())
            : FUDPSocket->Send(&FPacket, sizeof FPacket);
    Raise(OnRequestAnswered, this, Source, Sent);
}

void TpingTest::TakeIcmpErrors(TUDPSocket& Socket) {
    // Bounded, so that a flood of errors cannot hold up the requests.
    for (int Taken = 0; Taken < 64; ++Taken) {
        TIcmpError Error;
        bool IsIcmp = false;
        if (!winsock_receive_icmp_error(Socket.SocketHandle(), Error, IsIcmp)) return;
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
    if (FFrom->ArrivalTimeValid()) AgeNs = RealTimeNanoseconds() - FFrom->ArrivalTime_ns();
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
    Raise(OnReplyMeasured, this, FPacket.TimeValue(), Measured, FFrom->SourceEndpoint());
}

void TpingTest::Warm() {
    FLastWarmTime = FCurrentTime;
    if (FOwn.Port() == 0) return;
    const TEndpoint Dest = FUDPSocket->DestEndpoint();
    FUDPSocket->SetDestEndpoint(FOwn);
    // Through the same calls as every other send, so that they are the ones
    // warmed; one byte, as an empty datagram leaves part of the path cold.
    if (FWarmFromArrival)
        FUDPSocket->SendFrom6(&FPacket, 1, FWarmFrom);
    else
        FUDPSocket->Send(&FPacket, 1);
    FUDPSocket->SetDestEndpoint(Dest);
}

// Only an address the request was sent to as this host's own: warming to it
// stays on this host and reaches this socket alone, by the request's family
// (a dual-stack socket's IPv4 requests leave by the IPv4 path, not by ::1's).
void TpingTest::LearnWarmAddress() {
    if (FOwn.Port() == 0 || !FFrom->ArrivedAtUnicastAddress()) return;
    const in6_addr Local = FFrom->ArrivalLocalAddress6();
    if (IN6_IS_ADDR_UNSPECIFIED(&Local)) return;
    const uint32_t Scope =
        IN6_IS_ADDR_LINKLOCAL(&Local) ? static_cast<uint32_t>(FFrom->ArrivalInterfaceIndex()) : 0;
    FOwn = TEndpoint::V6(Local, FOwn.Port(), Scope);
    FWarmFrom = Local;
    FWarmFromArrival = FOptions.ReplyFromArrivalAddress;
}

// A lost request leaves the period as it was; a requester faster than a
// hundredth of a second keeps the thread awake by itself.
void TpingTest::LearnCadence(const TEndpoint& Source, int64_t NowUs) {
    constexpr int64_t ShortestPeriodUs = 10'000, LongestPeriodUs = 60'000'000;
    TCadence* Entry = nullptr;
    for (TCadence& Candidate : FCadence)
        if (Candidate.Peer == Source) Entry = &Candidate;
    if (!Entry) {
        Entry = &FCadence[0];
        for (TCadence& Candidate : FCadence)
            if (!Candidate.Peer.IsSet() || Candidate.LastUs < Entry->LastUs) Entry = &Candidate;
        *Entry = {Source, NowUs, 0};
        return;
    }
    const int64_t Gap = NowUs - Entry->LastUs;
    Entry->LastUs = NowUs;
    if (Entry->PeriodUs > 0) {
        const int64_t Slots = (Gap + Entry->PeriodUs / 2) / Entry->PeriodUs;
        if (Slots >= 2 && Slots <= 3 &&
            std::abs(Gap - Slots * Entry->PeriodUs) <= Entry->PeriodUs / 100)
            return;
    }
    Entry->PeriodUs = Gap >= ShortestPeriodUs && Gap <= LongestPeriodUs ? Gap : 0;
}

// 0 inside a window, INT64_MAX with none ahead. A requester that has gone
// quiet is given three of its periods.
int64_t TpingTest::MicrosecondsUntilAnticipated(int64_t NowUs) const {
    int64_t Until = INT64_MAX;
    for (const TCadence& Entry : FCadence) {
        if (Entry.PeriodUs == 0) continue;
        const int64_t Half = std::min<int64_t>(FOptions.AnticipateUs, Entry.PeriodUs / 100);
        for (int64_t Slot = 1; Slot <= 3; ++Slot) {
            const int64_t Due = Entry.LastUs + Slot * Entry.PeriodUs;
            if (NowUs > Due + Half) continue;
            Until = std::min(Until, std::max<int64_t>(Due - Half - NowUs, 0));
            break;
        }
    }
    return Until;
}

void TpingTest::NextOnGrid() {
    const int64_t Now = CounterMicroseconds();
    const int64_t Interval = FOptions.RequestIntervalUs;
    if (FFirstSend) {
        FNextRequestUs = Now + Interval;
        return;
    }
    FNextRequestUs += Interval;
    if (FNextRequestUs <= Now) FNextRequestUs += ((Now - FNextRequestUs) / Interval + 1) * Interval;
}

void TpingTest::SendRequest() {
    FUDPSocket->SetDestEndpoint(FDest);
    FPacket.Kind = PingRequest;
    FPacket.SetTimeValue(TimingMicroseconds());
    const bool Sent = FUDPSocket->Send(&FPacket, sizeof FPacket);
    FLastSendTime = TimingMilliseconds();
    FCurrentTime = TimingMilliseconds();
    if (FOptions.RequestIntervalUs > 0) NextOnGrid();
    FFirstSend = false;
    ++FRequestsSent;
    Raise(OnRequestSent, this, FPacket.TimeValue(), Sent);
}

}  // namespace ravelto
