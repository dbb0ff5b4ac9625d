// SPDX-License-Identifier: MIT
// The ping thread against bare socket loops, on loopback, in one run. Engine and
// baseline run one after the other on the same CPUs, each role pinned to its own,
// in pairs whose order alternates (ABBA); the idle pass runs both at once and swaps
// their CPUs. Each gets the same warm-up, and the median of the pairwise ratios is
// printed, because this machine's figures drift.
//
//   bench_ping [--quick] [--pairs=N] [--cpus=LIST] [--only=PART]   about 75 s (quick 30 s)
//   bench_ping --accuracy [--accuracy-samples=N] [--cpus=LIST]     about 9 min for 120
//   bench_ping --breakdown [--quick] [--warm-period-us=N] [--cpus=LIST]   about 1 min
//   (RAVELTO_BENCH_QUICK=1 in the environment does the same as --quick)
//
// LIST is like 10-14 or 2,3: requester, responder, two flood senders, coordinator,
// taken in that order and reused when there are fewer. The default is 10-14 where
// the process may run there, else the CPUs it may run on.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Modes.h"
#include "Shared.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "ping/EngineModules.h"

int main(int argc, char** argv) {
    using namespace ravelto;
    using namespace ravelto::bench;
    Settings settings;
    bool quick = std::getenv("RAVELTO_BENCH_QUICK") != nullptr;
    bool accuracy = false, breakdown = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quick")
            quick = true;
        else if (argument == "--accuracy")
            accuracy = true;
        else if (argument == "--breakdown")
            breakdown = true;
        else if (argument.rfind("--pairs=", 0) == 0)
            settings.pairs = std::max(4, std::atoi(argument.c_str() + 8));
        else if (argument.rfind("--accuracy-samples=", 0) == 0)
            settings.accuracySamples = std::max(1, std::atoi(argument.c_str() + 19));
        else if (argument.rfind("--only=", 0) == 0)
            only = argument.substr(7);
        else if (argument.rfind("--warm-period-us=", 0) == 0)
            WarmPeriodNs = std::max(1, std::atoi(argument.c_str() + 17)) * 1000LL;
        else if (argument.rfind("--cpus=", 0) == 0)
            settings.cpus = ParseCpus(argument.substr(7));
        else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--pairs=N] [--cpus=LIST] [--only=latency|throughput|idle|cpu]\n"
                         "       %s --accuracy [--accuracy-samples=N] [--cpus=LIST]\n"
                         "       %s --breakdown [--quick] [--cpus=LIST]\n",
                         argv[0], argv[0], argv[0]);
            return 2;
        }
    }
    if (quick) {
        settings.pairs = 4;
        settings.floodPairs = 2;
        settings.floodSeconds = 2.0;
        settings.backToBackSamples = 5000;
        settings.pacedSamples = 300;
        settings.idleSeconds = 0.5;
        settings.breakdownSamples = 8;
    }
    if (settings.cpus.empty()) settings.cpus = DefaultCpus();
    const auto cpu = [&](size_t role) { return settings.cpus[role % settings.cpus.size()]; };
    Roles = {cpu(0), cpu(1), cpu(2), cpu(3), cpu(4)};
    Pin(Roles.coordinator);

    InitializeModules(EngineModules);
    WinsockStart();
    if (accuracy) {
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
