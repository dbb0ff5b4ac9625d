// SPDX-License-Identifier: MIT
#include "Shared.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ping/UnitPingTest.h"

namespace ravelto::bench {

// Holds the CPU roles and the warm period that the measurements share, and supplies the clocks,
// pinning, statistics, CPU choice and per-thread accounting around them. At the start,
// MeasureCpuLoad compares two readings of /proc/stat, IdleCpus picks CPUs from the result and
// DescribeLoad puts it into words. Roles stays at -1 throughout, which Pin takes as "run
// anywhere", until main fills it in.
Cpus Roles;
int64_t WarmPeriodNs = TpingTest::WarmPeriodMs * 1000000LL;

namespace {

int64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int64_t NowNs() {
    return ClockNs(CLOCK_MONOTONIC);
}

int64_t RealNs() {
    return ClockNs(CLOCK_REALTIME);
}

// Affects the calling thread only; a negative cpu leaves its affinity as it was.
void Pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A new thread keeps the caller's own affinity untouched. The join also keeps work, captured by
// reference, alive for as long as it runs.
void OnCpu(int cpu, const std::function<void()>& work) {
    std::thread thread([&] {
        Pin(cpu);
        work();
    });
    thread.join();
}

// Sorts its own copy, so the caller's order survives. An even count averages the middle two: 1, 2,
// 3, 10 gives 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Rounds down without interpolating: 50 values at 0.99 give index 49, the largest. The cap
    // matters for a fraction of 1, which would point one past the end.
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[index];
}

// Keeps the order and duplicates of the text, since roles are dealt out by position: "10-12,2"
// gives 10, 11, 12, 2. A range that runs downwards adds nothing.
std::vector<int> ParseCpus(const std::string& text) {
    std::vector<int> cpus;
    size_t at = 0;
    while (at < text.size()) {
        const size_t comma = text.find(',', at);
        const std::string part =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const size_t dash = part.find('-');
        const int low = std::atoi(part.c_str());
        const int high = dash == std::string::npos ? low : std::atoi(part.c_str() + dash + 1);
        for (int cpu = low; cpu <= high; ++cpu) cpus.push_back(cpu);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return cpus;
}

std::vector<CpuLoad> MeasureCpuLoad(std::chrono::milliseconds window) {
    // Per CPU: the time spent busy and in all, in ticks since boot.
    const auto read = [] {
        std::map<int, std::pair<uint64_t, uint64_t>> ticks;
        std::ifstream stat("/proc/stat");
        std::string line;
        while (std::getline(stat, line)) {
            // Wants "cpu0", "cpu1" and so on; the summary line has a space after "cpu" and is
            // skipped.
            if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 ||
                !std::isdigit(static_cast<unsigned char>(line[3])))
                continue;
            std::istringstream fields(line.substr(3));
            int cpu = -1;
            uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
            fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
            // Waiting for I/O counts as idle, since the CPU is free to run something else
            // meanwhile.
            const uint64_t busy = user + nice + system + irq + softirq + steal;
            ticks[cpu] = {busy, busy + idle + iowait};
        }
        return ticks;
    };
    const auto before = read();
    std::this_thread::sleep_for(window);
    const auto after = read();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Reads the calling thread's mask, so a pinned caller would see only its own CPU; main
    // measures before it pins itself.
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<CpuLoad> loads;
    for (const auto& [cpu, ticks] : after) {
        const auto earlier = before.find(cpu);
        // A CPU that came online during the window has no first reading to subtract.
        if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed) || earlier == before.end()) continue;
        const uint64_t total = ticks.second - earlier->second.second;
        const uint64_t busy = ticks.first - earlier->second.first;
        // 2 busy ticks out of 50 give 0.04; no ticks at all count as idle instead of dividing by
        // zero.
        loads.push_back({cpu, total ? static_cast<double>(busy) / static_cast<double>(total) : 0});
    }
    return loads;
}

std::vector<int> IdleCpus(const std::vector<CpuLoad>& loads) {
    std::vector<int> idle;
    for (const CpuLoad& load : loads)
        // CPU 0 takes most interrupts.
        if (load.busy <= BusyShare && (load.cpu != 0 || loads.size() <= 2))
            idle.push_back(load.cpu);
    if (idle.size() < 2) return {};
    // Loads arrive in ascending CPU order, so dropping from the front keeps the five highest.
    if (idle.size() > 5) idle.erase(idle.begin(), idle.end() - 5);
    return idle;
}

std::string DescribeLoad(const std::vector<CpuLoad>& loads, const std::vector<int>& chosen) {
    std::string chosenText, busyText;
    int busyCount = 0;
    char part[48];
    for (const CpuLoad& load : loads) {
        std::snprintf(part, sizeof part, " %d (%.1f %%)", load.cpu, 100 * load.busy);
        if (std::find(chosen.begin(), chosen.end(), load.cpu) != chosen.end())
            chosenText += part;
        else if (load.busy > BusyShare)
            busyText += part, ++busyCount;
    }
    // Reuses the buffer, whose last text was already appended inside the loop.
    std::snprintf(part, sizeof part, "; %d other CPU%s busy", busyCount, busyCount == 1 ? "" : "s");
    return "busy share of the chosen CPUs over the check:" + chosenText + part +
           (busyText.empty() ? "" : ":" + busyText);
}

// Both readings of an interval must come from the same thread, because the kernel counters are
// those of the caller. The wall time has an arbitrary origin and means something only as a
// difference.
ThreadUsage ThreadUsage::Now() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    ThreadUsage now;
    now.involuntarySwitches = usage.ru_nivcsw;
    now.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    now.wallSeconds = static_cast<double>(NowNs()) / 1e9;
    // Time on the CPU, then time waiting for it, in nanoseconds.
    std::ifstream schedstat("/proc/thread-self/schedstat");
    uint64_t running = 0, waiting = 0;
    // Where the kernel offers no such file, the waiting time stays 0.
    if (schedstat >> running >> waiting) now.runQueueSeconds = static_cast<double>(waiting) / 1e9;
    return now;
}

ThreadUsage ThreadUsage::Since(const ThreadUsage& start) const {
    return {involuntarySwitches - start.involuntarySwitches, cpuSeconds - start.cpuSeconds,
            wallSeconds - start.wallSeconds, runQueueSeconds - start.runQueueSeconds};
}

}  // namespace ravelto::bench
