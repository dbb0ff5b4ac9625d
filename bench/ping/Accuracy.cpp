// SPDX-License-Identifier: MIT
// The accuracy run: one request a second, bare and engine, cold and warmed, each
// against a back-to-back floor taken in the same round.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Loops.h"
#include "Modes.h"

namespace ravelto::bench {
namespace {

// A sample buffer that the ping thread fills without allocating.
struct Samples {
    explicit Samples(size_t capacity) : values(capacity) {}
    void Add(double value) {
        const size_t at = count.load(std::memory_order_relaxed);
        if (at < values.size()) {
            values[at] = value;
            count.store(at + 1, std::memory_order_release);
        }
    }
    std::vector<double> Taken(size_t skip) const {
        const size_t end = count.load(std::memory_order_acquire);
        return std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(std::min(skip, end)),
                                   values.begin() + static_cast<std::ptrdiff_t>(end));
    }
    std::vector<double> values;
    std::atomic<size_t> count{0};
};

// The bare requester at one request a second, polling between requests as the
// engine does, warmed as the engine is: an empty datagram to itself just before
// each request and every warm period while none is due.
void BareOneHertz(uint16_t target, bool warm, Samples& samples) {
    uint16_t port = 0;
    const int fd = OpenSocket(port);
    const sockaddr_in self = Loopback(port);
    const sockaddr_in destination = Loopback(target);
    uint8_t packet[5] = {PingRequest, 0, 0, 0, 0};
    uint8_t answer[5];
    uint32_t stamp = 0;
    int64_t sentAt = 0, lastSend = 0, lastWarm = NowNs();
    bool first = true;
    const int64_t end = NowNs() + static_cast<int64_t>(samples.values.size() + 3) * 1000000000;
    while (samples.count.load(std::memory_order_relaxed) < samples.values.size() && NowNs() < end) {
        if (::recv(fd, answer, sizeof answer, MSG_TRUNC) == 5 && answer[0] == PingReply &&
            std::memcmp(answer + 1, packet + 1, 4) == 0)
            samples.Add(static_cast<double>(NowNs() - sentAt) / 1000.0);
        const int64_t now = NowNs();
        if (first || now - lastSend >= 1000000000) {
            if (warm) {
                SendEmpty(fd, self);
                lastWarm = now;
            }
            ++stamp;
            std::memcpy(packet + 1, &stamp, 4);
            sentAt = NowNs();
            ::sendto(fd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination);
            lastSend = NowNs();
            first = false;
        } else if (warm && now - lastWarm >= WarmPeriodNs) {
            SendEmpty(fd, self);
            lastWarm = now;
        }
    }
    ::close(fd);
}

// The first request of a run leaves right after the start, not after a second of
// polling, so it is left out.
std::vector<double> OneHertzRun(bool engine, bool warm, int count) {
    Samples samples(static_cast<size_t>(count) + 1);
    if (engine) {
        Engine responder(EngineOptions{0, warm, 0, Roles.responder, {}});
        Engine requester(EngineOptions{responder.Port(), warm, 0, Roles.requester,
                                       [&](uint32_t roundTrip) { samples.Add(roundTrip); }});
        const int64_t end = NowNs() + static_cast<int64_t>(count + 3) * 1000000000;
        while (samples.count.load() < samples.values.size() && NowNs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
        BareEcho responder(Roles.responder, warm);
        OnCpu(Roles.requester, [&] { BareOneHertz(responder.Port(), warm, samples); });
    }
    return samples.Taken(1);
}

std::vector<double> BackToBackFloor(int count) {
    BareEcho responder(Roles.responder, false);
    std::vector<double> times;
    OnCpu(Roles.requester, [&] {
        BarePinger pinger;
        MeasureLatency(pinger, responder.Port(), 200, 0);
        times = MeasureLatency(pinger, responder.Port(), count, 0).times;
    });
    return times;
}
}  // namespace

void Accuracy(const Settings& settings) {
    const int rounds = std::max(1, (settings.accuracySamples + settings.accuracyBlock - 1) /
                                       settings.accuracyBlock);
    const int block = (settings.accuracySamples + rounds - 1) / rounds;
    std::printf(
        "Accuracy at one request a second on 127.0.0.1: %d rounds of %d samples of each kind"
        " (requester CPU %d, responder CPU %d)\n",
        rounds, block, Roles.requester, Roles.responder);
    std::printf(
        "Each round: a back-to-back floor of 2000 bare round trips, then the cold pair and the"
        " warm pair (bare and engine, ABBA order), the cold and warm pairs swapping each round.\n");
    enum { BareCold, BareWarm, EngineCold, EngineWarm, Floor, Kinds };
    const char* const names[] = {"bare cold", "bare warmed", "engine cold", "engine warmed",
                                 "back-to-back floor"};
    std::vector<double> all[Kinds], toFloor[Kinds];
    std::vector<double> engineToBare[2];
    for (int round = 0; round < rounds; ++round) {
        const std::vector<double> floor = BackToBackFloor(2000);
        const double floorMedian = Median(floor);
        all[Floor].insert(all[Floor].end(), floor.begin(), floor.end());
        double medians[4] = {};
        for (int half = 0; half < 2; ++half) {
            const bool warm = (half == 0) == (round % 2 == 1);
            for (int step = 0; step < 2; ++step) {
                const bool engine = (step == 0) != BareFirst(round);
                const int kind = engine ? (warm ? EngineWarm : EngineCold) : (warm ? BareWarm : BareCold);
                const std::vector<double> got = OneHertzRun(engine, warm, block);
                for (double value : got) toFloor[kind].push_back(value / floorMedian);
                all[kind].insert(all[kind].end(), got.begin(), got.end());
                medians[kind] = Median(got);
            }
        }
        engineToBare[0].push_back(medians[EngineCold] / medians[BareCold]);
        engineToBare[1].push_back(medians[EngineWarm] / medians[BareWarm]);
        std::printf(
            "  round %d: floor %.2f us | median bare cold %.2f, bare warmed %.2f, engine cold %.2f,"
            " engine warmed %.2f us\n",
            round + 1, floorMedian, medians[BareCold], medians[BareWarm], medians[EngineCold],
            medians[EngineWarm]);
        std::fflush(stdout);
    }
    const double floorMedian = Median(all[Floor]), floorP90 = Percentile(all[Floor], 0.9);
    std::printf("\n  %-19s %8s %8s %9s %9s %13s %8s\n", "1 Hz round trip", "samples", "median",
                "p90", "median/", "p90/", "pairwise");
    std::printf("  %-19s %8s %8s %9s %9s %13s %8s\n", "", "", "us", "us", "floor", "floor p90",
                "/floor");
    for (int kind = 0; kind < Kinds; ++kind) {
        const double median = Median(all[kind]), p90 = Percentile(all[kind], 0.9);
        std::printf("  %-19s %8zu %8.2f %9.2f %8.2fx %12.2fx %7.2fx\n", names[kind],
                    all[kind].size(), median, p90, median / floorMedian, p90 / floorP90,
                    kind == Floor ? 1.0 : Median(toFloor[kind]));
    }
    std::printf("  (pairwise: the median of each sample over its own round's floor median)\n");
    std::printf("  engine / bare, median of per-round ratios of medians: cold %.3fx, warmed %.3fx\n",
                Median(engineToBare[0]), Median(engineToBare[1]));
    std::printf("accuracy: warmed engine 1 Hz median / back-to-back floor = %.2fx\n",
                Median(toFloor[EngineWarm]));
}

}  // namespace ravelto::bench
