// SPDX-License-Identifier: MIT
// Test-only program: runs one test without a window for a given time, then
// prints what it did, one event a line, in milliseconds since it started:
//   start MS          when it started, on the system's monotonic clock
//   request MS        a request left for the test's destination
//   answer MS         a request was answered
//   reply MS          a reply arrived
//   rtt MS STORED SEEN  the round-trip time that the reply stored, in microseconds,
//                     and the one seen here: from the sendto of the request with
//                     the reply's stamp to the recvfrom of the reply (-1: no such request)
//   stopped MS        how long Terminate and WaitFor took
// The socket calls pass through a recording table; the round-trip time is read
// on the ping thread right after the pass that stored it, so none is missed,
// and compared with the round trip of that very datagram as the calls saw it.
//   ravelto_headless DEST_ADDRESS DEST_PORT RECEIVE_PORT SECONDS
#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/EngineModules.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "platform/SocketCalls.h"

namespace ravelto {
namespace {

enum class Kind { Request, Answer, Reply, RoundTrip };

struct Event {
    Kind What;
    int64_t Milliseconds;
    uint32_t RoundTrip;
    int64_t Seen;
};

// The last requests sent: stamp and the time of their sendto, in microseconds.
struct Sent {
    uint32_t Stamp;
    int64_t Micros;
};
constexpr size_t Remembered = 64;
Sent Requests[Remembered];
size_t RequestCount = 0;
int64_t ReplySeen = -1;

// Written by the ping thread only; printed after it has been waited for.
std::vector<Event> Events;
int64_t Start = 0;
bool ReplyPending = false;

int64_t Micros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t Now() {
    return (Micros() - Start) / 1000;
}

void Record(Kind what, uint32_t roundTrip = 0, int64_t seen = -1) {
    if (Events.size() < Events.capacity()) Events.push_back({what, Now(), roundTrip, seen});
}

uint32_t StampOf(const void* buffer) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return static_cast<uint32_t>(bytes[1]) | static_cast<uint32_t>(bytes[2]) << 8 |
           static_cast<uint32_t>(bytes[3]) << 16 | static_cast<uint32_t>(bytes[4]) << 24;
}

ssize_t RecordingSendto(int fd, const void* buffer, size_t length, int flags,
                        const sockaddr* address, socklen_t address_length) {
    if (length == 5 && static_cast<const uint8_t*>(buffer)[0] == PingRequest) {
        Record(Kind::Request);
        Requests[RequestCount++ % Remembered] = {StampOf(buffer), Micros()};
    } else if (length == 5) {
        Record(Kind::Answer);
    }
    return ::sendto(fd, buffer, length, flags, address, address_length);
}

ssize_t RecordingRecvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                          socklen_t* address_length) {
    // The pass that received the last reply has stored its round trip by now.
    if (ReplyPending) {
        PingData->FLock.Enter();
        const uint32_t stored = PingData->RoundTripTime;
        PingData->FLock.Leave();
        Record(Kind::RoundTrip, stored, ReplySeen);
        ReplyPending = false;
    }
    const ssize_t result = ::recvfrom(fd, buffer, length, flags, address, address_length);
    if (result == 5 && static_cast<const uint8_t*>(buffer)[0] == PingReply) {
        const int64_t arrived = Micros();
        Record(Kind::Reply);
        ReplySeen = -1;
        for (size_t i = 0; i < Remembered && i < RequestCount; ++i)
            if (Requests[i].Stamp == StampOf(buffer)) ReplySeen = arrived - Requests[i].Micros;
        ReplyPending = true;
    }
    return result;
}

}  // namespace
}  // namespace ravelto

int main(int argc, char** argv) {
    using namespace ravelto;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DEST_ADDRESS DEST_PORT RECEIVE_PORT SECONDS\n", argv[0]);
        return 2;
    }
    const int seconds = std::atoi(argv[4]);
    Events.reserve(1 << 20);
    Start = Micros();

    InitializeModules(EngineModules);
    TSocketCalls calls = RealSocketCalls;
    calls.sendto = RecordingSendto;
    calls.recvfrom = RecordingRecvfrom;
    TScopedSocketCalls recording(SocketCalls, calls);
    WinsockStart();

    std::atomic<bool> started{false};
    int64_t stopMilliseconds = -1;
    {
        TpingTest test;
        test.OnTestStarted = [&](TObject*) { started = true; };
        test.UDPSocket().SetDestAddress(argv[1]);
        test.UDPSocket().SetDestPort(argv[2]);
        test.UDPSocket().SetInterfacePort(argv[3]);
        test.Resume();
        const int64_t end = Now() + int64_t{seconds} * 1000;
        while (Now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int64_t stopping = Now();
        test.Terminate();
        test.WaitFor();
        stopMilliseconds = Now() - stopping;
    }
    WinsockStop();
    FinalizeModules(EngineModules);
    if (!started) {
        std::fprintf(stderr, "the test did not start (socket not opened)\n");
        return 1;
    }

    static const char* const Names[] = {"request", "answer", "reply", "rtt"};
    std::printf("start %lld\n", static_cast<long long>(Start / 1000));
    for (const Event& event : Events) {
        if (event.What == Kind::RoundTrip)
            std::printf("rtt %lld %u %lld\n", static_cast<long long>(event.Milliseconds),
                        event.RoundTrip, static_cast<long long>(event.Seen));
        else
            std::printf("%s %lld\n", Names[static_cast<int>(event.What)],
                        static_cast<long long>(event.Milliseconds));
    }
    std::printf("stopped %lld\n", static_cast<long long>(stopMilliseconds));
    return 0;
}
