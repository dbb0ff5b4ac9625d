// SPDX-License-Identifier: MIT
// The idle pass: how many passes a second the ping loop makes with nothing arriving,
// beside a bare loop that makes the same calls, both at once on swapped CPUs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Loops.h"
#include "Modes.h"
#include "platform/PerformanceCounter.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto::bench {
namespace {

// Counts the clock reads of the ping loop, which reads the millisecond clock once a pass.
std::atomic<uint64_t> CounterReads{0};

bool CountingCounter(int64_t& Count) {
    CounterReads.store(CounterReads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return MonotonicCounter(Count);
}

// The bare loop's clock, counted the same way: through a pointer, so that both
// sides pay the same for being counted.
std::atomic<uint64_t> BareClockReads{0};

bool CountingBareClock(int64_t& Count) {
    BareClockReads.store(BareClockReads.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    return MonotonicCounter(Count);
}

bool (*volatile BareClock)(int64_t&) = CountingBareClock;

// One pass as the engine makes it when nothing arrives: the receive, then the clock.
class BareIdleLoop {
  public:
    explicit BareIdleLoop(int cpu) {
        FFd = OpenSocket(FPort);
        FThread = std::thread([this, cpu] {
            Pin(cpu);
            uint8_t buffer[5];
            sockaddr_in source{};
            while (!FStop.load(std::memory_order_relaxed)) {
                socklen_t length = sizeof source;
                ::recvfrom(FFd, buffer, sizeof buffer, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&source), &length);
                int64_t now = 0;
                BareClock(now);
            }
        });
    }
    ~BareIdleLoop() {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }

  private:
    int FFd = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Both loops run at once, each on its own CPU, so that both meet the same moment
// of this machine's drift; the next slice swaps their CPUs. Each slice starts both
// loops anew and gives both the same warm-up. Returns passes a second.
void IdleSlice(int bareCpu, int engineCpu, double seconds, double& bare, double& engine) {
    TScopedPerformanceCounter counting(
        PerformanceCounter,
        TPerformanceCounter{RealPerformanceCounter.QueryPerformanceFrequency, CountingCounter});
    UnitTiming_version_0_7::Initialize();
    {
        BareIdleLoop loop(bareCpu);
        Engine responder(EngineOptions{0, false, 0, engineCpu, {}});
        std::this_thread::sleep_for(IdleWarmUp);
        const uint64_t bareBefore = BareClockReads.load(), engineBefore = CounterReads.load();
        const int64_t start = NowNs();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint64_t bareAfter = BareClockReads.load(), engineAfter = CounterReads.load();
        const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
        bare = static_cast<double>(bareAfter - bareBefore) / elapsed;
        engine = static_cast<double>(engineAfter - engineBefore) / elapsed;
    }
    UnitTiming_version_0_7::Initialize();  // back on the real counter
}
}  // namespace

void IdlePass(const Settings& settings) {
    constexpr int Slices = 4;
    const double slice = settings.idleSeconds / Slices;
    std::printf(
        "\n(3) Idle pass: passes a second with nothing arriving; a pair is %d slices of %.2f s,"
        " bare and engine at once on CPUs %d and %d, swapping them each slice\n",
        Slices, slice, Roles.responder, Roles.requester);
    std::printf("  pair  bare passes/s  engine passes/s  ratio  (ns a pass: engine vs bare)\n");
    std::vector<double> ratios;
    for (int pair = 0; pair < settings.pairs; ++pair) {
        double bare = 0, mine = 0;
        for (int step = 0; step < Slices; ++step) {
            const bool swapped = (step % 4 == 1 || step % 4 == 2) == BareFirst(pair);
            double bareRate = 0, engineRate = 0;
            IdleSlice(swapped ? Roles.requester : Roles.responder,
                      swapped ? Roles.responder : Roles.requester, slice, bareRate, engineRate);
            bare += bareRate / Slices;
            mine += engineRate / Slices;
        }
        ratios.push_back(mine / bare);
        std::printf("  %4d  %13.0f  %15.0f  %5.3f  (%.0f vs %.0f)\n", pair + 1, bare, mine,
                    ratios.back(), 1e9 / mine, 1e9 / bare);
    }
    std::printf("  median of pairwise ratios: %.3fx, lowest %.3fx (aim >= 0.95x in every pair)\n",
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()));
}

}  // namespace ravelto::bench
