// SPDX-License-Identifier: MIT
// A pass of the ping loop allocates nothing, whether it finds nothing, answers a
// request, stores a round trip, sends its own request or warms its send path. Global operator new
// is replaced for this test program; it counts only on a thread that asks it to, here the ping
// thread between its two events.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/LoopbackSockets.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;

int BoundUdpSocket(uint16_t& Port) {
    const int Fd = test::BoundLoopbackSocket();
    Port = test::LocalPortOf(Fd);
    return Fd;
}

// Waits a bounded time for one datagram of exactly 5 bytes with the given kind.
bool ReceiveKind(int Fd, uint8_t Kind, std::chrono::milliseconds Limit = 1000ms) {
    const auto End = std::chrono::steady_clock::now() + Limit;
    while (std::chrono::steady_clock::now() < End) {
        pollfd Poll{Fd, POLLIN, 0};
        if (::poll(&Poll, 1, 50) != 1) continue;
        uint8_t Data[16];
        const ssize_t Size = ::recv(Fd, Data, sizeof Data, 0);
        if (Size == 5 && Data[0] == Kind) return true;
    }
    return false;
}

struct TAllocationCase {
    const char* Name;
    TpingOptions Options;
};

class PingTestAllocations : public ::testing::TestWithParam<TAllocationCase> {};

TEST_P(PingTestAllocations, NoPassAllocatesWhileAnsweringMeasuringAndRequesting) {
    test::CountedAllocations = 0;
    UnitTiming_version_0_7::Initialize();
    if (PingData == nullptr) UnitPingData::Initialize();
    WinsockStart();

    // The instance's own requests go to Peer, which answers them by hand.
    uint16_t PeerPort = 0;
    const int Peer = BoundUdpSocket(PeerPort);
    uint16_t StrangerPort = 0;
    const int Stranger = BoundUdpSocket(StrangerPort);

    std::atomic<uint16_t> InstancePort{0};
    long AllocationsOnPingThread = -1;
    {
        TpingTest Test;
        Test.SetOptions(GetParam().Options);
        Test.OnTestStarted = [&](TObject*) {
            InstancePort = static_cast<uint16_t>(std::stoi(Test.UDPSocket().InterfacePort()));
            test::CountAllocationsOnThisThread = true;
        };
        Test.OnTestStopped = [&](TObject*) {
            delete new int(7);  // proves the counter counts on this thread
            test::CountAllocationsOnThisThread = false;
        };
        Test.UDPSocket().SetDestAddress("127.0.0.1");
        Test.UDPSocket().SetDestPort(std::to_string(PeerPort));
        Test.UDPSocket().SetInterfacePort("0");
        Test.Resume();

        ASSERT_TRUE(ReceiveKind(Peer, PingRequest)) << "the first request never came";
        const auto Port = InstancePort.load();
        sockaddr_in Instance{};
        Instance.sin_family = AF_INET;
        Instance.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Instance.sin_port = htons(Port);
        const auto* To = reinterpret_cast<const sockaddr*>(&Instance);
        for (int Round = 0; Round < 20; ++Round) {
            const uint8_t Request[5] = {PingRequest, 1, 2, 3, 4};
            ::sendto(Stranger, Request, sizeof Request, 0, To, sizeof Instance);
            ASSERT_TRUE(ReceiveKind(Stranger, PingReply)) << "round " << Round;
            const uint8_t Reply[5] = {PingReply, 0, 0, 0, 0};
            ::sendto(Peer, Reply, sizeof Reply, 0, To, sizeof Instance);
        }
        // Long enough for the next one-a-second request to leave as well.
        ASSERT_TRUE(ReceiveKind(Peer, PingRequest, 3000ms)) << "the second request never came";
        Test.Terminate();
        Test.WaitFor();
        AllocationsOnPingThread = test::CountedAllocations.load();
    }
    ::close(Peer);
    ::close(Stranger);
    WinsockStop();

    EXPECT_EQ(AllocationsOnPingThread, 1) << "only the control allocation may be counted";
}

// The window's test, the warm one, the one that reads what the kernel says of each
// arrival (through the message receive and the addressed send), and an idle one.
const TAllocationCase AllocationCases[] = {
    {"Cold", {}},
    {"Warm", {.WarmPaths = true}},
    {"KernelArrival",
     {.WarmPaths = true,
      .KernelArrivalTime = true,
      .ReplyFromArrivalAddress = true,
      .AnswerOnlyUnicast = true}},
    {"IdleWait", {.IdleWaitMs = 10, .WarmPaths = true, .KernelArrivalTime = true}},
};

INSTANTIATE_TEST_SUITE_P(Options, PingTestAllocations, ::testing::ValuesIn(AllocationCases),
                         [](const ::testing::TestParamInfo<TAllocationCase>& Info) {
                             return Info.param.Name;
                         });

}  // namespace
}  // namespace ravelto
