// SPDX-License-Identifier: MIT
// A front end's say over which requests the engine answers: asked before each
// answer with the request's source, and a refusal leaves it unanswered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;

class PingTestAnswerAdmit : public ::testing::Test {
  protected:
    void SetUp() override {
        UnitTiming_version_0_7::Initialize();
        if (PingData == nullptr) UnitPingData::Initialize();
        WinsockStart();
    }
    void TearDown() override { WinsockStop(); }
};

// Whether a request from Source to the responder on 127.0.0.1:Port drew a reply.
bool Answered(const char* Source, uint16_t Port) {
    const int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in From{};
    From.sin_family = AF_INET;
    ::inet_pton(AF_INET, Source, &From.sin_addr);
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&From), sizeof From) != 0) {
        if (Fd >= 0) ::close(Fd);
        ADD_FAILURE() << "cannot send from " << Source;
        return false;
    }
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(Port);
    ::inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
    const uint8_t Request[5] = {PingRequest, 1, 2, 3, 4};
    ::sendto(Fd, Request, sizeof Request, 0, reinterpret_cast<sockaddr*>(&To), sizeof To);
    pollfd Entry{Fd, POLLIN, 0};
    const bool Replied = ::poll(&Entry, 1, 300) == 1;
    ::close(Fd);
    return Replied;
}

TEST_F(PingTestAnswerAdmit, ARefusedSourceIsLeftUnansweredAndTheOthersAreAnswered) {
    TpingTest Responder;
    TpingOptions Options;
    Options.RespondOnly = true;
    Responder.SetOptions(Options);
    Responder.UDPSocket().SetInterfacePort("0");
    std::mutex Lock;
    std::vector<std::string> Asked;
    std::atomic<int> Sent{0};
    Responder.OnAnswerAdmit = [&](TpingTest*, const TEndpoint& Source) {
        std::lock_guard Guard(Lock);
        Asked.push_back(Source.AddressText());
        return Source.AddressText() != "127.0.0.2";
    };
    Responder.OnRequestAnswered = [&](TpingTest*, const TEndpoint&, bool) { ++Sent; };
    std::atomic<uint16_t> Port{0};
    Responder.OnTestStarted = [&](TObject*) {
        Port.store(static_cast<uint16_t>(std::stoi(Responder.UDPSocket().InterfacePort())));
    };
    Responder.Resume();
    for (auto End = std::chrono::steady_clock::now() + 2s;
         Port.load() == 0 && std::chrono::steady_clock::now() < End;)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(Port.load(), 0);

    const struct {
        const char* Source;
        bool Answered;
    } Rows[] = {
        {"127.0.0.1", true}, {"127.0.0.2", false}, {"127.0.0.3", true}, {"127.0.0.2", false}};
    for (const auto& Row : Rows)
        EXPECT_EQ(Answered(Row.Source, Port.load()), Row.Answered) << Row.Source;
    Responder.Terminate();
    Responder.WaitFor();
    EXPECT_EQ(Sent.load(), 2) << "a refused request raised no answer event";
    std::lock_guard Guard(Lock);
    EXPECT_EQ(Asked,
              (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.2"}));
}

}  // namespace
}  // namespace ravelto
