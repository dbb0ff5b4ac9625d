// SPDX-License-Identifier: MIT
// The requester for many destinations on real loopback sockets: plain sockets
// play the targets, a foreign sender and a requester of the other side. Where
// a kernel that gives no arrival stamp is needed, or the calls made are
// counted, the socket calls are a pass-through table with one change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/MultiTargetRequester.h"
#include "platform/SocketCalls.h"
#include "tests/support/LoopbackSockets.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs a TMultiTargetRequester on its own thread against plain UDP sockets on loopback and checks
// what reaches the sockets and what the observer is told. The fixture's Start opens the requester,
// learns its port, hands over the targets and only then lets the thread run. Results come back
// through TRecordingObserver, which stores them under a lock, while the test thread polls copies
// of them up to a deadline. Tests that swap the socket call table do so before the requester opens
// and end its thread before the table is restored.
uint32_t Loopback(int Last) {
    // The result is in network byte order, ready for sin_addr: 77 gives 127.0.0.77. Last is only
    // OR-ed in, so it has to stay within 0 to 255 or it spills into the other octets.
    return htonl(0x7F000000u | static_cast<uint32_t>(Last));
}

// A plain UDP socket on a 127.0.0.x address that records what reaches it.
class TPeer {
  public:
    // The socket helper is given the address in host order, hence the ntohl, while FAddress keeps
    // network order for use in sin_addr and TEndpoint::V4. The peer owns its descriptor, so it is
    // handed around by reference or pointer; a copy would close the same descriptor twice.
    explicit TPeer(int Last = 1)
        : FFd(test::BoundLoopbackSocket(SOCK_DGRAM, ntohl(Loopback(Last)))),
          FAddress(Loopback(Last)),
          FPort(test::LocalPortOf(FFd)) {}
    ~TPeer() { close(FFd); }
    // Without SO_BROADCAST the kernel refuses a sendto to a broadcast address with EACCES, and
    // nothing would leave the socket.
    void AllowBroadcast() {
        const int On = 1;
        setsockopt(FFd, SOL_SOCKET, SO_BROADCAST, &On, sizeof On);
    }
    uint32_t Address() const { return FAddress; }
    uint16_t Port() const { return FPort; }

    // FromAddress stays in network order and FromPort is turned to host order, the same mix that
    // Send takes. At is the clock after the read, so it includes the time the datagram waited for
    // this thread.
    struct TDatagram {
        uint8_t Kind;
        uint32_t Stamp;
        uint32_t FromAddress;
        uint16_t FromPort;
        SteadyClock::time_point At;
    };
    // Waits at most Limit for one datagram of 5 bytes.
    std::optional<TDatagram> Receive(std::chrono::milliseconds Limit) {
        pollfd Entry{FFd, POLLIN, 0};
        // A timeout gives 0 and a failure -1; both end as an empty result, so callers can't tell
        // them apart.
        if (poll(&Entry, 1, static_cast<int>(Limit.count())) != 1) return std::nullopt;
        // The buffer is larger than the 5 bytes of a packet so that a longer datagram reports a
        // different size; a 5-byte buffer would cut it down to one that looks right.
        uint8_t Data[16];
        sockaddr_in From{};
        socklen_t Length = sizeof From;
        const ssize_t Size =
            recvfrom(FFd, Data, sizeof Data, 0, reinterpret_cast<sockaddr*>(&From), &Length);
        // The datagram is already consumed here, so one of another size is dropped and looks to
        // the caller like a timeout.
        if (Size != 5) return std::nullopt;
        // The stamp travels low byte first: D4 C3 B2 A1 gives 0xA1B2C3D4. The top byte is widened
        // to unsigned before its shift, because a promoted int of 0x80 or more shifted by 24 would
        // not fit in a signed int.
        const uint32_t Stamp = Data[1] | Data[2] << 8 | Data[3] << 16 | uint32_t{Data[4]} << 24;
        return TDatagram{Data[0], Stamp, From.sin_addr.s_addr, ntohs(From.sin_port),
                         SteadyClock::now()};
    }
    // Every datagram that comes within Span.
    std::vector<TDatagram> ReceiveFor(std::chrono::milliseconds Span) {
        std::vector<TDatagram> All;
        const auto End = SteadyClock::now() + Span;
        for (auto Now = SteadyClock::now(); Now < End; Now = SteadyClock::now()) {
            auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - Now);
            // The cast cuts the rest down to whole milliseconds, so the last fraction would become
            // a poll of 0 and spin; with at least 1 ms the call may instead run up to about a
            // millisecond past End. An empty result doesn't end the loop, only the clock does.
            if (auto Got = Receive(std::max(Left, 1ms))) All.push_back(*Got);
        }
        return All;
    }
    // The address is expected in network order, as Loopback returns it, and the port in host
    // order.
    void Send(uint8_t Kind, uint32_t Stamp, uint32_t ToAddress, uint16_t ToPort) {
        const uint8_t Data[5] = {
            Kind, static_cast<uint8_t>(Stamp), static_cast<uint8_t>(Stamp >> 8),
            static_cast<uint8_t>(Stamp >> 16), static_cast<uint8_t>(Stamp >> 24)};
        sockaddr_in To{};
        To.sin_family = AF_INET;
        To.sin_addr.s_addr = ToAddress;
        To.sin_port = htons(ToPort);
        sendto(FFd, Data, sizeof Data, 0, reinterpret_cast<sockaddr*>(&To), sizeof To);
    }

  private:
    // Members are initialised in the order declared here, and the port is read from FFd, so FFd
    // has to stay ahead of FPort.
    int FFd;
    uint32_t FAddress = 0;
    uint16_t FPort = 0;
};

// The requester's thread writes and the test thread reads, so the containers are touched only
// under FLock. The getters return copies, which a test can walk while further results are still
// being recorded.
class TRecordingObserver final : public TMultiTargetObserver {
  public:
    struct TReply {
        uint64_t Target;
        uint32_t Stamp;
        uint32_t RoundTrip;
        bool KernelStamp;
    };
    void RequestSent(uint64_t Target, uint32_t Stamp, bool Sent) override {
        {
            // The lock is released before OnSent runs. A hook that sleeps for 150 ms would
            // otherwise also block the test thread in Replies() or Sent() for that long.
            std::lock_guard<std::mutex> Guard(FLock);
            // A failed send leaves no entry, so Sent() counts only requests that were reported as
            // sent.
            if (Sent) FSent[Target].push_back(Stamp);
        }
        if (OnSent) OnSent();
    }
    // Read without the lock, so it has to be set before the requester's thread starts.
    std::function<void()> OnSent;  // on the requester's thread, after each send
    void ReplyReceived(uint64_t Target, uint32_t Stamp, uint32_t RoundTrip,
                       bool KernelStamp) override {
        std::lock_guard<std::mutex> Guard(FLock);
        FReplies.push_back({Target, Stamp, RoundTrip, KernelStamp});
    }
    void ForeignReply(const TEndpoint& From) override {
        std::lock_guard<std::mutex> Guard(FLock);
        FForeign.push_back(From);
    }
    // A failed answer adds 0, so the counter holds only answers reported as sent.
    void RequestAnswered(bool Sent) override { FAnswered += Sent ? 1 : 0; }
    // Negative values mean the request left ahead of its place on the grid. The call also comes
    // for a request that could not be sent, so FLate can hold entries where FSent has none.
    void RequestLeft(uint64_t Target, int64_t LateNs) override {
        std::lock_guard<std::mutex> Guard(FLock);
        FLate[Target].push_back(LateNs);
    }

    std::vector<uint32_t> Sent(uint64_t Target) {
        std::lock_guard<std::mutex> Guard(FLock);
        // For an unknown target operator[] inserts an empty list and returns that, so this read
        // changes the map and needs the lock for that reason too.
        return FSent[Target];
    }
    std::vector<TReply> Replies() {
        std::lock_guard<std::mutex> Guard(FLock);
        return FReplies;
    }
    std::vector<int64_t> Late(uint64_t Target) {
        std::lock_guard<std::mutex> Guard(FLock);
        return FLate[Target];
    }
    std::vector<TEndpoint> Foreign() {
        std::lock_guard<std::mutex> Guard(FLock);
        return FForeign;
    }
    std::atomic<int> FAnswered{0};

  private:
    std::mutex FLock;
    std::map<uint64_t, std::vector<uint32_t>> FSent;
    std::map<uint64_t, std::vector<int64_t>> FLate;
    std::vector<TReply> FReplies;
    std::vector<TEndpoint> FForeign;
};

class MultiTargetRequester : public ::testing::Test {
  protected:
    void SetUp() override {
        UnitTiming_version_0_7::Initialize();
        WinsockStart();
    }
    void TearDown() override {
        FRequester.reset();
        WinsockStop();
    }
    // Bound to every interface on a port of the system's choosing, running.
    TMultiTargetRequester& Start(std::vector<TRequestTarget> Targets) {
        FRequester = std::make_unique<TMultiTargetRequester>(FObserver);
        FRequester->UDPSocket().SetInterfacePort("0");
        EXPECT_TRUE(FRequester->Open());
        uint32_t Address = 0;
        EXPECT_TRUE(FRequester->UDPSocket().Bound().Address(Address, FPort));
        FRequester->SetTargets(std::move(Targets));
        FRequester->Resume();
        return *FRequester;
    }
    static TRequestTarget TargetAt(uint64_t Id, const TPeer& Peer) {
        return {Id, TEndpoint::V4(Peer.Address(), Peer.Port())};
    }

    // Declared before FRequester so that it is destroyed after it, even if TearDown did not reset
    // the requester.
    TRecordingObserver FObserver;
    std::unique_ptr<TMultiTargetRequester> FRequester;
    uint16_t FPort = 0;
};

TEST(MultiTargetPhases, SpreadOverTheSecondForAnyNumberOfTargets) {
    for (const uint64_t Count : {2u, 3u, 10u, 100u, 1000u, 10000u}) {
        std::vector<int64_t> Phases;
        for (uint64_t Ordinal = 0; Ordinal < Count; ++Ordinal)
            Phases.push_back(TMultiTargetRequester::PhaseNs(Ordinal));
        std::sort(Phases.begin(), Phases.end());
        // The grid repeats, so the gap from the last phase round to the first counts too: phases
        // 0.1, 0.4 and 0.9 of a second leave 0.2 across the end. It also gives the loop below a
        // starting value.
        int64_t SmallestGap = TMultiTargetRequester::PeriodNs - Phases.back() + Phases.front();
        for (size_t Index = 1; Index < Phases.size(); ++Index)
            SmallestGap = std::min(SmallestGap, Phases[Index] - Phases[Index - 1]);
        // The golden ratio's sequence never leaves a gap below 1 / (N * phi^2).
        EXPECT_GT(SmallestGap,
                  TMultiTargetRequester::PeriodNs / static_cast<int64_t>(Count) * 3 / 10)
            << Count << " targets";
        EXPECT_GE(Phases.front(), 0);
        EXPECT_LT(Phases.back(), TMultiTargetRequester::PeriodNs);
    }
}

TEST_F(MultiTargetRequester, SendsEachTargetOneRequestASecondOnItsOwnGrid) {
    TPeer A, B, C;
    Start({TargetAt(1, A), TargetAt(2, B), TargetAt(3, C)});
    std::vector<TPeer::TDatagram> Got[3];
    std::thread Readers[3];
    TPeer* Peers[3] = {&A, &B, &C};
    // Index is captured by value because the loop changes it while the threads run. Each thread
    // writes only its own slot of Got, and the slots are read after the joins, so no lock is
    // needed.
    for (int Index = 0; Index < 3; ++Index)
        Readers[Index] = std::thread([&, Index] { Got[Index] = Peers[Index]->ReceiveFor(3500ms); });
    for (auto& Reader : Readers) Reader.join();
    std::vector<SteadyClock::time_point> Firsts;
    for (int Index = 0; Index < 3; ++Index) {
        // At one a second, 3.5 seconds hold three or four requests; the upper bound of five leaves
        // one spare for jitter.
        ASSERT_GE(Got[Index].size(), 3u) << "target " << Index;
        ASSERT_LE(Got[Index].size(), 5u) << "target " << Index;
        for (size_t Next = 1; Next < Got[Index].size(); ++Next) {
            EXPECT_EQ(Got[Index][Next].Kind, PingRequest);
            const auto Gap = Got[Index][Next].At - Got[Index][Next - 1].At;
            // Both ends of a gap are times of reading, so the 300 ms either way absorb delays of
            // the sending and the reading thread.
            EXPECT_GT(Gap, 700ms);
            EXPECT_LT(Gap, 1300ms);
        }
        Firsts.push_back(Got[Index][0].At);
    }
    // Three grids spread over the second, not three requests at once.
    std::sort(Firsts.begin(), Firsts.end());
    EXPECT_GT(Firsts[2] - Firsts[0], 150ms);
    // The requester still runs after the peers stop listening, so it may have sent more than they
    // received.
    for (uint64_t Id = 1; Id <= 3; ++Id) EXPECT_GE(FObserver.Sent(Id).size(), Got[Id - 1].size());
}

TEST_F(MultiTargetRequester, EachRequestSaysHowLateItLeftAgainstItsPlaceOnTheGrid) {
    // A request goes ahead of its place only to share a wake-up, and then by
    // at most SendAheadNs.
    TPeer A, B, C;
    Start({TargetAt(1, A), TargetAt(2, B), TargetAt(3, C)});
    std::this_thread::sleep_for(2500ms);
    // Stopping the requester first makes both lists final. Read while it runs, one request could
    // be in one list and not yet in the other.
    FRequester.reset();
    for (uint64_t Id = 1; Id <= 3; ++Id) {
        const auto Late = FObserver.Late(Id);
        EXPECT_EQ(Late.size(), FObserver.Sent(Id).size()) << "target " << Id;
        EXPECT_GE(Late.size(), 2u) << "target " << Id;
        for (const int64_t Each : Late) {
            EXPECT_GE(Each, -TMultiTargetRequester::SendAheadNs) << "target " << Id;
            // Its own place, not the one a period later or earlier.
            EXPECT_LT(Each, TMultiTargetRequester::PeriodNs / 2) << "target " << Id;
        }
    }
}

TEST_F(MultiTargetRequester, MatchesRepliesBySourceAndCountsOthersAsForeign) {
    TPeer Answering, Silent, Stranger;
    Start({TargetAt(7, Answering), TargetAt(8, Silent)});
    auto Request = Answering.Receive(2000ms);
    ASSERT_TRUE(Request);
    Answering.Send(PingReply, Request->Stamp, Loopback(1), FPort);
    // The same stamp from someone who is no target must not count for the target.
    Stranger.Send(PingReply, Request->Stamp, Loopback(1), FPort);
    auto Deadline = SteadyClock::now() + 3s;
    // Both results are waited for, since either may be recorded first; at the deadline the loop
    // gives up and the size checks below fail.
    while ((FObserver.Replies().empty() || FObserver.Foreign().empty()) &&
           SteadyClock::now() < Deadline)
        std::this_thread::sleep_for(5ms);
    const auto Replies = FObserver.Replies();
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].Target, 7u);
    EXPECT_EQ(Replies[0].Stamp, Request->Stamp);
    EXPECT_TRUE(Replies[0].KernelStamp);
    // Round trips are in microseconds, so this is one second.
    EXPECT_LT(Replies[0].RoundTrip, 1'000'000u);
    const auto Foreign = FObserver.Foreign();
    ASSERT_EQ(Foreign.size(), 1u);
    EXPECT_EQ(Foreign[0], TEndpoint::V4(Stranger.Address(), Stranger.Port()));
}

// The requester's thread is held for 150 ms right after its send, so the reply
// waits in the socket: a round trip from the arrival stamp leaves that out, one
// from a clock read after the receive cannot.
std::vector<TRecordingObserver::TReply> HeldAfterTheSend(TRecordingObserver& Observer,
                                                         TPeer& Target, uint16_t Port) {
    auto Request = Target.Receive(2000ms);
    // The empty list makes the caller's check for exactly one reply fail, so a missing request
    // needs no assertion here.
    if (!Request) return {};
    // Only the first request is answered, so exactly one reply can be recorded however many
    // requests follow.
    Target.Send(PingReply, Request->Stamp, Loopback(1), Port);
    for (auto Deadline = SteadyClock::now() + 3s;
         Observer.Replies().empty() && SteadyClock::now() < Deadline;)
        std::this_thread::sleep_for(5ms);
    return Observer.Replies();
}

TEST_F(MultiTargetRequester, TheRoundTripEndsAtTheArrivalNotAtTheRead) {
    FObserver.OnSent = [] { std::this_thread::sleep_for(150ms); };
    TPeer Target;
    Start({TargetAt(1, Target)});
    const auto Replies = HeldAfterTheSend(FObserver, Target, FPort);
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_TRUE(Replies[0].KernelStamp);
    // Generous for a loaded machine, and still far below the 150 ms hold.
    EXPECT_LT(Replies[0].RoundTrip, 50'000u);
}

TEST_F(MultiTargetRequester, AnswersARequestFromTheAddressItArrivedAt) {
    TPeer Requester(1);
    // With no targets the requester sends nothing of its own, so whatever the peer receives is an
    // answer.
    Start({});
    for (const int Last : {1, 2, 77}) {
        // The stamp differs for each address, 0xA1B2C3D5 for 1 and 0xA1B2C421 for 77, so a late
        // answer to an earlier request can't pass for this one.
        Requester.Send(PingRequest, 0xA1B2C3D4u + Last, Loopback(Last), FPort);
        auto Reply = Requester.Receive(2000ms);
        ASSERT_TRUE(Reply) << "127.0.0." << Last;
        EXPECT_EQ(Reply->Kind, PingReply);
        EXPECT_EQ(Reply->Stamp, 0xA1B2C3D4u + Last);
        EXPECT_EQ(Reply->FromAddress, Loopback(Last));
        EXPECT_EQ(Reply->FromPort, FPort);
    }
    // Counted after the send returns, so perhaps a moment after the reply arrived.
    for (auto Deadline = SteadyClock::now() + 2s;
         FObserver.FAnswered.load() < 3 && SteadyClock::now() < Deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(FObserver.FAnswered.load(), 3);
}

TEST_F(MultiTargetRequester, ANewListKeepsTheGridOfKeptTargetsStopsRemovedStartsNew) {
    TPeer Kept, Removed, Added;
    Start({TargetAt(1, Kept), TargetAt(2, Removed)});
    std::vector<TPeer::TDatagram> KeptGot, RemovedGot, AddedGot;
    std::thread KeptReader([&] { KeptGot = Kept.ReceiveFor(4000ms); });
    std::thread RemovedReader([&] { RemovedGot = Removed.ReceiveFor(4000ms); });
    std::thread AddedReader([&] { AddedGot = Added.ReceiveFor(4000ms); });
    // A second and a half covers one full period, so both first targets have had a request due
    // before the list changes.
    std::this_thread::sleep_for(1500ms);
    // Read before SetTargets, so no request to the added target can be older than it.
    const auto Changed = SteadyClock::now();
    FRequester->SetTargets({TargetAt(1, Kept), TargetAt(3, Added)});
    KeptReader.join();
    RemovedReader.join();
    AddedReader.join();
    ASSERT_GE(KeptGot.size(), 3u);
    for (size_t Next = 1; Next < KeptGot.size(); ++Next) {
        const auto Gap = KeptGot[Next].At - KeptGot[Next - 1].At;
        // The gaps run across the change of list, so a kept target whose grid started anew could
        // show up here as a gap that is too short or too long.
        EXPECT_GT(Gap, 700ms);
        EXPECT_LT(Gap, 1300ms);
    }
    // The list is taken within one wait (250 ms), then the removed target hears nothing.
    for (const auto& Datagram : RemovedGot) EXPECT_LT(Datagram.At, Changed + 300ms);
    EXPECT_GE(AddedGot.size(), 1u);
    for (const auto& Datagram : AddedGot) EXPECT_GT(Datagram.At, Changed);
}

// Fakes over the real calls: only what a test changes differs.
std::atomic<int> WaitCalls{0};
int CountingPpoll(pollfd* Fds, nfds_t Count, const timespec* Timeout, const sigset_t* Mask) {
    ++WaitCalls;
    return RealSocketCalls.ppoll(Fds, Count, Timeout, Mask);
}
ssize_t StamplessRecvmsg(int Fd, msghdr* Message, int Flags) {
    const ssize_t Result = RealSocketCalls.recvmsg(Fd, Message, Flags);
    Message->msg_controllen = 0;  // as a kernel that gives no ancillary data
    return Result;
}
int StamplessRecvmmsg(int Fd, mmsghdr* Messages, unsigned int Count, int Flags, timespec* Timeout) {
    const int Result = RealSocketCalls.recvmmsg(Fd, Messages, Count, Flags, Timeout);
    for (int Index = 0; Index < Result; ++Index) Messages[Index].msg_hdr.msg_controllen = 0;
    return Result;
}

TEST_F(MultiTargetRequester, SleepsInTheKernelBetweenRequestsInsteadOfPolling) {
    TSocketCalls Counting = RealSocketCalls;
    Counting.ppoll = CountingPpoll;
    // The table is global and gets its old content back when Guard goes out of scope, while
    // FRequester belongs to the fixture and would live on past that.
    TScopedSocketCalls Guard(SocketCalls, Counting);
    WaitCalls = 0;
    TPeer Target;
    Start({TargetAt(1, Target)});
    const auto Got = Target.ReceiveFor(2000ms);
    // Ends the thread while the counting table is still in place, and makes the count final before
    // it is checked.
    FRequester.reset();
    EXPECT_GE(Got.size(), 1u);
    // A wait ends at the next request or after 250 ms: some 4 to 8 a second. A
    // busy poll would make hundreds of thousands.
    EXPECT_LE(WaitCalls.load(), 40);
    EXPECT_GE(WaitCalls.load(), 2);
}

TEST_F(MultiTargetRequester, WithoutAnArrivalStampTheClockIsReadAndSaysSo) {
    TSocketCalls Stampless = RealSocketCalls;
    Stampless.recvmsg = StamplessRecvmsg;
    Stampless.recvmmsg = StamplessRecvmmsg;
    TScopedSocketCalls Guard(SocketCalls, Stampless);
    FObserver.OnSent = [] { std::this_thread::sleep_for(150ms); };
    TPeer Target;
    Start({TargetAt(1, Target)});
    const auto Replies = HeldAfterTheSend(FObserver, Target, FPort);
    FRequester.reset();  // its thread stops before the real calls are back
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_FALSE(Replies[0].KernelStamp);
    // The read came after the hold, and the clock says so.
    EXPECT_GE(Replies[0].RoundTrip, 150'000u);
    EXPECT_LT(Replies[0].RoundTrip, 1'000'000u);
}

TEST_F(MultiTargetRequester, OtherSizesAndKindsAreNeitherAnsweredNorMeasured) {
    TPeer Sender;
    Start({TargetAt(1, Sender)});
    // Short and Long miss the 5 bytes of a packet by one on either side, while OtherKind has the
    // right size and only its first byte is wrong.
    const uint8_t Short[4] = {0, 1, 2, 3};
    const uint8_t Long[6] = {0, 1, 2, 3, 4, 5};
    const uint8_t OtherKind[5] = {2, 1, 2, 3, 4};
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = Loopback(1);
    To.sin_port = htons(FPort);
    // A socket that is no target: if one of its datagrams were taken for a reply, it would be
    // recorded as foreign, which the last check would catch.
    const int Fd = socket(AF_INET, SOCK_DGRAM, 0);
    // In the pair the array decays to a pointer and loses its length, so the size has to travel
    // beside it.
    for (const auto& [Data, Size] : {std::pair{Short, sizeof Short}, std::pair{Long, sizeof Long},
                                     std::pair{OtherKind, sizeof OtherKind}})
        sendto(Fd, Data, Size, 0, reinterpret_cast<sockaddr*>(&To), sizeof To);
    // A proper request afterwards shows that the others were read and dropped.
    Sender.Send(PingRequest, 42, Loopback(1), FPort);
    std::optional<TPeer::TDatagram> Reply;
    for (auto Deadline = SteadyClock::now() + 3s; SteadyClock::now() < Deadline;) {
        Reply = Sender.Receive(500ms);
        // The sender is a target as well, so the requester's own requests arrive on the same
        // socket and have to be skipped. If time runs out on one of those, the stamp check below
        // fails.
        if (Reply && Reply->Kind == PingReply) break;
    }
    close(Fd);
    ASSERT_TRUE(Reply);
    EXPECT_EQ(Reply->Stamp, 42u);
    for (auto Deadline = SteadyClock::now() + 2s;
         FObserver.FAnswered.load() < 1 && SteadyClock::now() < Deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(FObserver.FAnswered.load(), 1);
    EXPECT_TRUE(FObserver.Replies().empty());
    EXPECT_TRUE(FObserver.Foreign().empty());
}

TEST_F(MultiTargetRequester, AnswersOnlyRequestsSentToAUnicastAddressOfThisHost) {
    TPeer Sender;
    Sender.AllowBroadcast();
    Start({});
    const uint32_t LoopbackBroadcast = htonl(0x7FFFFFFFu);  // 127.255.255.255
    // Sent first, so the requester has had the broadcast before it when it answers the second
    // request.
    Sender.Send(PingRequest, 1, LoopbackBroadcast, FPort);
    Sender.Send(PingRequest, 2, Loopback(1), FPort);
    std::vector<uint32_t> Answered;
    // Reads for the whole second instead of stopping at the first answer, so that an answer to
    // stamp 1 would be seen even if it came late.
    for (auto Deadline = SteadyClock::now() + 1s; SteadyClock::now() < Deadline;)
        if (const auto Reply = Sender.Receive(100ms)) Answered.push_back(Reply->Stamp);
    EXPECT_EQ(Answered, std::vector<uint32_t>{2});
    // Shows that the broadcast did arrive and was turned down; without this check a lost datagram
    // would pass the test as well.
    EXPECT_EQ(FRequester->RequestsNotForThisHost(), 1u);
    EXPECT_EQ(FObserver.FAnswered.load(), 1);
}

TEST_F(MultiTargetRequester, AmongThousandsOfTargetsNoRoundTripExceedsTheTimeout) {
    // The other side: a second requester with no targets of its own answers on
    // one port for every 127.1.x.y address, each a target of this one.
    TRecordingObserver ResponderObserver;
    TMultiTargetRequester Responder(ResponderObserver);
    Responder.UDPSocket().SetInterfacePort("0");
    ASSERT_TRUE(Responder.Open());
    uint32_t Any = 0;
    uint16_t ResponderPort = 0;
    ASSERT_TRUE(Responder.UDPSocket().Bound().Address(Any, ResponderPort));
    Responder.Resume();
    constexpr uint64_t Targets = 4000;
    std::vector<TRequestTarget> List;
    for (uint64_t Id = 0; Id < Targets; ++Id) {
        const uint32_t Address = 0x7F010000u | static_cast<uint32_t>(Id / 250) << 8 |
                                 static_cast<uint32_t>(Id % 250 + 1);
        List.push_back({Id, TEndpoint::V4(htonl(Address), ResponderPort)});
    }
    Start(std::move(List));
    // Three seconds: three requests each.
    for (auto Deadline = SteadyClock::now() + 10s;
         FObserver.Replies().size() < 3 * Targets && SteadyClock::now() < Deadline;)
        std::this_thread::sleep_for(50ms);
    FRequester.reset();
    const auto Replies = FObserver.Replies();
    ASSERT_GE(Replies.size(), 2 * Targets);
    constexpr uint32_t TimeoutMicroseconds = 1'000'000;
    size_t Stamped = 0;
    for (const auto& Reply : Replies) {
        ASSERT_LT(Reply.RoundTrip, TimeoutMicroseconds) << "target " << Reply.Target;
        Stamped += Reply.KernelStamp ? 1 : 0;
    }
    EXPECT_GT(Stamped, 0u);
    EXPECT_TRUE(FObserver.Foreign().empty());
}

// A plain IPv6-only UDP socket on ::1.
class TPeer6 {
  public:
    TPeer6() : FFd(socket(AF_INET6, SOCK_DGRAM, 0)) {
        const int Only = 1;
        setsockopt(FFd, IPPROTO_IPV6, IPV6_V6ONLY, &Only, sizeof Only);
        // The zeroed port makes bind pick a free one, which getsockname then reads back into the
        // same structure.
        sockaddr_in6 Address{};
        Address.sin6_family = AF_INET6;
        Address.sin6_addr = in6addr_loopback;
        bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
        socklen_t Length = sizeof Address;
        getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length);
        FPort = ntohs(Address.sin6_port);
    }
    ~TPeer6() { close(FFd); }
    TEndpoint Endpoint() const { return TEndpoint::V6(in6addr_loopback, FPort); }

    struct TDatagram {
        uint8_t Kind;
        uint32_t Stamp;
        // Held as an endpoint so that one comparison covers both address and port.
        TEndpoint From;
    };
    std::optional<TDatagram> Receive(std::chrono::milliseconds Limit) {
        pollfd Entry{FFd, POLLIN, 0};
        if (poll(&Entry, 1, static_cast<int>(Limit.count())) != 1) return std::nullopt;
        // Larger than a packet for the same reason as in TPeer: a longer datagram must not be cut
        // to 5 bytes and accepted.
        uint8_t Data[16];
        sockaddr_in6 From{};
        socklen_t Length = sizeof From;
        const ssize_t Size =
            recvfrom(FFd, Data, sizeof Data, 0, reinterpret_cast<sockaddr*>(&From), &Length);
        if (Size != 5) return std::nullopt;
        const uint32_t Stamp = Data[1] | Data[2] << 8 | Data[3] << 16 | uint32_t{Data[4]} << 24;
        return TDatagram{Data[0], Stamp, TEndpoint::FromSockaddr(From)};
    }
    void Send(uint8_t Kind, uint32_t Stamp, uint16_t ToPort) {
        const uint8_t Data[5] = {
            Kind, static_cast<uint8_t>(Stamp), static_cast<uint8_t>(Stamp >> 8),
            static_cast<uint8_t>(Stamp >> 16), static_cast<uint8_t>(Stamp >> 24)};
        sockaddr_in6 To{};
        To.sin6_family = AF_INET6;
        To.sin6_addr = in6addr_loopback;
        To.sin6_port = htons(ToPort);
        sendto(FFd, Data, sizeof Data, 0, reinterpret_cast<sockaddr*>(&To), sizeof To);
    }

  private:
    int FFd;
    uint16_t FPort = 0;
};

// One dual-stack socket measures IPv4 and IPv6 targets side by side and tells
// their replies apart by source, whatever the family.
TEST_F(MultiTargetRequester, ADualStackSocketMeasuresTargetsOfBothFamilies) {
    TPeer Four;
    TPeer6 Six, Stranger;
    FRequester = std::make_unique<TMultiTargetRequester>(FObserver);
    FRequester->UDPSocket().Family().Set(AF_INET6);
    FRequester->UDPSocket().Family().SetDualStack(true);
    FRequester->UDPSocket().SetInterfacePort("0");
    ASSERT_TRUE(FRequester->Open());
    in6_addr Bound{};
    ASSERT_TRUE(FRequester->UDPSocket().Bound().Address6(Bound, FPort));
    FRequester->SetTargets({TargetAt(4, Four), {6, Six.Endpoint()}});
    FRequester->Resume();

    auto FourRequest = Four.Receive(2000ms);
    auto SixRequest = Six.Receive(2000ms);
    ASSERT_TRUE(FourRequest && SixRequest);
    EXPECT_EQ(SixRequest->Kind, PingRequest);
    EXPECT_EQ(SixRequest->From, TEndpoint::V6(in6addr_loopback, FPort));
    Four.Send(PingReply, FourRequest->Stamp, Loopback(1), FPort);
    Six.Send(PingReply, SixRequest->Stamp, FPort);
    Stranger.Send(PingReply, SixRequest->Stamp, FPort);
    for (auto Deadline = SteadyClock::now() + 3s;
         (FObserver.Replies().size() < 2 || FObserver.Foreign().empty()) &&
         SteadyClock::now() < Deadline;)
        std::this_thread::sleep_for(5ms);
    auto Replies = FObserver.Replies();
    ASSERT_EQ(Replies.size(), 2u);
    std::sort(Replies.begin(), Replies.end(),
              [](const auto& A, const auto& B) { return A.Target < B.Target; });
    EXPECT_EQ(Replies[0].Target, 4u);
    EXPECT_EQ(Replies[0].Stamp, FourRequest->Stamp);
    EXPECT_EQ(Replies[1].Target, 6u);
    EXPECT_EQ(Replies[1].Stamp, SixRequest->Stamp);
    EXPECT_TRUE(Replies[1].KernelStamp);
    const auto Foreign = FObserver.Foreign();
    ASSERT_EQ(Foreign.size(), 1u);
    EXPECT_EQ(Foreign[0], Stranger.Endpoint());
}

TEST_F(MultiTargetRequester, AnIpv4SocketCountsAnIpv6TargetsRequestsAsNotSent) {
    TPeer6 Six;
    Start({{6, Six.Endpoint()}});
    // Each request that falls due is reported; none of them as sent.
    for (auto Deadline = SteadyClock::now() + 3s;
         FObserver.Late(6).empty() && SteadyClock::now() < Deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(FObserver.Late(6).empty());
    EXPECT_TRUE(FObserver.Sent(6).empty());
    // The requester is still running, and the peer's socket would have queued anything sent
    // earlier, so a short wait is enough.
    EXPECT_FALSE(Six.Receive(100ms));
}

TEST_F(MultiTargetRequester, AnswersAnIpv6RequestFromTheAddressItArrivedAt) {
    TPeer6 Requester;
    FRequester = std::make_unique<TMultiTargetRequester>(FObserver);
    FRequester->UDPSocket().Family().Set(AF_INET6);
    FRequester->UDPSocket().SetInterfacePort("0");
    ASSERT_TRUE(FRequester->Open());
    in6_addr Bound{};
    ASSERT_TRUE(FRequester->UDPSocket().Bound().Address6(Bound, FPort));
    FRequester->Resume();
    Requester.Send(PingRequest, 0xA1B2C3D4u, FPort);
    auto Reply = Requester.Receive(2000ms);
    ASSERT_TRUE(Reply);
    EXPECT_EQ(Reply->Kind, PingReply);
    EXPECT_EQ(Reply->Stamp, 0xA1B2C3D4u);
    EXPECT_EQ(Reply->From, TEndpoint::V6(in6addr_loopback, FPort));
}

// A kernel slow to send: the request leaves well after the clock read that
// stamped it, which only the departure stamp can tell.
constexpr auto SlowSend = 200ms;
bool IsRequest(const void* Data, size_t Length) {
    return Length == sizeof(TpingPacket) && *static_cast<const uint8_t*>(Data) == PingRequest;
}
ssize_t SlowSendto(int Fd, const void* Buffer, size_t Length, int Flags, const sockaddr* To,
                   socklen_t ToLength) {
    if (IsRequest(Buffer, Length)) std::this_thread::sleep_for(SlowSend);
    return RealSocketCalls.sendto(Fd, Buffer, Length, Flags, To, ToLength);
}
ssize_t SlowSendmsg(int Fd, const msghdr* Message, int Flags) {
    if (Message->msg_iovlen == 1 &&
        IsRequest(Message->msg_iov[0].iov_base, Message->msg_iov[0].iov_len))
        std::this_thread::sleep_for(SlowSend);
    return RealSocketCalls.sendmsg(Fd, Message, Flags);
}
int SlowSendmmsg(int Fd, mmsghdr* Messages, unsigned int Count, int Flags) {
    for (unsigned int Index = 0; Index < Count; ++Index)
        if (Messages[Index].msg_hdr.msg_iovlen == 1 &&
            IsRequest(Messages[Index].msg_hdr.msg_iov[0].iov_base,
                      Messages[Index].msg_hdr.msg_iov[0].iov_len))
            std::this_thread::sleep_for(SlowSend);
    return RealSocketCalls.sendmmsg(Fd, Messages, Count, Flags);
}
int RefusingTimestamping(int Fd, int Level, int Name, const void* Value, socklen_t Length) {
    if (Level == SOL_SOCKET && Name == SO_TIMESTAMPING) {
        errno = EINVAL;
        return -1;
    }
    return RealSocketCalls.setsockopt(Fd, Level, Name, Value, Length);
}

// A kernel without the receive filter, which then stamps every datagram.
int RefusingTimestampingFilter(int Fd, int Level, int Name, const void* Value, socklen_t Length) {
    constexpr int OptRxFilter = 1 << 17;
    if (Level == SOL_SOCKET && Name == SO_TIMESTAMPING && Length == sizeof(int) &&
        (*static_cast<const int*>(Value) & OptRxFilter) != 0) {
        errno = EINVAL;
        return -1;
    }
    return RealSocketCalls.setsockopt(Fd, Level, Name, Value, Length);
}
// Departure stamps read back whose datagram was an answer, not a request.
std::atomic<int> AnswerStampsRead{0};
int CountingRecvmmsg(int Fd, mmsghdr* Messages, unsigned int Count, int Flags, timespec* Timeout) {
    const int Got = RealSocketCalls.recvmmsg(Fd, Messages, Count, Flags, Timeout);
    for (int Index = 0; (Flags & MSG_ERRQUEUE) != 0 && Index < Got; ++Index) {
        const auto* Data = static_cast<const uint8_t*>(Messages[Index].msg_hdr.msg_iov[0].iov_base);
        const unsigned Length = Messages[Index].msg_len;
        AnswerStampsRead +=
            Length >= sizeof(TpingPacket) && Data[Length - sizeof(TpingPacket)] == PingReply;
    }
    return Got;
}

TEST_F(MultiTargetRequester, DepartureStampsTakeTheKernelsSendTimeOffTheRoundTrip) {
    enum class TFamily { Four, DualFour, DualSix };
    const struct {
        const char* Name;
        TFamily Family;
        bool Enabled;
        bool Refused;
        bool NoFilter = false;
    } Cases[] = {
        {"off: the clock read stands", TFamily::Four, false, false},
        {"IPv4 socket", TFamily::Four, true, false},
        {"dual-stack socket, IPv4 target", TFamily::DualFour, true, false},
        {"dual-stack socket, IPv6 target", TFamily::DualSix, true, false},
        {"the kernel refuses: the clock read stands, counted", TFamily::DualSix, true, true},
        {"no filter: every datagram stamped, the answer's passed over", TFamily::Four, true, false,
         true},
        {"no filter, dual-stack socket", TFamily::DualSix, true, false, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSocketCalls Slow = RealSocketCalls;
        Slow.sendto = SlowSendto;
        Slow.sendmsg = SlowSendmsg;
        Slow.sendmmsg = SlowSendmmsg;
        Slow.ppoll = CountingPpoll;
        Slow.recvmmsg = CountingRecvmmsg;
        if (Case.Refused) Slow.setsockopt = RefusingTimestamping;
        if (Case.NoFilter) Slow.setsockopt = RefusingTimestampingFilter;
        TScopedSocketCalls Guard(SocketCalls, Slow);
        WaitCalls = 0;
        AnswerStampsRead = 0;
        TRecordingObserver Observer;
        TMultiTargetRequester Requester(Observer);
        const bool Dual = Case.Family != TFamily::Four;
        if (Dual) {
            Requester.UDPSocket().Family().Set(AF_INET6);
            Requester.UDPSocket().Family().SetDualStack(true);
        }
        Requester.UDPSocket().SetInterfacePort("0");
        Requester.SetDepartureStampsEnabled(Case.Enabled);
        ASSERT_TRUE(Requester.Open());
        EXPECT_EQ(Requester.DepartureStampsActive(), Case.Enabled && !Case.Refused);
        in6_addr Bound{};
        uint16_t Port = 0;
        ASSERT_TRUE(Requester.UDPSocket().Bound().Address6(Bound, Port));
        TPeer Four;
        TPeer6 Six;
        const bool OverSix = Case.Family == TFamily::DualSix;
        Requester.SetTargets({OverSix ? TRequestTarget{1, Six.Endpoint()} : TargetAt(1, Four)});
        Requester.Resume();

        // The peer also asks: the answer is not stamped on its way out or,
        // where every datagram is, its stamp must not be taken for the request's.
        std::optional<uint32_t> Stamp;
        if (OverSix) {
            Six.Send(PingRequest, 77, Port);
            for (int Tries = 0; Tries < 4 && !Stamp; ++Tries)
                if (auto Got = Six.Receive(2000ms); Got && Got->Kind == PingRequest)
                    Stamp = Got->Stamp;
            ASSERT_TRUE(Stamp);
            Six.Send(PingReply, *Stamp, Port);
        } else {
            Four.Send(PingRequest, 77, Loopback(1), Port);
            for (int Tries = 0; Tries < 4 && !Stamp; ++Tries)
                if (auto Got = Four.Receive(2000ms); Got && Got->Kind == PingRequest)
                    Stamp = Got->Stamp;
            ASSERT_TRUE(Stamp);
            Four.Send(PingReply, *Stamp, Loopback(1), Port);
        }
        for (auto Deadline = SteadyClock::now() + 3s;
             (Observer.Replies().empty() || Observer.FAnswered.load() == 0) &&
             SteadyClock::now() < Deadline;)
            std::this_thread::sleep_for(5ms);
        Requester.Terminate();
        Requester.WaitFor();

        const auto Replies = Observer.Replies();
        ASSERT_EQ(Replies.size(), 1u);
        EXPECT_EQ(Replies[0].Stamp, *Stamp);
        EXPECT_EQ(Observer.FAnswered.load(), 1);
        if (Case.Enabled && !Case.Refused) {
            // Far below the slow send, generous for a loaded machine.
            EXPECT_LT(Replies[0].RoundTrip, 100'000u);
            EXPECT_EQ(Requester.RepliesWithoutDepartureStamp(), 0u);
            // Only the requests are stamped, unless the kernel cannot stamp some alone.
            if (Case.NoFilter)
                EXPECT_GE(AnswerStampsRead.load(), 1);
            else
                EXPECT_EQ(AnswerStampsRead.load(), 0);
        } else {
            EXPECT_GE(Replies[0].RoundTrip, 200'000u);
            EXPECT_LT(Replies[0].RoundTrip, 1'000'000u);
            EXPECT_EQ(Requester.RepliesWithoutDepartureStamp(), Case.Enabled ? 1u : 0u);
        }
        // Drained: nothing is left on the error queue, and it never held the
        // wait awake (a few waits a second, not a busy loop).
        uint8_t Left[256];
        iovec Data{Left, sizeof Left};
        msghdr Message{};
        Message.msg_iov = &Data;
        Message.msg_iovlen = 1;
        errno = 0;
        EXPECT_LT(recvmsg(static_cast<int>(Requester.UDPSocket().Bound().Handle()), &Message,
                          MSG_ERRQUEUE | MSG_DONTWAIT),
                  0);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_LE(WaitCalls.load(), 40);
    }
}

}  // namespace
}  // namespace ravelto
