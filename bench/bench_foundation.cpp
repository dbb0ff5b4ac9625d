// SPDX-License-Identifier: MIT
// The two calls of an idle pass of the ping loop against the bare system calls
// they wrap: a clock reading against clock_gettime, a receive on an empty
// non-blocking socket against recvfrom, and the two together. Each pair runs
// alternately for several rounds; the figures are medians over the rounds.
//
//   bench_foundation [--cpu=N] [Google Benchmark flags]
// pins itself to CPU N: by default 11 where it may run there, else its last CPU.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/easy_winsock_version_11.h"
#include "net/easy_winsock_version_12.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

uint32_t EmptySocket = INVALID_SOCKET;

void BM_BareClockGettime(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_BareClockGettime);

void BM_TimingMicroseconds(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TimingMicroseconds());
}
BENCHMARK(BM_TimingMicroseconds);

void BM_BareRecvfrom(benchmark::State& state) {
    char buffer[5];
    for (auto _ : state) {
        sockaddr_in source;
        socklen_t length = sizeof source;
        benchmark::DoNotOptimize(recvfrom(static_cast<int>(EmptySocket), buffer, sizeof buffer, 0,
                                          reinterpret_cast<sockaddr*>(&source), &length));
    }
}
BENCHMARK(BM_BareRecvfrom);

void BM_WinsockReceive(benchmark::State& state) {
    char buffer[5];
    int32_t received = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            winsock_receive(EmptySocket, buffer, sizeof buffer, received, address, port));
    }
}
BENCHMARK(BM_WinsockReceive);

// Both calls together, as one idle pass of the ping loop makes them.
void BM_BareIdlePass(benchmark::State& state) {
    char buffer[5];
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
        sockaddr_in source;
        socklen_t length = sizeof source;
        benchmark::DoNotOptimize(recvfrom(static_cast<int>(EmptySocket), buffer, sizeof buffer, 0,
                                          reinterpret_cast<sockaddr*>(&source), &length));
    }
}
BENCHMARK(BM_BareIdlePass);

void BM_IdlePass(benchmark::State& state) {
    char buffer[5];
    int32_t received = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TimingMilliseconds());
        benchmark::DoNotOptimize(
            winsock_receive(EmptySocket, buffer, sizeof buffer, received, address, port));
    }
}
BENCHMARK(BM_IdlePass);

// Keeps the console output and remembers each run's time per iteration.
class TCollectingReporter : public benchmark::ConsoleReporter {
  public:
    TCollectingReporter() : ConsoleReporter(OO_Tabular) {}
    bool ReportContext(const Context& context) override {
        if (FContextShown) return true;
        FContextShown = true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            Nanoseconds[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> Nanoseconds;

  private:
    bool FContextShown = false;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Takes --cpu=N out of the arguments, so that Google Benchmark does not see it.
void PinToBenchCpu(int& argc, char** argv) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = -1;
    for (int candidate = 0; candidate < CPU_SETSIZE; ++candidate)
        if (CPU_ISSET(candidate, &allowed)) cpu = candidate;
    if (CPU_ISSET(11, &allowed)) cpu = 11;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpu=", 6) == 0)
            cpu = std::atoi(argv[i] + 6);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (cpu >= 0 && sched_setaffinity(0, sizeof set, &set) != 0)
        std::fprintf(stderr, "bench_foundation: cannot pin to CPU %d\n", cpu);
}

struct TPair {
    const char* Title;
    std::string Bare;
    std::string Tool;
};

}  // namespace
}  // namespace ravelto

int main(int argc, char** argv) {
    using namespace ravelto;
    PinToBenchCpu(argc, argv);
    benchmark::Initialize(&argc, argv);
    constexpr int Rounds = 5;

    UnitTiming_version_0_7::Initialize();
    if (!TimingAvailable || !winsock_startup(2, 0) ||
        !winsock_open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, EmptySocket) ||
        !winsock_bind_socket(AF_INET, htonl(INADDR_LOOPBACK), 0, EmptySocket) ||
        !winsock_set_blocking(EmptySocket, false)) {
        std::fprintf(stderr, "bench_foundation: no clock or no loopback socket\n");
        return 1;
    }

    const TPair pairs[] = {
        {"clock reading", "BM_BareClockGettime", "BM_TimingMicroseconds"},
        {"empty receive", "BM_BareRecvfrom", "BM_WinsockReceive"},
        {"idle pass", "BM_BareIdlePass", "BM_IdlePass"},
    };
    TCollectingReporter reporter;
    for (int round = 0; round < Rounds; ++round) {
        for (const TPair& pair : pairs) {
            // Alternate which of the two goes first, so neither always runs warm.
            const bool bareFirst = round % 2 == 0;
            for (const std::string& name :
                 {bareFirst ? pair.Bare : pair.Tool, bareFirst ? pair.Tool : pair.Bare}) {
                benchmark::RunSpecifiedBenchmarks(&reporter, "^" + name + "$");
            }
        }
    }

    std::printf(
        "\n%-14s %14s %14s %8s   (median of %d rounds; ratio = median of per-round ratios)\n", "",
        "bare ns", "tool ns", "ratio", Rounds);
    for (const TPair& pair : pairs) {
        const std::vector<double>& bare = reporter.Nanoseconds[pair.Bare];
        const std::vector<double>& tool = reporter.Nanoseconds[pair.Tool];
        if (bare.empty() || tool.empty()) continue;
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(bare.size(), tool.size()); ++i)
            ratios.push_back(tool[i] / bare[i]);
        std::printf("%-14s %14.2f %14.2f %7.3fx\n", pair.Title, Median(bare), Median(tool),
                    Median(ratios));
    }

    winsock_close_socket(EmptySocket);
    winsock_cleanup();
    benchmark::Shutdown();
    return 0;
}
