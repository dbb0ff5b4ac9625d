// SPDX-License-Identifier: MIT
#include "Measurement.h"

#include "Run.h"
#include "probe/Destination.h"
#include "probe/Quoting.h"

namespace ravelto {

namespace {

constexpr auto Grace = std::chrono::milliseconds(1000);

// What the ping thread and the waiting thread share beyond every run's part,
// under the run's lock.
struct TPingerState {
    TRunStatistics Statistics;
    std::optional<TReplyMatcher> Matcher;  // once the destination is known
    uint64_t Count = 0;
    bool CountReached = false;
    bool FirstRequestDone = false;
    bool Closing = false;
    bool ShowsEach = false;
};

void HookPinger(TRun& Run, TPingerState& State) {
    TRunShared& Shared = Run.Shared();
    TpingTest& Test = Run.Test();
    State.ShowsEach = Run.Output().ShowsEach();
    const auto RequestSent = [&Shared, &State](TpingTest*, uint32_t Stamp, bool Sent) {
        std::lock_guard Guard(Shared.Lock);
        State.Matcher->RequestSent(Stamp, Sent);
        if (!State.FirstRequestDone) {
            State.FirstRequestDone = true;
            Shared.Wakeup.Raise();
        }
    };
    const auto ReplyMeasured = [&Shared, &State](TpingTest*, uint32_t Stamp, uint32_t RoundTrip,
                                                 uint32_t Address, uint16_t Port) {
        const auto Now = TRunClock::now();
        std::lock_guard Guard(Shared.Lock);
        const TReplyKind Kind =
            State.Matcher->ReplyReceived(TEndpoint::V4(Address, Port), Stamp, RoundTrip);
        if (Kind == TReplyKind::AfterEnd) return;
        if (State.ShowsEach && Shared.Folding.Admit(Kind, Now))
            Shared.Push({.Kind = TEvent::TKind::Reply,
                         .Reply = Kind,
                         .Port = Port,
                         .Address = Address,
                         .Stamp = Stamp,
                         .RoundTrip = RoundTrip});
        if (State.Count > 0 && !State.CountReached && State.Matcher->Received() >= State.Count) {
            State.CountReached = true;
            Shared.Wakeup.Raise();
        }
        if (State.Closing && State.Matcher->Outstanding() == 0) Shared.Wakeup.Raise();
    };
    static_assert(FitsInEvent<decltype(RequestSent)> && FitsInEvent<decltype(ReplyMeasured)>);
    Test.OnRequestSent = RequestSent;
    Test.OnReplyMeasured = ReplyMeasured;
}

std::string Summary(TRun& Run, TPingerState& State, TSummaryKind Kind) {
    TRunSummary Figures;
    {
        std::lock_guard Guard(Run.Shared().Lock);
        Figures = State.Statistics.Summary();
    }
    return Run.Output().Summary(Kind, Figures, Run.Counts());
}

// Until the count, the deadline or a signal. False when the run is to end at
// once, with no grace for replies on their way.
bool Measure(TRun& Run, TPingerState& State, std::optional<TRunClock::time_point> Deadline) {
    for (;;) {
        bool FirstRequestDone;
        {
            // Tested before each wait: the wake-up that a count sets may
            // already have been taken while waiting for the start.
            std::lock_guard Guard(Run.Shared().Lock);
            if (State.CountReached) return true;
            FirstRequestDone = State.FirstRequestDone;
        }
        // However short the deadline, the first request goes out.
        if (Deadline && TRunClock::now() >= *Deadline && FirstRequestDone) return true;
        switch (Run.WaitOnce(FirstRequestDone ? Deadline : std::nullopt)) {
            case TWake::End:
                return true;
            case TWake::OutputClosed:
                return false;
            case TWake::Statistics:
                Run.Print(Summary(Run, State, TSummaryKind::SoFar));
                break;
            default:
                break;
        }
    }
}

// Replies still on their way get a grace; another signal cuts it short.
void WaitForOutstanding(TRun& Run, TPingerState& State) {
    const auto Outstanding = [&] {
        std::lock_guard Guard(Run.Shared().Lock);
        return State.Matcher->Outstanding() > 0;
    };
    {
        std::lock_guard Guard(Run.Shared().Lock);
        State.Matcher->Close();
        State.Closing = true;
    }
    const auto GraceEnd = TRunClock::now() + Grace;
    while (Outstanding() && TRunClock::now() < GraceEnd && !Run.EngineStopped()) {
        const TWake Woken = Run.WaitOnce(GraceEnd);
        if (Woken == TWake::End || Woken == TWake::OutputClosed) return;
        if (Woken == TWake::Statistics) Run.Print(Summary(Run, State, TSummaryKind::SoFar));
    }
}

std::optional<std::string> SetDestination(TUDPSocket& Socket, const TCliOptions& Options,
                                          const std::string& SocketError) {
    if (!SocketError.empty())
        return "destination " + Quoted(Options.Destination) +
               " does not resolve to an IPv4 address";
    const TEndpoint Address = TEndpoint::V4(Socket.DestAddress_uint32(), 0);
    if (const std::string Why = WhyNotMeasurable(Address, LocalBroadcastAddresses()); !Why.empty())
        return "destination " + Quoted(Options.Destination) + " is " + Why;
    Socket.SetDestPort(std::to_string(Options.DestPort));
    return std::nullopt;
}

}  // namespace

TExitStatus RunPinger(const TCliOptions& Options, int OutputFd, std::ostream& Err) {
    if (!ReceivePortFree(Options, Err)) return TExitStatus::Failure;
    TPingerState State;  // the engine's events use it until the engine is gone
    State.Count = Options.Count;
    TRun Run(Options, OutputFd);
    TUDPSocket& Socket = Run.Test().UDPSocket();
    // A host name is resolved here, before anything starts.
    Socket.SetDestAddress(Options.Destination);
    if (const auto Wrong = SetDestination(Socket, Options, Run.SocketError()))
        return Refuse(Err, *Wrong);
    const TEndpoint Peer = TEndpoint::V4(Socket.DestAddress_uint32(), Options.DestPort);
    Run.ChooseOutput({Options.Destination, Peer});
    State.Matcher.emplace(State.Statistics, Peer);
    HookPinger(Run, State);

    bool Ended = false;
    if (!StartOrRefuse(Run, Options, Err, Ended)) return TExitStatus::Failure;
    if (Ended || Measure(Run, State, DeadlineOf(Options))) WaitForOutstanding(Run, State);
    Run.StopEngine();
    const auto Final = [&Run, &State] { return Summary(Run, State, TSummaryKind::Final); };
    return Run.Finish(
        Final, State.Matcher->Received() > 0 ? TExitStatus::Answered : TExitStatus::NoReply, Err);
}

TExitStatus RunMeasurement(const TCliOptions& Options, int OutputFd, std::ostream& Err) {
    return Options.RespondOnly ? RunResponder(Options, OutputFd, Err)
                               : RunPinger(Options, OutputFd, Err);
}

}  // namespace ravelto
