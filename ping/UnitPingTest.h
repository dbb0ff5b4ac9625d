// SPDX-License-Identifier: MIT
// The thread that runs one test: pinger and responder at once on one socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "PingDatagram.h"
#include "net/Endpoint.h"
#include "net/IcmpErrors.h"
#include "net/Unit_TUDPSocket_version_110.h"
#include "platform/Classes.h"
#include "platform/Thread.h"

namespace ravelto {

class TpingTest;

// What a front end may ask of a test beyond what the window asks. The defaults
// are the window's test.
struct TpingOptions {
    // A responder that never sends requests of its own.
    bool RespondOnly = false;
    // For a long-running responder: between datagrams the thread waits in the
    // kernel for at most this many milliseconds instead of polling, so an idle
    // test leaves the processor free. The wait ends early when a datagram
    // arrives and never outlasts the moment the next request (or, with
    // WarmPaths, the next warming datagram) is due. Sends never block. 0 polls.
    int32_t IdleWaitMs = 0;
    // With IdleWaitMs: after a datagram, polls on for this many microseconds
    // before any wait, so that a burst or a flood is drained at polling speed
    // instead of with a wake-up after every lull, while the queue overflows.
    // 0: waits as soon as the socket is drained.
    uint32_t BusyPollUs = 0;
    // A requester hears its destination on a socket of its own: a second one
    // on the same port (SO_REUSEPORT on both, so only this user may share it)
    // connected to the destination, which the kernel gives the destination's
    // datagrams first. A flood from any other source then fills the first
    // socket's queue and never crowds out a reply. Where the second socket
    // cannot be had, one socket as ever. Not for RespondOnly.
    bool PeerSocket = false;
    // Keeps the send path warm: a one-byte datagram to the test's own socket just
    // before each request, and every WarmPeriodMs while none is due. After a
    // second of nothing but receive polls the first send costs tens of
    // microseconds more, which would count into every round trip. The datagrams
    // go only to a loopback or local unicast address (127.0.0.1 for a socket
    // bound to every interface, none at all for a multicast or broadcast one)
    // and are dropped on receipt.
    bool WarmPaths = false;
    // A reply's round trip ends at the kernel's arrival stamp instead of the
    // clock read after the receive, leaving out the thread's own wake-up and
    // return from the receive. Where there is no stamp, or it disagrees with the
    // clock (a real-time clock step), the clock read stands and is counted.
    bool KernelArrivalTime = false;
    // An answer leaves from the address its request arrived at, so a host with
    // several addresses answers from the one the requester chose.
    bool ReplyFromArrivalAddress = false;
    // Answers only requests sent to one of this host's unicast addresses: none
    // sent to a broadcast or multicast address, nor any whose arrival address
    // the kernel did not give.
    bool AnswerOnlyUnicast = false;
    // Requests on a grid of this many microseconds from the first one, instead
    // of the window's 1000 milliseconds after the previous send, whose excess
    // adds up. A request that falls due while the thread is held up past its
    // slot leaves at once; slots missed entirely are skipped, not sent in a
    // burst. 0: the window's cadence.
    int64_t RequestIntervalUs = 0;
    // Sends this many requests and then only listens and answers. 0: no limit.
    uint64_t RequestLimit = 0;
    // With WarmPaths, warming between requests only where a request is near:
    // in the last WarmAheadMs before the next own request is due, and, for a
    // RespondOnly test, until WarmAfterRequestMs after the latest request that
    // arrived (a responder that hears none needs no warm path). The datagram
    // just before each request is always sent. 0: warm throughout.
    uint32_t WarmAheadMs = 0;
    uint32_t WarmAfterRequestMs = 0;
    // For a RespondOnly test with an idle wait: learns the cadence of the
    // latest requesters and polls, instead of waiting, from this many
    // microseconds before each one's next request is due until as long after
    // (at most a hundredth of its period each side), so that the request finds
    // the thread awake rather than asleep on an idle processor. With WarmPaths
    // the warming between requests then runs in those windows alone, in place
    // of WarmAfterRequestMs. 0: off.
    uint32_t AnticipateUs = 0;
    // With WarmPaths, a RespondOnly test warms by the address the latest
    // request arrived at, through its family's path and, with
    // ReplyFromArrivalAddress, from that address, as the answer will leave;
    // until a request comes, by the bound address as before.
    bool WarmByArrival = false;
    // Asks the kernel for the ICMP errors the test's datagrams draw (a closed
    // port, an unreachable host) and raises OnIcmpError for each, as ping
    // reports them. Costs a read of the error queue after every receive that
    // found no datagram.
    bool IcmpErrors = false;
};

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
    static constexpr uint32_t WarmPeriodMs = 1;
    // From any thread: no more requests from now on; the test goes on
    // receiving and answering, so that replies still on their way are heard.
    void StopRequests() { FRequestsStopped.store(true, std::memory_order_relaxed); }

    // Whether the test ended on its own because something failed on its thread
    // (an event that threw, a wait the kernel refused), and why, in one line.
    // Set before OnTestStopped is raised; any thread may ask.
    bool Failed() const { return FFailed.load(std::memory_order_acquire); }
    std::string FailureText() const;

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
    uint32_t WarmAddress_uint32() const { return FOwn.Address_uint32(); }
    uint16_t WarmPort_uint16() const { return FOwn.Port(); }
    const TEndpoint& WarmEndpoint() const { return FOwn; }

  protected:
    void Execute() override;

  private:
    bool OpenSocket();
    void FindOwnAddress();
    void Run();
    void Fail(const std::string& Why);
    template <typename Step>
    void Guarded(Step&& Body);
    void IdleWait();
    bool PollingOn() const;
    void Warm();
    bool CloseSocket();
    void OpenPeerSocket();
    bool WaitForEither(int32_t TimeoutMicroseconds);
    bool Take(TUDPSocket& Socket);
    void Answer();
    void TakeIcmpErrors(TUDPSocket& Socket);
    void StoreRoundTrip();
    uint32_t RoundTrip(uint32_t Stamp);
    void SendRequest();
    bool RequestDue();
    bool WarmDue() const;
    bool WarmDueAfterRequest() const;
    void NextOnGrid();
    int64_t MicrosecondsUntilRequest() const;
    void LearnCadence(const TEndpoint& Source, int64_t NowUs);
    void LearnWarmAddress();
    int64_t MicrosecondsUntilAnticipated(int64_t NowUs) const;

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
    TIcmpErrorEvent OnIcmpError;              // with IcmpErrors, for each one taken

  private:
    TEndpoint FDest;
    TUDPSocket* FUDPSocket;
    std::unique_ptr<TUDPSocket> FPeerSocket;  // with PeerSocket, once open
    TUDPSocket* FFrom = nullptr;              // which socket the datagram came on
    TpingOptions FOptions;
    TEndpoint FOwn;        // where warming datagrams go; port 0: nowhere
    in6_addr FWarmFrom{};  // with WarmByArrival: the latest request's arrival address
    bool FWarmFromArrival = false;
    // The latest requesters with AnticipateUs, on the counter's microseconds.
    struct TCadence {
        TEndpoint Peer;
        int64_t LastUs = 0;
        int64_t PeriodUs = 0;  // 0: not known yet
    };
    static constexpr size_t AnticipatedPeers = 8;
    TCadence FCadence[AnticipatedPeers];
    uint32_t FLastWarmTime = 0;
    int64_t FNextRequestUs = 0;  // on the grid, on the counter's microseconds
    uint64_t FRequestsSent = 0;
    uint32_t FLastRequestArrival = 0;  // milliseconds
    int64_t FLastDatagramUs = 0;       // on the counter's microseconds, with BusyPollUs
    bool FRequestArrived = false;
    std::atomic<bool> FRequestsStopped{false};
    std::atomic<bool> FFailed{false};
    mutable std::mutex FFailureLock;
    std::string FFailureText;
    std::atomic<uint64_t> FArrivalStampsMissing{0};
    std::atomic<uint64_t> FArrivalStampsRejected{0};
    std::atomic<uint64_t> FRequestsNotForThisHost{0};
};

}  // namespace ravelto
