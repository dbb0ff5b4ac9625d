// SPDX-License-Identifier: MIT
// A real full path: two network namespaces of the test's own joined by a veth
// pair, the way to the requester held back by a slow token bucket, so that the
// answers pile up in the queue and fill the engine's send buffer, as on a slow
// link. Loopback alone cannot show this: it drops a datagram for a full receive
// queue and never holds the sender. Needs root; skipped without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/NetworkNamespaces.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

int BoundSocket(uint32_t address, uint16_t& port) {
    const int fd = test::BoundLoopbackSocket(SOCK_DGRAM | SOCK_NONBLOCK, ntohl(address));
    port = test::LocalPortOf(fd);
    return fd;
}

TEST(PingTestFullPath, WithAnIdleWaitAFullSendBufferNeitherHoldsBackRequestsNorStop) {
    test::TNamespacePair pair({.A4 = "10.231.0.1", .B4 = "10.231.0.2"});
    if (!pair.Ready) GTEST_SKIP() << "no network namespaces here";
    test::TNamespaceThread engineSide(pair.A), peerSide(pair.B);
    ASSERT_TRUE(engineSide.Entered() && peerSide.Entered());
    const uint32_t engineAddress = ::inet_addr("10.231.0.1"),
                   peerAddress = ::inet_addr("10.231.0.2");
    // About 20 answers a second get through; the queue keeps everything else.
    if (!test::Shell("ip netns exec " + pair.A + " tc qdisc add dev " + pair.LinkA +
                     " root tbf rate 8kbit burst 1600 limit 50000000"))
        GTEST_SKIP() << "no token bucket queue here";

    UnitTiming_version_0_7::Initialize();
    const bool createdPingData = PingData == nullptr;
    if (createdPingData) UnitPingData::Initialize();
    WinsockStart();

    // The engine's own requests go to a destination on its side's loopback,
    // which the slow queue does not touch.
    int destination = -1;
    uint16_t destinationPort = 0;
    std::atomic<uint16_t> enginePort{0};
    // Every request the engine tried to send: with the send buffer full of answers
    // a request cannot go either, but it is tried on time.
    std::mutex stampsMutex;
    std::vector<uint32_t> stamps;
    std::optional<TpingTest> test;
    engineSide.Run([&] {
        destination = BoundSocket(htonl(INADDR_LOOPBACK), destinationPort);
        test.emplace();
        test->SetOptions({.IdleWaitMs = 10});
        test->OnRequestSent = [&](TpingTest*, uint32_t stamp, bool) {
            std::lock_guard<std::mutex> guard(stampsMutex);
            stamps.push_back(stamp);
        };
        test->OnTestStarted = [&](TObject*) {
            enginePort = static_cast<uint16_t>(std::stoi(test->UDPSocket().InterfacePort()));
        };
        test->UDPSocket().SetDestAddress("127.0.0.1");
        test->UDPSocket().SetDestPort(std::to_string(destinationPort));
        test->Resume();  // the ping thread starts in this namespace
    });
    const auto started = SteadyClock::now();
    while (enginePort.load() == 0 && SteadyClock::now() - started < 3s)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(enginePort.load(), 0);

    // A requester that sends far more than the slow way back can carry.
    int peer = -1;
    std::atomic<bool> flooding{true};
    std::thread flood;
    peerSide.Run([&] {
        uint16_t unused = 0;
        peer = BoundSocket(peerAddress, unused);
        flood = std::thread([&, peer] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = engineAddress;
            to.sin_port = htons(enginePort.load());
            const uint8_t request[5] = {PingRequest, 1, 2, 3, 4};
            for (int i = 0; i < 40000 && flooding.load(); ++i) {
                ::sendto(peer, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
                if (i % 20 == 19) std::this_thread::sleep_for(1ms);
            }
        });
    });

    // Three requests: two gaps, each with the send buffer full throughout.
    const auto tried = [&] {
        std::lock_guard<std::mutex> guard(stampsMutex);
        return stamps.size();
    };
    const auto end = SteadyClock::now() + 4s;
    while (tried() < 3 && SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
    const auto stopStart = SteadyClock::now();
    test->Terminate();
    const auto stopLimit = stopStart + 3s;
    while (!test->Finished() && SteadyClock::now() < stopLimit) std::this_thread::sleep_for(1ms);
    const auto stopTook = SteadyClock::now() - stopStart;
    const bool finished = test->Finished();
    // A send blocked in the kernel ends once the queue that holds its buffer goes.
    test::Shell("ip -n " + pair.A + " link del " + pair.LinkA);
    flooding = false;
    flood.join();
    test.reset();
    ::close(destination);
    ::close(peer);
    WinsockStop();
    if (createdPingData) UnitPingData::Finalize();

    ASSERT_GE(stamps.size(), 3u) << "requests held back by answers to a full path";
    for (size_t i = 1; i < 3; ++i)
        EXPECT_LT(TimingDifference(stamps[i - 1], stamps[i]), 1100000) << "gap " << i;
    EXPECT_TRUE(finished);
    EXPECT_LT(stopTook, 500ms) << "Stop waited for a blocked send";
}

}  // namespace
}  // namespace ravelto
