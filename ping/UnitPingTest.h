// SPDX-License-Identifier: MIT
// The thread that runs one test: pinger and responder at once on one socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FailureCapture.h"
#include "IdleWait.h"
#include "PeerSocket.h"
#include "PingDatagram.h"
#include "PingOptions.h"
#include "RequestSchedule.h"
#include "RequesterCadence.h"
#include "WarmPath.h"
#include "net/Endpoint.h"
#include "net/IcmpErrors.h"
#include "net/Unit_TUDPSocket_version_110.h"
#include "platform/Classes.h"
#include "platform/Thread.h"

namespace ravelto {

class TpingTest;

// Per-datagram observers for a front end that reports every event. Unassigned by
// default, so a test without them runs exactly the same steps as one with them.
// All run on the ping thread, after the send or outside the lock. An event that
// throws ends the test: see Failed().
using TRequestSentEvent = std::function<void(TpingTest* Sender, uint32_t Stamp, bool Sent)>;
// The peer is an endpoint of either family, an IPv4 one also on a dual-stack socket.
using TReplyMeasuredEvent = std::function<void(TpingTest* Sender, uint32_t Stamp,
                                               uint32_t RoundTrip, const TEndpoint& Source)>;
using TRequestAnsweredEvent =
    std::function<void(TpingTest* Sender, const TEndpoint& Source, bool Sent)>;
// Before each answer: false leaves the request unanswered (a front end's rate
// limit). Unassigned, as in the window, every request is answered.
using TAnswerAdmitEvent = std::function<bool(TpingTest* Sender, const TEndpoint& Source)>;
// Request: the datagram that drew the error was one of this test's requests,
// sent with Stamp.
using TIcmpErrorEvent =
    std::function<void(TpingTest* Sender, const TIcmpError& Error, bool Request, uint32_t Stamp)>;

class TpingTest : public TThread {
  public:
    TpingTest();  // suspended; the owner configures UDPSocket() before Resume
    ~TpingTest() override;

    TUDPSocket& UDPSocket() { return *FUDPSocket; }

    // Options beyond the window's test, all off by default; set before Resume.
    const TpingOptions& Options() const { return FOptions; }
    void SetOptions(const TpingOptions& Value);  // negative intervals and waits: 0
    static constexpr uint32_t WarmPeriodMs = TWarmPath::PeriodMs;
    // From any thread: no more requests from now on; the test goes on
    // receiving and answering, so that replies still on their way are heard.
    void StopRequests() { FSchedule.Stop(); }

    // Whether the test ended on its own because something failed on its thread
    // (an event that threw, a wait the kernel refused), and why, in one line.
    // Set before OnTestStopped is raised; any thread may ask.
    bool Failed() const { return FFailure.Failed(); }
    std::string FailureText() const { return FFailure.Text(); }

    // Counts of this test, readable from any thread while it runs.
    // Replies whose round trip came from the clock read although KernelArrivalTime
    // was on: no stamp came with the datagram, or it disagreed with the clock.
    uint64_t ArrivalStampsMissing() const {
        return FArrivalStampsMissing.load(std::memory_order_relaxed);
    }
    uint64_t ArrivalStampsRejected() const {
        return FArrivalStampsRejected.load(std::memory_order_relaxed);
    }
    // Requests left unanswered by AnswerOnlyUnicast.
    uint64_t RequestsNotForThisHost() const {
        return FRequestsNotForThisHost.load(std::memory_order_relaxed);
    }

    // Where warming datagrams go, port 0: nowhere. Set as the socket opens: read
    // it in OnTestStarted or once the test has ended.
    uint32_t WarmAddress_uint32() const { return FWarm.Endpoint().Address_uint32(); }
    uint16_t WarmPort_uint16() const { return FWarm.Endpoint().Port(); }
    const TEndpoint& WarmEndpoint() const { return FWarm.Endpoint(); }

  protected:
    void Execute() override;

  private:
    bool OpenSocket();
    void Run();
    bool CloseSocket();
    bool Take(TUDPSocket& Socket);
    void Answer();
    void TakeIcmpErrors(TUDPSocket& Socket);
    void StoreRoundTrip();
    uint32_t RoundTrip(uint32_t Stamp);
    bool RequestDue();
    void SendRequest();
    void IdleWait();

    TpingPacket FPacket{};
    int32_t FReceivedSize = 0;
    bool FFirstSend = false;
    uint32_t FLastSendTime = 0;
    uint32_t FCurrentTime = 0;

  public:
    TNotifyEvent OnTestStarted;               // on the ping thread, once the socket is open
    TNotifyEvent OnTestStopped;               // on the ping thread, before the socket closes
    TRequestSentEvent OnRequestSent;          // after each own request's Send
    TReplyMeasuredEvent OnReplyMeasured;      // after each reply's round trip is stored
    TRequestAnsweredEvent OnRequestAnswered;  // after each answer's Send
    TAnswerAdmitEvent OnAnswerAdmit;          // before each answer
    TIcmpErrorEvent OnIcmpError;              // with IcmpErrors, for each one taken

  private:
    TEndpoint FDest;
    TUDPSocket* FUDPSocket;
    TPeerSocket FPeer;            // with PeerSocket, once open
    TUDPSocket* FFrom = nullptr;  // which socket the datagram came on
    TpingOptions FOptions;
    TRequestSchedule FSchedule;
    TRequesterCadence FCadence;
    TWarmPath FWarm;
    TIdleWait FIdle;
    TFailureCapture FFailure;
    std::atomic<uint64_t> FArrivalStampsMissing{0};
    std::atomic<uint64_t> FArrivalStampsRejected{0};
    std::atomic<uint64_t> FRequestsNotForThisHost{0};
};

}  // namespace ravelto
