// SPDX-License-Identifier: MIT
// Flood and soak, ten seconds: two instances measure each other on loopback
// while sender threads flood one of them with requests, replies, unknown kinds
// and wrong sizes from many source ports. PingData is one per process, so the
// peer runs in a child process with a PingData of its own; the flooded one is
// watched through a pass-through socket table, and its PingData once the flood
// pauses. Every wait is bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "platform/SocketCalls.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PingDataAccess.h"
#include "timing/UnitTiming_version_0_7.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVELTO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVELTO_SANITIZED 1
#endif
#endif

namespace ravelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The timeline, in milliseconds from the start.
constexpr int FloodFrom = 500;
constexpr int FloodPause = 7500;  // the flood pauses so the flooded side's PingData is readable
constexpr int FloodAgain = 8700;  // and comes back, so both stop under a flood
constexpr int StopAt = 9500;
constexpr int Seconds = 10;

constexpr int SenderThreads = 4;
constexpr int SocketsPerSender = 16;
constexpr uint32_t Foreign = 0x80000000u;  // flood replies store about 2^31 µs

int MillisecondsSince(Clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int OpenDescriptors() {
    int count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(folder);
    }
    return count - 1;  // the one opendir holds
}

// Bytes handed out by malloc and not yet freed, over every arena.
long HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

int BoundSocket(uint16_t port = 0) {
    return test::BoundLoopbackSocket(SOCK_DGRAM | SOCK_NONBLOCK, INADDR_LOOPBACK, port);
}

using test::FreeUdpPort;
using test::LocalPortOf;

uint32_t StampOf(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[1]) | static_cast<uint32_t>(bytes[2]) << 8 |
           static_cast<uint32_t>(bytes[3]) << 16 | static_cast<uint32_t>(bytes[4]) << 24;
}

void PutStamp(uint8_t* bytes, uint32_t stamp) {
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<uint8_t>(stamp >> (8 * i));
}

using test::ReadRoundTrip;
using test::StoreRoundTrip;

// The flooded instance's receives, seen on their way to it: replies from its
// peer are its own test's, and each one is stored (the ping tests show that).
std::atomic<uint16_t> PeerPort{0};
std::array<std::atomic<int>, Seconds + 1> PeerRepliesBySecond{};
std::atomic<int64_t> WatchStart{0};

ssize_t WatchingRecvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                         socklen_t* address_length) {
    const ssize_t result = ::recvfrom(fd, buffer, length, flags, address, address_length);
    if (result == 5 && static_cast<const uint8_t*>(buffer)[0] == PingReply &&
        ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == PeerPort.load()) {
        const auto since = Clock::now().time_since_epoch().count() - WatchStart.load();
        const int second = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::duration(since)).count());
        PeerRepliesBySecond[std::min(second, Seconds)].fetch_add(1);
    }
    return result;
}

struct SenderTally {
    std::array<int, Seconds + 1> AnswersBySecond{};
    long Sent = 0;
    long Strays = 0;  // anything that is not the answer to one of this sender's requests
};

// Requests carry a stamp unique to the sender's socket, so an answer can be
// matched to the socket that asked.
void Flood(int index, Clock::time_point start, uint16_t target, const std::atomic<bool>& done,
           SenderTally& tally) {
    std::mt19937 random(static_cast<uint32_t>(index) * 7919u + 1u);
    std::vector<int> sockets;
    for (int i = 0; i < SocketsPerSender; ++i) sockets.push_back(BoundSocket());
    std::vector<uint32_t> sequence(SocketsPerSender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(target);
    std::vector<uint8_t> data(65507);
    std::vector<uint8_t> in(65536);

    while (!done.load()) {
        const int now = MillisecondsSince(start);
        const bool flooding = (now >= FloodFrom && now < FloodPause) || now >= FloodAgain;
        for (int batch = 0; flooding && batch < 16; ++batch) {
            const int s = static_cast<int>(random() % SocketsPerSender);
            const unsigned mix = random() % 10;
            size_t size = 5;
            for (size_t i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(random());
            if (mix < 4) {
                data[0] = PingRequest;
                PutStamp(data.data(),
                         static_cast<uint32_t>(index << 28 | s << 20) | (sequence[s]++ & 0xFFFFF));
            } else if (mix < 6) {
                data[0] = PingReply;
                PutStamp(data.data(), TimingMicroseconds() + Foreign);
            } else if (mix < 8) {
                data[0] = static_cast<uint8_t>(2 + random() % 254);
            } else if (random() % 200 == 0) {
                size = 65507;
            } else {
                size = random() % 2 ? random() % 5 : 6 + random() % 1500;
                data[0] =
                    static_cast<uint8_t>(random() % 2);  // a request or reply of the wrong size
            }
            if (::sendto(sockets[s], data.data(), size, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) >= 0)
                ++tally.Sent;
        }
        for (int s = 0; s < SocketsPerSender; ++s) {
            ssize_t got;
            while ((got = ::recv(sockets[s], in.data(), in.size(), 0)) >= 0) {
                const bool answer =
                    got == 5 && in[0] == PingReply &&
                    (StampOf(in.data()) >> 20) == static_cast<uint32_t>(index << 8 | s);
                if (!answer) {
                    ++tally.Strays;
                    continue;
                }
                const int second = MillisecondsSince(start) / 1000;
                ++tally.AnswersBySecond[std::min(second, Seconds)];
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    for (int fd : sockets) ::close(fd);
}

struct PeerReport {
    std::vector<std::pair<int, uint32_t>> Stored;  // (ms, round trip) at each change
    int StopMilliseconds = -1;
    bool Exited = false;
};

// The peer, in a child process: its PingData is its own, so every change it
// sees is a round trip of its own test.
[[noreturn]] void RunPeer(int out, Clock::time_point start, uint16_t own, uint16_t target) {
    StoreRoundTrip(0xFFFFFFFFu);
    std::string report;
    {
        TpingTest test;
        test.UDPSocket().SetDestAddress("127.0.0.1");
        test.UDPSocket().SetDestPort(std::to_string(target));
        test.UDPSocket().SetInterfacePort(std::to_string(own));
        test.Resume();
        uint32_t last = 0xFFFFFFFFu;
        while (MillisecondsSince(start) < StopAt) {
            const uint32_t now = ReadRoundTrip();
            if (now != last) {
                report += "rtt " + std::to_string(MillisecondsSince(start)) + " " +
                          std::to_string(now) + "\n";
                last = now;
            }
            std::this_thread::sleep_for(200us);
        }
        const auto stopping = Clock::now();
        test.Terminate();
        test.WaitFor();
        report += "stop " + std::to_string(MillisecondsSince(stopping)) + "\n";
    }
    for (size_t at = 0; at < report.size();) {
        const ssize_t written = ::write(out, report.data() + at, report.size() - at);
        if (written <= 0) break;
        at += static_cast<size_t>(written);
    }
    ::_exit(0);
}

PeerReport CollectPeer(pid_t child, int in) {
    PeerReport result;
    std::string text;
    char buffer[4096];
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        pollfd wait{in, POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    // The pipe closes a moment before the child can be reaped.
    int status = 0;
    pid_t reaped = 0;
    for (const auto limit = Clock::now() + 3s; reaped == 0 && Clock::now() < limit;) {
        reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(10ms);
    }
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        status = -1;
    }
    result.Exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream lines(text);
    std::string word;
    while (lines >> word) {
        if (word == "rtt") {
            int at = 0;
            uint32_t value = 0;
            lines >> at >> value;
            result.Stored.emplace_back(at, value);
        } else if (word == "stop") {
            lines >> result.StopMilliseconds;
        }
    }
    return result;
}

TEST(PingFloodSoak, TheFloodedInstanceAnswersThroughoutAndBothKeepMeasuring) {
    bool createdPingData = false;
    if (PingData == nullptr) {
        UnitPingData::Initialize();
        createdPingData = true;
    }
    UnitTiming_version_0_7::Initialize();
    WinsockStart();
    const int descriptorsBefore = OpenDescriptors();
    const long heapBefore = HeapInUse();

    const uint16_t flooded = FreeUdpPort();
    uint16_t peer = FreeUdpPort();
    while (peer == flooded) peer = FreeUdpPort();
    PeerPort = peer;
    for (auto& count : PeerRepliesBySecond) count = 0;

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const auto start = Clock::now();
    // Forked before any thread of this test exists, so the child has all it needs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        RunPeer(pipeEnds[1], start, peer, flooded);
    }
    ::close(pipeEnds[1]);

    std::array<SenderTally, SenderThreads> tallies{};
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    int stopMilliseconds = -1;
    uint32_t afterFlood = 0;
    {
        TScopedSocketCalls watch(SocketCalls, [] {
            TSocketCalls calls = RealSocketCalls;
            calls.recvfrom = WatchingRecvfrom;
            return calls;
        }());
        WatchStart = start.time_since_epoch().count();
        StoreRoundTrip(0xFFFFFFFFu);

        TpingTest test;
        test.UDPSocket().SetDestAddress("127.0.0.1");
        test.UDPSocket().SetDestPort(std::to_string(peer));
        test.UDPSocket().SetInterfacePort(std::to_string(flooded));
        test.Resume();
        for (int i = 0; i < SenderThreads; ++i)
            senders.emplace_back(Flood, i, start, flooded, std::cref(done), std::ref(tallies[i]));

        // While the flood pauses, the last value stored must be one of its own
        // test's round trips again, not one of the flood's foreign stamps.
        while (MillisecondsSince(start) < FloodPause) std::this_thread::sleep_for(10ms);
        while (MillisecondsSince(start) < FloodAgain - 100) {
            afterFlood = ReadRoundTrip();
            if (afterFlood < 1000000u) break;
            std::this_thread::sleep_for(1ms);
        }

        while (MillisecondsSince(start) < StopAt) std::this_thread::sleep_for(10ms);
        const auto stopping = Clock::now();
        test.Terminate();
        test.WaitFor();
        stopMilliseconds = MillisecondsSince(stopping);
        EXPECT_TRUE(test.Finished());
        done = true;
        for (auto& sender : senders) sender.join();
    }
    const PeerReport peerReport = CollectPeer(child, pipeEnds[0]);
    ::close(pipeEnds[0]);

    // The flooded instance answered requests in every second of the flood and
    // sent nothing that was not an answer to a request.
    long sent = 0;
    for (const SenderTally& tally : tallies) {
        sent += tally.Sent;
        EXPECT_EQ(tally.Strays, 0);
    }
    EXPECT_GT(sent, 10000);
    int answered = 0;
    for (const SenderTally& tally : tallies)
        for (int count : tally.AnswersBySecond) answered += count;
    std::printf("flood: %ld datagrams sent, %d answers, peer stored %zu round trips\n", sent,
                answered, peerReport.Stored.size());
    for (int second = 1; second < Seconds; ++second) {
        int answers = 0;
        for (const SenderTally& tally : tallies) answers += tally.AnswersBySecond[second];
        EXPECT_GT(answers, 0) << "no answers in second " << second;
    }

    // The flooded instance kept receiving its peer's replies, and stored one.
    int secondsWithPeerReplies = 0;
    for (int second = 1; second < FloodPause / 1000; ++second)
        if (PeerRepliesBySecond[second] > 0) ++secondsWithPeerReplies;
    EXPECT_GE(secondsWithPeerReplies, 4);
    EXPECT_LT(afterFlood, 1000000u) << "no round trip of its own after the flood";

    // The peer, answered by the flooded instance, kept storing round trips.
    EXPECT_TRUE(peerReport.Exited);
    int early = 0;
    int late = 0;
    for (const auto& [at, value] : peerReport.Stored) {
        EXPECT_LT(value, 1000000u) << "at " << at << " ms";
        if (at < 4000) ++early;
        if (at >= 4000 && at < FloodPause) ++late;
    }
    EXPECT_GE(early, 2);
    EXPECT_GE(late, 2);

    // Stop is one pass away, flood or none.
    EXPECT_GE(stopMilliseconds, 0);
    EXPECT_LT(stopMilliseconds, 1000);
    EXPECT_GE(peerReport.StopMilliseconds, 0);
    EXPECT_LT(peerReport.StopMilliseconds, 1000);

    WinsockStop();
    if (createdPingData) UnitPingData::Finalize();
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
#ifndef RAVELTO_SANITIZED
    // LeakSanitizer covers the sanitized builds; here, the heap must not have grown.
    const long heapAfter = HeapInUse();
    ASSERT_GE(heapBefore, 0);
    EXPECT_LT(heapAfter - heapBefore, 1L << 20);
#else
    (void)heapBefore;
#endif
}

}  // namespace
}  // namespace ravelto
