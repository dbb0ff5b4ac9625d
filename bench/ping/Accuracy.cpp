// SPDX-License-Identifier: MIT
// The accuracy run: one request a second from bare loops and from the engine as
// each front end runs it, every sample set against back-to-back floors taken just
// before and just after its block on the same CPUs. A block or floor during which
// one of its threads was preempted for more than a trifle is taken again: its
// figures would be another process's.
#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "InKernelPath.h"
#include "Loops.h"
#include "Modes.h"
#include "ping/MultiTargetRequester.h"

namespace ravelto::bench {
namespace {

// In the order a round runs them, reversed in every other round (ABBA).
enum Kind {
    BareCold,
    EngineCold,
    BareWarm,
    EngineWarm,
    EngineKernel,
    EngineIdleWait,
    EngineBothWait,
    EngineCommandLine,
    BareAcross,
    KernelIdleWait,
    KernelSleeping,
    KernelSleepingStamped,
    Kinds
};

struct KindInfo {
    const char* name;
    bool engine;
    bool warm;
    bool kernelArrival;
    bool idleWait;      // the requester's
    bool peerIdleWait;  // the responder's
    bool across;        // bare only: each side warms the other's socket
    bool near;          // engine only: warmed near requests, on the grid, as ravelto-cli runs it
    bool inKernel;      // the in-kernel responder answers, in a namespace of the bench's own
    bool sleeping;      // the exporter's requester, asleep until a request is due
    bool departures;    // sleeping only: departures from the kernel's transmit stamps
};

const KindInfo Info[Kinds] = {
    {"bare cold", false, false, false, false, false, false, false, false, false, false},
    {"engine cold", true, false, false, false, false, false, false, false, false, false},
    {"bare warmed", false, true, false, false, false, false, false, false, false, false},
    {"engine warmed, clock read", true, true, false, false, false, false, false, false, false,
     false},
    {"engine warmed, kernel stamp", true, true, true, false, false, false, false, false, false,
     false},
    {"engine idle wait", true, true, true, true, false, false, false, false, false, false},
    {"engine idle wait, peer waits too", true, true, true, true, true, false, false, false, false,
     false},
    {"ravelto-cli's default", true, true, true, true, false, false, true, false, false, false},
    {"bare warmed from the peer's side", false, true, false, false, false, true, false, false,
     false, false},
    {"in-kernel responder, idle wait", true, true, true, true, false, false, true, true, false,
     false},
    {"in-kernel responder, sleeping", true, false, true, true, false, false, false, true, true,
     false},
    {"in-kernel responder, sleeping, transmit stamps", true, false, true, true, false, false, false,
     true, true, true},
};

enum FloorKind { ClockFloor, KernelFloor, FloorKinds };
const char* const FloorNames[FloorKinds] = {"back-to-back floor",
                                            "back-to-back floor, kernel stamps"};

constexpr int FloorSamples = 500;
constexpr int FloorWarmUp = 100;
constexpr int Tries = 3;       // a block of one-a-second samples
constexpr int FloorTries = 5;  // a floor, which takes milliseconds
// A block whose thread waited longer than this share of it for its CPU is taken again.
constexpr double PreemptedShare = 0.005;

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
        return std::vector<double>(
            values.begin() + static_cast<std::ptrdiff_t>(std::min(skip, end)),
            values.begin() + static_cast<std::ptrdiff_t>(end));
    }
    std::vector<double> values;
    std::atomic<size_t> count{0};
};

// One block of one kind: its round trips in microseconds and what its two threads used.
struct Block {
    std::vector<double> samples;
    ThreadUsage requester, responder;
    uint64_t replies = 0;
    uint64_t stampsNotUsed = 0;
    bool requesterWaits = false, responderWaits = false;  // in the idle wait, not spinning
    long Switches() const { return requester.involuntarySwitches + responder.involuntarySwitches; }
    double WaitedSeconds() const { return requester.runQueueSeconds + responder.runQueueSeconds; }
    // Kernel threads preempt a spinning thread for some microseconds a few times
    // a second even on an idle CPU; that spoils about as few samples as the share
    // of the time it takes. Another process on the CPU takes far more. A thread
    // that sleeps between datagrams waits for its CPU after every wake-up, which
    // is no preemption; it is preempted only while it runs, which is seldom.
    bool Preempted() const {
        const auto spoiled = [](const ThreadUsage& usage, bool waits) {
            if (waits) return static_cast<double>(usage.involuntarySwitches) > usage.wallSeconds;
            return usage.involuntarySwitches > 0 &&
                   usage.runQueueSeconds > PreemptedShare * usage.wallSeconds;
        };
        return spoiled(requester, requesterWaits) || spoiled(responder, responderWaits);
    }
};

// The bare requester at one request a second, polling between requests as the
// engine does, warmed as the engine is: a one-byte datagram just before each
// request and every warm period while none is due, to itself, or across to the
// echo's socket.
void BareOneHertz(BareEcho& echo, bool warm, bool across, Samples& samples, ThreadUsage& usage) {
    const ThreadUsage start = ThreadUsage::Now();
    uint16_t port = 0;
    const int fd = OpenSocket(port);
    const sockaddr_in destination = Loopback(echo.Port());
    const sockaddr_in warmTo = across ? destination : Loopback(port);
    if (across) echo.SetWarmAcross(port);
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
                SendWarm(fd, warmTo);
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
            SendWarm(fd, warmTo);
            lastWarm = now;
        }
    }
    ::close(fd);
    usage = ThreadUsage::Now().Since(start);
}

// The exporter's requester, one target: its round trips, and what its thread used
// from its first request to its last reply.
class SleepingObserver : public TMultiTargetObserver {
  public:
    explicit SleepingObserver(Samples& samples) : FSamples(samples) {}
    void RequestSent(uint64_t, uint32_t, bool) override {
        if (!FStarted) FStart = ThreadUsage::Now(), FStarted = true;
    }
    void ReplyReceived(uint64_t, uint32_t, uint32_t roundTrip, bool) override {
        FSamples.Add(roundTrip);
        FUsage = ThreadUsage::Now().Since(FStart);
    }
    void ForeignReply(const TEndpoint&) override {}
    void RequestAnswered(bool) override {}
    ThreadUsage Usage() const { return FUsage; }

  private:
    Samples& FSamples;
    bool FStarted = false;
    ThreadUsage FStart, FUsage;
};

// Against the kernel's answers on the namespace's lo: no responder thread at all.
Block InKernelBlock(const KindInfo& kind, int count, InKernelPath& path) {
    Samples samples(static_cast<size_t>(count) + 1);
    Block block;
    const int64_t end = NowNs() + static_cast<int64_t>(count + 3) * 1000000000;
    path.Run(Roles.requester, [&] {
        if (kind.sleeping) {
            SleepingObserver observer(samples);
            TMultiTargetRequester requester(observer);
            requester.UDPSocket().SetInterfacePort("0");
            requester.SetDepartureStampsEnabled(kind.departures);
            if (!requester.Open()) return;
            requester.SetTargets({{1, TEndpoint::V4(htonl(INADDR_LOOPBACK), InKernelPath::Port)}});
            requester.Resume();
            while (samples.count.load() < samples.values.size() && NowNs() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            requester.Terminate();
            requester.WaitFor();
            block.requester = observer.Usage();
        } else {
            Engine requester(EngineOptions{
                InKernelPath::Port, kind.warm, IdleWaitMilliseconds, Roles.requester,
                [&](uint32_t roundTrip) { samples.Add(roundTrip); }, kind.kernelArrival});
            while (samples.count.load() < samples.values.size() && NowNs() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            block.requester = requester.Stop();
            block.stampsNotUsed =
                requester.ArrivalStampsMissing() + requester.ArrivalStampsRejected();
        }
    });
    block.requesterWaits = true;
    block.replies = samples.count.load();
    block.samples = samples.Taken(1);
    return block;
}

// A bare requester that sleeps in the kernel until each request is due, against
// the in-kernel responder: every round trip ends at the reply's receive stamp
// and starts either at the clock read before the send, as the requesters do, or
// at the kernel's software transmit stamp from the error queue, which leaves the
// cold send call out. Both from the same requests.
struct Departures {
    std::vector<double> clock, transmit;
    int noTransmitStamp = 0;
};

int64_t StampOf(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
            timespec stamps[3];
            std::memcpy(stamps, CMSG_DATA(c), sizeof stamps);
            return stamps[0].tv_sec * 1000000000LL + stamps[0].tv_nsec;
        }
    return 0;
}

// Reads one datagram (or, with MSG_ERRQUEUE, one queued stamp) and its stamp.
int64_t ReadStamped(int fd, int flags, uint8_t* buffer, size_t size, ssize_t& count) {
    iovec vector{buffer, size};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    count = ::recvmsg(fd, &message, flags | MSG_DONTWAIT);
    return count < 0 ? 0 : StampOf(message);
}

Departures SleepingDepartures(InKernelPath& path, int count) {
    Departures got;
    path.Run(Roles.requester, [&] {
        uint16_t port = 0;
        const int fd = OpenSocket(port);
        const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                          SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
        const sockaddr_in destination = Loopback(InKernelPath::Port);
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        for (uint32_t stamp = 1; stamp <= static_cast<uint32_t>(count) + 1; ++stamp) {
            due.tv_sec += 1;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            uint8_t packet[5] = {PingRequest};
            std::memcpy(packet + 1, &stamp, 4);
            const int64_t sentAt = RealNs();
            ::sendto(fd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination);
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 100) != 1) continue;
            uint8_t answer[16];
            ssize_t size = 0;
            const int64_t arrived = ReadStamped(fd, 0, answer, sizeof answer, size);
            int64_t left = 0;
            for (int tries = 0; tries < 100 && !left; ++tries) {
                uint8_t ignored[64];
                ssize_t queued = 0;
                left = ReadStamped(fd, MSG_ERRQUEUE, ignored, sizeof ignored, queued);
                if (!left) std::this_thread::sleep_for(std::chrono::microseconds(10));
            }
            // The first request leaves right after the start: left out, as elsewhere.
            if (stamp == 1 || size != 5 || answer[0] != PingReply || !arrived) continue;
            got.clock.push_back(static_cast<double>(arrived - sentAt) / 1000.0);
            if (left)
                got.transmit.push_back(static_cast<double>(arrived - left) / 1000.0);
            else
                ++got.noTransmitStamp;
        }
        ::close(fd);
    });
    return got;
}

// The first request of a run leaves right after the start, not after a second of
// polling, so it is left out.
Block OneHertzBlock(const KindInfo& kind, int count, InKernelPath& path) {
    if (kind.inKernel) return InKernelBlock(kind, count, path);
    Samples samples(static_cast<size_t>(count) + 1);
    Block block;
    if (kind.engine) {
        const int32_t idleWait = kind.idleWait ? IdleWaitMilliseconds : 0;
        const int32_t peerIdleWait = kind.peerIdleWait ? IdleWaitMilliseconds : 0;
        Engine responder(EngineOptions{
            0, kind.warm, peerIdleWait, Roles.responder, {}, kind.kernelArrival, kind.near});
        Engine requester(EngineOptions{responder.Port(), kind.warm, idleWait, Roles.requester,
                                       [&](uint32_t roundTrip) { samples.Add(roundTrip); },
                                       kind.kernelArrival, kind.near});
        const int64_t end = NowNs() + static_cast<int64_t>(count + 3) * 1000000000;
        while (samples.count.load() < samples.values.size() && NowNs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        block.requester = requester.Stop();
        block.responder = responder.Stop();
        block.stampsNotUsed = requester.ArrivalStampsMissing() + requester.ArrivalStampsRejected();
        block.requesterWaits = kind.idleWait;
        block.responderWaits = kind.peerIdleWait;
    } else {
        BareEcho responder(Roles.responder, kind.warm);
        OnCpu(Roles.requester,
              [&] { BareOneHertz(responder, kind.warm, kind.across, samples, block.requester); });
        block.responder = responder.Stop();
    }
    block.replies = samples.count.load();
    block.samples = samples.Taken(1);
    return block;
}

Block FloorBlock(FloorKind kind) {
    BareEcho responder(Roles.responder, false);
    Block block;
    OnCpu(Roles.requester, [&] {
        BarePinger pinger(kind == KernelFloor);
        MeasureLatency(pinger, responder.Port(), FloorWarmUp, 0);
        const uint64_t notUsedBefore = pinger.StampsNotUsed();
        const ThreadUsage start = ThreadUsage::Now();
        block.samples = MeasureLatency(pinger, responder.Port(), FloorSamples, 0).times;
        block.requester = ThreadUsage::Now().Since(start);
        block.stampsNotUsed = pinger.StampsNotUsed() - notUsedBefore;
    });
    block.responder = responder.Stop();
    block.replies = block.samples.size();
    return block;
}

struct Tally {
    int blocks = 0;
    int repeated = 0;       // taken again after a preemption
    int keptPreempted = 0;  // still preempted after every try, kept
    long switches = 0;      // involuntary context switches in the blocks kept
    double waited = 0;      // seconds on the run queue in the blocks kept
    long discardedSwitches = 0;
};

// Runs a block until it is not preempted, at most tries times; names each one
// taken again where name is given.
Block Clean(const std::function<Block()>& run, Tally& tally, int tries,
            const char* name = nullptr) {
    ++tally.blocks;
    for (int attempt = 1;; ++attempt) {
        Block block = run();
        if (name && block.Preempted())
            std::printf(
                "    preempted: %s (requester %ld switches, %.2f ms on the run queue; responder "
                "%ld,"
                " %.2f ms)%s\n",
                name, block.requester.involuntarySwitches, 1e3 * block.requester.runQueueSeconds,
                block.responder.involuntarySwitches, 1e3 * block.responder.runQueueSeconds,
                attempt == tries ? ", kept" : ", taken again");
        if (!block.Preempted() || attempt == tries) {
            tally.keptPreempted += block.Preempted();
            tally.switches += block.Switches();
            tally.waited += block.WaitedSeconds();
            return block;
        }
        tally.discardedSwitches += block.Switches();
        ++tally.repeated;
    }
}

// The median with a 95 % interval that assumes nothing of the spread: the order
// statistics around the middle that a binomial(n, 1/2) count brackets.
struct MedianInterval {
    double median = 0, low = 0, high = 0;
};

MedianInterval WithInterval(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    const double half = 0.98 * std::sqrt(n);
    const auto at = [&](double rank) {  // 1-based, clamped
        const double clamped = std::min(n, std::max(1.0, rank));
        return values[static_cast<size_t>(clamped) - 1];
    };
    return {Median(values), at(std::floor(n / 2 - half)), at(std::ceil(1 + n / 2 + half))};
}

std::string Describe(const MedianInterval& ratio) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx [%.2f-%.2f]", ratio.median, ratio.low, ratio.high);
    return text;
}

// What stands between a figure and its goal, in microseconds: the median of the
// samples' excess over the floors beside them, and what the goal leaves of it.
void GoalLine(const char* what, const MedianInterval& ratio, double goal,
              const std::vector<double>& excess, const std::vector<double>& floors) {
    const double floor = Median(floors);
    std::printf(
        "  %s: %s, goal <= %.2fx %s; a sample is %.2f us above the floor beside it (median), of"
        " %.2f us; the goal allows %.2f us\n",
        what, Describe(ratio).c_str(), goal, ratio.median <= goal ? "met" : "missed",
        Median(excess), floor, (goal - 1) * floor);
}

}  // namespace

void Accuracy(const Settings& settings) {
    const int block = std::min(settings.accuracyBlock, settings.accuracySamples);
    const int rounds = (settings.accuracySamples + block - 1) / block;
    std::printf(
        "Accuracy at one request a second on 127.0.0.1: %d rounds of one block of %d samples of"
        " each kind (requester CPU %d, responder CPU %d; about %d min)\n",
        rounds, block, Roles.requester, Roles.responder, (rounds * Kinds * (block + 1) + 59) / 60);
    std::printf(
        "Before and after every block: a back-to-back floor of %d bare round trips read with the"
        " clock and one ended at the kernel's receive stamps; each sample is taken over the mean"
        " of the two floors on its sides. A block or floor is taken again (up to %d and %d tries)"
        " when a spinning thread of it was preempted and kept waiting for its CPU over %.1f %% of"
        " the time, or a waiting one was preempted more than once a second. The kinds run in ABBA"
        " order from round to round.\n",
        FloorSamples, Tries, FloorTries, 100 * PreemptedShare);
    std::vector<double> all[Kinds], toFloor[Kinds], toKernelFloor[Kinds], floors[FloorKinds];
    // Per sample: its excess over the floor beside it, and that floor.
    std::vector<double> excess[Kinds], kernelExcess[Kinds], beside[Kinds], kernelBeside[Kinds];
    std::vector<double> engineToBare[2];
    uint64_t replies[Kinds] = {}, stampsNotUsed[Kinds] = {}, floorStampsNotUsed = 0;
    ThreadUsage idleRequester, idleResponder, commandLineRequester;
    Tally oneHertz, floorTally;
    int floorsTaken = 0;
    const auto takeFloors = [&] {
        std::array<double, FloorKinds> medians{};
        for (int step = 0; step < FloorKinds; ++step) {
            const auto kind =
                static_cast<FloorKind>(floorsTaken % 2 ? FloorKinds - 1 - step : step);
            const Block floor = Clean([&] { return FloorBlock(kind); }, floorTally, FloorTries);
            medians[kind] = Median(floor.samples);
            floors[kind].insert(floors[kind].end(), floor.samples.begin(), floor.samples.end());
            floorStampsNotUsed += floor.stampsNotUsed;
        }
        ++floorsTaken;
        return medians;
    };
    InKernelPath path;
    if (!path.Ready()) std::printf("  in-kernel responder: not measured: %s\n", path.Why().c_str());
    std::array<double, FloorKinds> before = takeFloors();
    for (int round = 0; round < rounds; ++round) {
        const std::array<double, FloorKinds> roundFloors = before;
        double medians[Kinds] = {};
        for (int step = 0; step < Kinds; ++step) {
            const int kind = BareFirst(round) ? step : Kinds - 1 - step;
            if (Info[kind].inKernel && !path.Ready()) continue;
            const Block got = Clean([&] { return OneHertzBlock(Info[kind], block, path); },
                                    oneHertz, Tries, Info[kind].name);
            const std::array<double, FloorKinds> after = takeFloors();
            const double floor = (before[ClockFloor] + after[ClockFloor]) / 2;
            const double kernelFloor = (before[KernelFloor] + after[KernelFloor]) / 2;
            for (double value : got.samples) {
                toFloor[kind].push_back(value / floor);
                excess[kind].push_back(value - floor);
                beside[kind].push_back(floor);
                if (!Info[kind].kernelArrival) continue;
                toKernelFloor[kind].push_back(value / kernelFloor);
                kernelExcess[kind].push_back(value - kernelFloor);
                kernelBeside[kind].push_back(kernelFloor);
            }
            all[kind].insert(all[kind].end(), got.samples.begin(), got.samples.end());
            medians[kind] = Median(got.samples);
            replies[kind] += got.replies;
            stampsNotUsed[kind] += got.stampsNotUsed;
            const auto add = [](ThreadUsage& sum, const ThreadUsage& more) {
                sum.cpuSeconds += more.cpuSeconds;
                sum.wallSeconds += more.wallSeconds;
            };
            if (Info[kind].idleWait && !Info[kind].near && !Info[kind].inKernel)
                add(idleRequester, got.requester);
            if (Info[kind].near && !Info[kind].inKernel) add(commandLineRequester, got.requester);
            if (Info[kind].peerIdleWait) add(idleResponder, got.responder);
            before = after;
        }
        engineToBare[0].push_back(medians[EngineCold] / medians[BareCold]);
        engineToBare[1].push_back(medians[EngineWarm] / medians[BareWarm]);
        std::printf("  round %d: floors %.2f, kernel-stamped %.2f us | medians", round + 1,
                    roundFloors[ClockFloor], roundFloors[KernelFloor]);
        for (int kind = 0; kind < Kinds; ++kind)
            std::printf("%s %s %.2f", kind ? "," : "", Info[kind].name, medians[kind]);
        std::printf(" us\n");
        std::fflush(stdout);
    }

    const double floorMedian = Median(floors[ClockFloor]),
                 floorP90 = Percentile(floors[ClockFloor], 0.9);
    std::printf("\n  %-34s %7s %8s %8s %8s %9s   %-22s %-22s\n", "1 Hz round trip", "samples",
                "median", "p90", "median/", "p90/", "per-sample / floor", "per-sample / kernel-");
    std::printf("  %-34s %7s %8s %8s %8s %9s   %-22s %-22s\n", "", "", "us", "us", "floor",
                "floor p90", "median [95 % interval]", "stamped floor");
    for (int kind = 0; kind < Kinds; ++kind) {
        if (all[kind].empty()) {
            std::printf("  %-34s not measured\n", Info[kind].name);
            continue;
        }
        const double median = Median(all[kind]), p90 = Percentile(all[kind], 0.9);
        std::printf(
            "  %-34s %7zu %8.2f %8.2f %7.2fx %8.2fx   %-22s %-22s\n", Info[kind].name,
            all[kind].size(), median, p90, median / floorMedian, p90 / floorP90,
            Describe(WithInterval(toFloor[kind])).c_str(),
            Info[kind].kernelArrival ? Describe(WithInterval(toKernelFloor[kind])).c_str() : "-");
    }
    for (int kind = 0; kind < FloorKinds; ++kind) {
        const double median = Median(floors[kind]), p90 = Percentile(floors[kind], 0.9);
        std::printf("  %-34s %7zu %8.2f %8.2f %7.2fx %8.2fx   %-22s %-22s\n", FloorNames[kind],
                    floors[kind].size(), median, p90, median / floorMedian, p90 / floorP90, "-",
                    kind == KernelFloor ? "1.00x" : "-");
    }
    std::printf(
        "  (per-sample: each sample over the mean of the floors just before and after its block;"
        "\n  engine warmed, kernel stamp: ravelto-cli with --idle=spin, warmed, its round trip "
        "ended "
        "at"
        "\n  the kernel's receive stamp, spinning; engine idle wait: the requester the same with"
        "\n  --idle=wait's wait of %d ms, its peer as by default; peer waits too: both sides so;"
        "\n  ravelto-cli's default: the idle wait on a one-second grid, warmed only just before"
        "\n  each request, against a polling peer;"
        "\n  warmed from the peer's side: each bare side warms the other's socket, which the engine"
        "\n  never does, since that would put datagrams on the wire)\n",
        IdleWaitMilliseconds);
    std::printf(
        "  engine / bare, median of per-round ratios of medians: cold %.3fx, warmed %.3fx\n",
        Median(engineToBare[0]), Median(engineToBare[1]));
    uint64_t kernelReplies = 0, kernelNotUsed = 0;
    for (int kind = 0; kind < Kinds; ++kind)
        if (Info[kind].kernelArrival)
            kernelReplies += replies[kind], kernelNotUsed += stampsNotUsed[kind];
    std::printf(
        "  kernel stamps not used (the clock read stood): engine %llu of %llu replies, "
        "kernel-stamped"
        " floors %llu of %zu\n",
        static_cast<unsigned long long>(kernelNotUsed),
        static_cast<unsigned long long>(kernelReplies),
        static_cast<unsigned long long>(floorStampsNotUsed), floors[KernelFloor].size());
    for (const auto& [name, tally, tries] : {std::tuple{"1 Hz blocks", &oneHertz, Tries},
                                             std::tuple{"floors", &floorTally, FloorTries}})
        std::printf(
            "  %s: %d, with %ld involuntary context switches and %.2f ms on the run queue in all;"
            " taken again %d times for a preemption (%ld switches); kept preempted after %d tries: "
            "%d\n",
            name, tally->blocks, tally->switches, 1e3 * tally->waited, tally->repeated,
            tally->discardedSwitches, tries, tally->keptPreempted);
    const double idleShare = idleRequester.CpuShare();
    std::printf(
        "  processor share of --idle=wait instances at 1 Hz: the requester %.2f %% of one CPU"
        " (%.1f s an hour), a responder %.2f %% (%.1f s an hour)\n",
        100 * idleShare, 3600 * idleShare, 100 * idleResponder.CpuShare(),
        3600 * idleResponder.CpuShare());

    const MedianInterval cliDefault = WithInterval(toFloor[EngineKernel]);
    const MedianInterval sameMethod = WithInterval(toKernelFloor[EngineKernel]);
    const MedianInterval idleWait = WithInterval(toFloor[EngineIdleWait]);
    const MedianInterval commandLine = WithInterval(toFloor[EngineCommandLine]);
    std::printf("\n");
    GoalLine("command line's default against the floor", cliDefault, 1.15, excess[EngineKernel],
             beside[EngineKernel]);
    GoalLine("the same against the kernel-stamped floor", sameMethod, 1.4,
             kernelExcess[EngineKernel], kernelBeside[EngineKernel]);
    GoalLine("idle wait against the floor", idleWait, 1.5, excess[EngineIdleWait],
             beside[EngineIdleWait]);
    std::printf("accuracy: warmed engine 1 Hz median / back-to-back floor = %.2fx\n",
                cliDefault.median);
    std::printf(
        "accuracy, same method: kernel-stamped 1 Hz median / kernel-stamped back-to-back floor ="
        " %.2fx\n",
        sameMethod.median);
    std::printf(
        "accuracy, idle wait: warmed engine 1 Hz median / back-to-back floor = %.2fx"
        "  (processor share of the idle --idle=wait instance: %.2f %% of one CPU)\n",
        idleWait.median, 100 * idleShare);
    std::printf(
        "accuracy, ravelto-cli's default: 1 Hz median / back-to-back floor = %.2fx"
        "  (processor share of its requester: %.2f %% of one CPU)\n",
        commandLine.median, 100 * commandLineRequester.CpuShare());

    if (!path.Ready()) {
        std::printf("accuracy, in-kernel responder: not measured: %s\n", path.Why().c_str());
        return;
    }
    const Departures departures = SleepingDepartures(path, settings.accuracySamples);
    const double clockDeparture = Median(departures.clock),
                 transmitDeparture = Median(departures.transmit);
    std::printf(
        "  sleeping bare requester against the in-kernel responder, %zu requests, each round trip"
        " ended at its receive stamp: from the clock read before the send %.2f us (%.2fx the"
        " floor), from the kernel's software transmit stamp %.2f us (%.2fx); no transmit stamp:"
        " %d\n",
        departures.clock.size(), clockDeparture, clockDeparture / floorMedian, transmitDeparture,
        transmitDeparture / floorMedian, departures.noTransmitStamp);
    const MedianInterval kernelIdle = WithInterval(toFloor[KernelIdleWait]);
    const MedianInterval kernelSleeping = WithInterval(toFloor[KernelSleeping]);
    GoalLine("in-kernel responder, idle-wait requester against the floor", kernelIdle, 1.1,
             excess[KernelIdleWait], beside[KernelIdleWait]);
    GoalLine("in-kernel responder, sleeping requester against the floor", kernelSleeping, 1.3,
             excess[KernelSleeping], beside[KernelSleeping]);
    const MedianInterval kernelStamped = WithInterval(toFloor[KernelSleepingStamped]);
    std::printf(
        "  sleeping requester against the in-kernel responder: with transmit stamps %.2fx the"
        " floor, without %.2fx, in the same rounds\n",
        kernelStamped.median, kernelSleeping.median);
    std::printf("  (the kernel answered %llu requests on the namespace's lo)\n",
                static_cast<unsigned long long>(path.Counts().Of[TInKernelCounts::Answered]));
    std::printf(
        "accuracy, in-kernel responder: idle-wait 1 Hz median / back-to-back floor = %.2fx\n",
        kernelIdle.median);
    std::printf(
        "accuracy, in-kernel responder: sleeping requester 1 Hz median / back-to-back floor ="
        " %.2fx\n",
        kernelSleeping.median);
}

}  // namespace ravelto::bench
