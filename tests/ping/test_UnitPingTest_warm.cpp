// SPDX-License-Identifier: MIT
// Warm paths: warming datagrams go only to the thread's own socket and change
// nothing on the wire.
#include "tests/support/PingTestRig.h"

namespace ravelto {
namespace {

using namespace test;

// Warm off and on alike: the same requests at the same times, the same answers and
// round trips; with warm on, empty datagrams go to the test's own socket only, the
// one before each request in the request's own pass, and are dropped on receipt.
TEST_F(PingTestThread, WarmPathsKeepsItsDatagramsToItselfAndChangesNothingOnTheWire) {
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "warm" : "cold");
        FClock.emplace();
        FakeClock::SetMilliseconds(5000);
        StoreRoundTrip(Sentinel);
        UdpPeer destination, requester;
        auto observed = std::make_shared<Observed>();
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.WarmPaths = warm});
            observed->Attach(thread);
        });
        auto first = NextRequest(destination, runner.port);
        ASSERT_TRUE(first);
        // Each step is a pass or more with a millisecond gone: a warming datagram is due.
        for (const uint64_t ms : {5001, 5002, 5500, 5999}) {
            FakeClock::SetMilliseconds(ms);
            ASSERT_TRUE(tap.WaitForPolls(50));
        }
        EXPECT_FALSE(destination.Receive(5ms)) << "a request before 1000 ms had passed";
        requester.SendTo(runner.port, Datagram(PingRequest, 31));
        auto answer = requester.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data, Datagram(PingReply, 31));
        FakeClock::SetMicroseconds(5999250);
        Bytes reply = *first;
        reply[0] = PingReply;
        destination.SendTo(runner.port, reply);
        ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() == 999250u; })) << ReadRoundTrip();
        FakeClock::SetMilliseconds(6000);
        auto second = NextRequest(destination, runner.port);
        ASSERT_TRUE(second);
        EXPECT_EQ(StampOf(*second), 6000000u);
        ASSERT_TRUE(tap.WaitForPolls(50));
        Stop(runner);
        EXPECT_FALSE(destination.Receive(5ms)) << "the destination got more than requests";
        EXPECT_FALSE(requester.Receive(5ms)) << "the requester got more than its answer";

        const std::string fromRequester =
            std::to_string(INADDR_LOOPBACK) + ":" + std::to_string(requester.Port());
        const std::string fromDestination =
            std::to_string(INADDR_LOOPBACK) + ":" + std::to_string(destination.Port());
        EXPECT_EQ(observed->Get(),
                  (std::vector<std::string>{"sent 5000000", "answered " + fromRequester,
                                            "reply 5000000 999250 from " + fromDestination,
                                            "sent 6000000"}));

        std::vector<uint64_t> requestPasses, warmPasses;
        size_t warmReceived = 0;
        for (const TapEvent& event : tap.EventsSince(before)) {
            if (event.local != runner.port) continue;
            if (event.what == TapEvent::Received && event.data.size() == 1) {
                EXPECT_EQ(event.peer, runner.port);
                ++warmReceived;
            }
            if (event.what != TapEvent::Sent) continue;
            if (event.data.size() == 5) {
                const bool request = event.data[0] == PingRequest;
                EXPECT_EQ(event.peer, request ? destination.Port() : requester.Port());
                if (request) requestPasses.push_back(event.polls);
            } else {
                EXPECT_EQ(event.data.size(), 1u);
                EXPECT_EQ(event.peer, runner.port) << "a warming datagram left the test";
                warmPasses.push_back(event.polls);
            }
        }
        ASSERT_EQ(requestPasses.size(), 2u);
        EXPECT_EQ(warmReceived, warmPasses.size()) << "every warming datagram came back to it";
        if (!warm) {
            EXPECT_TRUE(warmPasses.empty());
        } else {
            // Two before the requests, one for each millisecond step, none more.
            EXPECT_EQ(warmPasses.size(), 2u + 4u);
            for (const uint64_t pass : requestPasses)
                EXPECT_TRUE(std::find(warmPasses.begin(), warmPasses.end(), pass) !=
                            warmPasses.end())
                    << "no warming datagram in the pass of the request at poll " << pass;
        }
        FRunners.clear();
        FClock.reset();
    }
}

TEST_F(PingTestThread, WarmingGoesOnlyToAnAddressOfThisHostThatReachesOnlyItsOwnSocket) {
    struct Row {
        const char* bound;
        const char* warmedAt;  // nullptr: no warming at all
    };
    const Row rows[] = {
        {"0.0.0.0", "127.0.0.1"},   {"127.0.0.1", "127.0.0.1"},   {"127.0.0.9", "127.0.0.9"},
        {"239.255.42.99", nullptr},  // a receiver bound to its multicast group
        {"224.0.0.251", nullptr},   {"127.255.255.255", nullptr},  // loopback's broadcast reaches
                                                                   // every socket on the port
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bound);
        UdpPeer destination;
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
            thread.SetOptions({.WarmPaths = true});
            thread.UDPSocket().SetInterfaceAddress(row.bound);
        });
        ASSERT_EQ(runner.started.load(), 1) << "could not bind";
        ASSERT_TRUE(tap.WaitForPolls(2000));
        Stop(runner);
        const uint32_t expected = row.warmedAt ? ::inet_addr(row.warmedAt) : 0;
        EXPECT_EQ(runner.thread->WarmAddress_uint32(), expected);
        EXPECT_EQ(runner.thread->WarmPort_uint16(), row.warmedAt ? runner.port.load() : 0);
        size_t warmed = 0;
        for (const TapEvent& event : tap.EventsSince(before)) {
            if (event.what != TapEvent::Sent || event.data.size() == 5) continue;
            ++warmed;
            EXPECT_EQ(event.address, expected)
                << "a warming datagram went to " << ntohl(event.address);
            EXPECT_EQ(event.peer, runner.port.load());
        }
        if (row.warmedAt) {
            EXPECT_GT(warmed, 0u);
        } else {
            EXPECT_EQ(warmed, 0u);
        }
        FRunners.clear();
    }
}

// The bound address is read through the socket call table like every other
// call: where it cannot be read, the test runs cold instead of guessing.
TEST_F(PingTestThread, WithoutItsBoundAddressAWarmTestRunsColdAndStillSendsItsRequests) {
    UdpPeer destination;
    tap.failGetsockname = true;
    const size_t before = tap.Events().size();
    Runner& runner = Launch(destination.PortText(), "0", true,
                            [](TpingTest& thread) { thread.SetOptions({.WarmPaths = true}); });
    ASSERT_TRUE(destination.Receive()) << "no request";
    ASSERT_TRUE(tap.WaitForPolls(2000));
    Stop(runner);
    tap.failGetsockname = false;
    EXPECT_EQ(runner.thread->WarmPort_uint16(), 0);
    for (const TapEvent& event : tap.EventsSince(before))
        EXPECT_FALSE(event.what == TapEvent::Sent && event.data.size() != 5)
            << "a warming datagram";
}

}  // namespace
}  // namespace ravelto
