// SPDX-License-Identifier: MIT
// The ping thread against bare socket loops, on loopback, in one run. Engine and
// baseline run one after the other on the same CPUs, each role pinned to its own,
// in pairs whose order alternates (ABBA); the idle pass runs both at once and swaps
// their CPUs. Each gets the same warm-up, and the median of the pairwise ratios is
// printed, because this machine's figures drift.
//
//   bench_ping [--quick] [--pairs=N] [--cpus=LIST] [--only=PART] [--idle-seconds=S]
//                                                        about 75 s (quick 30 s)
//   bench_ping --accuracy [--accuracy-samples=N] [--accuracy-block=N] [--cli=PATH] [--cpus=LIST]
//       the programs as a user starts them, ravelto-cli at both ends beside ping -i 1, on
//       loopback and over a veth pair in namespaces of the bench's own (root): about 2 min
//       for the default 20 samples of each in blocks of 10; --accuracy-samples=120 for a
//       longer run (about 12 min)
//   bench_ping --accuracy-engines [--accuracy-samples=N] [--accuracy-block=N] [--cpus=LIST]
//       the engine and bare loops inside this process: about 20 min for 120 in blocks of 5
//   bench_ping --breakdown [--quick] [--warm-period-us=N] [--cpus=LIST]   about 1 min
//   (RAVELTO_BENCH_QUICK=1 in the environment does the same as --quick)
//
// LIST is like 10-14 or 2,3: requester, responder and two flood senders, taken in
// that order and reused when there are fewer; the coordinating thread takes the
// last one where there are more than two, else any CPU. By default the five
// highest-numbered CPUs that were idle over half a second at the start; the run
// is refused when fewer than two are, or when one in LIST is busy, unless
// --allow-busy says to go on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Modes.h"
#include "Shared.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "ping/EngineModules.h"

int main(int argc, char** argv) {
    using namespace ravelto;
    using namespace ravelto::bench;
    Settings settings;
    bool quick = std::getenv("RAVELTO_BENCH_QUICK") != nullptr;
    bool accuracy = false, engines = false, breakdown = false, allowBusy = false;
    int samples = 0, block = 0;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quick")
            quick = true;
        else if (argument == "--accuracy")
            accuracy = true;
        else if (argument == "--accuracy-engines")
            engines = true;
        else if (argument.rfind("--cli=", 0) == 0)
            settings.cli = argument.substr(6);
        else if (argument == "--breakdown")
            breakdown = true;
        else if (argument == "--allow-busy")
            allowBusy = true;
        else if (argument.rfind("--accuracy-block=", 0) == 0)
            block = std::max(1, std::atoi(argument.c_str() + 17));
        else if (argument.rfind("--pairs=", 0) == 0)
            settings.pairs = std::max(4, std::atoi(argument.c_str() + 8));
        else if (argument.rfind("--accuracy-samples=", 0) == 0)
            samples = std::max(1, std::atoi(argument.c_str() + 19));
        else if (argument.rfind("--idle-seconds=", 0) == 0)
            settings.idleSeconds = std::max(0.1, std::atof(argument.c_str() + 15));
        else if (argument.rfind("--only=", 0) == 0)
            only = argument.substr(7);
        else if (argument.rfind("--warm-period-us=", 0) == 0)
            WarmPeriodNs = std::max(1, std::atoi(argument.c_str() + 17)) * 1000LL;
        else if (argument.rfind("--cpus=", 0) == 0)
            settings.cpus = ParseCpus(argument.substr(7));
        else {
            std::fprintf(
                stderr,
                "usage: %s [--quick] [--pairs=N] [--cpus=LIST] "
                "[--only=latency|throughput|idle|cpu] [--idle-seconds=S]\n"
                "       %s --accuracy [--accuracy-samples=N] [--accuracy-block=N] [--cli=PATH]"
                " [--cpus=LIST]\n"
                "       %s --accuracy-engines [--accuracy-samples=N] [--accuracy-block=N]"
                " [--cpus=LIST]\n"
                "       %s --breakdown [--quick] [--warm-period-us=N] [--cpus=LIST]\n"
                "       any of them with --allow-busy: run on CPUs that are busy\n",
                argv[0], argv[0], argv[0], argv[0]);
            return 2;
        }
    }
    // Each accuracy run has its own defaults; the options set the one that runs.
    if (samples > 0) settings.accuracySamples = settings.programSamples = samples;
    if (block > 0) settings.accuracyBlock = settings.programBlock = block;
    if (quick) {
        settings.pairs = 4;
        settings.floodPairs = 2;
        settings.floodSeconds = 2.0;
        settings.backToBackSamples = 5000;
        settings.pacedSamples = 300;
        settings.idleSeconds = 0.5;
        settings.breakdownSamples = 8;
    }
    // A figure taken while something else runs on the bench's CPUs is no figure.
    const std::vector<CpuLoad> loads = MeasureCpuLoad(std::chrono::milliseconds(500));
    if (settings.cpus.empty()) {
        settings.cpus = IdleCpus(loads);
        if (settings.cpus.empty()) {
            if (!allowBusy) {
                std::fprintf(
                    stderr,
                    "bench_ping: fewer than two idle CPUs (%s); wait, or run with --allow-busy\n",
                    DescribeLoad(loads, {}).c_str());
                return 3;
            }
            std::vector<CpuLoad> quietest = loads;
            std::stable_sort(quietest.begin(), quietest.end(),
                             [](const CpuLoad& a, const CpuLoad& b) { return a.busy < b.busy; });
            for (const CpuLoad& load : quietest)
                if (settings.cpus.size() < 5 && (load.cpu != 0 || quietest.size() <= 2))
                    settings.cpus.push_back(load.cpu);
            std::sort(settings.cpus.begin(), settings.cpus.end());
        }
    } else {
        std::string busy;
        for (const CpuLoad& load : loads)
            if (load.busy > BusyShare && std::find(settings.cpus.begin(), settings.cpus.end(),
                                                   load.cpu) != settings.cpus.end())
                busy += " " + std::to_string(load.cpu) + " (" +
                        std::to_string(std::lround(100 * load.busy)) + " %)";
        if (!busy.empty() && !allowBusy) {
            std::fprintf(
                stderr,
                "bench_ping: busy CPUs in --cpus:%s; choose idle ones, or run with --allow-busy\n",
                busy.c_str());
            return 3;
        }
    }
    bool chosenBusy = false;
    for (const CpuLoad& load : loads)
        chosenBusy |= load.busy > BusyShare && std::find(settings.cpus.begin(), settings.cpus.end(),
                                                         load.cpu) != settings.cpus.end();
    std::printf("CPU check over 0.5 s, %s%s\n", DescribeLoad(loads, settings.cpus).c_str(),
                chosenBusy ? " (busy, but --allow-busy)" : "");
    const auto cpu = [&](size_t role) { return settings.cpus[role % settings.cpus.size()]; };
    // The coordinator wakes now and then: never on the requester's or responder's
    // CPU, which would preempt them; with only those two it goes where it may.
    const int coordinator = settings.cpus.size() > 2 ? settings.cpus.back() : -1;
    Roles = {cpu(0), cpu(1), cpu(2), cpu(3), coordinator};
    Pin(Roles.coordinator);

    InitializeModules(EngineModules);
    WinsockStart();
    if (accuracy) {
        ProgramsAccuracy(settings);
    } else if (engines) {
        Accuracy(settings);
    } else if (breakdown) {
        BreakdownRun(settings);
    } else {
        std::printf(
            "Ping thread against bare socket loops on 127.0.0.1 (%d pairs; CPUs: requester %d,"
            " responder %d, flood %d and %d, this thread %d)\n",
            settings.pairs, Roles.requester, Roles.responder, Roles.floodA, Roles.floodB,
            Roles.coordinator);
        const auto wanted = [&](const char* part) { return only.empty() || only == part; };
        if (wanted("latency")) ResponderLatency(settings);
        if (wanted("throughput")) ResponderThroughput(settings);
        if (wanted("idle")) IdlePass(settings);
        if (wanted("cpu")) IdleProcessorUse(settings);
    }
    WinsockStop();
    FinalizeModules(EngineModules);
    return 0;
}
