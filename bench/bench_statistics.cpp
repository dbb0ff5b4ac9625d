// SPDX-License-Identifier: MIT
// The command line's statistics and reply matching over a simulated year of
// one-a-second replies, against the forms they replace, in one run:
//  - memory: every round trip kept in a vector and copied to sort at the end,
//    against the bounded distribution; each in a child process of its own, so
//    that each peak is its own; the percentiles of both, and how far apart;
//  - look-ups of stamps that were never sent (a flood of forged replies), with
//    4096 requests remembered against one, and against a scan of the 4096.
// Single-threaded, pinned to one CPU (the last this process may use, or
// --cpu=N); pairs alternate their order and the median is printed. The machine
// is shared: look at mpstat while it runs and say whether the CPU was idle.
//
//   bench_statistics [--cpu=N] [--days=N]      about 20 s for a year
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "probe/ReplyMatcher.h"
#include "probe/ReplyStatistics.h"

namespace ravelto {
namespace {

using Clock = std::chrono::steady_clock;

// Resident and peak resident memory of this process, in kB.
long StatusKilobytes(const char* Field) {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind(Field, 0) == 0) return std::atol(Line.c_str() + std::strlen(Field));
    return -1;
}

// A 5 ms path with a spread and rare outliers of up to a second.
class TPath {
  public:
    uint32_t Next() {
        if (FOutlier(FRandom) < 0.001) return static_cast<uint32_t>(FOutlierTime(FRandom));
        return static_cast<uint32_t>(std::max(1.0, FBody(FRandom)));
    }

  private:
    std::mt19937_64 FRandom{2026};
    std::lognormal_distribution<double> FBody{std::log(5000.0), 0.1};
    std::uniform_real_distribution<double> FOutlier{0.0, 1.0};
    std::uniform_real_distribution<double> FOutlierTime{20'000.0, 1'000'000.0};
};

struct TMemoryFigures {
    long PeakGrowthKb = 0;  // peak resident above the child's start
    double Seconds = 0;     // adding every round trip and summarising
    double P50 = 0, P90 = 0, P99 = 0, Max = 0;
    size_t ReportedBytes = 0, BoundBytes = 0;
};

// Runs Body in a child process and brings back what it measured.
template <class TBody>
TMemoryFigures InChild(TBody Body) {
    int Pipe[2];
    if (pipe(Pipe) != 0) std::exit(1);
    const pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[0]);
        const long Start = StatusKilobytes("VmHWM:");
        TMemoryFigures Figures = Body();
        Figures.PeakGrowthKb = StatusKilobytes("VmHWM:") - Start;
        [[maybe_unused]] const ssize_t Written = write(Pipe[1], &Figures, sizeof Figures);
        _exit(0);
    }
    close(Pipe[1]);
    TMemoryFigures Figures;
    if (read(Pipe[0], &Figures, sizeof Figures) != static_cast<ssize_t>(sizeof Figures))
        std::exit(1);
    close(Pipe[0]);
    waitpid(Child, nullptr, 0);
    return Figures;
}

TMemoryFigures KeepEverySample(uint64_t Samples) {
    const Clock::time_point Start = Clock::now();
    TPath Path;
    std::vector<uint32_t> Kept;
    for (uint64_t I = 0; I < Samples; ++I) Kept.push_back(Path.Next());
    // What the summary did: a sorted copy.
    std::vector<uint32_t> Sorted = Kept;
    std::sort(Sorted.begin(), Sorted.end());
    const auto Rank = [&Sorted](double P) {
        return Sorted[std::max<size_t>(static_cast<size_t>(std::ceil(P / 100 * Sorted.size())), 1) -
                      1];
    };
    TMemoryFigures Figures;
    Figures.P50 = Rank(50);
    Figures.P90 = Rank(90);
    Figures.P99 = Rank(99);
    Figures.Max = Sorted.back();
    Figures.ReportedBytes = (Kept.capacity() + Sorted.capacity()) * sizeof(uint32_t);
    Figures.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    return Figures;
}

TMemoryFigures BoundedDistribution(uint64_t Samples) {
    const Clock::time_point Start = Clock::now();
    TPath Path;
    TRunStatistics Statistics;
    for (uint64_t I = 0; I < Samples; ++I) {
        Statistics.RequestSent(true);
        Statistics.ReplyCounted(TReplyKind::OnTime, Path.Next());
    }
    const TRunSummary Summary = Statistics.Summary();
    TMemoryFigures Figures;
    Figures.P50 = Summary.P50 * 1000;
    Figures.P90 = Summary.P90 * 1000;
    Figures.P99 = Summary.P99 * 1000;
    Figures.Max = Summary.Max * 1000;
    Figures.ReportedBytes = Statistics.RoundTrips().MemoryBytes();
    Figures.BoundBytes = Statistics.RoundTrips().MemoryBound();
    Figures.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    return Figures;
}

// Nanoseconds per reply whose stamp was never sent.
class TNullStatistics final : public TReplyStatistics {
  public:
    void RequestSent(bool) override {}
    void ReplyCounted(TReplyKind, uint32_t) override {}
    void RequestLost() override {}
};

constexpr uint64_t Lookups = 2'000'000;
const TEndpoint Peer = TEndpoint::V4(0x0100007f, 7000);

double MatcherLookup(size_t Remembered, uint64_t& Sink) {
    TNullStatistics Statistics;
    TReplyMatcher Matcher(Statistics, Peer, Remembered);
    for (size_t I = 0; I < Remembered; ++I)
        Matcher.RequestSent(static_cast<uint32_t>(I) * 1'000'000u, true);
    std::mt19937 Random(5);
    const Clock::time_point Start = Clock::now();
    for (uint64_t I = 0; I < Lookups; ++I)
        Sink += static_cast<uint64_t>(Matcher.ReplyReceived(Peer, Random() | 1u, 1));
    return std::chrono::duration<double, std::nano>(Clock::now() - Start).count() / Lookups;
}

// The form it replaces: every remembered request scanned, newest first.
double ScanLookup(size_t Remembered, uint64_t& Sink) {
    std::deque<uint32_t> Requests;
    for (size_t I = 0; I < Remembered; ++I)
        Requests.push_back(static_cast<uint32_t>(I) * 1'000'000u);
    std::mt19937 Random(5);
    const Clock::time_point Start = Clock::now();
    for (uint64_t I = 0; I < Lookups; ++I) {
        const uint32_t Stamp = Random() | 1u;
        Sink += std::find(Requests.rbegin(), Requests.rend(), Stamp) != Requests.rend();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - Start).count() / Lookups;
}

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

int PinnedCpu(int Asked) {
    cpu_set_t Allowed;
    CPU_ZERO(&Allowed);
    sched_getaffinity(0, sizeof Allowed, &Allowed);
    int Cpu = Asked;
    if (Cpu < 0)
        for (int I = 0; I < CPU_SETSIZE; ++I)
            if (CPU_ISSET(I, &Allowed)) Cpu = I;
    cpu_set_t Set;
    CPU_ZERO(&Set);
    CPU_SET(Cpu, &Set);
    if (sched_setaffinity(0, sizeof Set, &Set) != 0) {
        std::perror("sched_setaffinity");
        std::exit(1);
    }
    return Cpu;
}

}  // namespace
}  // namespace ravelto

int main(int argc, char* argv[]) {
    using namespace ravelto;
    int Cpu = -1;
    uint64_t Days = 365;
    for (int I = 1; I < argc; ++I) {
        if (std::strncmp(argv[I], "--cpu=", 6) == 0)
            Cpu = std::atoi(argv[I] + 6);
        else if (std::strncmp(argv[I], "--days=", 7) == 0)
            Days = std::strtoull(argv[I] + 7, nullptr, 10);
        else {
            std::fprintf(stderr, "usage: bench_statistics [--cpu=N] [--days=N]\n");
            return 2;
        }
    }
    Cpu = PinnedCpu(Cpu);
    const uint64_t Samples = Days * 86'400;
    std::printf("CPU %d; %llu round trips (%llu days at one a second)\n\n", Cpu,
                static_cast<unsigned long long>(Samples), static_cast<unsigned long long>(Days));

    // Memory: the replaced form first and last, so that neither has the machine's quieter moment.
    const TMemoryFigures KeptBefore = InChild([Samples] { return KeepEverySample(Samples); });
    const TMemoryFigures Bounded = InChild([Samples] { return BoundedDistribution(Samples); });
    const TMemoryFigures Kept = InChild([Samples] { return KeepEverySample(Samples); });
    std::printf(
        "memory                      peak resident growth   held by the samples   seconds\n");
    std::printf("  every sample kept         %10.1f MB          %10.1f MB         %5.2f / %.2f\n",
                Kept.PeakGrowthKb / 1024.0, Kept.ReportedBytes / 1048576.0, KeptBefore.Seconds,
                Kept.Seconds);
    std::printf("  bounded distribution      %10.3f MB          %10.3f MB         %5.2f\n",
                Bounded.PeakGrowthKb / 1024.0, Bounded.ReportedBytes / 1048576.0, Bounded.Seconds);
    std::printf(
        "  bound, however long:      %.3f MB (exact up to %zu samples, then buckets within %.4f "
        "%%)\n",
        Bounded.BoundBytes / 1048576.0, TRoundTripDistribution::DefaultExactSamples,
        TRoundTripDistribution::RelativeError * 100);
    std::printf("  ratio of peaks (kept / bounded): %.0f\n\n",
                static_cast<double>(Kept.PeakGrowthKb) / std::max<long>(Bounded.PeakGrowthKb, 1));
    std::printf("percentiles (µs)     exact        bounded      relative difference\n");
    const struct {
        const char* Name;
        double Exact, Bounded;
    } Rows[] = {{"p50", Kept.P50, Bounded.P50},
                {"p90", Kept.P90, Bounded.P90},
                {"p99", Kept.P99, Bounded.P99},
                {"max", Kept.Max, Bounded.Max}};
    for (const auto& Row : Rows)
        std::printf("  %-6s %14.1f %14.1f %12.4f %%\n", Row.Name, Row.Exact, Row.Bounded,
                    100 * (Row.Bounded - Row.Exact) / Row.Exact);

    // Look-ups: pairs in alternating order, each after a warm-up of its own.
    uint64_t Sink = 0;
    std::vector<double> One, Many, Scan;
    MatcherLookup(1, Sink);
    MatcherLookup(4096, Sink);
    ScanLookup(4096, Sink);
    for (int Pair = 0; Pair < 6; ++Pair) {
        if (Pair % 2 == 0) {
            One.push_back(MatcherLookup(1, Sink));
            Many.push_back(MatcherLookup(4096, Sink));
            Scan.push_back(ScanLookup(4096, Sink));
        } else {
            Scan.push_back(ScanLookup(4096, Sink));
            Many.push_back(MatcherLookup(4096, Sink));
            One.push_back(MatcherLookup(1, Sink));
        }
    }
    std::printf("\nreplies with a stamp never sent, ns each (median of 6)\n");
    std::printf("  matcher, 1 remembered        %8.1f\n", Median(One));
    std::printf("  matcher, 4096 remembered     %8.1f   ratio to 1 remembered: %.2f\n",
                Median(Many), Median(Many) / Median(One));
    std::printf("  scan of 4096 remembered      %8.1f   ratio to the matcher: %.0f\n", Median(Scan),
                Median(Scan) / Median(Many));
    std::printf("(%llu)\n", static_cast<unsigned long long>(Sink % 10));
    return 0;
}
