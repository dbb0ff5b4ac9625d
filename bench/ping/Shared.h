// SPDX-License-Identifier: MIT
// What every family of figures in bench_ping shares: the settings, one CPU a
// role, the order of the pairs, the clocks and the statistics that are printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ravelto::bench {

struct Settings {
    int pairs = 5;
    int floodPairs = 3;
    double floodSeconds = 3.0;
    int backToBackSamples = 20000;
    int pacedSamples = 1000;  // one a millisecond
    int accuracySamples = 120;
    int accuracyBlock = 5;  // one-a-second samples of one kind between two floors
    double idleSeconds = 1.0;
    int breakdownSamples = 20;  // one a second, each of cold and warmed
    int programSamples = 20;    // the programs' accuracy: of each tool on each path
    int programBlock = 10;
    std::string cli;  // ravelto-cli to run; empty: the one built beside the bench
    std::vector<int> cpus;
};

// The CPU of each role.
struct Cpus {
    int requester = -1, responder = -1, floodA = -1, floodB = -1, coordinator = -1;
};
extern Cpus Roles;

// The engine's warm period; --warm-period-us tries others on the bare loops.
extern int64_t WarmPeriodNs;

int64_t NowNs();   // CLOCK_MONOTONIC
int64_t RealNs();  // CLOCK_REALTIME, the clock of the kernel's receive stamps

// What a thread used between two points on that thread.
struct ThreadUsage {
    long involuntarySwitches = 0;  // preempted: something else wanted its CPU
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double runQueueSeconds = 0;  // ready to run but kept waiting for the CPU

    static ThreadUsage Now();  // the calling thread's counters so far
    ThreadUsage Since(const ThreadUsage& start) const;
    double CpuShare() const { return wallSeconds > 0 ? cpuSeconds / wallSeconds : 0; }
};

// How busy each CPU this process may use was over a window, 0 to 1, read from
// /proc/stat; and the CPUs for the roles, idle ones where there is a choice.
struct CpuLoad {
    int cpu;
    double busy;
};
std::vector<CpuLoad> MeasureCpuLoad(std::chrono::milliseconds window);
// A CPU busier than this when the run starts is not one to measure on.
constexpr double BusyShare = 0.05;

void Pin(int cpu);
// Runs work on a thread of its own pinned to cpu and waits for it.
void OnCpu(int cpu, const std::function<void()>& work);

// ABBA: the baseline goes first in pairs 0, 3, 4, 7, ...
inline bool BareFirst(int pair) {
    return pair % 4 == 0 || pair % 4 == 3;
}

double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double fraction);

// LIST is like 10-14 or 2,3.
std::vector<int> ParseCpus(const std::string& text);
// The idle CPUs among those this process may use, away from CPU 0 where there
// is a choice: the five highest-numbered, in ascending order; none when fewer
// than two are idle.
std::vector<int> IdleCpus(const std::vector<CpuLoad>& loads);
// One line: how busy the chosen CPUs were, and which others were busy.
std::string DescribeLoad(const std::vector<CpuLoad>& loads, const std::vector<int>& chosen);

}  // namespace ravelto::bench
