// SPDX-License-Identifier: MIT
// The loops that the figures compare: bare socket loops that do what the ping
// thread does and no more, and the ping thread itself as a front end runs it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Shared.h"
#include "cli/IdleWait.h"
#include "ping/UnitPingTest.h"

namespace ravelto::bench {

sockaddr_in Loopback(uint16_t port);
// A UDP socket on 127.0.0.1 with a port of the system's choosing.
int OpenSocket(uint16_t& port);
// The engine's warming datagram: one byte, dropped on receipt.
void SendWarm(int fd, const sockaddr_in& to);

// The kernel's receive stamp (CLOCK_REALTIME, 0 when none came) of the datagram
// just read without waiting; count is what recvmsg returned.
int64_t ReceiveStamped(int fd, uint8_t* buffer, size_t size, sockaddr_in* source, ssize_t& count);
void EnableReceiveStamps(int fd);

// Anything that answers requests on a port until it is destroyed.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual uint16_t Port() const = 0;
};

// The baseline responder: a loop that reads the clock and receives, as the engine's
// pass does, and turns a 5-byte request into a reply. Warmed like the engine: a
// one-byte datagram to itself every warm period, or, where SetWarmAcross names
// the peer's port, to the peer, which the engine never does. Blocking: waits in
// the kernel between datagrams as the engine's idle wait does, for at most the
// idle wait and never past the next warm.
class BareEcho : public Responder {
  public:
    BareEcho(int cpu, bool warm, bool blocking = false);
    ~BareEcho() override;
    uint16_t Port() const override { return FPort; }
    void SetWarmAcross(uint16_t peerPort) { FPeerPort = peerPort; }
    // Stops the loop; what its thread used from its start on.
    ThreadUsage Stop();

  private:
    void Run();

    bool FWarm;
    bool FBlocking;
    int FFd = -1;
    uint16_t FPort = 0;
    std::atomic<uint16_t> FPeerPort{0};
    std::atomic<bool> FStop{false};
    ThreadUsage FUsage;
    std::thread FThread;
};

struct EngineOptions {
    uint16_t destination = 0;  // 0: respond only
    bool warm = false;
    int32_t idleWait = 0;
    int cpu = -1;
    std::function<void(uint32_t)> onRoundTrip;  // on the ping thread
    bool kernelArrival = false;
    // Warming as ravelto-cli runs it: a requester on its one-second grid warms
    // only just before each request, a responder only after a request came.
    bool warmNear = false;
};

// The engine as a front end runs it: started, pointed at a destination (or only
// answering), asked to stop and waited for.
class Engine : public Responder {
  public:
    explicit Engine(EngineOptions options);
    ~Engine() override;
    uint16_t Port() const override { return FPort.load(); }
    // Stops the test; what its thread used from its start on.
    ThreadUsage Stop();
    uint64_t ArrivalStampsMissing() const { return FTest.ArrivalStampsMissing(); }
    uint64_t ArrivalStampsRejected() const { return FTest.ArrivalStampsRejected(); }

  private:
    TpingTest FTest;
    std::atomic<uint16_t> FPort{0};
    ThreadUsage FStart, FUsage;
    bool FStopped = false;
};

// The baseline requester for dense traffic: stamps, sends and busy-polls for the
// echo of its own stamp. With kernel stamps the round trip ends where the engine's
// kernel arrival time ends it: at the reply's receive stamp, moved onto the
// monotonic clock.
class BarePinger {
  public:
    explicit BarePinger(bool kernelStamps = false);
    ~BarePinger();

    // Round trip in microseconds, or a negative value when no answer came in 100 ms.
    double Ping(uint16_t target);
    // Replies whose round trip came from the clock read: no stamp, or one that
    // disagreed with the clock.
    uint64_t StampsNotUsed() const { return FStampsNotUsed; }

  private:
    int FFd = -1;
    uint16_t FPort = 0;
    uint32_t FSequence = 0;
    bool FKernelStamps;
    uint64_t FStampsNotUsed = 0;
};

struct Latency {
    double median = 0;
    double p99 = 0;
    int lost = 0;
    std::vector<double> times;
};

Latency MeasureLatency(BarePinger& pinger, uint16_t target, int samples, int64_t intervalNs);

enum class ResponderKind { BarePoll, EngineSpin, EngineWait, BareBlock };
inline const char* const ResponderNames[] = {"bare poll", "engine spin", "engine wait",
                                             "bare block"};

std::unique_ptr<Responder> MakeResponder(ResponderKind kind, bool warm = false,
                                         bool warmNear = false);

// How long an idle loop runs before it is counted.
constexpr auto IdleWarmUp = std::chrono::milliseconds(30);

}  // namespace ravelto::bench
