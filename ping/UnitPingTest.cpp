// SPDX-License-Identifier: MIT
#include "UnitPingTest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/SocketCalls.h"
#include "UnitPingData.h"
#include "timing/UnitTimeout_version_3.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {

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
}

bool TpingTest::OpenSocket() {
    if (FOptions.IdleWaitMs > 0) FUDPSocket->SetBlocking(true);
    // Without its timeout a blocking receive would hold back every request.
    if (!FUDPSocket->Open() || (FOptions.IdleWaitMs > 0 && !SetReceiveTimeout())) {
        FUDPSocket->Close();  // releases a socket that Open created before it failed
        return false;
    }
    FDestAddress = FUDPSocket->DestAddress_uint32();
    FDestPort = FUDPSocket->DestPort_uint16();
    if (FOptions.WarmPaths) FindOwnAddress();
    return true;
}

void TpingTest::FindOwnAddress() {
    // A socket bound to every interface is reached on loopback; the socket layer
    // refuses 0.0.0.0 anyway. Without a bound port the test simply runs cold.
    sockaddr_in Bound{};
    socklen_t Length = sizeof Bound;
    if (SocketCalls.getsockname(static_cast<int>(FUDPSocket->SocketHandle()),
                                reinterpret_cast<sockaddr*>(&Bound), &Length) != 0)
        return;
    FOwnAddress = Bound.sin_addr.s_addr != INADDR_ANY ? Bound.sin_addr.s_addr : htonl(INADDR_LOOPBACK);
    FOwnPort = ntohs(Bound.sin_port);
}

bool TpingTest::SetReceiveTimeout() {
    timeval Timeout{FOptions.IdleWaitMs / 1000, (FOptions.IdleWaitMs % 1000) * 1000};
    return SocketCalls.setsockopt(static_cast<int>(FUDPSocket->SocketHandle()), SOL_SOCKET,
                                  SO_RCVTIMEO, &Timeout, sizeof Timeout) == 0;
}

bool TpingTest::CloseSocket() { return FUDPSocket->Close(); }

void TpingTest::Execute() {
    if (!OpenSocket()) return;
    FFirstSend = true;
    FLastSendTime = TimingMilliseconds();
    FCurrentTime = TimingMilliseconds();
    FLastWarmTime = FCurrentTime;
    if (OnTestStarted) OnTestStarted(this);

    while (!Terminated()) {
        // A datagram of any other size is dropped: Receive fails for longer ones,
        // and a shorter one would leave stale bytes of an earlier datagram in FPacket.
        if (FUDPSocket->Receive(&FPacket, sizeof FPacket, FReceivedSize) &&
            FReceivedSize == static_cast<int32_t>(sizeof FPacket)) {
            if (FPacket.Kind == PingRequest)
                Answer();
            else if (FPacket.Kind == PingReply)
                StoreRoundTrip();
        }
        FCurrentTime = TimingMilliseconds();
        // The first request goes out on the first pass, before any timeout is tested.
        if (!FOptions.RespondOnly && (FFirstSend || TimeoutElapsed(FLastSendTime, FCurrentTime, 1000))) {
            if (FOptions.WarmPaths) Warm();
            SendRequest();
        } else if (FOptions.WarmPaths && TimeoutElapsed(FLastWarmTime, FCurrentTime, WarmPeriodMs)) {
            // A responder cannot know when a request will come.
            Warm();
        }
    }

    if (OnTestStopped) OnTestStopped(this);
    CloseSocket();
}

void TpingTest::Answer() {
    FPacket.Kind = PingReply;
    FUDPSocket->SetDestAddress_uint32(FUDPSocket->SourceAddress_uint32());
    FUDPSocket->SetDestPort_uint16(FUDPSocket->SourcePort_uint16());
    const bool Sent = FUDPSocket->Send(&FPacket, sizeof FPacket);
    if (OnRequestAnswered)
        OnRequestAnswered(this, FUDPSocket->SourceAddress_uint32(), FUDPSocket->SourcePort_uint16(),
                          Sent);
}

void TpingTest::StoreRoundTrip() {
    // The clock is read inside the lock, so a wait for it counts into the round trip.
    PingData->FLock.Enter();
    const auto RoundTrip =
        static_cast<uint32_t>(TimingDifference(FPacket.TimeValue(), TimingMicroseconds()));
    PingData->RoundTripTime = RoundTrip;
    PingData->FLock.Leave();
    if (OnReplyMeasured)
        OnReplyMeasured(this, FPacket.TimeValue(), RoundTrip, FUDPSocket->SourceAddress_uint32(),
                        FUDPSocket->SourcePort_uint16());
}

void TpingTest::Warm() {
    FLastWarmTime = FCurrentTime;
    if (FOwnPort == 0) return;
    const uint32_t Address = FUDPSocket->DestAddress_uint32();
    const uint16_t Port = FUDPSocket->DestPort_uint16();
    FUDPSocket->SetDestAddress_uint32(FOwnAddress);
    FUDPSocket->SetDestPort_uint16(FOwnPort);
    // Through the same calls as every other send, so that they are the ones warmed.
    FUDPSocket->Send(&FPacket, 0);
    FUDPSocket->SetDestAddress_uint32(Address);
    FUDPSocket->SetDestPort_uint16(Port);
}

void TpingTest::SendRequest() {
    FUDPSocket->SetDestAddress_uint32(FDestAddress);
    FUDPSocket->SetDestPort_uint16(FDestPort);
    FPacket.Kind = PingRequest;
    FPacket.SetTimeValue(TimingMicroseconds());
    const bool Sent = FUDPSocket->Send(&FPacket, sizeof FPacket);
    FLastSendTime = TimingMilliseconds();
    FCurrentTime = TimingMilliseconds();
    FFirstSend = false;
    if (OnRequestSent) OnRequestSent(this, FPacket.TimeValue(), Sent);
}

}  // namespace ravelto
