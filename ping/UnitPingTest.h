// SPDX-License-Identifier: MIT
// The thread that runs one test: pinger and responder at once on one socket.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/Classes.h"
#include "platform/Thread.h"
#include "net/Unit_TUDPSocket_version_110.h"

namespace ravelto {

constexpr uint8_t PingRequest = 0;
constexpr uint8_t PingReply = 1;

// The datagram on the wire: a kind byte, then the requester's microsecond
// stamp least significant byte first, whatever the host's byte order.
#pragma pack(push, 1)
struct TpingPacket {
    uint8_t Kind;
    uint8_t Time[4];

    uint32_t TimeValue() const {
        return static_cast<uint32_t>(Time[0]) | static_cast<uint32_t>(Time[1]) << 8 |
               static_cast<uint32_t>(Time[2]) << 16 | static_cast<uint32_t>(Time[3]) << 24;
    }
    void SetTimeValue(uint32_t Value) {
        Time[0] = static_cast<uint8_t>(Value);
        Time[1] = static_cast<uint8_t>(Value >> 8);
        Time[2] = static_cast<uint8_t>(Value >> 16);
        Time[3] = static_cast<uint8_t>(Value >> 24);
    }
};
#pragma pack(pop)
static_assert(sizeof(TpingPacket) == 5, "the ping datagram is exactly 5 bytes");

class TpingTest;

// What a front end may ask of a test beyond what the window asks. The defaults
// are the window's test.
struct TpingOptions {
    // A responder that never sends requests of its own.
    bool RespondOnly = false;
    // For a long-running responder: the receive waits in the kernel for at most
    // this many milliseconds instead of returning at once, so an idle test leaves
    // the processor free and a request still goes out within that time of falling
    // due. 0 polls.
    int32_t IdleWaitMs = 0;
    // Keeps the send path warm: an empty datagram to the test's own socket just
    // before each request, and every WarmPeriodMs while none is due. After a
    // second of nothing but receive polls the first send costs tens of
    // microseconds more, which would count into every round trip. The datagrams
    // stay on this host and are dropped on receipt.
    bool WarmPaths = false;
};

// Per-datagram observers for a front end that reports every event. Unassigned by
// default, so a test without them runs exactly the same steps as one with them.
// All run on the ping thread, after the send or outside the lock.
using TRequestSentEvent = std::function<void(TpingTest* Sender, uint32_t Stamp, bool Sent)>;
using TReplyMeasuredEvent = std::function<void(TpingTest* Sender, uint32_t Stamp, uint32_t RoundTrip,
                                               uint32_t SourceAddress, uint16_t SourcePort)>;
using TRequestAnsweredEvent = std::function<void(TpingTest* Sender, uint32_t SourceAddress,
                                                 uint16_t SourcePort, bool Sent)>;

class TpingTest : public TThread {
public:
    TpingTest();  // suspended; the owner configures UDPSocket() before Resume
    ~TpingTest() override;

    TUDPSocket& UDPSocket() { return *FUDPSocket; }

    // Options beyond the window's test, all off by default; set before Resume.
    const TpingOptions& Options() const { return FOptions; }
    void SetOptions(const TpingOptions& Value);
    static constexpr uint32_t WarmPeriodMs = 1;

protected:
    void Execute() override;

private:
    bool OpenSocket();
    bool SetReceiveTimeout();
    void FindOwnAddress();
    void Warm();
    bool CloseSocket();
    void Answer();
    void StoreRoundTrip();
    void SendRequest();

    TpingPacket FPacket{};
    int32_t FReceivedSize = 0;
    bool FFirstSend = false;
    uint32_t FLastSendTime = 0;
    uint32_t FCurrentTime = 0;

public:
    TNotifyEvent OnTestStarted;  // on the ping thread, once the socket is open
    TNotifyEvent OnTestStopped;  // on the ping thread, before the socket closes
    TRequestSentEvent OnRequestSent;          // after each own request's Send
    TReplyMeasuredEvent OnReplyMeasured;      // after each reply's round trip is stored
    TRequestAnsweredEvent OnRequestAnswered;  // after each answer's Send

private:
    uint32_t FDestAddress = 0;
    uint16_t FDestPort = 0;
    TUDPSocket* FUDPSocket;
    TpingOptions FOptions;
    uint32_t FOwnAddress = 0;  // where warming datagrams go; port 0: nowhere
    uint16_t FOwnPort = 0;
    uint32_t FLastWarmTime = 0;
};

}  // namespace ravelto
