// SPDX-License-Identifier: MIT
// What the thread sends, answers and stores: its own path, a peer, other senders,
// other kinds and sizes, a flood, the observers and a responder that only answers.
#include "tests/support/PingTestRig.h"

namespace ravelto {
namespace {

using namespace test;

// With the destination and its own port the same, the thread answers its own request and then
// measures its own answer. The four tap checks follow that path: request out, request in, reply
// out, reply in.
TEST_F(PingTestThread, PointedAtItsOwnReceivePortMeasuresItsLoopbackPath) {
    const uint16_t port = FreeUdpPort();
    const std::string text = std::to_string(port);
    Launch(text, text);

    ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() != Sentinel; }));
    EXPECT_LT(ReadRoundTrip(), 1000000u);  // far below the one-second cadence
    EXPECT_TRUE(tap.Has(TapEvent::Sent, port, port, PingRequest));
    EXPECT_TRUE(tap.Has(TapEvent::Received, port, port, PingRequest));
    EXPECT_TRUE(tap.Has(TapEvent::Sent, port, port, PingReply));
    EXPECT_TRUE(tap.Has(TapEvent::Received, port, port, PingReply));
}

TEST_F(PingTestThread, TwoInstancesPointedAtEachOtherMeasureAndAnswerEachOther) {
    uint16_t a = 0, b = 0;
    {
        // The inner block ends before the launches, which closes both sockets and frees their
        // ports for the two threads to bind.
        UdpPeer first, second;  // held together, so the two ports differ
        a = first.Port();
        b = second.Port();
    }
    Launch(std::to_string(b), std::to_string(a));
    Launch(std::to_string(a), std::to_string(b));

    // Both threads store into the same round trip value, so that value cannot tell who measured.
    // This checks the four legs of one exchange instead: self's request leaves and reaches other,
    // then other's reply leaves and reaches self.
    const auto measuredBy = [&](uint16_t self, uint16_t other) {
        return tap.Has(TapEvent::Sent, self, other, PingRequest) &&
               tap.Has(TapEvent::Received, other, self, PingRequest) &&
               tap.Has(TapEvent::Sent, other, self, PingReply) &&
               tap.Has(TapEvent::Received, self, other, PingReply);
    };
    EXPECT_TRUE(WaitUntil([&] { return measuredBy(a, b); }));
    EXPECT_TRUE(WaitUntil([&] { return measuredBy(b, a); }));
    EXPECT_NE(ReadRoundTrip(), Sentinel);
    EXPECT_LT(ReadRoundTrip(), 1000000u);
}

TEST_F(PingTestThread, AnswersAThirdSocketThereAndKeepsSendingItsRequestsToItsDestination) {
    // The clock stands still until the test moves it, so after the first request no further one
    // falls due while the third socket is being answered.
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    // The third sits on another address than the destination's 127.0.0.1, and a
    // decoy on 127.0.0.1 holds the third's port: only the source address tells them apart.
    UdpPeer destination, third(0, INADDR_LOOPBACK + 1);
    UdpPeer decoy(third.Port());
    ASSERT_TRUE(third.Bound() && decoy.Bound());
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    third.SendTo(runner.port, Datagram(PingRequest, 0x11223344u));
    auto answer = third.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, runner.port);
    EXPECT_EQ(answer->data, Datagram(PingReply, 0x11223344u));  // the stamp goes back untouched
    EXPECT_FALSE(decoy.Receive(20ms)) << "the answer went to the destination's address";

    // One second on, the next request is due. It must go to the configured destination, although
    // the last datagram the thread handled came from the third socket.
    FakeClock::SetMilliseconds(6000);
    auto second = NextRequest(destination, runner.port);
    ASSERT_TRUE(second);
    EXPECT_EQ(StampOf(*second), 6000000u);
    EXPECT_FALSE(third.Receive(20ms)) << "a request went to the last requester";
}

TEST_F(PingTestThread, AReplyFromAnySenderStoresNowMinusItsStamp) {
    FClock.emplace();
    UdpPeer destination, stranger;
    Runner& runner = Launch(destination.PortText());

    struct Row {
        uint64_t nowMicroseconds;
        uint32_t stamp;
        bool fromDestination;
        uint32_t expected;
    };
    // The result is the clock minus the stamp in 32-bit arithmetic. At 100 with stamp 110 that is
    // -10, or 4294967286. At 50 past the wrap with stamp 4294967196, which is 100 before it, the
    // result is 150; how many times the clock has wrapped makes no difference.
    const Row rows[] = {
        {1000000, 999000, false, 1000},
        {1000000, 999000, true, 1000},
        {5000000, 5000000, false, 0},
        {100, 110, false, 4294967286u},  // a stamp ahead of the clock is stored as it comes
        {MicrosecondWrap + 50, 4294967196u, true, 150},
        {3 * MicrosecondWrap + 7, 4294967295u, false, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "now " << row.nowMicroseconds << " stamp " << row.stamp);
        // Reset for each row, because neighbouring rows can expect the same value: the first two
        // both expect 1000, and the second would otherwise pass without its reply being handled.
        StoreRoundTrip(Sentinel);
        FakeClock::SetMicroseconds(row.nowMicroseconds);
        const UdpPeer& sender = row.fromDestination ? destination : stranger;
        sender.SendTo(runner.port, Datagram(PingReply, row.stamp));
        EXPECT_TRUE(WaitUntil([&] { return ReadRoundTrip() == row.expected; }))
            << "stored " << ReadRoundTrip();
    }
}

TEST_F(PingTestThread, StampsLeastSignificantByteFirstAndALateReplyYieldsItsOwnRoundTrip) {
    FClock.emplace();
    // Four different bytes, so that any other byte order in the datagram would show.
    const uint32_t firstStamp = 0x0A0B0C0Du;
    FakeClock::SetMicroseconds(firstStamp);
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());

    auto first = NextRequest(destination, runner.port);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Bytes{PingRequest, 0x0D, 0x0C, 0x0B, 0x0A}));

    FakeClock::SetMicroseconds(firstStamp + 1000000ull);
    auto second = NextRequest(destination, runner.port);
    ASSERT_TRUE(second);
    EXPECT_EQ(StampOf(*second), firstStamp + 1000000u);

    // Both requests are still open here. The reply to the first gives 1000250 and the reply to the
    // second gives 250, so the result depends on the stamp in the reply and not on the latest
    // request sent.
    FakeClock::SetMicroseconds(firstStamp + 1000250ull);
    destination.SendTo(runner.port, Datagram(PingReply, StampOf(*first)));
    EXPECT_TRUE(WaitUntil([] { return ReadRoundTrip() == 1000250u; })) << ReadRoundTrip();
    destination.SendTo(runner.port, Datagram(PingReply, StampOf(*second)));
    EXPECT_TRUE(WaitUntil([] { return ReadRoundTrip() == 250u; })) << ReadRoundTrip();
}

TEST_F(PingTestThread, OtherKindsAndOtherSizesAreNeitherAnsweredNorCounted) {
    FClock.emplace();
    FakeClock::SetMicroseconds(10000000);
    UdpPeer destination, sender;
    Runner& runner = Launch(destination.PortText());
    // Takes the first request out of the way; with the clock frozen no other falls due during the
    // rows.
    ASSERT_TRUE(NextRequest(destination, runner.port));

    // A short datagram leaves the bytes of the previous one in the buffer, which
    // is a reply here; that would be counted (or, after a request, answered).
    std::vector<Bytes> rows;
    // Five-byte datagrams of the right size but with each kind other than the request and reply
    // ones, followed by an empty datagram.
    for (int kind = 2; kind <= 255; ++kind)
        rows.push_back(Datagram(static_cast<uint8_t>(kind), 1234));
    rows.push_back({});
    for (uint8_t kind : {PingRequest, PingReply}) {
        // The valid kinds in wrong sizes: the ones next to the accepted 5 bytes, and up to 65507,
        // the largest UDP payload over IPv4 (65535 less 20 bytes of IP header and 8 of UDP
        // header).
        for (size_t size : {1, 2, 3, 4, 6, 7, 64, 1472, 65507}) {
            Bytes row(size, 0x42);
            row[0] = kind;
            rows.push_back(row);
        }
    }

    // Raised before each use, so every row has a marker of its own. An answer to the junk, or one
    // left from an earlier row, would arrive first and fail the comparison.
    uint32_t marker = 0xC0FFEE00u;
    for (const Bytes& junk : rows) {
        SCOPED_TRACE(testing::Message()
                     << "size " << junk.size() << " kind " << (junk.empty() ? -1 : junk[0]));
        StoreRoundTrip(Sentinel);
        sender.SendTo(runner.port, junk);
        // Datagrams are handled in order, so the answer to this marker comes
        // after anything the junk would have caused.
        sender.SendTo(runner.port, Datagram(PingRequest, ++marker));
        auto answer = sender.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data, Datagram(PingReply, marker));
        EXPECT_EQ(ReadRoundTrip(), Sentinel);
    }
}

TEST_F(PingTestThread, AFloodOfEveryKindAndSizeFromManySendersDoesNotStopIt) {
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    // Logging is switched off so that the tap does not record the whole flood.
    tap.logging = false;

    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        senders.emplace_back([port = runner.port.load(), s] {
            // A fixed seed for each sender repeats the same sequence of data in each run, though
            // how far it gets in 300 ms varies.
            std::mt19937 random(static_cast<uint32_t>(s));
            std::vector<std::unique_ptr<UdpPeer>> sockets;
            for (int i = 0; i < 8; ++i) sockets.push_back(std::make_unique<UdpPeer>());
            const auto end = SteadyClock::now() + 300ms;
            while (SteadyClock::now() < end) {
                // A quarter of the datagrams are forced to the valid 5 bytes and the rest have 0
                // to 1599. Half of the non-empty ones then get kind 0 or 1, so roughly one in
                // eight is a valid request or reply and the rest is junk.
                const size_t size = random() % 4 == 0 ? 5 : random() % 1600;
                Bytes data(size);
                for (auto& byte : data) byte = static_cast<uint8_t>(random());
                if (size > 0 && random() % 2 == 0) data[0] = static_cast<uint8_t>(random() % 2);
                sockets[random() % sockets.size()]->SendTo(port, data);
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_FALSE(runner.thread->Finished());

    UdpPeer probe;
    bool answered = false;
    const auto end = SteadyClock::now() + Deadline;
    // Asks again every 50 ms, because UDP may drop a probe while the receive buffer is still full
    // from the flood. Repeated answers do no harm, as all the probes are the same.
    while (!answered && SteadyClock::now() < end) {
        probe.SendTo(runner.port, Datagram(PingRequest, 77));
        auto got = probe.Receive(50ms);
        answered = got && got->data == Datagram(PingReply, 77);
    }
    EXPECT_TRUE(answered);
    // Besides answering again, the thread must still notice a request to stop and end in time.
    runner.thread->Terminate();
    EXPECT_TRUE(WaitForFinish(runner));
}

TEST_F(PingTestThread, ObserversSeeEachRequestReplyAndAnswerWithItsStampAndSender) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination;
    auto observed = std::make_shared<Observed>();
    // The observers are attached in the setup callback so that they also see the first request.
    Runner& runner = Launch(destination.PortText(), "0", true,
                            [&](TpingTest& thread) { observed->Attach(thread); });
    auto request = NextRequest(destination, runner.port);
    ASSERT_TRUE(request);

    FakeClock::SetMicroseconds(5000250);
    Bytes reply = *request;
    reply[0] = PingReply;
    destination.SendTo(runner.port, reply);
    ASSERT_TRUE(WaitUntil([] { return ReadRoundTrip() == 250u; })) << ReadRoundTrip();
    destination.SendTo(runner.port, Datagram(PingRequest, 0xABCDu));
    ASSERT_TRUE(destination.Receive());
    // The answer can reach the destination before its observer has run, so the test waits for the
    // third entry before comparing the list.
    EXPECT_TRUE(WaitUntil([&] { return observed->Get().size() >= 3; }));

    const std::string peer =
        std::to_string(INADDR_LOOPBACK) + ":" + std::to_string(destination.Port());
    // The clock was at 5000 ms for the request, hence stamp 5000000, and 250 µs later for the
    // reply. The sender's address is printed as a decimal number in host order.
    EXPECT_EQ(observed->Get(),
              (std::vector<std::string>{"sent 5000000", "reply 5000000 250 from " + peer,
                                        "answered " + peer}));
}

TEST_F(PingTestThread, RespondOnlyAnswersEveryRequestAndSendsNoneOfItsOwn) {
    FClock.emplace();
    FakeClock::SetMilliseconds(5000);
    UdpPeer destination, requester;
    auto observed = std::make_shared<Observed>();
    Runner& runner = Launch(destination.PortText(), "0", true, [&](TpingTest& thread) {
        thread.SetOptions({.RespondOnly = true});
        observed->Attach(thread);
    });
    // At one request a second, an ordinary test would have sent at each of these times. Waiting
    // for 1000 polls after each step gives the thread ample passes to see the new time before
    // silence is taken as proof.
    for (const uint64_t ms : {5000, 6000, 9000}) {
        FakeClock::SetMilliseconds(ms);
        ASSERT_TRUE(tap.WaitForPolls(1000));
    }
    EXPECT_FALSE(destination.Receive(20ms)) << "a respond-only test sent a request";

    requester.SendTo(runner.port, Datagram(PingRequest, 42));
    auto answer = requester.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, Datagram(PingReply, 42));
    // Counts everything sent from the responder's port to any address, so the one answer must be
    // its only datagram.
    EXPECT_EQ(tap.Of(TapEvent::Sent, runner.port).size(), 1u);
    // The observer runs after the answer's send, so it may trail the answer.
    EXPECT_TRUE(WaitUntil([&] { return !observed->Get().empty(); }));
    EXPECT_EQ(observed->Get(),
              (std::vector<std::string>{"answered " + std::to_string(INADDR_LOOPBACK) + ":" +
                                        std::to_string(requester.Port())}));
}

}  // namespace
}  // namespace ravelto
