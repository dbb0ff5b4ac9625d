// The ping thread against bare busy-polling socket loops, on loopback, in one run.
// Tool and baseline are measured alternately in pairs, and the median of the
// pairwise ratios is printed, because this machine's figures drift within minutes.
//
//   bench_ping [--quick] [--pairs=N] [--accuracy-samples=N]
//   (RAVELTO_BENCH_QUICK=1 in the environment does the same as --quick)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PerformanceCounter.h"
#include "UnitPingData.h"
#include "UnitPingTest.h"
#include "UnitTiming_version_0_7.h"
#include "UnitWinsockStartStop_v2.h"

namespace ravelto {
namespace {

struct Settings {
    int pairs = 5;
    int floodPairs = 3;
    double floodSeconds = 3.0;
    int backToBackSamples = 20000;
    int pacedSamples = 1000;  // one a millisecond
    int accuracySamples = 30;
    double idleSeconds = 1.0;
};

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    record.sin_port = htons(port);
    return record;
}

// A non-blocking UDP socket on 127.0.0.1 with a port of the system's choosing.
int OpenSocket(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in record = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&record), sizeof record);
    socklen_t length = sizeof record;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&record), &length);
    port = ntohs(record.sin_port);
    return fd;
}

long ProcStatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
    return -1;
}

// The baseline responder: receive, turn a 5-byte request into a reply, send it back.
class BareEcho {
  public:
    BareEcho() {
        FFd = OpenSocket(FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~BareEcho() {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    uint16_t Port() const { return FPort; }

  private:
    void Run() {
        uint8_t buffer[5];
        sockaddr_in source{};
        while (!FStop.load(std::memory_order_relaxed)) {
            socklen_t length = sizeof source;
            const ssize_t count = ::recvfrom(FFd, buffer, sizeof buffer, MSG_TRUNC,
                                             reinterpret_cast<sockaddr*>(&source), &length);
            if (count == 5 && buffer[0] == PingRequest) {
                buffer[0] = PingReply;
                ::sendto(FFd, buffer, 5, 0, reinterpret_cast<sockaddr*>(&source), length);
            }
        }
    }

    int FFd = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// The tool as the system's window runs it: started, pointed at a destination,
// asked to stop and waited for.
class Tool {
  public:
    explicit Tool(uint16_t destination) {
        FTest.OnTestStarted = [this](TObject*) {
            FPort = static_cast<uint16_t>(std::stoi(FTest.UDPSocket().InterfacePort()));
        };
        FTest.UDPSocket().SetDestAddress("127.0.0.1");
        FTest.UDPSocket().SetDestPort(std::to_string(destination));
        FTest.UDPSocket().SetInterfacePort("0");
        FTest.Resume();
        const int64_t end = NowNs() + 2000000000;
        while (FPort.load() == 0 && NowNs() < end) std::this_thread::yield();
        if (FPort.load() == 0) {
            std::fprintf(stderr, "the ping thread did not start\n");
            std::exit(1);
        }
    }
    ~Tool() {
        FTest.Terminate();
        FTest.WaitFor();
    }
    uint16_t Port() const { return FPort.load(); }

  private:
    TpingTest FTest;
    std::atomic<uint16_t> FPort{0};
};

// A sink for the requests that a responder under test sends once a second.
class Sink {
  public:
    Sink() { FFd = OpenSocket(FPort); }
    ~Sink() { ::close(FFd); }
    uint16_t Port() const { return FPort; }

  private:
    int FFd = -1;
    uint16_t FPort = 0;
};

// The baseline requester: stamps, sends and busy-polls for the echo of its own stamp.
class BarePinger {
  public:
    BarePinger() { FFd = OpenSocket(FPort); }
    ~BarePinger() { ::close(FFd); }

    // Round trip in microseconds, or a negative value when no answer came in 100 ms.
    double Ping(uint16_t target) {
        const sockaddr_in record = Loopback(target);
        const uint32_t stamp = ++FSequence;
        uint8_t packet[5] = {PingRequest, static_cast<uint8_t>(stamp),
                             static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp >> 16),
                             static_cast<uint8_t>(stamp >> 24)};
        const int64_t start = NowNs();
        ::sendto(FFd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&record), sizeof record);
        uint8_t answer[5];
        while (NowNs() - start < 100000000) {
            if (::recv(FFd, answer, sizeof answer, MSG_TRUNC) == 5 && answer[0] == PingReply &&
                std::memcmp(answer + 1, packet + 1, 4) == 0)
                return static_cast<double>(NowNs() - start) / 1000.0;
        }
        return -1;
    }

  private:
    int FFd = -1;
    uint16_t FPort = 0;
    uint32_t FSequence = 0;
};

struct Latency {
    double median = 0;
    double p99 = 0;
    int lost = 0;
};

Latency MeasureLatency(BarePinger& pinger, uint16_t target, int samples, int64_t intervalNs) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(samples));
    Latency result;
    int64_t next = NowNs();
    for (int i = 0; i < samples; ++i) {
        if (intervalNs > 0) {
            while (NowNs() < next) {
            }
            next += intervalNs;
        }
        const double rtt = pinger.Ping(target);
        if (rtt < 0)
            ++result.lost;
        else
            times.push_back(rtt);
    }
    result.median = Median(times);
    result.p99 = Percentile(times, 0.99);
    return result;
}

void ResponderLatency(const Settings& settings) {
    Sink sink;
    BareEcho echo;
    Tool tool(sink.Port());
    BarePinger pinger;
    MeasureLatency(pinger, echo.Port(), 2000, 0);  // warm both paths once
    MeasureLatency(pinger, tool.Port(), 2000, 0);

    struct Rate {
        const char* name;
        int samples;
        int64_t intervalNs;
    };
    const Rate rates[] = {{"back to back", settings.backToBackSamples, 0},
                          {"one a millisecond", settings.pacedSamples, 1000000}};
    for (const Rate& rate : rates) {
        std::printf("\n(1) Responder latency, %s: %d requests a run, round trip in us\n", rate.name,
                    rate.samples);
        std::printf("  pair  bare median  tool median  ratio | bare p99  tool p99  ratio | lost\n");
        std::vector<double> medianRatios, p99Ratios;
        for (int pair = 0; pair < settings.pairs; ++pair) {
            const Latency bare = MeasureLatency(pinger, echo.Port(), rate.samples, rate.intervalNs);
            const Latency mine = MeasureLatency(pinger, tool.Port(), rate.samples, rate.intervalNs);
            medianRatios.push_back(mine.median / bare.median);
            p99Ratios.push_back(mine.p99 / bare.p99);
            std::printf("  %4d  %11.2f  %11.2f  %5.3f | %8.2f  %8.2f  %5.3f | %d/%d\n", pair + 1,
                        bare.median, mine.median, medianRatios.back(), bare.p99, mine.p99,
                        p99Ratios.back(), bare.lost, mine.lost);
        }
        std::printf("  median of pairwise ratios: median %.3fx (aim <= 1.15x), p99 %.3fx\n",
                    Median(medianRatios), Median(p99Ratios));
    }
}

// Floods the target with batched requests from one socket and counts the replies.
void FloodSender(uint16_t target, int64_t end, std::atomic<uint64_t>& replies) {
    uint16_t port = 0;
    const int fd = OpenSocket(port);
    constexpr int Batch = 32;
    sockaddr_in record = Loopback(target);
    uint8_t requests[Batch][5] = {};
    iovec sendVectors[Batch];
    mmsghdr sendMessages[Batch] = {};
    uint8_t answers[Batch][8];
    iovec receiveVectors[Batch];
    mmsghdr receiveMessages[Batch] = {};
    for (int i = 0; i < Batch; ++i) {
        sendVectors[i] = {requests[i], 5};
        sendMessages[i].msg_hdr.msg_iov = &sendVectors[i];
        sendMessages[i].msg_hdr.msg_iovlen = 1;
        sendMessages[i].msg_hdr.msg_name = &record;
        sendMessages[i].msg_hdr.msg_namelen = sizeof record;
        receiveVectors[i] = {answers[i], sizeof answers[i]};
        receiveMessages[i].msg_hdr.msg_iov = &receiveVectors[i];
        receiveMessages[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t counted = 0;
    while (NowNs() < end) {
        ::sendmmsg(fd, sendMessages, Batch, 0);
        for (;;) {
            const int got = ::recvmmsg(fd, receiveMessages, Batch, MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            for (int i = 0; i < got; ++i)
                if (receiveMessages[i].msg_len == 5 && answers[i][0] == PingReply) ++counted;
        }
    }
    replies += counted;
    ::close(fd);
}

struct Flood {
    double repliesPerSecond = 0;
    long peakAfterFirstSecondKb = 0;
    long peakAtEndKb = 0;
};

Flood MeasureFlood(uint16_t target, double seconds) {
    std::atomic<uint64_t> replies{0};
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    std::thread first(FloodSender, target, end, std::ref(replies));
    std::thread second(FloodSender, target, end, std::ref(replies));
    Flood result;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.peakAfterFirstSecondKb = ProcStatusKb("VmHWM:");
    first.join();
    second.join();
    result.peakAtEndKb = ProcStatusKb("VmHWM:");
    result.repliesPerSecond = static_cast<double>(replies.load()) / seconds;
    return result;
}

void ResponderThroughput(const Settings& settings) {
    Sink sink;
    BareEcho echo;
    Tool tool(sink.Port());
    std::printf("\n(2) Responder throughput: two senders flood for %.1f s (batches of 32)\n",
                settings.floodSeconds);
    std::printf(
        "    and (5) memory: peak RSS (VmHWM) of this process after the first second and"
        " at the end of each tool flood\n");
    std::printf("  pair  bare replies/s  tool replies/s  ratio | tool flood peak RSS\n");
    std::vector<double> ratios;
    long worstGrowth = 0;
    for (int pair = 0; pair < settings.floodPairs; ++pair) {
        const Flood bare = MeasureFlood(echo.Port(), settings.floodSeconds);
        const Flood mine = MeasureFlood(tool.Port(), settings.floodSeconds);
        ratios.push_back(mine.repliesPerSecond / bare.repliesPerSecond);
        const long growth = mine.peakAtEndKb - mine.peakAfterFirstSecondKb;
        worstGrowth = std::max(worstGrowth, growth);
        std::printf("  %4d  %14.0f  %14.0f  %5.3f | %ld kB -> %ld kB (%+ld kB)\n", pair + 1,
                    bare.repliesPerSecond, mine.repliesPerSecond, ratios.back(),
                    mine.peakAfterFirstSecondKb, mine.peakAtEndKb, growth);
    }
    std::printf("  median of pairwise ratios: %.3fx (aim >= 0.9x)\n", Median(ratios));
    std::printf("  largest peak RSS growth over a tool flood's later seconds: %ld kB (aim 0)\n",
                worstGrowth);
}

void StoreRoundTrip(uint32_t value) {
    PingData->FLock.Enter();
    PingData->RoundTripTime = value;
    PingData->FLock.Leave();
}

uint32_t ReadRoundTrip() {
    PingData->FLock.Enter();
    const uint32_t value = PingData->RoundTripTime;
    PingData->FLock.Leave();
    return value;
}

void RequesterAccuracy(const Settings& settings) {
    constexpr uint32_t Unset = 0xFFFFFFFFu;
    BareEcho echo;
    BarePinger pinger;
    StoreRoundTrip(Unset);
    Tool tool(echo.Port());  // sends its own request once a second
    std::printf(
        "\n(3) Requester accuracy at one request a second: %d samples each, the bare"
        " pinger half a second after each of the tool's requests\n",
        settings.accuracySamples);
    std::vector<double> mine, bare, ratios;
    int missed = 0;
    for (int i = 0; i < settings.accuracySamples; ++i) {
        // Look at the result only now and then, so the tool rarely meets the lock held.
        const int64_t wait = NowNs() + 1500000000;
        int64_t nextLook = NowNs();
        uint32_t value = Unset;
        while (NowNs() < wait) {
            if (NowNs() >= nextLook) {
                value = ReadRoundTrip();
                if (value != Unset) break;
                nextLook += 200000;
            }
        }
        if (value == Unset) {
            ++missed;
            continue;
        }
        const int64_t seen = NowNs();
        StoreRoundTrip(Unset);
        while (NowNs() < seen + 500000000) {
        }
        const double own = pinger.Ping(echo.Port());
        if (own < 0) {
            ++missed;
            continue;
        }
        mine.push_back(value);
        bare.push_back(own);
        ratios.push_back(value / own);
    }
    std::printf("  bare pinger median %.2f us, p90 %.2f us | tool median %.2f us, p90 %.2f us\n",
                Median(bare), Percentile(bare, 0.9), Median(mine), Percentile(mine, 0.9));
    std::printf(
        "  ratio of medians %.3fx, median of pairwise ratios %.3fx (aim <= 1.2x),"
        " missed %d\n",
        Median(mine) / Median(bare), Median(ratios), missed);
}

// Counts the clock reads of the ping loop, which reads the millisecond clock once a pass.
std::atomic<uint64_t> CounterReads{0};

bool CountingCounter(int64_t& Count) {
    CounterReads.store(CounterReads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return RealPerformanceCounter.QueryPerformanceCounter(Count);
}

double ToolIdlePasses(double seconds) {
    Sink sink;
    TScopedPerformanceCounter counting(
        PerformanceCounter,
        TPerformanceCounter{RealPerformanceCounter.QueryPerformanceFrequency, CountingCounter});
    UnitTiming_version_0_7::Initialize();
    double rate = 0;
    {
        Tool tool(sink.Port());
        const uint64_t before = CounterReads.load();
        const int64_t start = NowNs();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint64_t after = CounterReads.load();
        rate = static_cast<double>(after - before) / (static_cast<double>(NowNs() - start) / 1e9);
    }
    return rate;
}

double BareIdlePasses(double seconds) {
    uint16_t port = 0;
    const int fd = OpenSocket(port);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> passes{0};
    std::thread loop([&] {
        uint8_t buffer[5];
        sockaddr_in source{};
        uint64_t count = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            socklen_t length = sizeof source;
            ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&source),
                       &length);
            passes.store(++count, std::memory_order_relaxed);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t before = passes.load();
    const int64_t start = NowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t after = passes.load();
    const double rate =
        static_cast<double>(after - before) / (static_cast<double>(NowNs() - start) / 1e9);
    stop = true;
    loop.join();
    ::close(fd);
    return rate;
}

void IdlePass(const Settings& settings) {
    std::printf("\n(4) Idle pass: passes a second with nothing arriving, %.1f s a run\n",
                settings.idleSeconds);
    std::printf("  pair  bare passes/s  tool passes/s  ratio  (ns a pass: tool vs bare)\n");
    std::vector<double> ratios;
    for (int pair = 0; pair < settings.pairs; ++pair) {
        const double bare = BareIdlePasses(settings.idleSeconds);
        const double mine = ToolIdlePasses(settings.idleSeconds);
        UnitTiming_version_0_7::Initialize();  // back on the real counter
        ratios.push_back(mine / bare);
        std::printf("  %4d  %13.0f  %13.0f  %5.3f  (%.0f vs %.0f)\n", pair + 1, bare, mine,
                    ratios.back(), 1e9 / mine, 1e9 / bare);
    }
    std::printf("  median of pairwise ratios: %.3fx (aim >= 0.9x)\n", Median(ratios));
}

}  // namespace
}  // namespace ravelto

int main(int argc, char** argv) {
    using namespace ravelto;
    Settings settings;
    bool quick = std::getenv("RAVELTO_BENCH_QUICK") != nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quick")
            quick = true;
        else if (argument.rfind("--pairs=", 0) == 0)
            settings.pairs = std::max(3, std::atoi(argument.c_str() + 8));
        else if (argument.rfind("--accuracy-samples=", 0) == 0)
            settings.accuracySamples = std::max(1, std::atoi(argument.c_str() + 19));
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--pairs=N] [--accuracy-samples=N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (quick) {
        settings.pairs = 3;
        settings.floodSeconds = 2.0;
        settings.backToBackSamples = 5000;
        settings.pacedSamples = 300;
        settings.accuracySamples = std::min(settings.accuracySamples, 8);
        settings.idleSeconds = 0.5;
    }

    UnitTiming_version_0_7::Initialize();
    UnitPingData::Initialize();
    WinsockStart();
    std::printf("Ping thread against bare busy-polling loops on 127.0.0.1 (%d pairs)\n",
                settings.pairs);
    ResponderLatency(settings);
    ResponderThroughput(settings);
    RequesterAccuracy(settings);
    IdlePass(settings);
    WinsockStop();
    UnitPingData::Finalize();
    return 0;
}
