// SPDX-License-Identifier: MIT
// The front ends' cadence options: requests on a grid of their own interval, a
// limit on their number, and warming only where a request is near. On a
// clock the test sets, with the sends counted at the socket calls.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "platform/PerformanceCounter.h"
#include "platform/SocketCalls.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> Nanoseconds{0};
std::atomic<uint64_t> Polls{0};
std::atomic<uint64_t> WarmSends{0};
std::atomic<uint64_t> Waits{0};  // idle waits in the kernel

bool Frequency(int64_t& Value) {
    Value = 1000000000;
    return true;
}
bool Counter(int64_t& Count) {
    Count = Nanoseconds.load();
    return true;
}

void SetMilliseconds(uint64_t Ms) {
    Nanoseconds = static_cast<int64_t>(Ms * 1000000);
}

TSocketCalls CountingCalls() {
    TSocketCalls Calls = RealSocketCalls;
    Calls.sendto = [](int Fd, const void* Buffer, size_t Length, int Flags, const sockaddr* Address,
                      socklen_t AddressLength) -> ssize_t {
        if (Length == 1) WarmSends.fetch_add(1);
        return RealSocketCalls.sendto(Fd, Buffer, Length, Flags, Address, AddressLength);
    };
    Calls.recvfrom = [](int Fd, void* Buffer, size_t Length, int Flags, sockaddr* Address,
                        socklen_t* AddressLength) -> ssize_t {
        Polls.fetch_add(1);
        return RealSocketCalls.recvfrom(Fd, Buffer, Length, Flags, Address, AddressLength);
    };
    Calls.recvmsg = [](int Fd, msghdr* Message, int Flags) -> ssize_t {
        Polls.fetch_add(1);
        return RealSocketCalls.recvmsg(Fd, Message, Flags);
    };
    // A warming datagram sent from the arrival address goes by sendmsg.
    Calls.sendmsg = [](int Fd, const msghdr* Message, int Flags) -> ssize_t {
        if (Message->msg_iovlen == 1 && Message->msg_iov[0].iov_len == 1) WarmSends.fetch_add(1);
        return RealSocketCalls.sendmsg(Fd, Message, Flags);
    };
    Calls.ppoll = [](pollfd* Fds, nfds_t Count, const timespec* Timeout, const sigset_t* Mask) {
        Waits.fetch_add(1);
        return RealSocketCalls.ppoll(Fds, Count, Timeout, Mask);
    };
    return Calls;
}

// The thread has made at least Count more passes, so it has seen the clock as set.
bool Passes(uint64_t Count = 3) {
    const uint64_t Target = Polls.load() + Count;
    for (int Try = 0; Try < 5000 && Polls.load() < Target; ++Try) std::this_thread::sleep_for(1ms);
    return Polls.load() >= Target;
}

class Peer {
  public:
    Peer() {
        FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in Record{};
        Record.sin_family = AF_INET;
        Record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FFd, reinterpret_cast<sockaddr*>(&Record), sizeof Record);
        socklen_t Length = sizeof Record;
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Record), &Length);
        FPort = ntohs(Record.sin_port);
    }
    ~Peer() { ::close(FFd); }
    uint16_t Port() const { return FPort; }
    // The stamp of the next request, if one comes within Limit.
    std::optional<uint32_t> Request(std::chrono::milliseconds Limit = 5s) const {
        pollfd Entry{FFd, POLLIN, 0};
        if (::poll(&Entry, 1, static_cast<int>(Limit.count())) <= 0) return std::nullopt;
        uint8_t Data[16];
        if (::recv(FFd, Data, sizeof Data, 0) != 5 || Data[0] != PingRequest) return std::nullopt;
        return static_cast<uint32_t>(Data[1]) | static_cast<uint32_t>(Data[2]) << 8 |
               static_cast<uint32_t>(Data[3]) << 16 | static_cast<uint32_t>(Data[4]) << 24;
    }
    // Sends a request to Port and tells whether its answer came back.
    bool Answered(uint16_t Port) const {
        const uint8_t Request[5] = {PingRequest, 7, 0, 0, 0};
        sockaddr_in Record{};
        Record.sin_family = AF_INET;
        Record.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Record.sin_port = htons(Port);
        ::sendto(FFd, Request, sizeof Request, 0, reinterpret_cast<sockaddr*>(&Record),
                 sizeof Record);
        pollfd Entry{FFd, POLLIN, 0};
        uint8_t Data[16];
        return ::poll(&Entry, 1, 5000) > 0 && ::recv(FFd, Data, sizeof Data, 0) == 5 &&
               Data[0] == PingReply && Data[1] == 7;
    }

  private:
    int FFd = -1;
    uint16_t FPort = 0;
};

class PingTestCadence : public ::testing::Test {
  protected:
    void SetUp() override {
        if (PingData == nullptr) {
            UnitPingData::Initialize();
            FCreatedPingData = true;
        }
        SetMilliseconds(0);
        UnitTiming_version_0_7::Initialize();
        WinsockStart();
    }
    void TearDown() override {
        if (FTest) {
            FTest->Terminate();
            FTest->WaitFor();
            FTest.reset();
        }
        WinsockStop();
        FClock.reset();
        UnitTiming_version_0_7::Initialize();
        if (FCreatedPingData) UnitPingData::Finalize();
    }

    // Started at StartMs on the test's clock; returns the bound port.
    uint16_t Start(const TpingOptions& Options, uint16_t DestPort, uint64_t StartMs) {
        SetMilliseconds(StartMs);
        FTest = std::make_unique<TpingTest>();
        std::atomic<uint16_t> Port{0};
        FTest->OnTestStarted = [&](TObject*) {
            Port = static_cast<uint16_t>(std::stoi(FTest->UDPSocket().InterfacePort()));
        };
        FTest->UDPSocket().SetDestAddress("127.0.0.1");
        FTest->UDPSocket().SetDestPort(std::to_string(DestPort));
        FTest->UDPSocket().SetInterfacePort("0");
        FTest->SetOptions(Options);
        FTest->Resume();
        for (int Try = 0; Try < 5000 && Port == 0; ++Try) std::this_thread::sleep_for(1ms);
        EXPECT_NE(Port.load(), 0);
        const uint16_t Bound = Port;
        FTest->OnTestStarted = nullptr;
        return Bound;
    }

    std::optional<TScopedPerformanceCounter> FClock{std::in_place, PerformanceCounter,
                                                    TPerformanceCounter{Frequency, Counter}};
    TScopedSocketCalls FCalls{SocketCalls, CountingCalls()};
    std::unique_ptr<TpingTest> FTest;
    bool FCreatedPingData = false;
};

// A request held up past its slot leaves at once, slots missed entirely are
// skipped, and the grid stays where it was; after the limit the test only answers.
TEST_F(PingTestCadence, RequestsKeepToTheirGridAndStopAtTheLimit) {
    Peer Destination;
    const uint16_t Port =
        Start({.RequestIntervalUs = 250000, .RequestLimit = 4}, Destination.Port(), 10000);
    struct Step {
        uint64_t Ms;
        std::optional<uint32_t> Stamp;  // the request that leaves then, if any
    };
    const Step Steps[] = {
        {10000, 10000000u},    {10249, std::nullopt},
        {10250, 10250000u},    {10900, 10900000u},     // two slots late: at once, one request
        {10999, std::nullopt}, {11000, 11000000u},     // the grid's, not 250 ms after 10.9 s
        {11250, std::nullopt}, {15000, std::nullopt},  // the limit
    };
    for (const Step& Row : Steps) {
        SCOPED_TRACE(Row.Ms);
        SetMilliseconds(Row.Ms);
        ASSERT_TRUE(Passes());
        const auto Got = Destination.Request(Row.Stamp ? 5000ms : 20ms);
        EXPECT_EQ(Got, Row.Stamp);
        ASSERT_TRUE(Passes());
    }
    Peer Requester;
    EXPECT_TRUE(Requester.Answered(Port));
}

// Warming between requests only where one is near: a requester in the last
// WarmAheadMs before its next request, a responder until WarmAfterRequestMs
// after the latest request it heard, none at all before the first.
TEST_F(PingTestCadence, WarmsOnlyWhereARequestIsNear) {
    struct Span {
        uint64_t FromMs, ToMs;  // stepped a millisecond at a time
        bool Warms;
    };
    struct Row {
        const char* Name;
        TpingOptions Options;
        bool RequestAtStart;  // from a peer, at the first step
        std::vector<Span> Spans;
    };
    const Row Rows[] = {
        {"requester",
         {.WarmPaths = true, .RequestIntervalUs = 1000000, .WarmAheadMs = 20},
         false,
         {{5010, 5970, false}, {5981, 5999, true}, {6010, 6500, false}}},
        {"responder",
         {.RespondOnly = true, .WarmPaths = true, .WarmAfterRequestMs = 100},
         true,
         {{5001, 5090, true}, {5110, 5600, false}}},
        {"responder before any request",
         {.RespondOnly = true, .WarmPaths = true, .WarmAfterRequestMs = 100},
         false,
         {{5001, 5300, false}}},
    };
    for (const Row& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        Peer Destination, Requester;
        const uint16_t Port = Start(Row.Options, Destination.Port(), 5000);
        ASSERT_TRUE(Passes());
        if (Row.RequestAtStart) {
            EXPECT_TRUE(Requester.Answered(Port));
        }
        for (const Span& Span : Row.Spans) {
            SCOPED_TRACE(Span.FromMs);
            SetMilliseconds(Span.FromMs);
            ASSERT_TRUE(Passes());
            const uint64_t Before = WarmSends.load();
            for (uint64_t Ms = Span.FromMs + 1; Ms <= Span.ToMs; ++Ms) {
                SetMilliseconds(Ms);
                ASSERT_TRUE(Passes(2));
            }
            const uint64_t Sent = WarmSends.load() - Before;
            if (Span.Warms) {
                EXPECT_GE(Sent, (Span.ToMs - Span.FromMs) / 2);
            } else {
                EXPECT_EQ(Sent, 0u);
            }
        }
        FTest->Terminate();
        FTest->WaitFor();
        FTest.reset();
    }
}

// A waiting responder that has heard a requester's cadence polls instead of
// waiting from a hundredth of the period (at most AnticipateUs) before its next
// request is due until as long after, and warms only then, by the address the
// requests came to; a quiet requester is given three periods.
TEST_F(PingTestCadence, AnAnticipatingResponderPollsAndWarmsOnlyAroundTheRequestsItExpects) {
    for (const bool fromArrival : {false, true}) {
        SCOPED_TRACE(fromArrival ? "answering from the arrival address" : "answering plainly");
        Peer Requester;
        const uint16_t Port = Start({.RespondOnly = true,
                                     .IdleWaitMs = 10,
                                     .WarmPaths = true,
                                     .ReplyFromArrivalAddress = fromArrival,
                                     .AnticipateUs = 1000,
                                     .WarmByArrival = true},
                                    0, 5000);
        ASSERT_TRUE(Passes());
        EXPECT_TRUE(Requester.Answered(Port));
        SetMilliseconds(5100);
        ASSERT_TRUE(Passes());
        EXPECT_TRUE(Requester.Answered(Port));
        struct Moment {
            int64_t Us;
            bool Polls;  // a window: polling without waits, and warming
        };
        // The period is 100 ms, so the windows are a millisecond each side.
        const Moment Moments[] = {
            {5150000, false}, {5198900, false}, {5199000, true},  {5200000, true},
            {5201000, true},  {5201100, false}, {5250000, false}, {5299500, true},
            {5350000, false}, {5400000, true},  {5450000, false}, {5500000, false},
        };
        for (const Moment& At : Moments) {
            SCOPED_TRACE(At.Us);
            const uint64_t Warmed = WarmSends.load();
            Nanoseconds = At.Us * 1000;
            ASSERT_TRUE(Passes());
            const uint64_t Waited = Waits.load();
            ASSERT_TRUE(Passes(20));
            if (At.Polls) {
                EXPECT_EQ(Waits.load(), Waited) << "waited inside a window";
                EXPECT_GE(WarmSends.load() - Warmed, 1u) << "did not warm inside a window";
            } else {
                EXPECT_GE(Waits.load() - Waited, 10u) << "polled outside the windows";
                EXPECT_EQ(WarmSends.load(), Warmed) << "warmed outside the windows";
            }
        }
        FTest->Terminate();
        FTest->WaitFor();
        FTest.reset();
    }
}

}  // namespace
}  // namespace ravelto
