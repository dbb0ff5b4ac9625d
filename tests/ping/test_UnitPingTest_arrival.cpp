// SPDX-License-Identifier: MIT
// Where a reply's round trip ends and where an answer leaves from: the kernel's
// arrival stamp, answers to unicast requests only, the arrival address.
#include "tests/support/PingTestRig.h"

namespace ravelto {
namespace {

using namespace test;

// A plain socket of the test's own that can broadcast on loopback and says
// which address an answer came from.
class AddressedPeer {
  public:
    AddressedPeer() {
        FFd = BoundLoopbackSocket();
        const int on = 1;
        ::setsockopt(FFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    ~AddressedPeer() { ::close(FFd); }
    // The destructor closes the descriptor, so a copy would close it twice; copying is therefore
    // ruled out.
    AddressedPeer(const AddressedPeer&) = delete;
    AddressedPeer& operator=(const AddressedPeer&) = delete;

    // Takes address and port in host order and converts both here, so callers can pass
    // INADDR_LOOPBACK or 0x7F00002A as written.
    void SendTo(uint32_t address, uint16_t port, const Bytes& data) const {
        sockaddr_in record{};
        record.sin_family = AF_INET;
        record.sin_addr.s_addr = htonl(address);
        record.sin_port = htons(port);
        ::sendto(FFd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&record),
                 sizeof record);
    }
    struct Answer {
        Bytes data;
        uint32_t from;  // host order
    };
    // Waits at most limit for one datagram and returns nullopt on a timeout or a failed read.
    // MSG_DONTWAIT keeps the read from blocking should the datagram poll announced be gone. The
    // source address goes back to host order, so it compares directly with what was given to
    // SendTo.
    std::optional<Answer> Receive(std::chrono::milliseconds limit = Deadline) const {
        pollfd entry{FFd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        uint8_t buffer[64];
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t count = ::recvfrom(FFd, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&source), &length);
        if (count < 0) return std::nullopt;
        return Answer{Bytes(buffer, buffer + count), ntohl(source.sin_addr.s_addr)};
    }

  private:
    int FFd = -1;
};

// Runs the same exchange twice on the real clock with the reading of each datagram held up by 200
// ms. The clock read has to include that delay, while the kernel's stamp, taken on arrival, has to
// leave it out.
TEST_F(PingTestThread, KernelArrivalTimeLeavesOutTheTimeTheThreadTookToReadTheReply) {
    // The kernel turns stamping on a moment after the first socket asks; until
    // then it stamps a datagram when it is read. One socket asks first here.
    const int stamping = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(stamping, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    std::this_thread::sleep_for(50ms);
    tap.holdReceiveMs = 200;
    for (const bool kernel : {false, true}) {
        SCOPED_TRACE(kernel ? "kernel arrival time" : "clock read");
        // The marker value shows when this round's reply has been stored, so the previous round's
        // result cannot be taken for it.
        StoreRoundTrip(Sentinel);
        UdpPeer destination;
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.KernelArrivalTime = kernel});
        });
        auto request = destination.Receive();
        ASSERT_TRUE(request);
        // Only the kind byte changes; the stamp goes back as it came, and the round trip is
        // computed from it.
        Bytes reply = request->data;
        reply[0] = PingReply;
        destination.SendTo(request->from, reply);
        ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() != Sentinel; }));
        // The limits are in microseconds: 100000 is half the 200 ms hold, which leaves a slow
        // machine some room, and 200000 is the whole hold.
        if (kernel) {
            EXPECT_LT(ReadRoundTrip(), 100000u) << "the held read counted";
        } else {
            EXPECT_GE(ReadRoundTrip(), 200000u);
        }
        EXPECT_EQ(runner.thread->ArrivalStampsMissing(), 0u);
        EXPECT_EQ(runner.thread->ArrivalStampsRejected(), 0u);
        Stop(runner);
        // Destroys the stopped thread before the next round launches its own; the runner reference
        // must not be used after this.
        FRunners.clear();
    }
    tap.holdReceiveMs = 0;
    ::close(stamping);
}

// The round trip is never negative nor beyond the clock's reading: a stamp that
// disagrees with the clock, or none, leaves the clock read, and is counted.
TEST_F(PingTestThread, AMissingOrImplausibleArrivalStampFallsBackToTheClockReadAndIsCounted) {
    struct Row {
        const char* name;
        int64_t shiftNs;
        bool remove;
        uint64_t missing, rejected;
    };
    // The shifts are one hour either way in nanoseconds, far more than any real delay. The last
    // two columns are the expected counts: an implausible stamp counts as rejected, an absent one
    // as missing, never both.
    const Row rows[] = {
        {"stamp after the clock read (clock stepped back)", 3600 * 1000000000LL, false, 0, 1},
        {"stamp before the request (clock stepped forward)", -3600 * 1000000000LL, false, 0, 1},
        {"no stamp", 0, true, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake clock is installed before the launch and removed only after the thread is
        // stopped and destroyed, so the thread sees a single clock for its whole life.
        FClock.emplace();
        FakeClock::SetMilliseconds(5000);
        StoreRoundTrip(Sentinel);
        tap.shiftStampNs = row.shiftNs;
        tap.removeStamp = row.remove;
        UdpPeer destination;
        Runner& runner = Launch(destination.PortText(), "0", true, [](TpingTest& thread) {
            thread.SetOptions({.KernelArrivalTime = true});
        });
        auto request = NextRequest(destination, runner.port);
        ASSERT_TRUE(request);
        // The request was stamped at 5000000 µs, so moving the clock to 5000250 before the reply
        // is sent makes the fallback result exactly 250.
        FakeClock::SetMicroseconds(5000250);
        Bytes reply = *request;
        reply[0] = PingReply;
        destination.SendTo(runner.port, reply);
        ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() != Sentinel; }));
        EXPECT_EQ(ReadRoundTrip(), 250u);
        EXPECT_EQ(runner.thread->ArrivalStampsMissing(), row.missing);
        EXPECT_EQ(runner.thread->ArrivalStampsRejected(), row.rejected);
        Stop(runner);
        FRunners.clear();
        FClock.reset();
    }
    tap.shiftStampNs = 0;
    tap.removeStamp = false;
}

TEST_F(PingTestThread, AnswerOnlyUnicastLeavesARequestToLoopbacksBroadcastUnanswered) {
    for (const bool onlyUnicast : {false, true}) {
        SCOPED_TRACE(onlyUnicast ? "only unicast" : "every request");
        UdpPeer destination;
        AddressedPeer requester;
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.RespondOnly = true, .AnswerOnlyUnicast = onlyUnicast});
        });
        // The stamps 1 and 2 tell the two requests apart in the answers. The broadcast one goes
        // first, so an answer to it would come ahead of the unicast one's.
        requester.SendTo(0x7FFFFFFFu, runner.port, Datagram(PingRequest, 1));  // 127.255.255.255
        requester.SendTo(INADDR_LOOPBACK, runner.port, Datagram(PingRequest, 2));
        std::vector<uint32_t> answered;
        // With every request answered, the loop ends at the second answer. With unicast only, it
        // ends once 300 ms pass in silence, which is what shows that the broadcast request got no
        // answer.
        while (auto answer = requester.Receive(onlyUnicast ? 300ms : Deadline)) {
            answered.push_back(StampOf(answer->data));
            if (answered.size() == 2) break;
        }
        EXPECT_EQ(answered, (onlyUnicast ? std::vector<uint32_t>{2} : std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(runner.thread->RequestsNotForThisHost(), onlyUnicast ? 1u : 0u);
        Stop(runner);
        FRunners.clear();
    }
}

TEST_F(PingTestThread, ReplyFromArrivalAddressAnswersFromTheAddressTheRequestWasSentTo) {
    for (const bool fromArrival : {false, true}) {
        SCOPED_TRACE(fromArrival ? "from the arrival address" : "the route's choice");
        UdpPeer destination;
        AddressedPeer requester;
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.RespondOnly = true, .ReplyFromArrivalAddress = fromArrival});
        });
        for (const uint32_t to : {0x7F00002Au, 0x7F000001u}) {  // 127.0.0.42, 127.0.0.1
            // The target address doubles as the stamp, so each answer can be matched to the
            // request that caused it.
            requester.SendTo(to, runner.port, Datagram(PingRequest, to));
            auto answer = requester.Receive();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->data, Datagram(PingReply, to));
            EXPECT_EQ(answer->from, fromArrival ? to : 0x7F000001u);
        }
        Stop(runner);
        FRunners.clear();
    }
}

}  // namespace
}  // namespace ravelto
