// SPDX-License-Identifier: MIT
// Responder latency: the engine polling and waiting, beside the bare loops polling and
// blocking, back to back and one request a millisecond.
#include <cstdio>
#include <vector>

#include "Loops.h"
#include "Modes.h"

namespace ravelto::bench {

// For each of two request rates, measures the four responder kinds one after another in every
// pair, prints a row per pair and closes with medians of the pairwise ratios. Each step builds a
// responder, pings it from a fresh pinger on the requester's CPU and files the result under the
// responder's kind, not its place in the order. So the columns and ratios stay the same whichever
// way round a pair runs.
void ResponderLatency(const Settings& settings) {
    struct Rate {
        const char* name;
        int samples;
        int64_t intervalNs;
    };
    const Rate rates[] = {{"back to back", settings.backToBackSamples, 0},
                          {"one a millisecond", settings.pacedSamples, 1000000}};
    constexpr int Kinds = 4;
    for (const Rate& rate : rates) {
        std::printf(
            "\n(1) Responder latency, %s: %d requests a run, median / p99 round trip in us"
            " (engine wait = idle wait %d ms)\n",
            rate.name, rate.samples, IdleWaitMilliseconds);
        std::printf("  pair  %17s  %17s  %17s  %17s\n", ResponderNames[0], ResponderNames[1],
                    ResponderNames[2], ResponderNames[3]);
        std::vector<double> ratios[4], p99Ratios[4];  // spin/poll, wait/spin, wait/block, wait/poll
        for (int pair = 0; pair < settings.pairs; ++pair) {
            Latency figures[Kinds];
            for (int step = 0; step < Kinds; ++step) {
                // Odd steps of the ABBA order run backwards: pair 0 measures kinds 0, 1, 2, 3 and
                // pair 1 measures 3, 2, 1, 0.
                const int index = BareFirst(pair) ? step : Kinds - 1 - step;
                // Lives until the end of this step, after OnCpu has joined its thread, so two
                // responders never compete for the CPU.
                auto responder = MakeResponder(static_cast<ResponderKind>(index));
                OnCpu(Roles.requester, [&] {
                    BarePinger pinger;
                    MeasureLatency(pinger, responder->Port(), 200, 0);  // the same warm-up for each
                    figures[index] =
                        MeasureLatency(pinger, responder->Port(), rate.samples, rate.intervalNs);
                });
            }
            // Divides within one pair, so drift that slows both runs alike cancels out: 11 us over
            // 10 us is 1.1.
            const auto add = [&](int slot, int over, int under) {
                ratios[slot].push_back(figures[over].median / figures[under].median);
                p99Ratios[slot].push_back(figures[over].p99 / figures[under].p99);
            };
            add(0, 1, 0);
            add(1, 2, 1);
            add(2, 2, 3);
            add(3, 2, 0);
            std::printf("  %4d ", pair + 1);
            for (const Latency& figure : figures)
                std::printf("  %7.2f / %7.2f", figure.median, figure.p99);
            int lost = 0;
            for (const Latency& figure : figures) lost += figure.lost;
            std::printf("  lost %d%s\n", lost, BareFirst(pair) ? "" : "  (reversed order)");
        }
        const char* const names[] = {"engine spin / bare poll", "engine wait / engine spin",
                                     "engine wait / bare block", "engine wait / bare poll"};
        for (int slot = 0; slot < 4; ++slot)
            std::printf("  median of pairwise ratios, %-25s median %.3fx, p99 %.3fx\n", names[slot],
                        Median(ratios[slot]), Median(p99Ratios[slot]));
    }
}

}  // namespace ravelto::bench
