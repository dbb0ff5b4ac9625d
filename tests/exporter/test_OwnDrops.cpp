// SPDX-License-Identifier: MIT
// Datagrams this host's own socket dropped are no loss of the path's: the
// judge of when a request was outstanding, then the requester and the target
// book on real loopback sockets, the requester's socket given a tiny receive
// buffer and a burst of replies while its thread is held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exporter/metrics/Buckets.h"
#include "exporter/targets/OwnDrops.h"
#include "exporter/targets/TargetBook.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "platform/SocketCalls.h"
#include "tests/support/LoopbackSockets.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(OwnDrops, ARequestIsUnjudgedOnlyWhenADropWasSeenWhileItWasOutstanding) {
    const uint32_t Timeout = 3'000'000;
    const uint32_t Late = TOwnDrops::SeenLateMicroseconds;
    const uint32_t Wrap = 0xFFFFFFFFu - 500'000;  // the clock wraps within the span
    const struct {
        const char* Name;
        std::vector<uint32_t> Seen;
        uint32_t Sent;
        bool Unjudged;
    } Cases[] = {
        {"no drop", {}, 1'000'000, false},
        {"a drop before the send", {900'000}, 1'000'000, false},
        {"a drop at the send", {1'000'000}, 1'000'000, true},
        {"a drop within the timeout", {2'500'000}, 1'000'000, true},
        {"seen a little after the timeout", {1'000'000 + Timeout + Late}, 1'000'000, true},
        {"seen well after the timeout", {1'000'000 + Timeout + Late + 1}, 1'000'000, false},
        {"one before, one after: none while outstanding",
         {500'000, 1'000'000 + Timeout + Late + 10'000},
         1'000'000,
         false},
        {"many before, one during", {100'000, 200'000, 300'000, 1'200'000}, 1'000'000, true},
        {"a send after the newest drop", {5'000'000}, 6'000'000, false},
        {"across the clock's wrap", {Wrap + 100'000, Wrap + 900'000}, Wrap + 600'000, true},
        {"two close together, sent between them", {2'000'000, 2'000'500}, 2'000'200, true},
        {"judged late: a later drop keeps the earlier one",
         {1'500'000, 1'000'000 + Timeout + 3'000'000},
         1'000'000,
         true},
        {"before the wrap, sent after it", {Wrap + 100'000}, Wrap + 600'000, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TOwnDrops Drops(Timeout);
        for (const uint32_t At : Case.Seen) Drops.Seen(At);
        EXPECT_EQ(Drops.DuringRequest(Case.Sent), Case.Unjudged);
    }
}

// A sample's value in the registry's current collection, 0 when absent.
double Sample(const TExporterMetrics& Metrics, const std::string& Family,
              const prometheus::Labels& Labels) {
    for (const prometheus::MetricFamily& Found : Metrics.Registry()->Collect()) {
        if (Found.name != Family) continue;
        for (const prometheus::ClientMetric& Metric : Found.metric) {
            prometheus::Labels Have;
            for (const auto& Label : Metric.label) Have[Label.name] = Label.value;
            if (Have == Labels) return Metric.counter.value;
        }
    }
    return 0;
}

// Holds the requester's thread once in its wait, when asked to.
std::atomic<bool> HoldNext{false};
std::atomic<bool> Holding{false};
int HoldingPpoll(pollfd* Fds, nfds_t Count, const timespec* Timeout, const sigset_t* Mask) {
    if (HoldNext.exchange(false)) {
        Holding = true;
        std::this_thread::sleep_for(400ms);
        Holding = false;
    }
    return RealSocketCalls.ppoll(Fds, Count, Timeout, Mask);
}

uint32_t KernelDrops(int Fd) {
    uint32_t Info[SK_MEMINFO_VARS]{};
    socklen_t Length = sizeof Info;
    getsockopt(Fd, SOL_SOCKET, SO_MEMINFO, Info, &Length);
    return Info[SK_MEMINFO_DROPS];
}

// Targets on loopback that answer every request at once but the first, which
// they hold until told to answer it (or to forget it).
class THoldingPeers {
  public:
    explicit THoldingPeers(int Count) {
        for (int Index = 0; Index < Count; ++Index) {
            const int Fd = test::BoundLoopbackSocket(SOCK_DGRAM);
            FPeers.push_back({Fd, test::LocalPortOf(Fd), {}, false});
        }
        FThread = std::thread([this] { Run(); });
    }
    ~THoldingPeers() {
        FStop = true;
        FThread.join();
        for (const TPeer& Peer : FPeers) close(Peer.Fd);
    }
    std::vector<uint16_t> Ports() const {
        std::vector<uint16_t> Ports;
        for (const TPeer& Peer : FPeers) Ports.push_back(Peer.Port);
        return Ports;
    }
    int Held() const { return FHeld.load(); }
    // Every held first reply at once, or none ever.
    void Release(bool Answer) { FRelease = Answer ? 1 : 2; }

  private:
    struct TPeer {
        int Fd;
        uint16_t Port;
        std::optional<std::pair<sockaddr_in, std::vector<uint8_t>>> First;
        bool HadFirst;
    };
    void Run() {
        std::vector<pollfd> Waits;
        for (const TPeer& Peer : FPeers) Waits.push_back({Peer.Fd, POLLIN, 0});
        while (!FStop) {
            if (const int Release = FRelease.exchange(0); Release != 0) {
                for (TPeer& Peer : FPeers) {
                    if (Peer.First && Release == 1)
                        sendto(Peer.Fd, Peer.First->second.data(), Peer.First->second.size(), 0,
                               reinterpret_cast<const sockaddr*>(&Peer.First->first),
                               sizeof Peer.First->first);
                    Peer.First.reset();
                }
            }
            if (poll(Waits.data(), Waits.size(), 5) <= 0) continue;
            for (size_t Index = 0; Index < FPeers.size(); ++Index) {
                if (!(Waits[Index].revents & POLLIN)) continue;
                TPeer& Peer = FPeers[Index];
                uint8_t Data[16];
                sockaddr_in From{};
                socklen_t Length = sizeof From;
                const ssize_t Size = recvfrom(Peer.Fd, Data, sizeof Data, 0,
                                              reinterpret_cast<sockaddr*>(&From), &Length);
                if (Size != 5 || Data[0] != PingRequest) continue;
                Data[0] = PingReply;
                if (!Peer.HadFirst) {
                    Peer.HadFirst = true;
                    Peer.First = {From, std::vector<uint8_t>(Data, Data + Size)};
                    ++FHeld;
                    continue;
                }
                sendto(Peer.Fd, Data, 5, 0, reinterpret_cast<sockaddr*>(&From), Length);
            }
        }
    }

    std::vector<TPeer> FPeers;
    std::atomic<bool> FStop{false};
    std::atomic<int> FHeld{0};
    std::atomic<int> FRelease{0};
    std::thread FThread;
};

TEST(OwnDrops, RepliesTheOwnSocketDroppedAreCountedAsItsDropsNotAsTheTargetsLoss) {
    constexpr int Targets = 24;
    const struct {
        const char* Name;
        bool Tiny;      // the kernel's least receive buffer: a few small datagrams
        bool Answered;  // the held first replies come, in one burst, or never
    } Cases[] = {
        {"the own socket drops the burst: unjudged, not lost", true, true},
        {"a buffer that holds the burst: all measured", false, true},
        {"the path loses the first replies: lost", false, false},
    };
    UnitTiming_version_0_7::Initialize();
    WinsockStart();
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSocketCalls Calls = RealSocketCalls;
        Calls.ppoll = HoldingPpoll;
        TScopedSocketCalls Guard(SocketCalls, Calls);
        HoldNext = false;
        THoldingPeers Peers(Targets);
        // Beyond the hold and the burst, so that every first request is
        // outstanding when the drops are seen.
        const double TimeoutSeconds = 2.5;
        TExporterMetrics Metrics(DefaultBuckets(), "0");
        TMultiTargetRequester* Requester = nullptr;
        TTargetBook Book(
            Metrics, TimeoutSeconds,
            [&Requester](std::vector<TRequestTarget> List) {
                if (Requester) Requester->SetTargets(std::move(List));
            },
            [](TLogLevel, const std::string&) {});
        TMultiTargetRequester Owned(Book);
        Requester = &Owned;
        Owned.UDPSocket().SetInterfacePort("0");
        if (Case.Tiny) Owned.UDPSocket().ReceiveQueue().SetBufferRequest(1);
        ASSERT_TRUE(Owned.Open());
        std::string List;
        const std::vector<uint16_t> Ports = Peers.Ports();
        for (size_t Index = 0; Index < Ports.size(); ++Index)
            List +=
                "t" + std::to_string(Index) + "=127.0.0.1:" + std::to_string(Ports[Index]) + "\n";
        std::string Error;
        const auto Entries = ParseTargetsText(List, Error);
        ASSERT_TRUE(Entries) << Error;
        Book.Apply(*Entries);
        Owned.Resume();

        for (auto Deadline = SteadyClock::now() + 3s;
             Peers.Held() < Targets && SteadyClock::now() < Deadline;)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(Peers.Held(), Targets);
        HoldNext = true;
        for (auto Deadline = SteadyClock::now() + 2s; !Holding && SteadyClock::now() < Deadline;)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(Holding);
        Peers.Release(Case.Answered);
        // Every first request judged: each target's fourth request, three
        // seconds after its first, gives up those older than the timeout.
        std::this_thread::sleep_for(3500ms);
        const int Fd = static_cast<int>(Owned.UDPSocket().Bound().Handle());
        const uint32_t Kernel = KernelDrops(Fd);
        Owned.Terminate();
        Owned.WaitFor();

        double Lost = 0, Unjudged = 0, Ok = 0;
        for (size_t Index = 0; Index < Ports.size(); ++Index) {
            const prometheus::Labels Target{{"target", "t" + std::to_string(Index)}};
            Lost += Sample(Metrics, "ravelto_requests_lost_total", Target);
            Unjudged += Sample(Metrics, "ravelto_requests_unjudged_total", Target);
            prometheus::Labels Kind = Target;
            Kind["kind"] = "ok";
            Ok += Sample(Metrics, "ravelto_replies_total", Kind);
            Kind["kind"] = "late";
            Ok += Sample(Metrics, "ravelto_replies_total", Kind);
        }
        const double Dropped = Sample(Metrics, "ravelto_receive_dropped_total", {});
        // What the kernel dropped is what is served.
        EXPECT_EQ(Dropped, static_cast<double>(Kernel));
        if (Case.Tiny) {
            // The burst outgrew the buffer; none of it passes for the path's loss.
            EXPECT_GT(Kernel, 0u);
            EXPECT_EQ(Lost, 0);
            EXPECT_GT(Unjudged, 0);
        } else {
            EXPECT_EQ(Kernel, 0u);
            EXPECT_EQ(Unjudged, 0);
            EXPECT_EQ(Lost, Case.Answered ? 0 : Targets);
        }
        // Each first request is judged: measured, unjudged or lost.
        EXPECT_GE(Ok + Unjudged + Lost, 3.0 * Targets);
    }
    WinsockStop();
}

}  // namespace
}  // namespace ravelto
