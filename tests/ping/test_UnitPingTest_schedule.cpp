// SPDX-License-Identifier: MIT
// When requests leave: at once, then a thousand milliseconds after the last,
// across the clock's wrap, without a counter, and with an idle wait in the kernel.
#include "tests/support/PingTestRig.h"

namespace ravelto {
namespace {

using namespace test;

TEST_F(PingTestThread, SendsTheFirstRequestAtOnceAndTheNextAfterAThousandMilliseconds) {
    FClock.emplace();
    UdpPeer destination;
    const uint64_t starts[] = {5000, 4294967296ull - 300, 4294967296ull - 1000, 4294967295ull};
    for (const uint64_t start : starts) {
        SCOPED_TRACE(testing::Message() << "start " << start << " ms");
        FakeClock::SetMilliseconds(start);
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText());

        auto first = NextRequest(destination, runner.port);
        ASSERT_TRUE(first);
        EXPECT_EQ(StampOf(*first), static_cast<uint32_t>(start * 1000));
        std::vector<TapEvent> started, sent;
        for (const TapEvent& event : tap.EventsSince(before)) {
            if (event.local != runner.port) continue;
            if (event.what == TapEvent::Started) started.push_back(event);
            if (event.what == TapEvent::Sent) sent.push_back(event);
        }
        ASSERT_EQ(started.size(), 1u);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().polls, started.front().polls + 1) << "not on the first pass";

        for (const uint64_t last : {start, start + 1000}) {
            FakeClock::SetMilliseconds(last + 999);
            ASSERT_TRUE(tap.WaitForPolls(1000));
            EXPECT_FALSE(destination.Receive(5ms)) << "sent before 1000 ms had passed";
            FakeClock::SetMilliseconds(last + 1000);
            auto next = NextRequest(destination, runner.port);
            ASSERT_TRUE(next);
            EXPECT_EQ(StampOf(*next), static_cast<uint32_t>((last + 1000) * 1000));
        }
        Stop(runner);
    }
}

// The next request is timed from the reading after the last send, not on a
// fixed grid, which would send again at once after a late request.
TEST_F(PingTestThread, ALateRequestPutsTheNextOneAThousandMillisecondsAfterIt) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    FakeClock::SetMilliseconds(7500);
    auto late = NextRequest(destination, runner.port);
    ASSERT_TRUE(late);
    EXPECT_EQ(StampOf(*late), 7500000u);
    FakeClock::SetMilliseconds(8499);
    ASSERT_TRUE(tap.WaitForPolls(1000));
    EXPECT_FALSE(destination.Receive(5ms)) << "sent before 1000 ms had passed since 7500 ms";
    FakeClock::SetMilliseconds(8500);
    auto next = NextRequest(destination, runner.port);
    ASSERT_TRUE(next);
    EXPECT_EQ(StampOf(*next), 8500000u);
}

// A pass that handled a datagram still sends the request that has come due: the
// second is up while the pass answers a request (then stores a reply), so the
// request leaves on that very pass, not on a later one without a datagram.
TEST_F(PingTestThread, APassThatHandledADatagramStillSendsTheRequestThatIsDue) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination, requester;
    Runner& runner = Launch(destination.PortText(), "0", true, [](TpingTest& thread) {
        thread.OnRequestAnswered = [](TpingTest*, const TEndpoint&, bool) {
            FakeClock::SetMilliseconds(6000);
        };
        thread.OnReplyMeasured = [](TpingTest*, uint32_t, uint32_t, const TEndpoint&) {
            FakeClock::SetMilliseconds(7000);
        };
    });
    ASSERT_TRUE(NextRequest(destination, runner.port));
    for (const uint8_t kind : {PingRequest, PingReply}) {
        SCOPED_TRACE(kind == PingRequest ? "answered a request" : "stored a reply");
        const size_t before = tap.Events().size();
        requester.SendTo(runner.port, Datagram(kind, 1));
        auto next = NextRequest(destination, runner.port);
        ASSERT_TRUE(next);
        EXPECT_EQ(StampOf(*next), kind == PingRequest ? 6000000u : 7000000u);
        std::optional<uint64_t> handledOn, sentOn;
        for (const TapEvent& event : tap.EventsSince(before)) {
            if (event.local != runner.port) continue;
            if (event.what == TapEvent::Received && event.peer == requester.Port())
                handledOn = event.polls;
            if (event.what == TapEvent::Sent && event.peer == destination.Port())
                sentOn = event.polls;
        }
        ASSERT_TRUE(handledOn && sentOn);
        EXPECT_EQ(*sentOn, *handledOn) << "the request waited for a pass without a datagram";
    }
}

TEST_F(PingTestThread, AStampJustBeforeTheMicrosecondWrapYieldsTheRightRoundTrip) {
    FClock.emplace();
    FakeClock::SetMicroseconds(MicrosecondWrap - 100);
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    auto request = NextRequest(destination, runner.port);
    ASSERT_TRUE(request);
    EXPECT_EQ(StampOf(*request), MicrosecondWrap - 100);

    FakeClock::SetMicroseconds(MicrosecondWrap + 50);
    Bytes reply = *request;
    reply[0] = PingReply;
    destination.SendTo(runner.port, reply);
    EXPECT_TRUE(WaitUntil([] { return ReadRoundTrip() == 150u; })) << ReadRoundTrip();
}

TEST_F(PingTestThread, WithoutACounterOnlyTheFirstRequestIsSent) {
    FClock.emplace(false);
    FakeNanoseconds = 7000000000;  // would be read, were the counter used
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    auto request = NextRequest(destination, runner.port);
    ASSERT_TRUE(request);
    EXPECT_EQ(StampOf(*request), 0u);

    ASSERT_TRUE(tap.WaitForPolls(20000));
    EXPECT_FALSE(destination.Receive(5ms));
    Bytes reply = *request;
    reply[0] = PingReply;
    destination.SendTo(runner.port, reply);
    EXPECT_TRUE(WaitUntil([] { return ReadRoundTrip() == 0u; })) << ReadRoundTrip();
    EXPECT_EQ(FakeCounterReads.load(), 0u);
}

TEST_F(PingTestThread, AnIdleWaitBlocksInTheKernelYetAnswersAndSendsOnTime) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination, requester;
    Runner& runner = Launch(destination.PortText(), "0", true,
                            [](TpingTest& thread) { thread.SetOptions({.IdleWaitMs = 5}); });
    ASSERT_TRUE(NextRequest(destination, runner.port));

    // A polling loop makes many thousands of receive calls in this time.
    const uint64_t polls = tap.polls.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(tap.polls.load() - polls, 200u) << "an idle test still polls";

    requester.SendTo(runner.port, Datagram(PingRequest, 9));
    auto answer = requester.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, Datagram(PingReply, 9));
    FakeClock::SetMilliseconds(6000);
    auto next = NextRequest(destination, runner.port);
    ASSERT_TRUE(next);
    EXPECT_EQ(StampOf(*next), 6000000u);
}

struct Gaps {
    std::vector<int64_t> us;
    int64_t Median() const {
        std::vector<int64_t> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};

// Collects count requests at the destination and the gaps between their stamps.
std::optional<Gaps> RequestGaps(const UdpPeer& destination, int count) {
    Gaps gaps;
    std::optional<uint32_t> last;
    for (int i = 0; i < count; ++i) {
        auto got = destination.Receive(3000ms);
        if (!got || got->data.size() != 5 || got->data[0] != PingRequest) return std::nullopt;
        const uint32_t stamp = StampOf(got->data);
        if (last) gaps.us.push_back(TimingDifference(*last, stamp));
        last = stamp;
    }
    return gaps;
}

// On the real clock: the idle wait ends when the next request, or warming
// datagram, is due, so the cadence is that of a polling test. A wait in whole
// receive timeouts drifts, as the kernel rounds them up to its tick.
TEST_F(PingTestThread, AnIdleWaitKeepsTheRequestCadenceAndTheWarmingPeriod) {
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "warm" : "cold");
        UdpPeer destination;
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.IdleWaitMs = 10, .WarmPaths = warm});
        });
        const uint64_t waitsBefore = tap.waits.load();
        const uint64_t pollsBefore = tap.polls.load();
        const auto start = SteadyClock::now();
        const auto gaps = RequestGaps(destination, 4);
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
                .count();
        ASSERT_TRUE(gaps);
        Stop(runner);
        for (const int64_t gap : gaps->us) {
            EXPECT_GE(gap, 999000) << "a request before its second";
            EXPECT_LE(gap, 1100000);
        }
        // The cadence is kept in whole milliseconds, so where in its millisecond
        // a request leaves varies with the machine's load; a wait that is not
        // cut short when a request is due shows as its 10 ms.
        EXPECT_LE(gaps->Median(), 1005000) << "the idle wait holds requests back";
        EXPECT_GT(tap.waits.load() - waitsBefore, 10u) << "it did not wait in the kernel";
        // Polling makes thousands of receive calls a millisecond's worth apart.
        EXPECT_LT(tap.polls.load() - pollsBefore, static_cast<uint64_t>(8 * elapsedMs + 100));
        if (warm) {
            size_t warmed = 0;
            for (const TapEvent& event : tap.EventsSince(before))
                if (event.what == TapEvent::Sent && event.data.size() == 1) ++warmed;
            // One each millisecond, give or take a loaded machine's wake-ups.
            EXPECT_GE(warmed, static_cast<size_t>(elapsedMs / 2));
            EXPECT_LE(warmed, static_cast<size_t>(elapsedMs + 50));
        }
        FRunners.clear();
    }
}

TEST_F(PingTestThread, AFailingIdleWaitStopsTheTestWhichSaysWhy) {
    UdpPeer destination;
    tap.failWait = true;
    Runner& runner = Launch(destination.PortText(), "0", false,
                            [](TpingTest& thread) { thread.SetOptions({.IdleWaitMs = 10}); });
    ASSERT_TRUE(WaitForFinish(runner)) << "a failing wait turned into polling";
    tap.failWait = false;
    EXPECT_TRUE(runner.thread->Failed());
    EXPECT_EQ(runner.thread->FailureText(), "the test stopped: the idle wait failed");
    EXPECT_EQ(runner.started.load(), 1);
    EXPECT_EQ(runner.stopped.load(), 1);
    EXPECT_EQ(tap.Of(TapEvent::Closed, runner.port.load()).size(), 1u);
}

// Loopback never holds a sender back (a datagram for a full receive queue is
// dropped there), so the tap plays a full path: a send on a blocking socket
// to that peer takes 300 ms, one on a non-blocking socket fails at once.
TEST_F(PingTestThread, WithAnIdleWaitASendToAFullPathNeverBlocksAndRequestsKeepTheirCadence) {
    UdpPeer destination, peer;
    tap.fullPathPort = peer.Port();
    Runner& runner = Launch(destination.PortText(), "0", true,
                            [](TpingTest& thread) { thread.SetOptions({.IdleWaitMs = 10}); });
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int i = 0; flooding.load() && i < 400; ++i) {
            peer.SendTo(runner.port.load(), Datagram(PingRequest, static_cast<uint32_t>(i)));
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto gaps = RequestGaps(destination, 3);
    const auto stopStart = SteadyClock::now();
    Stop(runner);
    const auto stopTook = SteadyClock::now() - stopStart;
    flooding = false;
    flood.join();
    tap.fullPathPort = 0;
    ASSERT_TRUE(gaps);
    for (const int64_t gap : gaps->us) EXPECT_LT(gap, 1100000) << "requests held back by answers";
    EXPECT_EQ(tap.blockedSends.load(), 0);
    EXPECT_LT(stopTook, 250ms) << "Stop waited for a blocked send";
}

}  // namespace
}  // namespace ravelto
