// SPDX-License-Identifier: MIT
#include "Loops.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ravelto::bench {

// Supplies the sockets, echo loops and pingers that the measurements share, for both the bare and
// the engine side. A responder from MakeResponder runs on its own thread, pinned to a CPU, and
// MeasureLatency drives a BarePinger against a port. Both kinds of responder record processor use
// on their own thread, and Stop joins that thread before returning the figure.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    record.sin_port = htons(port);
    return record;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back in network
// order. The socket is non-blocking, so a plain recv on it returns at once when nothing is queued.
int OpenSocket(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in record = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&record), sizeof record);
    socklen_t length = sizeof record;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&record), &length);
    port = ntohs(record.sin_port);
    return fd;
}

void SendWarm(int fd, const sockaddr_in& to) {
    const uint8_t byte = 0;
    ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void EnableReceiveStamps(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// Returns 0 both when nothing was received and when a datagram carried no stamp; count tells them
// apart, being negative in the first case. The source may be null.
int64_t ReceiveStamped(int fd, uint8_t* buffer, size_t size, sockaddr_in* source, ssize_t& count) {
    iovec vector{buffer, size};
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
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            // Nanoseconds on the real-time clock: 2 s and 5 ns become 2000000005.
            return static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    return 0;
}

BareEcho::BareEcho(int cpu, bool warm, bool blocking) : FWarm(warm), FBlocking(blocking) {
    FFd = OpenSocket(FPort);
    FThread = std::thread([this, cpu] {
        Pin(cpu);
        // Taken after pinning, so the usage covers the loop and not the thread's start.
        const ThreadUsage start = ThreadUsage::Now();
        Run();
        FUsage = ThreadUsage::Now().Since(start);
    });
}

BareEcho::~BareEcho() {
    Stop();
    ::close(FFd);
}

// Can be called again, as the destructor does: the second call finds nothing to join and returns
// the same usage. FUsage is written by the thread, so it is read after the join.
ThreadUsage BareEcho::Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return FUsage;
}

void BareEcho::Run() {
    uint8_t buffer[5];
    sockaddr_in source{};
    int64_t lastWarm = NowNs();
    while (!FStop.load(std::memory_order_relaxed)) {
        socklen_t length = sizeof source;
        // MSG_TRUNC makes the call return the datagram's real length, so a longer one cut to the
        // 5-byte buffer is not mistaken for a request.
        const ssize_t count = ::recvfrom(FFd, buffer, sizeof buffer, MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&source), &length);
        if (count == 5 && buffer[0] == PingRequest) {
            buffer[0] = PingReply;
            ::sendto(FFd, buffer, 5, 0, reinterpret_cast<sockaddr*>(&source), length);
        }
        const int64_t now = NowNs();
        if (FWarm && now - lastWarm >= WarmPeriodNs) {
            // A peer port of 0 means none was set, and the socket then warms itself.
            const uint16_t peer = FPeerPort.load(std::memory_order_relaxed);
            SendWarm(FFd, Loopback(peer ? peer : FPort));
            lastWarm = now;
        }
        // Sleeps after a receive that found nothing, so queued requests are all answered first.
        // The wait is cut to the time left until the next warming: with 3 ms left and a longer
        // idle wait, it sleeps 3 ms, and if warming is overdue it does not sleep. A stop request
        // is noticed when the wait ends.
        if (FBlocking && count < 0) {
            int64_t waitNs = IdleWaitMilliseconds * 1000000LL;
            if (FWarm) waitNs = std::min(waitNs, lastWarm + WarmPeriodNs - NowNs());
            if (waitNs > 0) {
                pollfd entry{FFd, POLLIN, 0};
                // ppoll takes nanoseconds, so a remainder below a millisecond is kept: 2.5 ms is 0
                // s and 2500000 ns.
                const timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                                       waitNs % 1000000000};
                ::ppoll(&entry, 1, &timeout, nullptr);
            }
        }
    }
}

// A destination of 0 makes the engine a responder. The handlers and options are all in place
// before Resume starts the thread, and the constructor returns once the port is known.
Engine::Engine(EngineOptions options) {
    FTest.OnTestStarted = [this, cpu = options.cpu](TObject*) {
        Pin(cpu);
        FStart = ThreadUsage::Now();
        // Stored last, because a nonzero port is the sign the constructor waits for.
        FPort = static_cast<uint16_t>(std::stoi(FTest.UDPSocket().InterfacePort()));
    };
    FTest.OnTestStopped = [this](TObject*) { FUsage = ThreadUsage::Now().Since(FStart); };
    if (options.onRoundTrip)
        FTest.OnReplyMeasured = [report = options.onRoundTrip](
                                    TpingTest*, uint32_t, uint32_t roundTrip, const TEndpoint&) {
            report(roundTrip);
        };
    TpingOptions engineOptions;
    engineOptions.RespondOnly = options.destination == 0;
    engineOptions.WarmPaths = options.warm;
    engineOptions.IdleWaitMs = options.idleWait;
    engineOptions.KernelArrivalTime = options.kernelArrival;
    if (options.warmNear) {
        engineOptions.WarmAheadMs = WarmAheadMilliseconds;
        engineOptions.WarmAfterRequestMs = WarmAfterRequestMilliseconds;
        if (options.destination != 0) engineOptions.RequestIntervalUs = 1000000;
    }
    FTest.SetOptions(engineOptions);
    FTest.UDPSocket().SetDestAddress("127.0.0.1");
    FTest.UDPSocket().SetDestPort(std::to_string(options.destination ? options.destination : 9));
    FTest.UDPSocket().SetInterfacePort("0");
    FTest.Resume();
    // Waits up to 2 s for the port, checking every 100 us; without one the whole process exits
    // with status 1.
    const int64_t end = NowNs() + 2000000000;
    while (FPort.load() == 0 && NowNs() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (FPort.load() == 0) {
        std::fprintf(stderr, "the ping thread did not start\n");
        std::exit(1);
    }
}

Engine::~Engine() {
    Stop();
}

// FStopped keeps the destructor from ending the thread twice. The stop handler writes FUsage, so
// it is read after WaitFor.
ThreadUsage Engine::Stop() {
    if (!FStopped) {
        FTest.Terminate();
        FTest.WaitFor();
        FStopped = true;
    }
    return FUsage;
}

BarePinger::BarePinger(bool kernelStamps) : FKernelStamps(kernelStamps) {
    FFd = OpenSocket(FPort);
    if (kernelStamps) EnableReceiveStamps(FFd);
}

BarePinger::~BarePinger() {
    ::close(FFd);
}

// Returns microseconds, or -1 if no matching reply comes within 100 ms.
double BarePinger::Ping(uint16_t target) {
    const sockaddr_in record = Loopback(target);
    const uint32_t stamp = ++FSequence;
    // The sequence number goes out low byte first, so 258 becomes 2, 1, 0, 0. Comparing all four
    // bytes rejects late replies to earlier pings.
    uint8_t packet[5] = {PingRequest, static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
                         static_cast<uint8_t>(stamp >> 16), static_cast<uint8_t>(stamp >> 24)};
    const int64_t start = NowNs();
    ::sendto(FFd, packet, 5, 0, reinterpret_cast<const sockaddr*>(&record), sizeof record);
    uint8_t answer[5];
    while (NowNs() - start < 100000000) {
        if (!FKernelStamps) {
            if (::recv(FFd, answer, sizeof answer, MSG_TRUNC) == 5 && answer[0] == PingReply &&
                std::memcmp(answer + 1, packet + 1, 4) == 0)
                return static_cast<double>(NowNs() - start) / 1000.0;
            continue;
        }
        ssize_t count = 0;
        const int64_t arrived = ReceiveStamped(FFd, answer, sizeof answer, nullptr, count);
        if (count != 5 || answer[0] != PingReply || std::memcmp(answer + 1, packet + 1, 4) != 0)
            continue;
        // As the engine does: the stamp's age on the real-time clock, taken off
        // a monotonic reading; the clock read where the age makes no sense.
        const int64_t now = NowNs();
        // A missing stamp gives -1 and so takes the fallback below, as does an age longer than the
        // whole round trip. With start at 1000000, now at 1050000 and a stamp 8000 ns old, the
        // result is 42 us instead of 50.
        const int64_t age = arrived ? RealNs() - arrived : -1;
        if (age < 0 || age > now - start) {
            ++FStampsNotUsed;
            return static_cast<double>(now - start) / 1000.0;
        }
        return static_cast<double>(now - age - start) / 1000.0;
    }
    return -1;
}

Latency MeasureLatency(BarePinger& pinger, uint16_t target, int samples, int64_t intervalNs) {
    Latency result;
    result.times.reserve(static_cast<size_t>(samples));
    int64_t next = NowNs();
    for (int i = 0; i < samples; ++i) {
        if (intervalNs > 0) {
            while (NowNs() < next) {
            }
            // Advances from the schedule, not from the current time, so a slow ping does not shift
            // later ones; after an overrun the next pings go out at once until the schedule is
            // caught up.
            next += intervalNs;
        }
        const double rtt = pinger.Ping(target);
        // Lost pings are counted apart and do not enter the median or the percentile.
        if (rtt < 0)
            ++result.lost;
        else
            result.times.push_back(rtt);
    }
    result.median = Median(result.times);
    result.p99 = Percentile(result.times, 0.99);
    return result;
}

// The bare kinds differ in whether they sleep when idle, the engine kinds in their idle wait.
// warmNear reaches the engine kinds alone.
std::unique_ptr<Responder> MakeResponder(ResponderKind kind, bool warm, bool warmNear) {
    switch (kind) {
        case ResponderKind::BarePoll:
            return std::make_unique<BareEcho>(Roles.responder, warm);
        case ResponderKind::BareBlock:
            return std::make_unique<BareEcho>(Roles.responder, warm, true);
        case ResponderKind::EngineSpin:
            return std::make_unique<Engine>(
                EngineOptions{0, warm, 0, Roles.responder, {}, false, warmNear});
        case ResponderKind::EngineWait:
            return std::make_unique<Engine>(
                EngineOptions{0, warm, IdleWaitMilliseconds, Roles.responder, {}, false, warmNear});
    }
    return nullptr;
}

}  // namespace ravelto::bench
