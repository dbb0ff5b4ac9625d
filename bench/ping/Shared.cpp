// SPDX-License-Identifier: MIT
#include "Shared.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "ping/UnitPingTest.h"

namespace ravelto::bench {

Cpus Roles;
int64_t WarmPeriodNs = TpingTest::WarmPeriodMs * 1000000LL;

namespace {

int64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int64_t NowNs() { return ClockNs(CLOCK_MONOTONIC); }

int64_t RealNs() { return ClockNs(CLOCK_REALTIME); }

void Pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void OnCpu(int cpu, const std::function<void()>& work) {
    std::thread thread([&] {
        Pin(cpu);
        work();
    });
    thread.join();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[index];
}

std::vector<int> ParseCpus(const std::string& text) {
    std::vector<int> cpus;
    size_t at = 0;
    while (at < text.size()) {
        const size_t comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const size_t dash = part.find('-');
        const int low = std::atoi(part.c_str());
        const int high = dash == std::string::npos ? low : std::atoi(part.c_str() + dash + 1);
        for (int cpu = low; cpu <= high; ++cpu) cpus.push_back(cpu);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return cpus;
}

std::vector<int> DefaultCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> preferred, any;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        any.push_back(cpu);
        if (cpu >= 10 && cpu <= 14) preferred.push_back(cpu);
    }
    if (preferred.size() >= 2) return preferred;
    // Keep away from CPU 0, which takes most interrupts, where there is a choice.
    if (any.size() > 2) any.erase(any.begin());
    return any;
}

}  // namespace ravelto::bench
