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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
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

#include "platform/PerformanceCounter.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "timing/UnitTiming_version_0_7.h"
#include "net/UnitWinsockStartStop_v2.h"

namespace ravelto {
namespace {

// Measures round trips, flood throughput, idle passes and processor use of the ping engine and of
// hand-written socket loops. main turns the options into Settings, fills Roles with CPUs and calls
// one runner for each part or mode. A runner creates a responder, whose constructor starts a
// thread on its own CPU and whose destructor stops and joins it, then drives requests at its port
// from other pinned threads. Ratios are mostly formed within one pair or round before a median is
// taken, so slow drift largely cancels. Roles and WarmPeriodNs are read by those threads without
// locks, so they must be final before the first thread starts.
constexpr int IdleWaitMs = 10;  // what the command line's --idle=wait uses
// The engine's warm period; --warm-period-us tries others on the bare loops.
int64_t WarmPeriodNs = TpingTest::WarmPeriodMs * 1000000LL;

// Defaults of a full run. main overwrites some of them from the command line and then, for a quick
// run, replaces several at once. A cpus list that is still empty after that is filled by
// DefaultCpus.
struct Settings {
    int pairs = 5;
    int floodPairs = 3;
    double floodSeconds = 3.0;
    int backToBackSamples = 20000;
    int pacedSamples = 1000;  // one a millisecond
    int accuracySamples = 120;
    int accuracyBlock = 20;  // one-a-second samples of one kind in a row
    double idleSeconds = 1.0;
    int breakdownSamples = 20;  // one a second, each of cold and warmed
    std::vector<int> cpus;
};

// The CPU of each role.
struct Cpus {
    // The value -1 means no CPU of its own: Pin returns at once for it and leaves the thread's
    // affinity as it is.
    int requester = -1, responder = -1, floodA = -1, floodB = -1, coordinator = -1;
};
// Written once in main before any other thread exists and only read afterwards, which is why plain
// ints are enough.
Cpus Roles;

// Monotonic nanoseconds for intervals, deadlines and warm periods. These values must not be mixed
// with those of RealNs, which count from a different origin. The clock is read directly, not
// through PerformanceCounter, so calls here do not add to the pass counts of the idle test.
int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Pins the calling thread, so it has to run on the thread that is to be moved, not on the one that
// creates it. A failure is not reported; the thread then keeps the affinity it had.
void Pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Takes a copy because it sorts, so the caller's samples keep their order. With an even count it
// averages the middle two: 1, 2, 4, 9 gives 3. No values give 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Picks an existing sample without interpolating. With 10 values and a fraction of 0.9 the index
// is 9, the largest value; with 1000 values and 0.99 it is 990. The clamp to the last index covers
// a fraction of 1, which would otherwise index one past the end.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[index];
}

// ABBA: the baseline goes first in pairs 0, 3, 4, 7, ...
bool BareFirst(int pair) { return pair % 4 == 0 || pair % 4 == 3; }

// The port is taken in host order and converted here, so callers must not apply htons themselves.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    record.sin_port = htons(port);
    return record;
}

// A UDP socket on 127.0.0.1 with a port of the system's choosing.
int OpenSocket(uint16_t& port, bool blocking = false) {
    // Non-blocking is the default, so a receive with nothing queued returns -1 at once and the
    // caller's loop becomes a busy poll. Only the blocking BareEcho asks for the other kind.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in record = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&record), sizeof record);
    // Binding to port 0 makes the kernel choose a free port, and getsockname is the way to learn
    // which. It must follow the bind, since before it the socket has no port to report.
    socklen_t length = sizeof record;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&record), &length);
    port = ntohs(record.sin_port);
    return fd;
}

// An empty datagram still passes through the send and receive paths, but its length of 0 can never
// pass the 5-byte tests of the receiving loops, so it is neither answered nor counted.
void SendEmpty(int fd, const sockaddr_in& to) {
    ::sendto(fd, nullptr, 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The field must include its colon, as in "VmHWM:". One more character, the separator, is skipped,
// and atol passes over the padding and stops before the unit. A missing field or an unreadable
// file gives -1.
long ProcStatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
    return -1;
}

// Anything that answers requests on a port until it is destroyed.
class Responder {
  public:
    // Virtual because MakeResponder hands out a unique_ptr to this base: deleting through it must
    // reach the derived destructor, which stops and joins the thread before the next responder
    // takes the same CPU.
    virtual ~Responder() = default;
    virtual uint16_t Port() const = 0;
};

// The baseline responder: a loop that reads the clock and receives, as the engine's
// pass does, and turns a 5-byte request into a reply. Warmed like the engine: an
// empty datagram to itself every warm period. Blocking: waits in the kernel for at
// most the idle wait, as the engine's idle wait does.
class BareEcho : public Responder {
  public:
    // The socket is opened and the timeout set before the thread starts, so Run and Port can read
    // FFd and FPort without synchronisation; neither changes after that.
    BareEcho(int cpu, bool warm, bool blocking = false) : FWarm(warm) {
        FFd = OpenSocket(FPort, blocking);
        if (blocking) {
            // The idle wait is given wholly in microseconds, 10 ms as 10000. The field must stay
            // below one second, so an IdleWaitMs of 1000 or more would need the seconds part as
            // well.
            timeval timeout{0, IdleWaitMs * 1000};
            ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
        FThread = std::thread([this, cpu] {
            Pin(cpu);
            Run();
        });
    }
    // The order matters: joining first guarantees that no receive or send is still using the
    // descriptor when it is closed. A blocking loop sees the flag once its current receive
    // returns, normally within about 10 ms.
    ~BareEcho() override {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    uint16_t Port() const override { return FPort; }

  private:
    void Run() {
        uint8_t buffer[5];
        sockaddr_in source{};
        const sockaddr_in self = Loopback(FPort);
        int64_t lastWarm = NowNs();
        while (!FStop.load(std::memory_order_relaxed)) {
            // recvfrom overwrites length with the size of the sender's address, so it is reset on
            // each pass.
            socklen_t length = sizeof source;
            // MSG_TRUNC makes the call return the true datagram length even when it exceeds the
            // buffer. A 9-byte datagram gives 9 and is ignored, instead of looking like a 5-byte
            // request.
            const ssize_t count = ::recvfrom(FFd, buffer, sizeof buffer, MSG_TRUNC,
                                             reinterpret_cast<sockaddr*>(&source), &length);
            // The same buffer is sent back with only its first byte changed, so the four stamp
            // bytes return untouched and the requester can match them. A timeout or an empty queue
            // gives -1 and falls through to the clock reading.
            if (count == 5 && buffer[0] == PingRequest) {
                buffer[0] = PingReply;
                ::sendto(FFd, buffer, 5, 0, reinterpret_cast<sockaddr*>(&source), length);
            }
            // Read on every pass, even when warming is off, so that the cold loop has the same
            // cost per pass as the warmed one.
            const int64_t now = NowNs();
            if (FWarm && now - lastWarm >= WarmPeriodNs) {
                SendEmpty(FFd, self);
                lastWarm = now;
            }
        }
    }

    bool FWarm;
    int FFd = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Filled by position in several places, as in EngineOptions{0, warm, 0, cpu, {}}. Reordering or
// inserting fields would change the meaning of those calls, in part without a compile error.
struct EngineOptions {
    uint16_t destination = 0;  // 0: respond only
    bool warm = false;
    int32_t idleWait = 0;
    int cpu = -1;
    std::function<void(uint32_t)> onRoundTrip;  // on the ping thread
};

// The engine as a front end runs it: started, pointed at a destination (or only
// answering), asked to stop and waited for.
class Engine : public Responder {
  public:
    explicit Engine(EngineOptions options) {
        // The handlers and options are set before Resume, so they are in place when the test
        // starts. This one pins whichever thread calls it and then publishes the bound port, which
        // the constructor waits for as its sign of a successful start.
        FTest.OnTestStarted = [this, cpu = options.cpu](TObject*) {
            Pin(cpu);
            FPort = static_cast<uint16_t>(std::stoi(FTest.UDPSocket().InterfacePort()));
        };
        // Left unset when no callback is given, so a pure responder does no reporting work. The
        // callback is copied into the handler, but whatever it refers to must outlive the Engine.
        if (options.onRoundTrip)
            FTest.OnReplyMeasured = [report = options.onRoundTrip](TpingTest*, uint32_t,
                                                                   uint32_t roundTrip, uint32_t,
                                                                   uint16_t) { report(roundTrip); };
        // Destination 0 selects answering only. In that case the destination port below is set to
        // 9 instead of 0, while the interface port is always 0 so that the system chooses one.
        TpingOptions engineOptions;
        engineOptions.RespondOnly = options.destination == 0;
        engineOptions.WarmPaths = options.warm;
        engineOptions.IdleWaitMs = options.idleWait;
        FTest.SetOptions(engineOptions);
        FTest.UDPSocket().SetDestAddress("127.0.0.1");
        FTest.UDPSocket().SetDestPort(std::to_string(options.destination ? options.destination : 9));
        FTest.UDPSocket().SetInterfacePort("0");
        FTest.Resume();
        // Waits up to two seconds for the start handler to store a port other than 0. The atomic
        // is needed because that handler and this loop run on different threads. Without a port no
        // measurement can go on, so the whole process exits with 1.
        const int64_t end = NowNs() + 2000000000;
        while (FPort.load() == 0 && NowNs() < end) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (FPort.load() == 0) {
            std::fprintf(stderr, "the ping thread did not start\n");
            std::exit(1);
        }
    }
    // Waiting here, in the destructor body, keeps FPort and the handlers alive until the ping
    // thread has ended; members are destroyed only after the body has finished.
    ~Engine() override {
        FTest.Terminate();
        FTest.WaitFor();
    }
    uint16_t Port() const override { return FPort.load(); }

  private:
    TpingTest FTest;
    std::atomic<uint16_t> FPort{0};
};

// The baseline requester for dense traffic: stamps, sends and busy-polls for the
// echo of its own stamp.
class BarePinger {
  public:
    BarePinger() { FFd = OpenSocket(FPort); }
    ~BarePinger() { ::close(FFd); }

    // Round trip in microseconds, or a negative value when no answer came in 100 ms.
    double Ping(uint16_t target) {
        const sockaddr_in record = Loopback(target);
        // Each request gets a new stamp, so a reply to an earlier request that was given up as
        // lost cannot be taken for the current one.
        const uint32_t stamp = ++FSequence;
        // The stamp goes out lowest byte first: 258 becomes 2, 1, 0, 0. The responder returns
        // these bytes as they are and the comparison below is on bytes, so no decoding is needed.
        uint8_t packet[5] = {PingRequest, static_cast<uint8_t>(stamp),
                             static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp >> 16),
                             static_cast<uint8_t>(stamp >> 24)};
        // Taken before the send, so the result covers the requester's own sendto as well as the
        // way there and back.
        const int64_t start = NowNs();
        ::sendto(FFd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&record), sizeof record);
        uint8_t answer[5];
        // The limit is 100 ms. The receive does not block, so this loop keeps its CPU busy, which
        // leaves out the wake-up delay a sleeping requester would add to each sample.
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

// Times are in microseconds. Lost requests are only counted; they do not enter times, so median
// and p99 describe answered requests alone.
struct Latency {
    double median = 0;
    double p99 = 0;
    int lost = 0;
    std::vector<double> times;
};

// Sends the requests one after another, each waiting for the answer to the one before. An interval
// of 0 means back to back.
Latency MeasureLatency(BarePinger& pinger, uint16_t target, int samples, int64_t intervalNs) {
    Latency result;
    result.times.reserve(static_cast<size_t>(samples));
    int64_t next = NowNs();
    for (int i = 0; i < samples; ++i) {
        if (intervalNs > 0) {
            while (NowNs() < next) {
            }
            // The schedule advances from the planned time, not from now, so small delays do not
            // add up. After an overrun the requests that fell due go out without waiting: a loss
            // of 100 ms at a 1 ms interval is followed by about 100 requests back to back until
            // the schedule is met again.
            next += intervalNs;
        }
        const double rtt = pinger.Ping(target);
        if (rtt < 0)
            ++result.lost;
        else
            result.times.push_back(rtt);
    }
    result.median = Median(result.times);
    result.p99 = Percentile(result.times, 0.99);
    return result;
}

// Runs work on a thread of its own pinned to cpu and waits for it.
void OnCpu(int cpu, const std::function<void()>& work) {
    // Capturing by reference is fine here because the join below keeps cpu and work alive until
    // the thread is done. It also means that results written by work are visible to the caller on
    // return.
    std::thread thread([&] {
        Pin(cpu);
        work();
    });
    thread.join();
}

// --- (1) Responder latency: the engine polling and waiting, the bare loops polling and blocking

enum class ResponderKind { BarePoll, EngineSpin, EngineWait, BareBlock };
// Indexed by the numeric value of ResponderKind, as are the figures in ResponderLatency, whose
// ratio slots also use these numbers. The enum and this list must keep the same order.
const char* const ResponderNames[] = {"bare poll", "engine spin", "engine wait", "bare block"};

// The responder is already running and its port known when this returns. Bare and engine kinds use
// the same CPU, so the caller must destroy one before it makes the next.
std::unique_ptr<Responder> MakeResponder(ResponderKind kind, bool warm = false) {
    switch (kind) {
        case ResponderKind::BarePoll:
            return std::make_unique<BareEcho>(Roles.responder, warm);
        case ResponderKind::BareBlock:
            return std::make_unique<BareEcho>(Roles.responder, warm, true);
        case ResponderKind::EngineSpin:
            return std::make_unique<Engine>(EngineOptions{0, warm, 0, Roles.responder, {}});
        case ResponderKind::EngineWait:
            return std::make_unique<Engine>(EngineOptions{0, warm, IdleWaitMs, Roles.responder, {}});
    }
    return nullptr;
}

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
            rate.name, rate.samples, IdleWaitMs);
        std::printf("  pair  %17s  %17s  %17s  %17s\n", ResponderNames[0], ResponderNames[1],
                    ResponderNames[2], ResponderNames[3]);
        std::vector<double> ratios[4], p99Ratios[4];  // spin/poll, wait/spin, wait/block, wait/poll
        // Each pair measures all four kinds once and keeps only ratios within the pair, so a
        // change in machine speed between pairs touches both sides of a ratio.
        for (int pair = 0; pair < settings.pairs; ++pair) {
            Latency figures[Kinds];
            for (int step = 0; step < Kinds; ++step) {
                // Steps run as kinds 0, 1, 2, 3 or reversed: pair 0 goes forward, pairs 1 and 2
                // run 3, 2, 1, 0, and pair 3 goes forward again. The figure is stored by kind, so
                // the ratios below do not depend on the order.
                const int index = BareFirst(pair) ? step : Kinds - 1 - step;
                auto responder = MakeResponder(static_cast<ResponderKind>(index));
                OnCpu(Roles.requester, [&] {
                    BarePinger pinger;
                    MeasureLatency(pinger, responder->Port(), 200, 0);  // the same warm-up for each
                    figures[index] = MeasureLatency(pinger, responder->Port(), rate.samples,
                                                    rate.intervalNs);
                });
            }
            // Divides the figures of kind over by those of kind under. With medians of 12 us for
            // engine wait and 10 us for engine spin, add(1, 2, 1) stores 1.2 in slot 1; above 1
            // means the first named is slower.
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

// --- (2) Throughput under a flood, and (5) memory

// Floods the target with batched requests from one socket and counts the replies.
void FloodSender(int cpu, uint16_t target, int64_t end, std::atomic<uint64_t>& replies) {
    Pin(cpu);
    uint16_t port = 0;
    const int fd = OpenSocket(port);
    constexpr int Batch = 32;
    sockaddr_in record = Loopback(target);
    // The request bytes stay zero, so the flood draws replies only while PingRequest has the value
    // 0: BareEcho answers nothing else.
    uint8_t requests[Batch][5] = {};
    iovec sendVectors[Batch];
    mmsghdr sendMessages[Batch] = {};
    // Eight bytes, not five, so that a datagram somewhat longer than a reply shows a msg_len above
    // 5 and is not counted.
    uint8_t answers[Batch][8];
    iovec receiveVectors[Batch];
    mmsghdr receiveMessages[Batch] = {};
    // The message headers point into the arrays above, so those must stay in place for the whole
    // loop. They are filled once and reused for each batch; all sends share one destination
    // record.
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
    // Sends a batch, then collects whatever has arrived without waiting for the rest. The sender
    // is thus not held back by the responder, and requests that do not fit its queue are dropped.
    // Only replies are counted, so the figure is what the responder managed, not what was offered.
    while (NowNs() < end) {
        ::sendmmsg(fd, sendMessages, Batch, 0);
        for (;;) {
            const int got = ::recvmmsg(fd, receiveMessages, Batch, MSG_DONTWAIT, nullptr);
            if (got <= 0) break;
            for (int i = 0; i < got; ++i)
                if (receiveMessages[i].msg_len == 5 && answers[i][0] == PingReply) ++counted;
        }
    }
    // Added once at the end, so the two senders do not contend for one atomic during the flood.
    replies += counted;
    ::close(fd);
}

struct Flood {
    double repliesPerSecond = 0;
    long peakAfterFirstSecondKb = 0;
    long peakAtEndKb = 0;
};

// Both senders get the same end time, so the second one's slightly later start does not lengthen
// the run. The rate divides by the requested seconds.
Flood MeasureFlood(uint16_t target, double seconds) {
    std::atomic<uint64_t> replies{0};
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    std::thread first(FloodSender, Roles.floodA, target, end, std::ref(replies));
    std::thread second(FloodSender, Roles.floodB, target, end, std::ref(replies));
    Flood result;
    // This sleep does not depend on seconds: a warm-up of 0.2 s also takes about a second, and its
    // two peaks are both read after the senders have stopped. The peaks mean something only for
    // floods well over a second long.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.peakAfterFirstSecondKb = ProcStatusKb("VmHWM:");
    first.join();
    second.join();
    result.peakAtEndKb = ProcStatusKb("VmHWM:");
    result.repliesPerSecond = static_cast<double>(replies.load()) / seconds;
    return result;
}

void ResponderThroughput(const Settings& settings) {
    std::printf("\n(2) Responder throughput: two senders flood for %.1f s (batches of 32)\n",
                settings.floodSeconds);
    std::printf(
        "    and (5) memory: peak RSS (VmHWM) of this process after the first second and"
        " at the end of each engine flood\n");
    std::printf("  pair  bare replies/s  engine replies/s  ratio | engine flood peak RSS\n");
    std::vector<double> ratios;
    long worstGrowth = 0;
    for (int pair = 0; pair < settings.floodPairs; ++pair) {
        Flood bare, mine;
        for (int step = 0; step < 2; ++step) {
            // True in step 0 when the baseline goes first and in step 1 when it goes second. Pair
            // 0 runs bare then engine, pairs 1 and 2 engine then bare.
            const bool doBare = (step == 0) == BareFirst(pair);
            auto responder = MakeResponder(doBare ? ResponderKind::BarePoll : ResponderKind::EngineSpin);
            MeasureFlood(responder->Port(), 0.2);  // the same warm-up for each
            (doBare ? bare : mine) = MeasureFlood(responder->Port(), settings.floodSeconds);
        }
        ratios.push_back(mine.repliesPerSecond / bare.repliesPerSecond);
        // VmHWM is a high-water mark for the whole process, so the difference shows only memory
        // that rose above every earlier peak, whichever thread used it.
        const long growth = mine.peakAtEndKb - mine.peakAfterFirstSecondKb;
        worstGrowth = std::max(worstGrowth, growth);
        std::printf("  %4d  %14.0f  %16.0f  %5.3f | %ld kB -> %ld kB (%+ld kB)\n", pair + 1,
                    bare.repliesPerSecond, mine.repliesPerSecond, ratios.back(),
                    mine.peakAfterFirstSecondKb, mine.peakAtEndKb, growth);
    }
    // The aims here and in the idle test are printed for the reader only; missing one does not
    // change the exit status.
    std::printf("  median of pairwise ratios: %.3fx (aim >= 0.9x)\n", Median(ratios));
    std::printf("  largest peak RSS growth over an engine flood's later seconds: %ld kB (aim 0)\n",
                worstGrowth);
}

// --- (3) Idle passes and (4) idle processor use

// Counts the clock reads of the ping loop, which reads the millisecond clock once a pass.
std::atomic<uint64_t> CounterReads{0};

// A separate load and store, not fetch_add, which spares the loop an atomic read-modify-write. It
// is correct only while a single thread counts; with two, increments would be lost.
bool CountingCounter(int64_t& Count) {
    CounterReads.store(CounterReads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return MonotonicCounter(Count);
}

// The bare loop's clock, counted the same way: through a pointer, so that both
// sides pay the same for being counted.
std::atomic<uint64_t> BareClockReads{0};

bool CountingBareClock(int64_t& Count) {
    BareClockReads.store(BareClockReads.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    return MonotonicCounter(Count);
}

// Volatile forces the pointer to be loaded for each call, so the compiler cannot inline the
// counting function and make the bare loop cheaper than a real indirect call.
bool (*volatile BareClock)(int64_t&) = CountingBareClock;

constexpr auto IdleWarmUp = std::chrono::milliseconds(30);

// One pass as the engine makes it when nothing arrives: the receive, then the clock.
class BareIdleLoop {
  public:
    explicit BareIdleLoop(int cpu) {
        FFd = OpenSocket(FPort);
        FThread = std::thread([this, cpu] {
            Pin(cpu);
            uint8_t buffer[5];
            sockaddr_in source{};
            while (!FStop.load(std::memory_order_relaxed)) {
                // The receive is made the same way as in BareEcho, but its result is ignored
                // because nothing sends to this port. The clock value is dropped too; only the
                // count of calls matters.
                socklen_t length = sizeof source;
                ::recvfrom(FFd, buffer, sizeof buffer, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&source), &length);
                int64_t now = 0;
                BareClock(now);
            }
        });
    }
    ~BareIdleLoop() {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
  private:
    int FFd = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Both loops run at once, each on its own CPU, so that both meet the same moment
// of this machine's drift; the next slice swaps their CPUs. Each slice starts both
// loops anew and gives both the same warm-up. Returns passes a second.
void IdleSlice(int bareCpu, int engineCpu, double seconds, double& bare, double& engine) {
    // The counting clock is installed before the engine starts, and the inner block destroys the
    // engine before this object goes. The ping thread therefore does not see the counter change
    // while it runs.
    TScopedPerformanceCounter counting(
        PerformanceCounter,
        TPerformanceCounter{RealPerformanceCounter.QueryPerformanceFrequency, CountingCounter});
    UnitTiming_version_0_7::Initialize();
    {
        BareIdleLoop loop(bareCpu);
        Engine responder(EngineOptions{0, false, 0, engineCpu, {}});
        // Lets thread start, pinning and first passes go by before the counters are read, so that
        // they do not enter the rates.
        std::this_thread::sleep_for(IdleWarmUp);
        const uint64_t bareBefore = BareClockReads.load(), engineBefore = CounterReads.load();
        const int64_t start = NowNs();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint64_t bareAfter = BareClockReads.load(), engineAfter = CounterReads.load();
        // Divides by the time that really passed, because a sleep may last longer than asked.
        // 1,000,000 passes in 0.26 s count as about 3.85 million a second, not the 4 million that
        // a nominal 0.25 s would give.
        const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
        bare = static_cast<double>(bareAfter - bareBefore) / elapsed;
        engine = static_cast<double>(engineAfter - engineBefore) / elapsed;
    }
    UnitTiming_version_0_7::Initialize();  // back on the real counter
}

void IdlePass(const Settings& settings) {
    constexpr int Slices = 4;
    const double slice = settings.idleSeconds / Slices;
    std::printf(
        "\n(3) Idle pass: passes a second with nothing arriving; a pair is %d slices of %.2f s,"
        " bare and engine at once on CPUs %d and %d, swapping them each slice\n",
        Slices, slice, Roles.responder, Roles.requester);
    std::printf("  pair  bare passes/s  engine passes/s  ratio  (ns a pass: engine vs bare)\n");
    std::vector<double> ratios;
    for (int pair = 0; pair < settings.pairs; ++pair) {
        double bare = 0, mine = 0;
        for (int step = 0; step < Slices; ++step) {
            // With four slices, pair 0 swaps in steps 1 and 2 and pair 1 in steps 0 and 3. Each
            // loop thus spends two slices on each CPU in every pair; an odd number of slices would
            // break that balance.
            const bool swapped = (step % 4 == 1 || step % 4 == 2) == BareFirst(pair);
            double bareRate = 0, engineRate = 0;
            IdleSlice(swapped ? Roles.requester : Roles.responder,
                      swapped ? Roles.responder : Roles.requester, slice, bareRate, engineRate);
            // Adds up the mean rate over the slices. Its inverse is printed as time a pass:
            // 5,000,000 passes a second is 200 ns.
            bare += bareRate / Slices;
            mine += engineRate / Slices;
        }
        ratios.push_back(mine / bare);
        std::printf("  %4d  %13.0f  %15.0f  %5.3f  (%.0f vs %.0f)\n", pair + 1, bare, mine,
                    ratios.back(), 1e9 / mine, 1e9 / bare);
    }
    std::printf("  median of pairwise ratios: %.3fx, lowest %.3fx (aim >= 0.95x in every pair)\n",
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()));
}

// This clock adds up the processor time of all threads in the process, so a difference belongs to
// the responder only while the others sleep.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// While this thread sleeps, the responder's loop is all that runs in the process.
void IdleProcessorUse(const Settings& settings) {
    std::printf("\n(4) Processor use of an idle responder, %.1f s each, %% of one CPU\n",
                settings.idleSeconds);
    for (const bool warm : {false, true}) {
        std::printf("  %-6s", warm ? "warm" : "cold");
        for (int index = 0; index < 4; ++index) {
            auto responder = MakeResponder(static_cast<ResponderKind>(index), warm);
            std::this_thread::sleep_for(IdleWarmUp);
            const double cpuBefore = ProcessCpuSeconds();
            const int64_t start = NowNs();
            std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
            // Processor seconds over elapsed seconds: 0.25 s used in 1 s prints as 25 %. A loop
            // that polls without pause comes close to 100 %, one that waits in the kernel stays
            // far below.
            const double used = (ProcessCpuSeconds() - cpuBefore) /
                                (static_cast<double>(NowNs() - start) / 1e9);
            std::printf("  %s %6.2f %%", ResponderNames[index], 100 * used);
        }
        std::printf("\n");
    }
}

// --- The accuracy run: one request a second

// A sample buffer that the ping thread fills without allocating.
struct Samples {
    // Sizes the vector up front, so Add writes to existing elements and never moves the storage.
    // Samples beyond the capacity are dropped.
    explicit Samples(size_t capacity) : values(capacity) {}
    // For one writing thread only. The value is written before count is released, so a reader that
    // acquires count finds all values below it complete.
    void Add(double value) {
        const size_t at = count.load(std::memory_order_relaxed);
        if (at < values.size()) {
            values[at] = value;
            count.store(at + 1, std::memory_order_release);
        }
    }
    // Leaves out the first skip samples. The min keeps the range valid when fewer have arrived:
    // with 0 taken and a skip of 1 the result is empty.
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
    // One second for each wanted sample and three to spare, so lost requests end the run with
    // fewer samples instead of hanging it.
    const int64_t end = NowNs() + static_cast<int64_t>(samples.values.size() + 3) * 1000000000;
    while (samples.count.load(std::memory_order_relaxed) < samples.values.size() && NowNs() < end) {
        // Compares with the stamp of the latest request, so a reply that comes after the next send
        // is ignored. The loop's own warming datagrams have length 0 and fail the first test.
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
            // Read after the warming send, so that the cost of warming is not part of the round
            // trip.
            sentAt = NowNs();
            ::sendto(fd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination);
            // The next second counts from after the send, so the period is slightly over a second
            // and the requests never bunch up.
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
    // One place more than asked for, because the first sample is dropped by Taken(1) at the end.
    Samples samples(static_cast<size_t>(count) + 1);
    if (engine) {
        Engine responder(EngineOptions{0, warm, 0, Roles.responder, {}});
        // Declared after the responder and so destroyed first: the requester stops while its peer
        // still answers. Both end before samples, which the callback writes to through a
        // reference.
        Engine requester(EngineOptions{responder.Port(), warm, 0, Roles.requester,
                                       [&](uint32_t roundTrip) { samples.Add(roundTrip); }});
        const int64_t end = NowNs() + static_cast<int64_t>(count + 3) * 1000000000;
        // Checks only every 50 ms and sleeps in between, so the coordinating thread hardly
        // disturbs the two measured ones.
        while (samples.count.load() < samples.values.size() && NowNs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
        BareEcho responder(Roles.responder, warm);
        OnCpu(Roles.requester, [&] { BareOneHertz(responder.Port(), warm, samples); });
    }
    return samples.Taken(1);
}

// The best case of the same path: bare loops on the same two CPUs with no pause between requests.
// The 200 requests before it are a warm-up whose figures are discarded.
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

void Accuracy(const Settings& settings) {
    // Rounds up twice, so there are never fewer samples planned than asked for. 120 in blocks of
    // 20 gives 6 rounds of 20; 50 gives 3 rounds of 17, which is 51.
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
    // The four measured kinds come first because medians has just four places; Floor must stay
    // after them. Kinds is the array size.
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
            // Round 0 runs cold then warm, round 1 warm then cold. Within each half the next loop
            // picks bare or engine first by BareFirst, so the two orders vary independently.
            const bool warm = (half == 0) == (round % 2 == 1);
            for (int step = 0; step < 2; ++step) {
                const bool engine = (step == 0) != BareFirst(round);
                const int kind = engine ? (warm ? EngineWarm : EngineCold) : (warm ? BareWarm : BareCold);
                const std::vector<double> got = OneHertzRun(engine, warm, block);
                // Each sample is divided by the floor of its own round: 30 us over a floor of 10
                // us counts as 3, even if the floor of another round is 12.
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
    // The floor has no entries in toFloor, so its last column is given as 1 by definition.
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

// --- The breakdown: where a bare round trip's time goes, from software receive stamps

struct LegTimes {
    double sendToStamp, stampToSendReturn, responderPoll, responderSendToStamp, requesterPoll,
        total;
};

// Time of the kernel's receive stamp (CLOCK_REALTIME) of the datagram just read.
int64_t ReceiveStamped(int fd, uint8_t* buffer, size_t size, sockaddr_in* source, ssize_t& count) {
    // Reads one datagram and returns its kernel stamp. It returns 0 both when nothing was queued,
    // with count negative, and when no stamp was attached, so callers test count and not the
    // result.
    iovec vector{buffer, size};
    // Aligned for cmsghdr because the CMSG macros read headers directly from this buffer, and
    // sized for the one timespec message that SO_TIMESTAMPNS adds.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = source;
    message.msg_namelen = source ? sizeof *source : 0;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    count = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (count < 0) return 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            // Copied, not cast, because CMSG_DATA does not promise alignment for a timespec.
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            return static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    return 0;
}

// The same clock as the kernel's receive stamps, so the two can be subtracted. Timeouts and gaps
// keep to NowNs, which a change of the system time does not move.
int64_t RealNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Where the warming datagrams of the breakdown go. Across, to the other side, is
// an experiment that the engine cannot make, since that would put them on the wire.
enum class WarmTo { Nowhere, Self, Across };

// The responder half: stamps of its receive and send for the latest request.
struct StampedEcho {
    explicit StampedEcho(WarmTo warm) : FWarm(warm) {
        FFd = OpenSocket(FPort);
        const int on = 1;
        ::setsockopt(FFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        FThread = std::thread([this] {
            Pin(Roles.responder);
            uint8_t buffer[5];
            sockaddr_in source{};
            int64_t lastWarm = NowNs();
            while (!FStop.load(std::memory_order_relaxed)) {
                ssize_t count = 0;
                const int64_t stamp = ReceiveStamped(FFd, buffer, sizeof buffer, &source, count);
                if (count == 5 && buffer[0] == PingRequest) {
                    const int64_t received = RealNs();
                    buffer[0] = PingReply;
                    const int64_t sending = RealNs();
                    // The three plain fields are handed over by FDone: they are written before its
                    // release below, and the requester reads them after an acquire has shown the
                    // new count. They are not written again until the next request arrives.
                    FStamp = stamp;
                    FReceived = received;
                    FSending = sending;
                    ::sendto(FFd, buffer, 5, 0, reinterpret_cast<sockaddr*>(&source), sizeof source);
                    // Counted after the send, so the requester may already hold the reply while
                    // this is still pending; that is why it waits for the count separately.
                    FDone.fetch_add(1, std::memory_order_release);
                }
                const int64_t now = NowNs();
                if (FWarm != WarmTo::Nowhere && now - lastWarm >= WarmPeriodNs) {
                    SendEmpty(FFd, Loopback(FWarm == WarmTo::Self ? FPort : FPeerPort.load()));
                    lastWarm = now;
                }
            }
        });
    }
    ~StampedEcho() {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    WarmTo FWarm;
    int FFd = -1;
    uint16_t FPort = 0;
    std::atomic<uint16_t> FPeerPort{0};
    std::atomic<bool> FStop{false};
    std::atomic<uint64_t> FDone{0};
    int64_t FStamp = 0, FReceived = 0, FSending = 0;
    std::thread FThread;
};

// One a second (gapNs 1e9) or back to back (gapNs 0); the requester polls between.
std::vector<LegTimes> Breakdown(WarmTo warmTo, int count, int64_t gapNs) {
    const bool warm = warmTo != WarmTo::Nowhere;
    StampedEcho echo(warmTo);
    std::vector<LegTimes> legs;
    OnCpu(Roles.requester, [&] {
        uint16_t port = 0;
        const int fd = OpenSocket(port);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        const sockaddr_in destination = Loopback(echo.FPort);
        // Across reuses the responder's address, so the empty datagrams land in its queue, where
        // the 5-byte test skips them.
        const sockaddr_in self = warmTo == WarmTo::Across ? destination : Loopback(port);
        echo.FPeerPort = port;
        uint8_t packet[5] = {PingRequest, 0, 0, 0, 0};
        int64_t lastWarm = NowNs();
        // Sends count + 1 requests because the result of the first is thrown away below.
        for (int i = 0; i <= count; ++i) {
            const int64_t due = NowNs() + gapNs;
            uint8_t answer[5];
            ssize_t got = 0;
            // With a gap of 0 this is normally skipped at once. Otherwise it keeps receiving,
            // which keeps the loop polling and removes late replies and the warming datagrams from
            // the queue.
            while (NowNs() < due) {
                ReceiveStamped(fd, answer, sizeof answer, nullptr, got);
                if (warm && NowNs() - lastWarm >= WarmPeriodNs) {
                    SendEmpty(fd, self);
                    lastWarm = NowNs();
                }
            }
            if (warm) {
                SendEmpty(fd, self);
                lastWarm = NowNs();
            }
            // Must be read before the request goes out. Read afterwards, it could already include
            // this request, and the wait for a change would run to its full 100 ms limit.
            const uint64_t done = echo.FDone.load(std::memory_order_acquire);
            // Only the low byte of the index marks the request: 256 is sent as 0 again. That is
            // enough to tell a reply from those of its recent neighbours.
            packet[1] = static_cast<uint8_t>(i);
            const int64_t sendStart = RealNs();
            ::sendto(fd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof destination);
            const int64_t sendReturn = RealNs();
            const int64_t limit = NowNs() + 100000000;
            int64_t replyStamp = 0, replyRead = 0;
            while (NowNs() < limit) {
                const int64_t stamp = ReceiveStamped(fd, answer, sizeof answer, nullptr, got);
                if (got == 5 && answer[0] == PingReply && answer[1] == packet[1]) {
                    replyRead = RealNs();
                    replyStamp = stamp;
                    break;
                }
            }
            // Waits until the responder has published its stamps for this request; the limit is
            // shared with the reply loop, so both together take at most about 100 ms.
            while (echo.FDone.load(std::memory_order_acquire) == done && NowNs() < limit) {
            }
            if (replyRead == 0 || i == 0) continue;  // the first follows no gap
            // Nanoseconds become microseconds. The legs do not add up to the total: with send
            // start 0, request stamp 3, send return 4, received 5, sending 5.1, reply stamp 8 and
            // read 9, they are 3, 1, 2, 2.9 and 1, and the total is 9. The second leg overlaps the
            // responder's work, and the 0.1 between receive and reply has no column.
            legs.push_back({(echo.FStamp - sendStart) / 1e3, (sendReturn - echo.FStamp) / 1e3,
                            (echo.FReceived - echo.FStamp) / 1e3, (replyStamp - echo.FSending) / 1e3,
                            (replyRead - replyStamp) / 1e3, (replyRead - sendStart) / 1e3});
        }
        ::close(fd);
    });
    return legs;
}

void BreakdownRun(const Settings& settings) {
    std::printf(
        "Where a bare round trip's time goes, medians in us, from software receive stamps"
        " (SO_TIMESTAMPNS)\n(requester CPU %d, responder CPU %d; cold and warm as in the"
        " accuracy run)\n\n",
        Roles.requester, Roles.responder);
    std::printf("  %-22s %10s %10s %10s %10s %10s %8s\n", "", "A send to", "stamp to A", "B poll",
                "B send to", "A poll", "total");
    std::printf("  %-22s %10s %10s %10s %10s %10s %8s\n", "", "B's stamp", "send return", "",
                "A's stamp", "", "");
    struct Row {
        const char* name;
        WarmTo warm;
        int count;
        int64_t gapNs;
    };
    const int slow = settings.breakdownSamples;
    // With 20 samples each 1 Hz row lasts about 21 seconds, as Breakdown sends one request more
    // than asked. The back-to-back rows can afford 5000 because they do not wait.
    const Row rows[] = {{"back to back, cold", WarmTo::Nowhere, 5000, 0},
                        {"1 Hz, cold", WarmTo::Nowhere, slow, 1000000000},
                        {"1 Hz, warmed", WarmTo::Self, slow, 1000000000},
                        {"back to back, warmed", WarmTo::Self, 5000, 0},
                        {"1 Hz, warmed across", WarmTo::Across, slow, 1000000000}};
    for (const Row& row : rows) {
        const std::vector<LegTimes> legs = Breakdown(row.warm, row.count, row.gapNs);
        // Takes a pointer to one field and gathers that field from all requests, so each column is
        // a median of its own and the columns of a row need not come from the same request.
        const auto median = [&](double LegTimes::*field) {
            std::vector<double> values;
            for (const LegTimes& leg : legs) values.push_back(leg.*field);
            return Median(values);
        };
        std::printf("  %-22s %10.2f %10.2f %10.2f %10.2f %10.2f %8.2f  (%zu)\n", row.name,
                    median(&LegTimes::sendToStamp), median(&LegTimes::stampToSendReturn),
                    median(&LegTimes::responderPoll), median(&LegTimes::responderSendToStamp),
                    median(&LegTimes::requesterPoll), median(&LegTimes::total), legs.size());
        std::fflush(stdout);
    }
    std::printf(
        "\n  A send to B's stamp: the requester's sendto until the request is queued on loopback;"
        "\n  stamp to A send return: the rest of that sendto (loopback delivers within it);"
        "\n  B poll: from that stamp until the responder's receive returned with it;"
        "\n  B send to A's stamp: the responder's sendto until the reply is queued;"
        "\n  A poll: from that stamp until the requester's receive returned with it."
        "\n  Warmed across: each side's empty datagrams go to the other side instead of itself,"
        "\n  which the engine cannot do without putting them on the wire; it shows what"
        "\n  warming the own socket alone does not reach.\n");
}

// "10-12,3" becomes 10, 11, 12, 3, in the order written, which is the order of the roles. atoi
// stops at the dash, so it yields the lower end of a range. A range written backwards adds
// nothing, and a part that is not a number reads as 0.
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

// Returns the allowed CPUs among 10 to 14 if there are at least two, so that requester and
// responder can be kept apart. Otherwise it returns the allowed ones, less the lowest when there
// are more than two: 0 to 3 gives 1, 2, 3, while 0 and 1 stay as they are.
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

}  // namespace
}  // namespace ravelto

int main(int argc, char** argv) {
    using namespace ravelto;
    Settings settings;
    // Only the presence of the variable counts, so setting it to 0 also selects a quick run.
    bool quick = std::getenv("RAVELTO_BENCH_QUICK") != nullptr;
    bool accuracy = false, breakdown = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Numbers are raised to a minimum: 4 pairs, which is one full ABBA cycle, 1 accuracy
        // sample and 1 us of warm period. Text that is not a number reads as 0 and so ends up at
        // that minimum. An unknown argument prints the usage and exits with 2 before anything is
        // started.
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
    // Applied after all arguments are read, so its place on the command line does not matter and
    // its pair count replaces one given with --pairs. The accuracy run keeps its sample count.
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
    // Wraps around a short list, which must not be empty: with 2,3 the requester gets 2, the
    // responder 3, the flood senders 2 and 3, and the coordinator 2.
    const auto cpu = [&](size_t role) { return settings.cpus[role % settings.cpus.size()]; };
    Roles = {cpu(0), cpu(1), cpu(2), cpu(3), cpu(4)};
    // Threads started later inherit this affinity and begin on the coordinator's CPU; each moves
    // away when it calls Pin for itself.
    Pin(Roles.coordinator);

    // These set-up calls come before any Engine is made. The engines are all local to the runners
    // below, so their threads have ended by the time WinsockStop and Finalize are called.
    UnitTiming_version_0_7::Initialize();
    UnitPingData::Initialize();
    WinsockStart();
    // When both modes are given, the accuracy run wins. In either mode --only has no effect.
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
        // An empty name selects every part. The comparison is exact, so a misspelt name runs none
        // of them and the program still ends with 0.
        const auto wanted = [&](const char* part) { return only.empty() || only == part; };
        if (wanted("latency")) ResponderLatency(settings);
        if (wanted("throughput")) ResponderThroughput(settings);
        if (wanted("idle")) IdlePass(settings);
        if (wanted("cpu")) IdleProcessorUse(settings);
    }
    WinsockStop();
    UnitPingData::Finalize();
    return 0;
}
