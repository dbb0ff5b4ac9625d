// SPDX-License-Identifier: MIT
// The thread's start and end: its events in order, termination, a socket that
// does not open, destruction while running, and events that change themselves.
#include "tests/support/PingTestRig.h"

namespace ravelto {
namespace {

using namespace test;

TEST_F(PingTestThread, StartedComesBeforeAnySendAndStoppedBeforeTheSocketCloses) {
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));
    Stop(runner);

    EXPECT_EQ(runner.started.load(), 1);
    EXPECT_EQ(runner.stopped.load(), 1);
    const auto events = tap.Events();
    // Gives the position of the first event of this kind on the runner's own port, or
    // events.size() when there is none, so a missing event ranks after every recorded one.
    auto index = [&](TapEvent::What what) {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].what == what && events[i].local == runner.port) return i;
        return events.size();
    };
    // Needed before the comparison below: a request that was never recorded would rank last, and
    // Started would then pass as earlier than it.
    ASSERT_LT(index(TapEvent::Sent), events.size());
    EXPECT_LT(index(TapEvent::Started), index(TapEvent::Sent));
    // Proves the close is in the record and happened once. A missing close would rank last and let
    // the Stopped check pass for nothing.
    ASSERT_EQ(tap.Of(TapEvent::Closed, runner.port).size(), 1u);
    EXPECT_LT(index(TapEvent::Stopped), index(TapEvent::Closed));
}

TEST_F(PingTestThread, ATerminationRequestEndsTheLoopWithinOnePass) {
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    // Asked during a pass, in the middle of its receive poll: no further poll follows.
    tap.terminateOnPoll = runner.thread.get();
    ASSERT_TRUE(WaitForFinish(runner));
    // The count noted at the termination request must still be the final one; a single extra
    // receive call afterwards would make the total larger.
    EXPECT_EQ(tap.polls.load(), tap.pollAtTerminate.load());
    EXPECT_EQ(runner.stopped.load(), 1);
}

TEST_F(PingTestThread, ASocketThatFailsToOpenRaisesNoEventSendsNothingAndIsNotLeaked) {
    // Stays bound for the whole test, so the first row asks for a port that is already taken.
    UdpPeer holder(0, INADDR_ANY);
    ASSERT_TRUE(holder.Bound());
    struct Row {
        const char* cause;
        bool failBlocking;
        std::string receivePort;
        bool failArrivalAddress = false;
    };
    const Row rows[] = {
        {"port held by another socket", false, holder.PortText()},
        {"non-blocking mode refused", true, "0"},
        {"arrival address refused", false, "0", true},
    };
    UdpPeer destination;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cause);
        tap.failBlocking = row.failBlocking;
        // Starts from the table now in place, so the calls other than setsockopt keep going where
        // they went before.
        TSocketCalls refusing = SocketCalls;
        // Refuses just the IPv4 IP_PKTINFO option and passes every other option on, so the open
        // gets as far as that one step. The lambda captures nothing, which lets it stand in for a
        // plain function pointer.
        refusing.setsockopt = [](int fd, int level, int name, const void* value, socklen_t length) {
            if (level == IPPROTO_IP && name == IP_PKTINFO) return -1;
            return RealSocketCalls.setsockopt(fd, level, name, value, length);
        };
        // Declared outside the condition so that the replaced table stays in force until the end
        // of this row, while the thread opens its socket.
        std::optional<TScopedSocketCalls> refuse;
        if (row.failArrivalAddress) refuse.emplace(SocketCalls, refusing);
        // The tap's record grows from row to row; this mark limits the checks below to the events
        // of this row.
        const size_t before = tap.Events().size();
        Runner& runner = Launch(destination.PortText(), row.receivePort, false, [&](TpingTest& t) {
            if (row.failArrivalAddress) t.SetOptions({.AnswerOnlyUnicast = true});
        });
        ASSERT_TRUE(WaitForFinish(runner));
        EXPECT_EQ(runner.started.load(), 0);
        EXPECT_EQ(runner.stopped.load(), 0);
        EXPECT_FALSE(destination.Receive(20ms));

        const auto events = tap.EventsSince(before);
        // Descriptors are collected rather than counted: a leak leaves closed empty, a double
        // close gives two entries, and closing another descriptor gives a different number.
        // Comparing the two lists catches all three.
        std::vector<int> created, closed;
        for (const TapEvent& event : events) {
            EXPECT_NE(event.what, TapEvent::Sent);
            EXPECT_NE(event.what, TapEvent::Received);
            if (event.what == TapEvent::Created) created.push_back(event.fd);
            if (event.what == TapEvent::Closed) closed.push_back(event.fd);
        }
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(closed, created) << "the created socket is closed exactly once";
        tap.failBlocking = false;
    }
    // The total over all three rows: no failed open went on to the receive loop.
    EXPECT_EQ(tap.polls.load(), 0u);
}

TEST_F(PingTestThread, DestroyingARunningTestStopsItAndClosesItsSocket) {
    UdpPeer destination;
    Runner& runner = Launch(destination.PortText());
    ASSERT_TRUE(NextRequest(destination, runner.port));

    std::atomic<bool> destroyed{false};
    // The destructor runs on a helper thread so that this one can time it; a hang here would
    // otherwise block the whole test program without a message.
    std::thread destroyer([&] {
        runner.thread.reset();
        destroyed = true;
    });
    // A plain failure cannot be used here: returning would destroy a helper thread that is still
    // joinable, which ends the program anyway, and without this text.
    if (!WaitUntil([&] { return destroyed.load(); })) {
        std::fprintf(stderr, "destroying a running test did not return\n");
        std::abort();
    }
    destroyer.join();
    // Only the test object is gone; the runner that holds the counter and the port outlives it and
    // can still be read.
    EXPECT_EQ(runner.stopped.load(), 1);
    EXPECT_EQ(tap.Of(TapEvent::Closed, runner.port).size(), 1u);
}

// What a self-changing event saw.
struct SelfChange {
    std::atomic<int> firstCalls{0};
    std::atomic<int> replacementCalls{0};
};

// The handler clears or replaces its own event, then reads its own capture, which
// is on the heap: a handler called in place would read freed memory here.
template <auto Event>
void AttachSelfChanging(TpingTest& thread, const std::shared_ptr<SelfChange>& state, bool replace) {
    (thread.*Event) = [&thread, state, replace, padding = std::string(256, 'p')](auto&&...) {
        if (replace) {
            (thread.*Event) = [state](auto&&...) { ++state->replacementCalls; };
        } else {
            (thread.*Event) = nullptr;
        }
        // A damaged capture adds 1000 instead of 1, so the one check that firstCalls is 1 covers
        // both the number of calls and the state of the capture.
        state->firstCalls += padding.size() == 256 ? 1 : 1000;
    };
}

TEST_F(PingTestThread,
       AnEventThatClearsOrReplacesItselfFinishesItsCallAndTheNextCallSeesTheChange) {
    struct Row {
        const char* name;
        // The events have different signatures, so each is a template argument; the instantiations
        // share this one type and fit in a table.
        void (*attach)(TpingTest&, const std::shared_ptr<SelfChange>&, bool);
        // The first request and two rounds make three requests, so OnRequestSent leaves 2 calls
        // for the replacement. Two replies and two answers leave 1 each; start and stop happen
        // once and leave 0.
        int replacementCalls;  // raised this many more times after the first
    };
    const Row rows[] = {
        {"OnTestStarted", AttachSelfChanging<&TpingTest::OnTestStarted>, 0},
        {"OnTestStopped", AttachSelfChanging<&TpingTest::OnTestStopped>, 0},
        {"OnRequestSent", AttachSelfChanging<&TpingTest::OnRequestSent>, 2},  // three requests
        {"OnReplyMeasured", AttachSelfChanging<&TpingTest::OnReplyMeasured>, 1},
        {"OnRequestAnswered", AttachSelfChanging<&TpingTest::OnRequestAnswered>, 1},
    };
    for (const Row& row : rows) {
        for (const bool replace : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (replace ? ", replaced" : ", cleared"));
            FClock.emplace();
            FakeClock::SetMilliseconds(5000);
            UdpPeer destination, requester;
            auto state = std::make_shared<SelfChange>();
            const bool ownsStart = std::string(row.name) == "OnTestStarted";
            const bool ownsStop = std::string(row.name) == "OnTestStopped";
            Runner& runner = Launch(destination.PortText(), "0", !ownsStart,
                                    [&](TpingTest& thread) { row.attach(thread, state, replace); });
            auto first = destination.Receive();
            ASSERT_TRUE(first);
            ASSERT_TRUE(tap.WaitForPolls(2));  // its readings after the send are taken
            // Taken from the datagram itself, so it is known even in the row that uses
            // OnTestStarted for its own handler.
            const uint16_t port = first->from;
            for (int round = 0; round < 2; ++round) {
                // Moves the clock to 6000 and then 7000 ms, each exactly 1000 ms after the last
                // send, so one request comes due in each round.
                FakeClock::SetMilliseconds(5000 + 1000 * (round + 1));
                ASSERT_TRUE(destination.Receive()) << "request " << round + 2;
                ASSERT_TRUE(tap.WaitForPolls(2));
                Bytes reply = first->data;
                reply[0] = PingReply;
                destination.SendTo(port, reply);
                requester.SendTo(port, Datagram(PingRequest, 7));
                ASSERT_TRUE(requester.Receive()) << "answer " << round + 1;
                // The answer can reach the requester before its event has been raised, and the
                // reply may still be waiting; further polls let both be handled before the clock
                // moves on or the test stops.
                ASSERT_TRUE(tap.WaitForPolls(4));
            }
            Stop(runner);
            // In the OnTestStopped row the attached handler has taken the place of the one that
            // counts here, so the count stays 0.
            EXPECT_EQ(runner.stopped.load(), ownsStop ? 0 : 1);
            EXPECT_EQ(state->firstCalls.load(), 1) << "called once, and its capture was intact";
            EXPECT_EQ(state->replacementCalls.load(), replace ? row.replacementCalls : 0);
            // The runner goes before the fake clock, so no test thread is left reading a clock
            // that has been removed.
            FRunners.clear();
            FClock.reset();
        }
    }
}

TEST_F(PingTestThread,
       AnEventThatThrowsStopsTheTestWhichSaysWhyRaisesStoppedOnceAndClosesItsSocket) {
    struct Row {
        const char* event;
        bool standard;  // a std::exception with a text, or anything else
    };
    const char* const events[] = {"OnTestStarted", "OnRequestSent", "OnReplyMeasured",
                                  "OnRequestAnswered", "OnTestStopped"};
    for (const char* event : events) {
        for (const bool standard : {true, false}) {
            const std::string name = event;
            SCOPED_TRACE(name + (standard ? ", std::runtime_error" : ", an int"));
            UdpPeer destination, requester;
            // The stop handler refers to this counter, so the runner must be destroyed before this
            // pass ends; clearing FRunners at the bottom does that.
            std::atomic<int> stopped{0};
            const size_t before = tap.Events().size();
            const auto fail = [standard] {
                if (standard) throw std::runtime_error("observer broke");
                throw 7;
            };
            Runner& runner = Launch(destination.PortText(), "0", false, [&](TpingTest& thread) {
                // Set for every row, since each one checks the count. It counts before it throws,
                // so the call that fails is included.
                thread.OnTestStopped = [&, fail, name](TObject*) {
                    ++stopped;
                    if (name == "OnTestStopped") fail();
                };
                if (name == "OnTestStarted") thread.OnTestStarted = [fail](TObject*) { fail(); };
                if (name == "OnRequestSent")
                    thread.OnRequestSent = [fail](TpingTest*, uint32_t, bool) { fail(); };
                if (name == "OnReplyMeasured")
                    thread.OnReplyMeasured = [fail](TpingTest*, uint32_t, uint32_t,
                                                    const TEndpoint&) { fail(); };
                if (name == "OnRequestAnswered")
                    thread.OnRequestAnswered = [fail](TpingTest*, const TEndpoint&, bool) {
                        fail();
                    };
            });
            TpingTest& thread = *runner.thread;
            // A throw from OnTestStarted comes before any send, so that row waits only briefly and
            // may get nothing; the others need the first request to learn where to send.
            auto first = destination.Receive(name == "OnTestStarted" ? 100ms : Deadline);
            // A reply or a request has to arrive before these two events are raised, so the test
            // provokes them itself.
            if (name == "OnReplyMeasured" && first) {
                Bytes reply = first->data;
                reply[0] = PingReply;
                destination.SendTo(first->from, reply);
            }
            if (name == "OnRequestAnswered" && first)
                requester.SendTo(first->from, Datagram(PingRequest, 3));
            if (name == "OnTestStopped") {
                ASSERT_TRUE(first);
                // Nothing has failed until the stop is asked for, so the failure checked below can
                // only come from the throwing stop handler.
                EXPECT_FALSE(thread.Failed());
                thread.Terminate();
            }
            // Everything but a throwing OnTestStopped ends the test by itself.
            ASSERT_TRUE(WaitForFinish(runner));
            EXPECT_TRUE(thread.Failed());
            // Only a std::exception has a text to add; the thrown int gives the same sentence
            // without a reason.
            EXPECT_EQ(thread.FailureText(),
                      standard ? "the test stopped: an event handler failed: observer broke"
                               : "the test stopped: an event handler failed");
            // Holds also when OnTestStarted threw, and when the stop handler itself did: its
            // failure does not raise the event again.
            EXPECT_EQ(stopped.load(), 1);
            std::vector<int> created, closed;
            for (const TapEvent& tapped : tap.EventsSince(before)) {
                if (tapped.what == TapEvent::Created) created.push_back(tapped.fd);
                if (tapped.what == TapEvent::Closed) closed.push_back(tapped.fd);
            }
            ASSERT_EQ(created.size(), 1u);
            EXPECT_EQ(closed, created) << "the socket is closed once";
            FRunners.clear();
        }
    }
}

}  // namespace
}  // namespace ravelto
