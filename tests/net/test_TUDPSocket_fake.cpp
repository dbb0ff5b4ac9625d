// SPDX-License-Identifier: MIT
// TUDPSocket over a recording, failing fake of the socket calls: the order of
// the calls, the capability flags at each of them, and every report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/net_tstamp.h>
#include <poll.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "net/Unit_TUDPSocket_version_110.h"
#include "platform/SocketCalls.h"
#include "test_TUDPSocket_support.h"
#include "tests/support/FakeSocketCalls.h"

namespace ravelto {
namespace {

using test::Address;
using test::Address6;
using test::AddressText6;
using test::E;
using test::Fake;
using test::FakeCalls;
using test::H;
using test::kFd;
using test::S;
using test::TFake;
using test::TLines;
using test::TReportLog;

// The flags after the steps of a successful Open: 1 create, 2 allow re-use,
// 3 apply it, 4 allow blocking, 5 apply it, 6 bind, 7 allow the bound-socket
// reads, 8 multicast interface, 9 join, 10 broadcast, 11 loopback, 12 TTL,
// 13 send and receive. Fields: Broadcast, Blocking, Receive, SetReUse, GetReUse,
// GetInterfaceAddress, GetInterfacePort, Send, MulticastSendTTL, MulticastLoopback.
constexpr TUDPSocketCapabilities kCreated{};
// The values go by position. Here the fourth and fifth, SetReUse and GetReUse, are up: re-use may
// be set and read while the socket exists but is not yet bound.
constexpr TUDPSocketCapabilities kAfterStep2{0, 0, 0, 1, 1, 0, 0, 0, 0, 0};
constexpr TUDPSocketCapabilities kAfterStep4{0, 1, 0, 1, 1, 0, 0, 0, 0, 0};
// The bind ends the time in which re-use may be set, so SetReUse drops back to 0 here while the
// reads of the bound address and port come up. The two multicast steps that follow change no flag,
// so there is no constant for them.
constexpr TUDPSocketCapabilities kAfterStep7{0, 1, 0, 0, 1, 1, 1, 0, 0, 0};
constexpr TUDPSocketCapabilities kAfterStep10{1, 1, 0, 0, 1, 1, 1, 0, 0, 0};
constexpr TUDPSocketCapabilities kAfterStep11{1, 1, 0, 0, 1, 1, 1, 0, 0, 1};
constexpr TUDPSocketCapabilities kAfterStep12{1, 1, 0, 0, 1, 1, 1, 0, 1, 1};
// Send and Receive come up last, so a component whose Open stopped at an earlier step refuses
// both.
constexpr TUDPSocketCapabilities kAfterStep13{1, 1, 1, 0, 1, 1, 1, 1, 1, 1};

// What Open asks of the system when nothing was configured. On Linux 2 2 17 is AF_INET,
// SOCK_DGRAM, IPPROTO_UDP. FIONBIO 1 means non-blocking, the inverse of Blocking. No multicast
// interface, membership or loopback call appears, because sending and receiving multicast are off
// and loopback is already on by default.
const TLines kDefaultOpenCalls{
    "socket 2 2 17",  "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1",
    "bind 0.0.0.0:0", "setsockopt SO_BROADCAST 0", "setsockopt IP_MULTICAST_TTL 255",
};

// Puts one component on top of the fake socket calls. The fake writes its calls and the flags at
// each call into State, the component's reports go to Log, and a test takes both and compares them
// with what it expects. State.Failing names the calls that are to fail.
class TUDPSocketFakeTest : public ::testing::Test {
  protected:
    // The members are built before this body runs, so the fake table is already in place when
    // Socket is constructed, and State exists before Fake points to it.
    TUDPSocketFakeTest() : Swap(SocketCalls, FakeCalls) {
        Fake = &State;
        Watch(Socket);
    }
    // Fake lives outside the fixture and must not go on pointing to a State that ends with this
    // test.
    ~TUDPSocketFakeTest() override { Fake = nullptr; }

    // Ties the fake and the log to one component. State.Watched decides whose flags are noted at
    // each socket call, so a test that builds a component of its own has to call this before it
    // expects anything in State.Flags or Log.
    void Watch(TUDPSocket& Component) {
        State.Watched = &Component;
        Log.Attach(Component);
    }
    // Hands over the calls made so far and leaves the list empty, so the next comparison sees just
    // what came after. The flags are cleared with them because the two lists run in parallel, one
    // entry of flags for one call. A test that wants the flags reads them before it calls this.
    TLines TakeCalls() {
        State.Flags.clear();
        return std::exchange(State.Calls, {});
    }
    // Brings Socket to the open state and drops the calls and reports that took, so a test can
    // compare whole lists for the operation it is about.
    void OpenQuietly() {
        ASSERT_TRUE(Socket.Open());
        TakeCalls();
        Log.Take();
    }

    TFake State;
    // Declared between State and Socket on purpose: members are built in this order and destroyed
    // in reverse, so the swapped table is there for the component's whole life.
    TScopedSocketCalls Swap;
    TUDPSocket Socket;
    TReportLog Log;
};

TEST_F(TUDPSocketFakeTest, OpenWithDefaultsMakesItsCallsInOrderAndReportsNothing) {
    // Before the first Open no flag is up, which is also the state that Close returns to.
    EXPECT_EQ(Socket.Capabilities(), kCreated);
    EXPECT_TRUE(Socket.Open());
    EXPECT_EQ(TakeCalls(), kDefaultOpenCalls);
    EXPECT_EQ(Log.Take(), TLines{});
    EXPECT_EQ(Socket.Capabilities(), kAfterStep13);
}

// Follows a full configuration through its life: stored while closed, applied by Open in a fixed
// order, and undone by Close. The values differ from the defaults, so a setting that Open forgot
// would show in the call list.
TEST_F(TUDPSocketFakeTest, FlagsFollowTheTableThroughOpenAndCloseAndStoredValuesAreApplied) {
    Socket.SetReUse(true);
    Socket.SetBlocking(true);
    Socket.SetBroadcast(true);
    Socket.SetInterfaceAddress("127.0.0.5");
    Socket.SetInterfacePort("4000");
    Socket.SetMulticastSendTTL("7");
    Socket.SetMulticastLoopbackEnabled(false);
    Socket.SetMulticastSendingEnabled(true);
    Socket.SetMulticastSendInterfaceAddress("10.0.0.2");
    Socket.SetMulticastReceivingEnabled(true);
    Socket.SetMulticastReceiveAddress("224.1.2.3");
    Socket.SetMulticastReceiveInterfaceAddress("10.0.0.3");
    // While closed a setter still stores its value; the reports tell the two kinds apart. Socket
    // options give the hint "not possible", since there is no socket to set them on, and addresses
    // report success, since their text could be read. The port and the two multicast switches
    // report nothing, so twelve setters give nine lines.
    EXPECT_EQ(Log.Take(), (TLines{
                              H("Set re-use address not possible"),
                              H("Set Blocking not possible"),
                              H("Set Broadcast not possible"),
                              S("Set Local Interface Address succeeded"),
                              H("Set Multicast Send TTL (winsock) not possible"),
                              H("Set Multicast Loopback not possible"),
                              S("Set Multicast Send Interface Address succeeded"),
                              S("Set Multicast Receive Address succeeded"),
                              S("Set Multicast Receive Interface Address succeeded"),
                          }));
    // None of the setters may reach the system without a socket.
    EXPECT_EQ(TakeCalls(), TLines{});

    EXPECT_TRUE(Socket.Open());
    // A true option is handed over as -1 and a false one as 0. Blocking is the exception: it is
    // turned round for FIONBIO, so SetBlocking(true) appears as 0. Both multicast interface and
    // membership follow the bind.
    EXPECT_EQ(State.Calls, (TLines{
                               "socket 2 2 17",
                               "setsockopt SO_REUSEADDR -1",
                               "ioctl FIONBIO 0",
                               "bind 127.0.0.5:4000",
                               "setsockopt IP_MULTICAST_IF 10.0.0.2",
                               "setsockopt IP_ADD_MEMBERSHIP 224.1.2.3 on 10.0.0.3",
                               "setsockopt SO_BROADCAST -1",
                               "setsockopt IP_MULTICAST_LOOP 0",
                               "setsockopt IP_MULTICAST_TTL 7",
                           }));
    // One entry for each call above, as the flags stood when the call was made. A step raises its
    // flag before its call: SO_BROADCAST, the seventh call, already sees the state after step 10.
    // The bind still sees the state after step 4, because re-use is withdrawn and the address
    // reads are allowed just after it succeeded.
    EXPECT_EQ(State.Flags, (std::vector<TUDPSocketCapabilities>{
                               kCreated,
                               kAfterStep2,
                               kAfterStep4,
                               kAfterStep4,
                               kAfterStep7,
                               kAfterStep7,
                               kAfterStep10,
                               kAfterStep11,
                               kAfterStep12,
                           }));
    EXPECT_EQ(Socket.Capabilities(), kAfterStep13);
    // Loopback is the one step of this Open that reports its success; the others stay silent
    // unless they fail.
    EXPECT_EQ(Log.Take(), TLines{S("Set Multicast Loopback succeeded")});
    TakeCalls();

    EXPECT_TRUE(Socket.Close());
    // The membership is given up before the descriptor is closed, as it takes a live socket to do
    // so.
    EXPECT_EQ(State.Calls,
              (TLines{"setsockopt IP_DROP_MEMBERSHIP 224.1.2.3 on 10.0.0.3", "close"}));
    // Both calls of Close still see every flag up; they are cleared together once the calls are
    // made.
    EXPECT_EQ(State.Flags, (std::vector<TUDPSocketCapabilities>{kAfterStep13, kAfterStep13}));
    EXPECT_EQ(Socket.Capabilities(), kCreated);
    EXPECT_EQ(Log.Take(), TLines{});
}

// One way for Open to fail and what must be left behind: the calls up to the abort, the reports,
// the flags, and the calls of a Close made afterwards.
struct TFailingOpen {
    const char* Name;
    // Calls to fail, by their name without the value: "ioctl FIONBIO" stops "ioctl FIONBIO 1".
    std::set<std::string> Failing;
    bool MulticastReceiving;
    TLines Calls;
    TLines Reports;
    TUDPSocketCapabilities FlagsAfter;
    // Empty where Open has already closed the socket itself or never got one.
    TLines CloseCalls;  // of a Close that follows
};

// Two kinds of failure have to be told apart. After a failed bind or join, Open closes the socket
// and ends with no flags. After a failed blocking step it keeps the socket and the flags of step
// 4, so it is the later Close that makes the close call.
TEST_F(TUDPSocketFakeTest, FailingOpenReportsWholeAndLeavesItsState) {
    const TLines upToBind{"socket 2 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1",
                          "bind 0.0.0.0:0"};
    // Appends the calls that follow the bind, so a row spells out just the part in which it
    // differs.
    auto then = [&](TLines More) {
        TLines calls = upToBind;
        calls.insert(calls.end(), More.begin(), More.end());
        return calls;
    };
    const std::string join = "setsockopt IP_ADD_MEMBERSHIP 224.1.2.3 on 0.0.0.0";
    // A failed join aborts Open like the others but is reported as a hint, not as an error. Where
    // the close that cleans up fails too, a second hint follows and the component counts as closed
    // all the same.
    const TFailingOpen cases[] = {
        {"create",
         {"socket"},
         false,
         {"socket 2 2 17"},
         {E("winsock_open_socket failed... aborting.")},
         kCreated,
         {}},
        {"blocking",
         {"ioctl FIONBIO"},
         false,
         {"socket 2 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1"},
         {E("Set Blocking failed... aborting.")},
         kAfterStep4,
         {"close"}},
        {"bind",
         {"bind"},
         false,
         then({"close"}),
         {E("winsock_bind_socket failed... aborting.")},
         kCreated,
         {}},
        {"bind, then close",
         {"bind", "close"},
         false,
         then({"close"}),
         {E("winsock_bind_socket failed... aborting."), H("winsock_close_socket failed... ")},
         kCreated,
         {}},
        {"multicast join",
         {"setsockopt IP_ADD_MEMBERSHIP"},
         true,
         then({join, "close"}),
         {H("winsock_add_multicast_membership failed... aborting.")},
         kCreated,
         {}},
        {"multicast join, then close",
         {"setsockopt IP_ADD_MEMBERSHIP", "close"},
         true,
         then({join, "close"}),
         {H("winsock_add_multicast_membership failed... aborting."),
          H("winsock_close_socket failed... ")},
         kCreated,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TUDPSocket component;
        Watch(component);
        // The group address below is set in every row, but without this switch Open neither joins
        // the group nor reports on it.
        component.SetMulticastReceivingEnabled(c.MulticastReceiving);
        component.SetMulticastReceiveAddress("224.1.2.3");
        // Drops the reports of the setters, so that those of Open stand alone.
        Log.Take();
        State.Failing = c.Failing;

        EXPECT_FALSE(component.Open());
        EXPECT_EQ(TakeCalls(), c.Calls);
        EXPECT_EQ(Log.Take(), c.Reports);
        EXPECT_EQ(component.Capabilities(), c.FlagsAfter);

        // Whatever step Open stopped at, Send was not yet allowed. That no sendto was made is
        // checked as well: the call list was emptied before, and has to hold nothing but the calls
        // of Close below.
        EXPECT_FALSE(component.Send("x", 1));
        EXPECT_EQ(Log.Take(), TLines{H("winsock_send not possible")});

        // The failures are lifted first, so Close is judged on what Open left behind and not on a
        // failing call.
        State.Failing.clear();
        EXPECT_TRUE(component.Close());
        EXPECT_EQ(TakeCalls(), c.CloseCalls);
        EXPECT_EQ(Log.Take(), TLines{});
        EXPECT_EQ(component.Capabilities(), kCreated);
    }
}

// Five steps may fail without ending Open: re-use, multicast interface, broadcast, loopback and
// TTL. Four of them report a hint. Loopback reports an error, as its setter does, and Open still
// returns true.
TEST_F(TUDPSocketFakeTest, OpenGoesOnAfterEachFailureThatIsAHint) {
    Socket.SetMulticastSendingEnabled(true);
    Socket.SetMulticastLoopbackEnabled(false);
    Log.Take();
    State.Failing = {"setsockopt SO_REUSEADDR", "setsockopt IP_MULTICAST_IF",
                     "setsockopt SO_BROADCAST", "setsockopt IP_MULTICAST_LOOP",
                     "setsockopt IP_MULTICAST_TTL"};
    EXPECT_TRUE(Socket.Open());
    EXPECT_EQ(Log.Take(), (TLines{
                              H("winsock_set_re_use_address failed... "),
                              H("winsock_set_multicast_interface failed... "),
                              H("Set Broadcast failed... "),
                              E("Set Multicast Loopback failed"),
                              H("Set Multicast Send TTL (winsock) failed... "),
                          }));
    // The flags tell which operations are allowed, not which options took effect, so they are the
    // same as after an Open in which nothing failed.
    EXPECT_EQ(Socket.Capabilities(), kAfterStep13);
    EXPECT_EQ(TakeCalls(), (TLines{
                               "socket 2 2 17",
                               "setsockopt SO_REUSEADDR 0",
                               "ioctl FIONBIO 1",
                               "bind 0.0.0.0:0",
                               "setsockopt IP_MULTICAST_IF 0.0.0.0",
                               "setsockopt SO_BROADCAST 0",
                               "setsockopt IP_MULTICAST_LOOP 0",
                               "setsockopt IP_MULTICAST_TTL 255",
                           }));
}

// Reports and socket calls in one log, in the order they happened: each report
// comes right after the call it is about, also when a later step aborts Open.
TEST_F(TUDPSocketFakeTest, OpenReportsEachStepRightAfterItsCall) {
    // Writes the reports into the list of calls. Two separate lists could not show whether a
    // report came before or after a given call; a single one can.
    const auto intoCalls = [this](TObject*, const std::string& Message) {
        State.Calls.push_back(Message);
    };
    // These replace the handlers that the fixture attached, so Log receives none of the three
    // kinds from here on.
    Socket.SetOnError(intoCalls);
    Socket.SetOnHint(intoCalls);
    Socket.SetOnSuccess(intoCalls);
    Socket.SetMulticastLoopbackEnabled(false);
    // Loopback was changed while closed, and its "not possible" hint has just gone into the shared
    // list. It is dropped before the first row.
    TakeCalls();
    const struct {
        const char* Name;
        std::set<std::string> Failing;
        bool Opened;
        TLines Log;
    } cases[] = {
        {"re-use fails, Open goes on",
         {"setsockopt SO_REUSEADDR"},
         true,
         {"socket 2 2 17", "setsockopt SO_REUSEADDR 0", H("winsock_set_re_use_address failed... "),
          "ioctl FIONBIO 1", "bind 0.0.0.0:0", "setsockopt SO_BROADCAST 0",
          "setsockopt IP_MULTICAST_LOOP 0", S("Set Multicast Loopback succeeded"),
          "setsockopt IP_MULTICAST_TTL 255"}},
        {"re-use fails, then the bind aborts",
         {"setsockopt SO_REUSEADDR", "bind"},
         false,
         {"socket 2 2 17", "setsockopt SO_REUSEADDR 0", H("winsock_set_re_use_address failed... "),
          "ioctl FIONBIO 1", "bind 0.0.0.0:0", E("winsock_bind_socket failed... aborting."),
          "close"}},
        {"broadcast and TTL fail around the loopback's error",
         {"setsockopt SO_BROADCAST", "setsockopt IP_MULTICAST_LOOP", "setsockopt IP_MULTICAST_TTL"},
         true,
         {"socket 2 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1", "bind 0.0.0.0:0",
          "setsockopt SO_BROADCAST 0", H("Set Broadcast failed... "),
          "setsockopt IP_MULTICAST_LOOP 0", E("Set Multicast Loopback failed"),
          "setsockopt IP_MULTICAST_TTL 255", H("Set Multicast Send TTL (winsock) failed... ")}},
    };
    // One component serves all rows. The failures are lifted before Close, which brings it back to
    // the closed state, and the last TakeCalls removes both the calls and the reports of that
    // Close.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        State.Failing = c.Failing;
        EXPECT_EQ(Socket.Open(), c.Opened);
        EXPECT_EQ(TakeCalls(), c.Log);
        State.Failing.clear();
        Socket.Close();
        TakeCalls();
    }
}

// The composed parts' options take their place in Open between the bind and
// the broadcast, each report right after its call; a refusal is only a hint.
TEST_F(TUDPSocketFakeTest, OpenAppliesTheComposedPartsInItsOrderWithTheirHints) {
    const auto intoCalls = [this](TObject*, const std::string& Message) {
        State.Calls.push_back(Message);
    };
    Socket.SetOnError(intoCalls);
    Socket.SetOnHint(intoCalls);
    const int32_t Stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    const std::string WithFilter = std::to_string(Stamping | (1 << 17));
    const TLines Before{"socket 2 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1",
                        "bind 0.0.0.0:0"};
    const TLines After{"setsockopt SO_BROADCAST 0", "setsockopt IP_MULTICAST_TTL 255"};
    const struct {
        const char* Name;
        bool Drops;
        int32_t Buffer;
        bool Stamps;
        std::set<std::string> Failing;
        TLines Middle;
        int32_t Granted;
        bool Active;
    } cases[] = {
        {"all off: no call of theirs", false, 0, false, {}, {}, 0, false},
        {"drops counted", true, 0, false, {}, {"setsockopt SO_RXQ_OVFL 1"}, 0, false},
        {"drops refused",
         true,
         0,
         false,
         {"setsockopt SO_RXQ_OVFL"},
         {"setsockopt SO_RXQ_OVFL 1", H("Set Receive Drops failed... ")},
         0,
         false},
        {"buffer past the cap",
         false,
         4096,
         false,
         {},
         {"setsockopt SO_RCVBUFFORCE 4096", "getsockopt SO_RCVBUF"},
         7,
         false},
        {"buffer up to the cap where forcing is refused",
         false,
         4096,
         false,
         {"setsockopt SO_RCVBUFFORCE"},
         {"setsockopt SO_RCVBUFFORCE 4096", "setsockopt SO_RCVBUF 4096", "getsockopt SO_RCVBUF"},
         7,
         false},
        {"buffer refused both ways: the hint before the read-back",
         false,
         4096,
         false,
         {"setsockopt SO_RCVBUFFORCE", "setsockopt SO_RCVBUF"},
         {"setsockopt SO_RCVBUFFORCE 4096", "setsockopt SO_RCVBUF 4096",
          H("Set Receive Buffer failed... "), "getsockopt SO_RCVBUF"},
         7,
         false},
        {"buffer not readable back",
         false,
         4096,
         false,
         {"getsockopt SO_RCVBUF"},
         {"setsockopt SO_RCVBUFFORCE 4096", "getsockopt SO_RCVBUF"},
         0,
         false},
        {"departure stamps",
         false,
         0,
         true,
         {},
         {"setsockopt SO_TIMESTAMPING " + WithFilter},
         0,
         true},
        {"departure stamps refused",
         false,
         0,
         true,
         {"setsockopt SO_TIMESTAMPING"},
         {"setsockopt SO_TIMESTAMPING " + WithFilter,
          "setsockopt SO_TIMESTAMPING " + std::to_string(Stamping),
          H("Set Transmit Time failed... ")},
         0,
         false},
        {"all three in their order",
         true,
         4096,
         true,
         {},
         {"setsockopt SO_RXQ_OVFL 1", "setsockopt SO_RCVBUFFORCE 4096", "getsockopt SO_RCVBUF",
          "setsockopt SO_TIMESTAMPING " + WithFilter},
         7,
         true},
    };
    State.OptionAnswer = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Socket.ReceiveQueue().SetDropsEnabled(c.Drops);
        Socket.ReceiveQueue().SetBufferRequest(c.Buffer);
        Socket.DepartureStamps().SetEnabled(c.Stamps);
        State.Failing = c.Failing;
        TakeCalls();
        EXPECT_TRUE(Socket.Open());
        TLines Expected = Before;
        Expected.insert(Expected.end(), c.Middle.begin(), c.Middle.end());
        Expected.insert(Expected.end(), After.begin(), After.end());
        EXPECT_EQ(TakeCalls(), Expected);
        EXPECT_EQ(Socket.ReceiveQueue().BufferBytes(), c.Granted);
        EXPECT_EQ(Socket.DepartureStamps().Active(), c.Active);
        State.Failing.clear();
        Socket.Close();
        // Closed, nothing of theirs reaches for the released descriptor.
        EXPECT_FALSE(Socket.DepartureStamps().Active());
        EXPECT_FALSE(Socket.ReceiveQueue().ReadDrops());
        char Buffer[8];
        int32_t Count = -1;
        bool StampValid = true;
        int64_t Stamp = 0;
        EXPECT_FALSE(
            Socket.DepartureStamps().ReceiveOne(Buffer, sizeof Buffer, Count, StampValid, Stamp));
        EXPECT_EQ(Count, 0);
        EXPECT_FALSE(StampValid);
        EXPECT_EQ(TakeCalls(), TLines{"close"});
    }
}

// A second Open does not leak the first descriptor: it goes through the steps of Close and then
// starts anew. Here both of those steps fail, which costs two hints but does not keep the new
// socket from being opened.
TEST_F(TUDPSocketFakeTest, OpenOnAnOpenComponentClosesTheOldSocketFirst) {
    Socket.SetMulticastReceivingEnabled(true);
    Socket.SetMulticastReceiveAddress("224.1.2.3");
    OpenQuietly();
    State.Failing = {"setsockopt IP_DROP_MEMBERSHIP", "close"};

    EXPECT_TRUE(Socket.Open());
    const TLines calls = TakeCalls();
    // Guards the three reads by index that follow; a shorter list ends the test here.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "setsockopt IP_DROP_MEMBERSHIP 224.1.2.3 on 0.0.0.0");
    EXPECT_EQ(calls[1], "close");
    EXPECT_EQ(calls[2], "socket 2 2 17");
    EXPECT_EQ(Log.Take(), (TLines{H("winsock_drop_multicast_membership failed"),
                                  H("winsock_close_socket failed")}));
    // The new socket passed through all its steps, whatever became of the old one.
    EXPECT_EQ(Socket.Capabilities(), kAfterStep13);
}

// Open returned false at the blocking step yet still holds the descriptor. The next Open has to
// release it first, so its calls are one close followed by the complete default list.
TEST_F(TUDPSocketFakeTest, OpenAfterAFailedBlockingStepReleasesTheHeldSocket) {
    State.Failing = {"ioctl FIONBIO"};
    EXPECT_FALSE(Socket.Open());
    TakeCalls();
    State.Failing.clear();

    EXPECT_TRUE(Socket.Open());
    TLines expected{"close"};
    expected.insert(expected.end(), kDefaultOpenCalls.begin(), kDefaultOpenCalls.end());
    EXPECT_EQ(TakeCalls(), expected);
}

// Close may be called at any time and as often as wanted. It returns true with nothing to close,
// and makes the close call once for one opened socket, so a descriptor number that the system has
// given out again is not closed by mistake.
TEST_F(TUDPSocketFakeTest, CloseActsOnlyOnASocketItHolds) {
    EXPECT_TRUE(Socket.Close());  // never opened
    EXPECT_EQ(TakeCalls(), TLines{});

    OpenQuietly();
    EXPECT_TRUE(Socket.Close());
    EXPECT_EQ(TakeCalls(), TLines{"close"});
    EXPECT_TRUE(Socket.Close());  // already closed
    EXPECT_EQ(TakeCalls(), TLines{});
    EXPECT_EQ(Log.Take(), TLines{});
}

// A failure while closing cannot be acted on by the caller, so Close reports hints, returns true
// and ends with no flags. The failed drop does not keep the close call from being made.
TEST_F(TUDPSocketFakeTest, CloseReportsItsFailuresAsHintsAndStillClearsEveryFlag) {
    Socket.SetMulticastReceivingEnabled(true);
    OpenQuietly();
    State.Failing = {"setsockopt IP_DROP_MEMBERSHIP", "close"};
    EXPECT_TRUE(Socket.Close());
    EXPECT_EQ(TakeCalls(), (TLines{"setsockopt IP_DROP_MEMBERSHIP 0.0.0.0 on 0.0.0.0", "close"}));
    EXPECT_EQ(Log.Take(), (TLines{H("winsock_drop_multicast_membership failed"),
                                  H("winsock_close_socket failed")}));
    EXPECT_EQ(Socket.Capabilities(), kCreated);
}

TEST_F(TUDPSocketFakeTest, SendAndReceiveAreNotPossibleWhileClosed) {
    char buffer[8] = {};
    // An odd starting value, to show that a refused Receive leaves the count alone. A Receive that
    // was tried and got nothing sets it to 0 instead, as a test below shows.
    int32_t count = 77;
    // The second round runs after an Open and a Close and must look like the first, so no flag may
    // survive Close.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "new component" : "after Close");
        EXPECT_FALSE(Socket.Send("abc", 3));
        EXPECT_FALSE(Socket.Receive(buffer, sizeof buffer, count));
        EXPECT_EQ(count, 77);
        EXPECT_EQ(TakeCalls(), TLines{});
        EXPECT_EQ(Log.Take(),
                  (TLines{H("winsock_send not possible"), H("winsock_receive not possible")}));
        OpenQuietly();
        Socket.Close();
        TakeCalls();
    }
}

// The destination is read from the stored fields at each Send, not fixed by Open: here it is set
// on a socket that is already open. The setters for the numeric forms report nothing.
TEST_F(TUDPSocketFakeTest, SendGoesToTheStoredDestination) {
    OpenQuietly();
    Socket.SetDestAddress_uint32(Address("10.1.2.3"));
    Socket.SetDestPort_uint16(4444);
    EXPECT_EQ(Log.Take(), TLines{});

    EXPECT_TRUE(Socket.Send("hello", 5));
    EXPECT_EQ(TakeCalls(), TLines{"sendto 10.1.2.3:4444 5"});
    EXPECT_EQ(Log.Take(), TLines{S("winsock_send succeeded")});

    State.Failing = {"sendto"};
    // A failed send is a hint and a false result; it is tried once and not repeated.
    EXPECT_FALSE(Socket.Send("hello", 5));
    EXPECT_EQ(TakeCalls(), TLines{"sendto 10.1.2.3:4444 5"});
    EXPECT_EQ(Log.Take(), TLines{H("winsock_send failed")});
}

// Source address and port belong to the last datagram that came. A poll that finds nothing sets
// the count to 0 but leaves them, so a caller can still tell whom it heard last. It must go by the
// return value to know whether they are new.
TEST_F(TUDPSocketFakeTest, ReceiveRecordsTheSenderAndKeepsItWhenNothingCame) {
    OpenQuietly();
    State.Datagram = "abc";
    State.DatagramAddress = Address("10.9.9.9");
    State.DatagramPort = 1234;
    char buffer[8] = {};
    int32_t count = -1;

    EXPECT_TRUE(Socket.Receive(buffer, sizeof buffer, count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(Socket.SourceAddress_uint32(), Address("10.9.9.9"));
    EXPECT_EQ(Socket.SourcePort_uint16(), 1234);
    EXPECT_EQ(TakeCalls(), TLines{"recvfrom"});
    EXPECT_EQ(Log.Take(), TLines{S("winsock_receive succeeded")});

    State.Failing = {"recvfrom"};
    // Set back to -1, so that the 0 expected below has to come from this call.
    count = -1;
    EXPECT_FALSE(Socket.Receive(buffer, sizeof buffer, count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Socket.SourceAddress_uint32(), Address("10.9.9.9"));
    EXPECT_EQ(Socket.SourcePort_uint16(), 1234);
    EXPECT_EQ(Log.Take(), TLines{H("winsock_receive skipped")});
}

// Events are plain method pointers, so a handler may assign its own event anew,
// or clear it, while it runs, and then still use what it holds.
TEST_F(TUDPSocketFakeTest, AHandlerThatReassignsItsOwnEventFinishesItsCall) {
    // Open first: Receive must reach recvfrom and fail there, which raises one hint for each call.
    OpenQuietly();
    State.Failing = {"recvfrom"};
    char buffer[8] = {};
    int32_t count = 0;
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "cleared" : "replaced");
        TLines seen;
        const std::string own(64, 'o');  // held on the heap, with the handler
        // Assigning a new handler from within the running one would destroy the running function
        // object and its captured string, unless the component keeps it alive for the length of
        // the call. The captures are used after the assignment to put that to the test.
        Socket.SetOnHint([this, &seen, own, clear](TObject*, const std::string& Message) {
            if (clear)
                Socket.SetOnHint(nullptr);
            else
                Socket.SetOnHint([&seen](TObject*, const std::string& Later) {
                    seen.push_back("new: " + Later);
                });
            // Comes after the reassignment on purpose: both own and seen are reached through the
            // handler that has just been replaced.
            seen.push_back(own.substr(0, 3) + ": " + Message);
        });
        // Two receives, one for each handler. The first hint goes to the old handler, which gives
        // "ooo: ..."; the second goes to the new one, or to nobody when the event was cleared.
        EXPECT_FALSE(Socket.Receive(buffer, sizeof buffer, count));
        EXPECT_FALSE(Socket.Receive(buffer, sizeof buffer, count));
        TLines expected{"ooo: " + H("winsock_receive skipped")};
        if (!clear) expected.push_back("new: " + H("winsock_receive skipped"));
        EXPECT_EQ(seen, expected);
        // The replacement handler refers to seen, which ends with this round, so it is removed
        // before that.
        Socket.SetOnHint(nullptr);
    }
}

// One guarded accessor on each of its paths: closed (new, and again after a
// Close), open with the socket call succeeding, open with it failing.
struct TOutcome {
    // The whole list in order, so a report too many fails the case just as a missing one does.
    TLines Reports;
    std::string Result;  // what a getter returned; empty for a setter
    std::string Stored;  // read back once the component is closed again
};

// One accessor with its outcomes for the three states it can meet. Act performs it, and Stored
// reads the value back after Close, which tells what the component kept as opposed to what the
// socket said.
struct TGuardedCase {
    const char* Name;
    std::function<std::string(TUDPSocket&)> Act;
    std::function<std::string(TUDPSocket&)> Stored;
    // What the fake answers to getsockopt. It is chosen to differ from the stored default, so a
    // getter that did not ask the socket would be caught: 1 for broadcast, 7 for the TTL, 0 for
    // loopback.
    int32_t OptionAnswer;
    std::string Call;     // the socket call of the open paths; empty: none
    std::string FailKey;  // which call to fail on the failing path
    TOutcome Closed, Succeeded, Failed;
};

// Lets the getters of flags share the text results of the address and port getters.
std::string Text(bool Value) {
    return Value ? "true" : "false";
}

// Each accessor has to choose between the socket and its stored value by the flags. Closed, it
// makes no call and gives a hint. Open, it makes its one call and reports success or an error. A
// getter that succeeds also stores what it read, so the value is still there after Close.
TEST_F(TUDPSocketFakeTest, GuardedAccessorsTakeTheirPathFromTheFlags) {
    State.LocalAddress = Address("127.0.0.9");
    State.LocalPort = 5555;
    const auto interfaceAddress = [](TUDPSocket& s) { return s.InterfaceAddress(); };
    const auto interfacePort = [](TUDPSocket& s) { return s.InterfacePort(); };
    const auto broadcast = [](TUDPSocket& s) { return Text(s.Broadcast()); };
    const auto blocking = [](TUDPSocket& s) { return Text(s.Blocking()); };
    const auto reUse = [](TUDPSocket& s) { return Text(s.ReUse()); };
    const auto ttl = [](TUDPSocket& s) { return s.MulticastSendTTL(); };
    const auto loopback = [](TUDPSocket& s) { return Text(s.MulticastLoopbackEnabled()); };

    // Two rows differ from the rest. Reading the interface address reports twice, for asking the
    // socket and for the text made of the result, and the second part succeeds even when the first
    // does not. A TTL that the socket refused is stored all the same, while broadcast, blocking
    // and loopback keep their former value.
    const TGuardedCase cases[] = {
        {"InterfaceAddress get",
         interfaceAddress,
         interfaceAddress,
         1,
         "getsockname",
         "getsockname",
         {{H("Get Local Interface Address, part 1 not possible"),
           S("Get Local Interface Address, part 2 succeeded")},
          "0.0.0.0",
          "0.0.0.0"},
         {{S("Get Local Interface Address, part 1 succeeded"),
           S("Get Local Interface Address, part 2 succeeded")},
          "127.0.0.9",
          "127.0.0.9"},
         {{E("Get Local Interface Address, part 1 failed"),
           S("Get Local Interface Address, part 2 succeeded")},
          "0.0.0.0",
          "0.0.0.0"}},
        {"InterfacePort get",
         interfacePort,
         interfacePort,
         1,
         "getsockname",
         "getsockname",
         {{H("Get Local Interface Port not possible")}, "0", "0"},
         {{S("Get Local Interface Port succeeded")}, "5555", "5555"},
         {{E("Get Local Interface Port failed")}, "0", "0"}},
        {"Broadcast get",
         broadcast,
         broadcast,
         1,
         "getsockopt SO_BROADCAST",
         "getsockopt SO_BROADCAST",
         {{H("Get Broadcast not possible")}, "false", "false"},
         {{S("Get Broadcast succeeded")}, "true", "true"},
         {{E("Get Broadcast failed")}, "false", "false"}},
        {"Broadcast set true",
         [](TUDPSocket& s) {
             // True is the opposite of the default, so the value read back shows whether it was
             // stored: "true" after success or while closed, "false" after a failed call.
             s.SetBroadcast(true);
             return std::string();
         },
         broadcast,
         1,
         "setsockopt SO_BROADCAST -1",
         "setsockopt SO_BROADCAST",
         {{H("Set Broadcast not possible")}, "", "true"},
         {{S("Set Broadcast succeeded")}, "", "true"},
         {{E("Set Broadcast failed")}, "", "false"}},
        {"Blocking set true",
         [](TUDPSocket& s) {
             // The expected call carries 0, since FIONBIO asks for non-blocking and this asks for
             // the opposite.
             s.SetBlocking(true);
             return std::string();
         },
         blocking,
         1,
         "ioctl FIONBIO 0",
         "ioctl FIONBIO",
         {{H("Set Blocking not possible")}, "", "true"},
         {{S("Set Blocking succeeded")}, "", "true"},
         {{E("Set Blocking failed")}, "", "false"}},
        {"ReUse get",
         reUse,
         reUse,
         1,
         "getsockopt SO_REUSEADDR",
         "getsockopt SO_REUSEADDR",
         {{H("Get re-use address not possible")}, "false", "false"},
         {{S("Get re-use address succeeded")}, "true", "true"},
         {{E("Get re-use address failed")}, "false", "false"}},
        {"ReUse set true, which a bound socket no longer takes",
         [](TUDPSocket& s) {
             // The bind has withdrawn the flag for setting re-use, so the open paths behave like
             // the closed one: a hint, no call, and the value stored for the next Open. The call
             // named to fail is therefore not reached.
             s.SetReUse(true);
             return std::string();
         },
         reUse,
         1,
         "",
         "setsockopt SO_REUSEADDR",
         {{H("Set re-use address not possible")}, "", "true"},
         {{H("Set re-use address not possible")}, "", "true"},
         {{H("Set re-use address not possible")}, "", "true"}},
        {"MulticastSendTTL get",
         ttl,
         ttl,
         7,
         "getsockopt IP_MULTICAST_TTL",
         "getsockopt IP_MULTICAST_TTL",
         {{H("Get Multicast Send TTL (winsock) not possible")}, "255", "255"},
         {{S("Get Multicast Send TTL (winsock) succeeded")}, "7", "7"},
         {{E("Get Multicast Send TTL (winsock) failed")}, "255", "255"}},
        {"MulticastSendTTL set 9",
         [](TUDPSocket& s) {
             // The text "9" is turned into the number for the call and comes back as text from the
             // getter, from the stored value when the component is closed.
             s.SetMulticastSendTTL("9");
             return std::string();
         },
         ttl,
         1,
         "setsockopt IP_MULTICAST_TTL 9",
         "setsockopt IP_MULTICAST_TTL",
         {{H("Set Multicast Send TTL (winsock) not possible")}, "", "9"},
         {{S("Set Multicast Send TTL (winsock) succeeded")}, "", "9"},
         {{E("Set Multicast Send TTL (winsock) failed")}, "", "9"}},
        {"MulticastLoopbackEnabled get",
         loopback,
         loopback,
         0,
         "getsockopt IP_MULTICAST_LOOP",
         "getsockopt IP_MULTICAST_LOOP",
         {{H("Get Multicast Loopback (winsock) not possible")}, "true", "true"},
         {{S("Get Multicast Loopback succeeded")}, "false", "false"},
         {{E("Get Multicast Loopback failed")}, "true", "true"}},
        {"MulticastLoopbackEnabled set false",
         [](TUDPSocket& s) {
             // Loopback is on by default, so false is the value that makes a change visible.
             s.SetMulticastLoopbackEnabled(false);
             return std::string();
         },
         loopback,
         1,
         "setsockopt IP_MULTICAST_LOOP 0",
         "setsockopt IP_MULTICAST_LOOP",
         {{H("Set Multicast Loopback not possible")}, "", "false"},
         {{S("Set Multicast Loopback succeeded")}, "", "false"},
         {{E("Set Multicast Loopback failed")}, "", "true"}},
    };

    // New and AfterClose share the outcome Closed: a component that was closed must answer like
    // one that was never open. The number of the path appears in the trace, 0 to 3 in this order.
    enum class TPath { New, AfterClose, Succeeding, Failing };
    for (const auto& c : cases) {
        for (const TPath path :
             {TPath::New, TPath::AfterClose, TPath::Succeeding, TPath::Failing}) {
            SCOPED_TRACE(std::string(c.Name) + ", path " + std::to_string(static_cast<int>(path)));
            // A fresh component for each path, so a value stored on one path cannot pass for a
            // result of the next.
            TUDPSocket component;
            Watch(component);
            State.OptionAnswer = c.OptionAnswer;
            if (path != TPath::New) {
                ASSERT_TRUE(component.Open());
            }
            if (path == TPath::AfterClose) component.Close();
            // Named after Open has succeeded, because Open makes some of the same calls. "ioctl
            // FIONBIO" failing earlier would abort it, and the path would test a component that is
            // not open.
            if (path == TPath::Failing) State.Failing = {c.FailKey};
            TakeCalls();
            Log.Take();

            const TOutcome& expected = path == TPath::Succeeding ? c.Succeeded
                                       : path == TPath::Failing  ? c.Failed
                                                                 : c.Closed;
            const bool open = path == TPath::Succeeding || path == TPath::Failing;
            EXPECT_EQ(c.Act(component), expected.Result);
            EXPECT_EQ(Log.Take(), expected.Reports);
            // A call is expected just when the component is open and the accessor has one; the
            // bound re-use row has none and must leave the list empty.
            EXPECT_EQ(TakeCalls(), open && !c.Call.empty() ? TLines{c.Call} : TLines{});

            State.Failing.clear();
            // Closed first, so that Stored answers from the component's own fields. While open,
            // most getters would ask the socket again and overwrite what is to be examined.
            component.Close();
            EXPECT_EQ(c.Stored(component), expected.Stored);
            // The getter used for Stored may give its own "not possible" hint, which is no part of
            // the next path.
            Log.Take();
            TakeCalls();
        }
    }
}

// Blocking has no option to be read back from the socket, so its getter returns the stored value
// in either state, without the hint that the other getters give while closed.
TEST_F(TUDPSocketFakeTest, BlockingIsReadWithoutReportOrCall) {
    EXPECT_FALSE(Socket.Blocking());
    OpenQuietly();
    EXPECT_FALSE(Socket.Blocking());
    EXPECT_EQ(Log.Take(), TLines{});
    EXPECT_EQ(TakeCalls(), TLines{});
}

// Re-use takes effect at the bind, so it can be set on the socket just in the short span before
// it. A failing blocking step is used to stop Open in that span.
TEST_F(TUDPSocketFakeTest, ReUseTakesTheSocketPathOnlyBetweenCreationAndBind) {
    State.Failing = {"ioctl FIONBIO"};
    EXPECT_FALSE(Socket.Open());  // leaves the socket created, not bound
    State.Failing.clear();
    TakeCalls();
    Log.Take();

    Socket.SetReUse(true);
    EXPECT_EQ(TakeCalls(), TLines{"setsockopt SO_REUSEADDR -1"});
    EXPECT_EQ(Log.Take(), TLines{S("Set re-use address succeeded")});
    // The value true was set a moment ago; this failing attempt to set false must not replace it.
    State.Failing = {"setsockopt SO_REUSEADDR"};
    Socket.SetReUse(false);
    EXPECT_EQ(Log.Take(), TLines{E("Set re-use address failed")});
    State.Failing.clear();
    Socket.Close();
    EXPECT_TRUE(Socket.ReUse());  // the failed call kept the stored value

    // Set while bound, it is stored and applied by the next Open.
    OpenQuietly();
    // Refused by the bound socket but stored. The Open below then passes 0, where the value kept
    // until now would have given -1.
    Socket.SetReUse(false);
    Socket.Close();
    TakeCalls();
    ASSERT_TRUE(Socket.Open());
    // Index 1 is the call after the creation of the socket.
    EXPECT_EQ(TakeCalls().at(1), "setsockopt SO_REUSEADDR 0");
}

// Bound with port 0, the system picks a port. Reading it through InterfacePort stores the answer,
// so a component that is closed and opened again comes back on the same port, 5555 here. Index 3
// of the calls is the bind, after creation, re-use and blocking.
TEST_F(TUDPSocketFakeTest, ABoundPortReadBackIsBoundAgainByTheNextOpen) {
    State.LocalPort = 5555;
    OpenQuietly();
    EXPECT_EQ(Socket.InterfacePort(), "5555");
    Socket.Close();
    TakeCalls();
    ASSERT_TRUE(Socket.Open());
    EXPECT_EQ(TakeCalls().at(3), "bind 0.0.0.0:5555");
}

}  // namespace
}  // namespace ravelto

namespace ravelto {
namespace {

TEST_F(TUDPSocketFakeTest, ArrivalOptionsAreAppliedAfterBindAndOnlyTheAddressOneIsNeeded) {
    const TLines upToBind{"socket 2 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1",
                          "bind 0.0.0.0:0"};
    const TLines rest{"setsockopt SO_BROADCAST 0", "setsockopt IP_MULTICAST_TTL 255"};
    const struct {
        const char* Name;
        bool Time, Address;
        std::set<std::string> Failing;
        bool Opened;
        TLines Between;  // calls after bind
        TLines Reports;
    } rows[] = {
        {"time", true, false, {}, true, {"setsockopt SO_TIMESTAMPNS 1"}, {}},
        {"address", false, true, {}, true, {"setsockopt IP_PKTINFO 1"}, {}},
        {"both",
         true,
         true,
         {},
         true,
         {"setsockopt SO_TIMESTAMPNS 1", "setsockopt IP_PKTINFO 1"},
         {}},
        {"time refused: the clock read stands in",
         true,
         true,
         {"setsockopt SO_TIMESTAMPNS"},
         true,
         {"setsockopt SO_TIMESTAMPNS 1", "setsockopt IP_PKTINFO 1"},
         {H("Set Arrival Time failed... ")}},
        {"address refused: no socket",
         false,
         true,
         {"setsockopt IP_PKTINFO"},
         false,
         {"setsockopt IP_PKTINFO 1", "close"},
         {E("Set Arrival Address failed... aborting.")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TUDPSocket component;
        Watch(component);
        component.Arrival().SetTimeEnabled(row.Time);
        component.Arrival().SetAddressEnabled(row.Address);
        State.Failing = row.Failing;
        EXPECT_EQ(component.Open(), row.Opened);
        TLines expected = upToBind;
        expected.insert(expected.end(), row.Between.begin(), row.Between.end());
        if (row.Opened) expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(TakeCalls(), expected);
        EXPECT_EQ(Log.Take(), row.Reports);
        EXPECT_EQ(component.Capabilities(), row.Opened ? kAfterStep13 : kCreated);
        State.Failing.clear();
        component.Close();
        TakeCalls();
    }
}

TEST_F(TUDPSocketFakeTest, ReceiveWithArrivalOptionsHandsTheStampAndAddressesWithTheDatagram) {
    Socket.Arrival().SetTimeEnabled(true);
    Socket.Arrival().SetAddressEnabled(true);
    OpenQuietly();
    State.Datagram = "abc";
    State.DatagramAddress = Address("10.9.9.9");
    State.DatagramPort = 1234;
    State.WithStamp = true;
    State.Stamp = {1700000000, 5};
    State.WithInfo = true;
    State.InfoDestination = Address("127.0.0.7");
    State.InfoLocal = Address("127.0.0.7");
    char buffer[8] = {};
    int32_t count = -1;
    EXPECT_TRUE(Socket.Receive(buffer, sizeof buffer, count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(Socket.SourceAddress_uint32(), Address("10.9.9.9"));
    EXPECT_EQ(Socket.SourcePort_uint16(), 1234);
    EXPECT_TRUE(Socket.Arrival().TimeValid());
    EXPECT_EQ(Socket.Arrival().Time_ns(), 1700000000000000005);
    EXPECT_TRUE(Socket.Arrival().AddressValid());
    EXPECT_EQ(Socket.Arrival().Address_uint32(), Address("127.0.0.7"));
    EXPECT_EQ(Socket.Arrival().LocalAddress_uint32(), Address("127.0.0.7"));
    EXPECT_EQ(TakeCalls(), TLines{"recvmsg"});
    EXPECT_EQ(Log.Take(), TLines{S("winsock_receive succeeded")});

    // A datagram without the records does not keep the last one's.
    State.WithStamp = State.WithInfo = false;
    EXPECT_TRUE(Socket.Receive(buffer, sizeof buffer, count));
    EXPECT_FALSE(Socket.Arrival().TimeValid());
    EXPECT_FALSE(Socket.Arrival().AddressValid());
    EXPECT_FALSE(Socket.Arrival().AtUnicastAddress());

    State.Failing = {"recvmsg"};
    EXPECT_FALSE(Socket.Receive(buffer, sizeof buffer, count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Log.Take(), (TLines{S("winsock_receive succeeded"), H("winsock_receive skipped")}));
}

TEST_F(TUDPSocketFakeTest, OnlyADatagramToAUnicastAddressOfThisHostArrivedAtOne) {
    Socket.Arrival().SetAddressEnabled(true);
    OpenQuietly();
    State.Datagram = "abc";
    State.WithInfo = true;
    const struct {
        const char* Destination;
        const char* Local;
        bool Unicast;
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.42", "127.0.0.42", true},
        {"10.0.0.5", "10.0.0.5", true},
        {"127.255.255.255", "127.0.0.1", false},  // a subnet's broadcast
        {"255.255.255.255", "10.0.0.5", false},
        {"224.0.0.1", "10.0.0.5", false},
        {"239.1.2.3", "239.1.2.3", false},  // never the kernel's answer, still refused
        {"255.255.255.255", "255.255.255.255", false},
        {"0.0.0.0", "0.0.0.0", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Destination) + " / " + row.Local);
        State.InfoDestination = Address(row.Destination);
        State.InfoLocal = Address(row.Local);
        char buffer[8];
        int32_t count = 0;
        ASSERT_TRUE(Socket.Receive(buffer, sizeof buffer, count));
        EXPECT_EQ(Socket.Arrival().AtUnicastAddress(), row.Unicast);
    }
}

TEST_F(TUDPSocketFakeTest, SendFromNamesItsSourceAndIsThePlainSendWithoutOne) {
    EXPECT_FALSE(Socket.SendFrom().Send("hello", 5, Address("127.0.0.9")));
    EXPECT_EQ(Log.Take(), TLines{H("winsock_send not possible")});
    OpenQuietly();
    Socket.SetDestAddress_uint32(Address("10.1.2.3"));
    Socket.SetDestPort_uint16(4444);
    EXPECT_TRUE(Socket.SendFrom().Send("hello", 5, Address("127.0.0.9")));
    EXPECT_TRUE(Socket.SendFrom().Send("hello", 5, 0));
    EXPECT_EQ(TakeCalls(),
              (TLines{"sendmsg 10.1.2.3:4444 from 127.0.0.9 5", "sendto 10.1.2.3:4444 5"}));
    EXPECT_EQ(Log.Take(), (TLines{S("winsock_send succeeded"), S("winsock_send succeeded")}));
    State.Failing = {"sendmsg"};
    EXPECT_FALSE(Socket.SendFrom().Send("hello", 5, Address("127.0.0.9")));
    EXPECT_EQ(Log.Take(), TLines{H("winsock_send failed")});
}

TEST_F(TUDPSocketFakeTest, WaitForDataWaitsInTheKernelAndReportsOnlyItsFailure) {
    bool readable = true;
    EXPECT_FALSE(Socket.Wait().ForData(1500, readable));
    EXPECT_FALSE(readable);
    EXPECT_EQ(Log.Take(), TLines{H("winsock_wait_readable not possible")});
    OpenQuietly();
    State.PollResult = 1;
    EXPECT_TRUE(Socket.Wait().ForData(1500, readable));
    EXPECT_TRUE(readable);
    State.PollResult = 0;
    EXPECT_TRUE(Socket.Wait().ForData(250000, readable));
    EXPECT_FALSE(readable);
    EXPECT_EQ(TakeCalls(), (TLines{"ppoll 1500", "ppoll 250000"}));
    EXPECT_EQ(Log.Take(), TLines{});
    State.Failing = {"ppoll"};
    EXPECT_FALSE(Socket.Wait().ForData(10, readable));
    EXPECT_EQ(Log.Take(), TLines{E("winsock_wait_readable failed")});
}

TEST_F(TUDPSocketFakeTest, BoundAddressReadsTheSocketAndReportsOnlyItsFailure) {
    uint32_t address = 7;
    uint16_t port = 7;
    EXPECT_FALSE(Socket.Bound().Address(address, port));
    EXPECT_EQ(Log.Take(), TLines{H("Get Bound Address not possible")});
    OpenQuietly();
    State.LocalAddress = Address("127.0.0.3");
    State.LocalPort = 4321;
    EXPECT_TRUE(Socket.Bound().Address(address, port));
    EXPECT_EQ(address, Address("127.0.0.3"));
    EXPECT_EQ(port, 4321);
    EXPECT_EQ(Log.Take(), TLines{});
    State.Failing = {"getsockname"};
    EXPECT_FALSE(Socket.Bound().Address(address, port));
    EXPECT_EQ(Log.Take(), TLines{E("Get Bound Address failed")});
}

// An IPv6 socket makes the IPv4 socket's calls in its family, with the
// IPv6-only choice always set before the bind.
TEST_F(TUDPSocketFakeTest, Ipv6OpenMakesItsCallsInOrderForEachChoice) {
    struct Row {
        const char* Name;
        bool DualStack;
        bool ArrivalAddress;
        TLines Calls;
    };
    const Row Rows[] = {
        {"IPv6 only",
         false,
         false,
         {"socket 10 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1",
          "setsockopt IPV6_V6ONLY 1", "bind [::]:0", "setsockopt SO_BROADCAST 0",
          "setsockopt IP_MULTICAST_TTL 255"}},
        {"dual-stack",
         true,
         false,
         {"socket 10 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1",
          "setsockopt IPV6_V6ONLY 0", "bind [::]:0", "setsockopt SO_BROADCAST 0",
          "setsockopt IP_MULTICAST_TTL 255"}},
        {"IPv6 only with the arrival address",
         false,
         true,
         {"socket 10 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1",
          "setsockopt IPV6_V6ONLY 1", "bind [::]:0", "setsockopt IPV6_RECVPKTINFO 1",
          "setsockopt SO_BROADCAST 0", "setsockopt IP_MULTICAST_TTL 255"}},
        // Only IP_PKTINFO names the address an IPv4 request is answered from.
        {"dual-stack with the arrival address",
         true,
         true,
         {"socket 10 2 17", "setsockopt SO_REUSEADDR 0", "ioctl FIONBIO 1",
          "setsockopt IPV6_V6ONLY 0", "bind [::]:0", "setsockopt IPV6_RECVPKTINFO 1",
          "setsockopt IP_PKTINFO 1", "setsockopt SO_BROADCAST 0",
          "setsockopt IP_MULTICAST_TTL 255"}},
    };
    for (const Row& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TUDPSocket Component;
        Watch(Component);
        Component.Family().Set(AF_INET6);
        Component.Family().SetDualStack(Row.DualStack);
        Component.Arrival().SetAddressEnabled(Row.ArrivalAddress);
        EXPECT_TRUE(Component.Open());
        EXPECT_EQ(TakeCalls(), Row.Calls);
        EXPECT_EQ(Component.Capabilities(), kAfterStep13);
        EXPECT_EQ(Log.Take(), TLines{});
        Component.Close();
        TakeCalls();
    }
}

TEST_F(TUDPSocketFakeTest, Ipv6OpenEndsClosedWhenAnIpv6StepFails) {
    struct Row {
        const char* Name;
        std::string Failing;
        bool ArrivalAddress;
        bool MulticastReceiving;
        std::string Error;
    };
    const Row Rows[] = {
        {"IPv6 only", "setsockopt IPV6_V6ONLY", false, false, "Set IPv6 Only failed... aborting."},
        {"arrival address", "setsockopt IPV6_RECVPKTINFO", true, false,
         "Set Arrival Address failed... aborting."},
        {"IPv4 multicast", "", false, true, "Multicast receiving is IPv4 only... aborting."},
    };
    for (const Row& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TUDPSocket Component;
        Watch(Component);
        State.Failing = {Row.Failing};
        Component.Family().Set(AF_INET6);
        Component.Arrival().SetAddressEnabled(Row.ArrivalAddress);
        Component.SetMulticastReceivingEnabled(Row.MulticastReceiving);
        EXPECT_FALSE(Component.Open());
        const TLines Calls = TakeCalls();
        ASSERT_FALSE(Calls.empty());
        EXPECT_EQ(Calls.back(), "close");
        EXPECT_EQ(Component.Capabilities(), kCreated);
        EXPECT_EQ(Log.Take(), TLines{E(Row.Error)});
    }
}

// The destination's text is read for the socket's family: an IPv6-only socket
// takes no IPv4 destination, a dual-stack one takes both, as the same peer
// an IPv4 socket would name.
TEST_F(TUDPSocketFakeTest, Ipv6DestinationTextsAreReadForTheFamilyAndSentTo) {
    struct Row {
        const char* Name;
        bool DualStack;
        const char* Text;
        bool Taken;
        std::string Sent;          // the sendto line, "" when the text is refused
        std::string Shown;         // DestAddress() afterwards
        uint32_t Plain;            // DestAddress_uint32() afterwards
        std::string EndpointText;  // DestEndpoint().Text()
    };
    const Row Rows[] = {
        {"IPv6 on IPv6 only", false, "2001:db8::2", true, "sendto [2001:db8::2]:7 5", "2001:db8::2",
         0, "[2001:db8::2]:7"},
        {"IPv4 on IPv6 only", false, "10.1.2.3", false, "", "::", 0, "[::]:7"},
        {"IPv4 on dual-stack", true, "10.1.2.3", true, "sendto [::ffff:10.1.2.3]:7 5", "10.1.2.3",
         Address("10.1.2.3"), "10.1.2.3:7"},
        {"IPv6 on dual-stack", true, "::1", true, "sendto [::1]:7 5", "::1", 0, "[::1]:7"},
    };
    for (const Row& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TUDPSocket Component;
        Watch(Component);
        Component.Family().Set(AF_INET6);
        Component.Family().SetDualStack(Row.DualStack);
        ASSERT_TRUE(Component.Open());
        TakeCalls();
        Component.SetDestAddress(Row.Text);
        Component.SetDestPort_uint16(7);
        EXPECT_EQ(Log.Take(), TLines{Row.Taken ? S("Set Destination Address succeeded")
                                               : E("Set Destination Address failed")});
        EXPECT_EQ(Component.DestAddress(), Row.Shown);
        EXPECT_EQ(Component.DestAddress_uint32(), Row.Plain);
        EXPECT_EQ(Component.Family().DestEndpoint().Text(), Row.EndpointText);
        Log.Take();
        EXPECT_EQ(Component.Send("hello", 5), Row.Taken);
        const TLines Calls = TakeCalls();
        EXPECT_EQ(Calls, Row.Taken ? TLines{Row.Sent} : TLines{});
        Component.Close();
        TakeCalls();
        Log.Take();
    }
}

TEST_F(TUDPSocketFakeTest, Ipv6ReceiveRecordsTheSenderInBothFormsAndAsAnEndpoint) {
    Socket.Family().Set(AF_INET6);
    Socket.Family().SetDualStack(true);
    State.Six = true;
    OpenQuietly();
    State.Datagram = "abcde";
    State.DatagramPort = 5000;
    const struct {
        const char* Sender;
        uint32_t Plain;
        const char* Shown;
        const char* EndpointText;
    } Rows[] = {
        {"2001:db8::7", 0, "2001:db8::7", "[2001:db8::7]:5000"},
        {"::ffff:10.9.9.9", Address("10.9.9.9"), "10.9.9.9", "10.9.9.9:5000"},
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Sender);
        State.DatagramAddress6 = Address6(Row.Sender);
        char Buffer[8];
        int32_t Count = 0;
        ASSERT_TRUE(Socket.Receive(Buffer, sizeof Buffer, Count));
        EXPECT_EQ(Count, 5);
        EXPECT_EQ(TakeCalls(), TLines{"recvmsg"});
        EXPECT_EQ(AddressText6(Socket.Family().SourceAddress6()), Row.Sender);
        EXPECT_EQ(Socket.SourceAddress_uint32(), Row.Plain);
        EXPECT_EQ(Socket.SourcePort_uint16(), 5000);
        EXPECT_EQ(Socket.SourceAddress(), Row.Shown);
        EXPECT_EQ(Socket.Family().SourceEndpoint().Text(), Row.EndpointText);
    }
}

// On an IPv4 socket the IPv6 form follows the 32-bit one, so that an engine
// may speak endpoints to either.
TEST_F(TUDPSocketFakeTest, AnIpv4SocketKeepsTheIpv6FormsInStepWithItsAddresses) {
    OpenQuietly();
    State.Datagram = "abcde";
    State.DatagramAddress = Address("10.9.9.9");
    State.DatagramPort = 5000;
    char Buffer[8];
    int32_t Count = 0;
    ASSERT_TRUE(Socket.Receive(Buffer, sizeof Buffer, Count));
    EXPECT_EQ(AddressText6(Socket.Family().SourceAddress6()), "::ffff:10.9.9.9");
    EXPECT_EQ(Socket.Family().SourceEndpoint(), TEndpoint::V4(Address("10.9.9.9"), 5000));
    Socket.Family().SetDestEndpoint(Socket.Family().SourceEndpoint());
    EXPECT_EQ(Socket.DestAddress_uint32(), Address("10.9.9.9"));
    EXPECT_EQ(Socket.DestPort_uint16(), 5000);
    Socket.SetDestAddress("10.1.2.3");
    EXPECT_EQ(AddressText6(Socket.Family().DestAddress6()), "::ffff:10.1.2.3");
    TakeCalls();
    // An IPv6 destination is none for an IPv4 socket: refused without a call.
    Socket.Family().SetDestEndpoint(TEndpoint::V6(Address6("2001:db8::1"), 7));
    EXPECT_EQ(Socket.DestAddress_uint32(), 0u);
    EXPECT_FALSE(Socket.Send("hello", 5));
    EXPECT_EQ(TakeCalls(), TLines{});
}

TEST_F(TUDPSocketFakeTest, SendFrom6LeavesFromTheAddressOfEitherFamily) {
    struct Row {
        const char* Name;
        bool Six;
        const char* Destination;
        const char* Source;
        bool Sent;
        TLines Calls;
    };
    const Row Rows[] = {
        {"IPv6 from IPv6",
         true,
         "2001:db8::9",
         "2001:db8::5",
         true,
         {"sendmsg [2001:db8::9]:7 from 2001:db8::5 5"}},
        {"IPv4 on dual-stack",
         true,
         "::ffff:10.1.2.3",
         "::ffff:127.0.0.9",
         true,
         {"sendmsg [::ffff:10.1.2.3]:7 from ::ffff:127.0.0.9 5"}},
        {"unspecified: the plain send",
         true,
         "2001:db8::9",
         "::",
         true,
         {"sendto [2001:db8::9]:7 5"}},
        {"IPv4 socket, IPv4 source",
         false,
         "::ffff:10.1.2.3",
         "::ffff:127.0.0.9",
         true,
         {"sendmsg 10.1.2.3:7 from 127.0.0.9 5"}},
        {"IPv4 socket, no source", false, "::ffff:10.1.2.3", "::", true, {"sendto 10.1.2.3:7 5"}},
        {"IPv4 socket, IPv6 source", false, "::ffff:10.1.2.3", "2001:db8::5", false, {}},
    };
    for (const Row& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TUDPSocket Component;
        Watch(Component);
        if (Row.Six) Component.Family().Set(AF_INET6);
        ASSERT_TRUE(Component.Open());
        TakeCalls();
        Log.Take();
        Component.Family().SetDestAddress6(Address6(Row.Destination));
        Component.SetDestPort_uint16(7);
        EXPECT_EQ(Component.SendFrom().Send6("hello", 5, Address6(Row.Source)), Row.Sent);
        EXPECT_EQ(TakeCalls(), Row.Calls);
        EXPECT_EQ(Log.Take(),
                  TLines{Row.Sent ? S("winsock_send succeeded") : H("winsock_send failed")});
        Component.Close();
        TakeCalls();
    }
}

// IPv6 has no broadcast: what came to this host came to one of its unicast
// addresses unless it went to a group. An IPv4 datagram on a dual-stack socket
// is judged by its IPv4 record, as on an IPv4 socket.
TEST_F(TUDPSocketFakeTest, Ipv6ArrivalsAtAGroupOrWithoutTheIpv4RecordAreNoUnicast) {
    Socket.Family().Set(AF_INET6);
    Socket.Family().SetDualStack(true);
    Socket.Arrival().SetAddressEnabled(true);
    State.Six = true;
    OpenQuietly();
    State.Datagram = "abc";
    struct Row {
        const char* Destination6;
        bool WithInfo;  // the IPv4 record, as the kernel gives for an IPv4 datagram
        const char* Destination;
        const char* Local;
        bool Unicast;
        const char* AnswerFrom;
    };
    const Row Rows[] = {
        {"2001:db8::1", false, "", "", true, "2001:db8::1"},
        {"::1", false, "", "", true, "::1"},
        {"fe80::1", false, "", "", true, "fe80::1"},
        {"ff02::1", false, "", "", false, "::"},
        {"ff05::1:3", false, "", "", false, "::"},
        {"::", false, "", "", false, "::"},
        {"::ffff:127.0.0.5", false, "", "", false, "::ffff:127.0.0.5"},
        {"::ffff:127.0.0.5", true, "127.0.0.5", "127.0.0.5", true, "::ffff:127.0.0.5"},
        {"::ffff:10.0.0.255", true, "10.0.0.255", "10.0.0.5", false, "::ffff:10.0.0.5"},
        {"::ffff:224.0.0.1", true, "224.0.0.1", "10.0.0.5", false, "::ffff:10.0.0.5"},
    };
    for (const Row& Row : Rows) {
        SCOPED_TRACE(std::string(Row.Destination6) + (Row.WithInfo ? " with IP_PKTINFO" : ""));
        State.WithInfo6 = true;
        State.InfoDestination6 = Address6(Row.Destination6);
        State.WithInfo = Row.WithInfo;
        if (Row.WithInfo) {
            State.InfoDestination = Address(Row.Destination);
            State.InfoLocal = Address(Row.Local);
        }
        char Buffer[8];
        int32_t Count = 0;
        ASSERT_TRUE(Socket.Receive(Buffer, sizeof Buffer, Count));
        EXPECT_TRUE(Socket.Arrival().Address6Valid());
        EXPECT_EQ(Socket.Arrival().AtUnicastAddress(), Row.Unicast);
        EXPECT_EQ(AddressText6(Socket.Arrival().LocalAddress6()), Row.AnswerFrom);
    }
}

}  // namespace
}  // namespace ravelto
