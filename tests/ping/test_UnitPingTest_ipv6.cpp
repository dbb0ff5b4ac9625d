// SPDX-License-Identifier: MIT
// The single-target test over IPv6 on ::1: a pinger of either family against
// one dual-stack responder, the same 5-byte datagram, replies from the address
// a request came to, and warming datagrams that stay on this host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;

class PingTestIpv6 : public ::testing::Test {
  protected:
    void SetUp() override {
        UnitTiming_version_0_7::Initialize();
        if (PingData == nullptr) UnitPingData::Initialize();
        WinsockStart();
    }
    void TearDown() override { WinsockStop(); }
};

// Started, with its bound port known once its socket is open.
struct TRunning {
    explicit TRunning(TpingTest& Test) : Test(Test) {
        Test.OnTestStarted = [this](TObject*) {
            Port.store(static_cast<uint16_t>(std::stoi(this->Test.UDPSocket().InterfacePort())));
        };
        Test.Resume();
        for (auto End = std::chrono::steady_clock::now() + 2s;
             Port.load() == 0 && !Test.Finished() && std::chrono::steady_clock::now() < End;)
            std::this_thread::sleep_for(1ms);
    }
    TpingTest& Test;
    std::atomic<uint16_t> Port{0};
};

// What one pinger heard, under a lock: the peers its replies came from.
struct TReplies {
    std::mutex Lock;
    std::vector<TEndpoint> From;
    std::vector<TEndpoint> Taken() {
        std::lock_guard Guard(Lock);
        return From;
    }
};

TpingOptions Responding() {
    TpingOptions Options;
    Options.RespondOnly = true;
    Options.AnswerOnlyUnicast = true;
    Options.ReplyFromArrivalAddress = true;
    Options.KernelArrivalTime = true;
    return Options;
}

TEST_F(PingTestIpv6, ADualStackResponderAnswersPingersOfBothFamiliesOnOnePort) {
    TpingTest Responder;
    Responder.SetOptions(Responding());
    Responder.UDPSocket().Family().Set(AF_INET6);
    Responder.UDPSocket().Family().SetDualStack(true);
    Responder.UDPSocket().SetInterfacePort("0");
    std::atomic<int> Answered{0};
    std::mutex AnsweredLock;
    std::vector<TEndpoint> AnsweredTo;
    Responder.OnRequestAnswered = [&](TpingTest*, const TEndpoint& Peer, bool Sent) {
        std::lock_guard Guard(AnsweredLock);
        if (Sent) AnsweredTo.push_back(Peer);
        ++Answered;
    };
    TRunning Running(Responder);
    ASSERT_NE(Running.Port.load(), 0) << "the dual-stack responder did not open";

    struct TRow {
        const char* Name;
        int Family;
        const char* Destination;
        std::string Source;  // the reply's source as written
    };
    const uint16_t Port = Running.Port.load();
    const TRow Rows[] = {
        {"IPv6", AF_INET6, "::1", "[::1]:" + std::to_string(Port)},
        {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1:" + std::to_string(Port)},
        // Answered from the loopback address it was sent to, not from 127.0.0.1.
        {"IPv4 to another address", AF_INET, "127.0.0.9", "127.0.0.9:" + std::to_string(Port)},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TReplies Replies;
        uint64_t StampsMissing = 0;
        {
            TpingTest Pinger;
            Pinger.UDPSocket().Family().Set(Row.Family);
            Pinger.UDPSocket().SetDestAddress(Row.Destination);
            Pinger.UDPSocket().SetDestPort_uint16(Port);
            TpingOptions Options;
            Options.KernelArrivalTime = true;
            Pinger.SetOptions(Options);
            Pinger.OnReplyMeasured = [&Replies](TpingTest*, uint32_t, uint32_t,
                                                const TEndpoint& From) {
                std::lock_guard Guard(Replies.Lock);
                Replies.From.push_back(From);
            };
            TRunning Pinging(Pinger);
            for (auto End = std::chrono::steady_clock::now() + 3s;
                 Replies.Taken().empty() && std::chrono::steady_clock::now() < End;)
                std::this_thread::sleep_for(5ms);
            // The kernel stamps the arrival in either family.
            StampsMissing = Pinger.ArrivalStampsMissing();
        }
        EXPECT_EQ(StampsMissing, 0u);
        const auto From = Replies.Taken();
        ASSERT_FALSE(From.empty());
        EXPECT_EQ(From[0].Text(), Row.Source);
    }
    std::lock_guard Guard(AnsweredLock);
    ASSERT_GE(AnsweredTo.size(), 3u);
    EXPECT_TRUE(AnsweredTo[0].IsV6());
    EXPECT_TRUE(AnsweredTo.back().IsV4()) << "an IPv4 peer is named as IPv4 on a dual-stack socket";
}

// Warming datagrams go to this socket's own address on this host: ::1 for a
// socket bound to every address, its own address where that is this host's,
// none where it is a group.
TEST_F(PingTestIpv6, WarmingGoesToTheSocketsOwnIpv6AddressOnThisHost) {
    struct TRow {
        const char* Bound;
        bool DualStack;
        const char* Warmed;  // "" for none
    };
    const TRow Rows[] = {
        {"", false, "::1"},
        {"", true, "::1"},
        {"::1", false, "::1"},
        {"::ffff:127.0.0.1", true, "127.0.0.1"},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(std::string("bound to \"") + Row.Bound + "\"");
        TpingTest Test;
        TpingOptions Options;
        Options.RespondOnly = true;
        Options.WarmPaths = true;
        Test.SetOptions(Options);
        Test.UDPSocket().Family().Set(AF_INET6);
        Test.UDPSocket().Family().SetDualStack(Row.DualStack);
        Test.UDPSocket().SetInterfaceAddress(Row.Bound);
        Test.UDPSocket().SetInterfacePort("0");
        std::atomic<bool> Seen{false};
        TEndpoint Warm;
        Test.OnTestStarted = [&](TObject*) {
            Warm = Test.WarmEndpoint();
            Seen = true;
        };
        Test.Resume();
        for (auto End = std::chrono::steady_clock::now() + 2s;
             !Seen.load() && std::chrono::steady_clock::now() < End;)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(Seen.load());
        EXPECT_EQ(Warm.AddressText(), Row.Warmed);
        EXPECT_NE(Warm.Port(), 0);
    }
}

// A dual-stack responder that warms by ::1 warms the IPv6 path while the IPv4
// requests it answers leave by the IPv4 one: with WarmByArrival it warms by the
// address and family the latest request came to.
TEST_F(PingTestIpv6, AResponderWarmsByTheAddressTheLatestRequestCameTo) {
    struct TRow {
        const char* Name;
        bool ByArrival;
        std::vector<std::pair<int, const char*>> Requests;  // family and destination, in order
        const char* Warmed;
    };
    const TRow Rows[] = {
        {"IPv4 by arrival", true, {{AF_INET, "127.0.0.1"}}, "127.0.0.1"},
        {"IPv4 to another address", true, {{AF_INET, "127.0.0.9"}}, "127.0.0.9"},
        {"IPv6 by arrival", true, {{AF_INET6, "::1"}}, "::1"},
        {"the latest of both", true, {{AF_INET6, "::1"}, {AF_INET, "127.0.0.9"}}, "127.0.0.9"},
        {"by the bound address", false, {{AF_INET, "127.0.0.1"}}, "::1"},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TpingTest Responder;
        TpingOptions Options = Responding();
        Options.WarmPaths = true;
        Options.WarmByArrival = Row.ByArrival;
        Responder.SetOptions(Options);
        Responder.UDPSocket().Family().Set(AF_INET6);
        Responder.UDPSocket().Family().SetDualStack(true);
        Responder.UDPSocket().SetInterfacePort("0");
        std::atomic<int> Answered{0};
        Responder.OnRequestAnswered = [&](TpingTest*, const TEndpoint&, bool) { ++Answered; };
        TRunning Running(Responder);
        ASSERT_NE(Running.Port.load(), 0);
        int Sent = 0;
        for (const auto& [Family, Destination] : Row.Requests) {
            const int Fd = ::socket(Family, SOCK_DGRAM, 0);
            ASSERT_GE(Fd, 0);
            const uint8_t Request[5] = {PingRequest, 1, 2, 3, 4};
            if (Family == AF_INET) {
                sockaddr_in To{};
                To.sin_family = AF_INET;
                To.sin_port = htons(Running.Port.load());
                ::inet_pton(AF_INET, Destination, &To.sin_addr);
                ::sendto(Fd, Request, sizeof Request, 0, reinterpret_cast<sockaddr*>(&To),
                         sizeof To);
            } else {
                sockaddr_in6 To{};
                To.sin6_family = AF_INET6;
                To.sin6_port = htons(Running.Port.load());
                ::inet_pton(AF_INET6, Destination, &To.sin6_addr);
                ::sendto(Fd, Request, sizeof Request, 0, reinterpret_cast<sockaddr*>(&To),
                         sizeof To);
            }
            ++Sent;
            pollfd Entry{Fd, POLLIN, 0};
            EXPECT_EQ(::poll(&Entry, 1, 3000), 1) << "no answer from " << Destination;
            ::close(Fd);
            for (auto End = std::chrono::steady_clock::now() + 2s;
                 Answered.load() < Sent && std::chrono::steady_clock::now() < End;)
                std::this_thread::sleep_for(1ms);
        }
        // Warmed a little by the new address before it stops, as a read after the end must be.
        std::this_thread::sleep_for(5ms);
        Responder.Terminate();
        Responder.WaitFor();
        EXPECT_EQ(Responder.WarmEndpoint().AddressText(), Row.Warmed);
        EXPECT_EQ(Responder.WarmEndpoint().Port(), Running.Port.load());
    }
}

}  // namespace
}  // namespace ravelto
