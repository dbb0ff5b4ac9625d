// SPDX-License-Identifier: MIT
// The loops that the figures compare: bare socket loops that do what the ping
// thread does and no more, and the ping thread itself as a front end runs it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Shared.h"
#include "cli/IdleWait.h"
#include "ping/UnitPingTest.h"

namespace ravelto::bench {

sockaddr_in Loopback(uint16_t port);
// A UDP socket on 127.0.0.1 with a port of the system's choosing.
int OpenSocket(uint16_t& port, bool blocking = false);
void SendEmpty(int fd, const sockaddr_in& to);

// Anything that answers requests on a port until it is destroyed.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual uint16_t Port() const = 0;
};


// The baseline responder: a loop that reads the clock and receives, as the engine's
// pass does, and turns a 5-byte request into a reply. Warmed like the engine: an
// empty datagram to itself every warm period. Blocking: waits in the kernel for at
// most the idle wait, as the engine's idle wait does.
class BareEcho : public Responder {
  public:
    BareEcho(int cpu, bool warm, bool blocking = false) : FWarm(warm) {
        FFd = OpenSocket(FPort, blocking);
        if (blocking) {
            timeval timeout{0, IdleWaitMilliseconds * 1000};
            ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
        FThread = std::thread([this, cpu] {
            Pin(cpu);
            Run();
        });
    }
    ~BareEcho() override {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    uint16_t Port() const override { return FPort; }

  private:
    void Run() {
        uint8_t buffer[5];
        sockaddr_in source{};
        const sockaddr_in self = Loopback(FPort);
        int64_t lastWarm = NowNs();
        while (!FStop.load(std::memory_order_relaxed)) {
            socklen_t length = sizeof source;
            const ssize_t count = ::recvfrom(FFd, buffer, sizeof buffer, MSG_TRUNC,
                                             reinterpret_cast<sockaddr*>(&source), &length);
            if (count == 5 && buffer[0] == PingRequest) {
                buffer[0] = PingReply;
                ::sendto(FFd, buffer, 5, 0, reinterpret_cast<sockaddr*>(&source), length);
            }
            const int64_t now = NowNs();
            if (FWarm && now - lastWarm >= WarmPeriodNs) {
                SendEmpty(FFd, self);
                lastWarm = now;
            }
        }
    }

    bool FWarm;
    int FFd = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

struct EngineOptions {
    uint16_t destination = 0;  // 0: respond only
    bool warm = false;
    int32_t idleWait = 0;
    int cpu = -1;
    std::function<void(uint32_t)> onRoundTrip;  // on the ping thread
};

// The engine as a front end runs it: started, pointed at a destination (or only
// answering), asked to stop and waited for.
class Engine : public Responder {
  public:
    explicit Engine(EngineOptions options) {
        FTest.OnTestStarted = [this, cpu = options.cpu](TObject*) {
            Pin(cpu);
            FPort = static_cast<uint16_t>(std::stoi(FTest.UDPSocket().InterfacePort()));
        };
        if (options.onRoundTrip)
            FTest.OnReplyMeasured = [report = options.onRoundTrip](TpingTest*, uint32_t,
                                                                   uint32_t roundTrip, uint32_t,
                                                                   uint16_t) { report(roundTrip); };
        TpingOptions engineOptions;
        engineOptions.RespondOnly = options.destination == 0;
        engineOptions.WarmPaths = options.warm;
        engineOptions.IdleWaitMs = options.idleWait;
        FTest.SetOptions(engineOptions);
        FTest.UDPSocket().SetDestAddress("127.0.0.1");
        FTest.UDPSocket().SetDestPort(std::to_string(options.destination ? options.destination : 9));
        FTest.UDPSocket().SetInterfacePort("0");
        FTest.Resume();
        const int64_t end = NowNs() + 2000000000;
        while (FPort.load() == 0 && NowNs() < end) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (FPort.load() == 0) {
            std::fprintf(stderr, "the ping thread did not start\n");
            std::exit(1);
        }
    }
    ~Engine() override {
        FTest.Terminate();
        FTest.WaitFor();
    }
    uint16_t Port() const override { return FPort.load(); }

  private:
    TpingTest FTest;
    std::atomic<uint16_t> FPort{0};
};

// The baseline requester for dense traffic: stamps, sends and busy-polls for the
// echo of its own stamp.
class BarePinger {
  public:
    BarePinger() { FFd = OpenSocket(FPort); }
    ~BarePinger() { ::close(FFd); }

    // Round trip in microseconds, or a negative value when no answer came in 100 ms.
    double Ping(uint16_t target) {
        const sockaddr_in record = Loopback(target);
        const uint32_t stamp = ++FSequence;
        uint8_t packet[5] = {PingRequest, static_cast<uint8_t>(stamp),
                             static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp >> 16),
                             static_cast<uint8_t>(stamp >> 24)};
        const int64_t start = NowNs();
        ::sendto(FFd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&record), sizeof record);
        uint8_t answer[5];
        while (NowNs() - start < 100000000) {
            if (::recv(FFd, answer, sizeof answer, MSG_TRUNC) == 5 && answer[0] == PingReply &&
                std::memcmp(answer + 1, packet + 1, 4) == 0)
                return static_cast<double>(NowNs() - start) / 1000.0;
        }
        return -1;
    }

  private:
    int FFd = -1;
    uint16_t FPort = 0;
    uint32_t FSequence = 0;
};

struct Latency {
    double median = 0;
    double p99 = 0;
    int lost = 0;
    std::vector<double> times;
};

Latency MeasureLatency(BarePinger& pinger, uint16_t target, int samples, int64_t intervalNs);

enum class ResponderKind { BarePoll, EngineSpin, EngineWait, BareBlock };
inline const char* const ResponderNames[] = {"bare poll", "engine spin", "engine wait", "bare block"};

std::unique_ptr<Responder> MakeResponder(ResponderKind kind, bool warm = false);

// How long an idle loop runs before it is counted.
constexpr auto IdleWarmUp = std::chrono::milliseconds(30);

}  // namespace ravelto::bench
