// SPDX-License-Identifier: MIT
#include "Measurement.h"

#include "Run.h"
#include "net/SocketIpv6.h"
#include "probe/Destination.h"
#include "probe/Quoting.h"

namespace ravelto {

namespace {

// What the ping thread and the waiting thread share beyond every run's part,
// under the run's lock.
struct TPingerState {
    TRunStatistics Statistics;
    std::optional<TReplyMatcher> Matcher;  // once the destination is known
    uint64_t Count = 0;                    // requests to send
    uint64_t Requests = 0;                 // sent so far, failed sends too
    bool CountReached = false;
    bool Histogram = false;
    bool FirstRequestDone = false;
    bool Closing = false;
    bool ShowsEach = false;
    uint64_t IcmpErrors = 0;
    uint64_t LastErrorRequest = 0;  // the latest request counted with an error
    TEndpoint Peer;
};

void HookPinger(TRun& Run, TPingerState& State) {
    TRunShared& Shared = Run.Shared();
    TpingTest& Test = Run.Test();
    State.ShowsEach = Run.Output().ShowsEach();
    const auto RequestSent = [&Shared, &State](TpingTest*, uint32_t Stamp, bool Sent) {
        std::lock_guard Guard(Shared.Lock);
        State.Matcher->RequestSent(Stamp, Sent);
        // The engine sends no more than the count; the last one's reply is waited for.
        if (State.Count > 0 && ++State.Requests == State.Count) {
            State.CountReached = true;
            Shared.Wakeup.Raise();
        }
        if (!State.FirstRequestDone) {
            State.FirstRequestDone = true;
            Shared.Wakeup.Raise();
        }
    };
    const auto ReplyMeasured = [&Shared, &State](TpingTest*, uint32_t Stamp, uint32_t RoundTrip,
                                                 const TEndpoint& Source) {
        const auto Now = TRunClock::now();
        const double Time = WallClockSeconds();
        std::lock_guard Guard(Shared.Lock);
        const TReplyKind Kind = State.Matcher->ReplyReceived(Source, Stamp, RoundTrip);
        if (Kind == TReplyKind::AfterEnd) return;
        if (State.ShowsEach && Shared.Folding.Admit(Kind, Now))
            Shared.Push({.Kind = TEvent::TKind::Reply,
                         .Reply = Kind,
                         .Peer = Source,
                         .Stamp = Stamp,
                         .RoundTrip = RoundTrip,
                         .Request = State.Matcher->LastRequestNumber(),
                         .Time = Time});
        if (State.Closing && State.Matcher->Outstanding() == 0) Shared.Wakeup.Raise();
    };
    const auto IcmpError = [&Shared, &State](TpingTest*, const TIcmpError& Error, bool Request,
                                             uint32_t Stamp) {
        const double Time = WallClockSeconds();
        std::lock_guard Guard(Shared.Lock);
        if (!Request || Error.Bound != State.Peer) return;
        // Each request once, in order: the stamp is the datagram's own, which
        // forged errors could repeat to flood the output.
        const uint64_t Number = State.Matcher->RequestNumberOf(Stamp);
        if (Number <= State.LastErrorRequest) return;
        State.LastErrorRequest = Number;
        ++State.IcmpErrors;
        if (State.ShowsEach)
            Shared.Push({.Kind = TEvent::TKind::IcmpError,
                         .Error = Error,
                         .Request = Number,
                         .Time = Time});
    };
    static_assert(FitsInEvent<decltype(RequestSent)> && FitsInEvent<decltype(ReplyMeasured)> &&
                  FitsInEvent<decltype(IcmpError)>);
    Test.OnRequestSent = RequestSent;
    Test.OnReplyMeasured = ReplyMeasured;
    Test.OnIcmpError = IcmpError;
}

std::string Summary(TRun& Run, TPingerState& State, TSummaryKind Kind) {
    TRunSummary Figures;
    std::vector<THistogramRow> Rows;
    {
        std::lock_guard Guard(Run.Shared().Lock);
        Figures = State.Statistics.Summary();
        Figures.IcmpErrors = State.IcmpErrors;
        if (State.Histogram) Rows = HistogramRows(State.Statistics.RoundTrips());
    }
    return Run.Output().Summary(WallClockSeconds(), Kind, Figures, Run.Counts(),
                                State.Histogram ? &Rows : nullptr);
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

// Replies still on their way get up to the reply wait; another signal cuts it short.
void WaitForOutstanding(TRun& Run, TPingerState& State, double ReplyWait) {
    const auto Outstanding = [&] {
        std::lock_guard Guard(Run.Shared().Lock);
        return State.Matcher->Outstanding() > 0;
    };
    // The end sends nothing more: the wait is for the replies of what was sent.
    Run.Test().StopRequests();
    {
        std::lock_guard Guard(Run.Shared().Lock);
        State.Matcher->Close();
        State.Closing = true;
    }
    const auto GraceEnd = TRunClock::now() + std::chrono::duration_cast<TRunClock::duration>(
                                                 std::chrono::duration<double>(ReplyWait));
    while (Outstanding() && TRunClock::now() < GraceEnd && !Run.EngineStopped()) {
        const TWake Woken = Run.WaitOnce(GraceEnd);
        if (Woken == TWake::End || Woken == TWake::OutputClosed) return;
        if (Woken == TWake::Statistics) Run.Print(Summary(Run, State, TSummaryKind::SoFar));
    }
}

// The destination's first address of the family asked for, or of either; the
// socket is opened for the family it has, an IPv4 one exactly as ever.
std::optional<std::string> SetDestination(TUDPSocket& Socket, const TCliOptions& Options) {
    in6_addr Address{};
    uint32_t ScopeId = 0;
    if (!winsock_resolve_address6(Options.Destination, Options.Family, Address, ScopeId))
        return "destination " + Quoted(Options.Destination) + " does not resolve to an " +
               (Options.Family == AF_INET    ? "IPv4 address"
                : Options.Family == AF_INET6 ? "IPv6 address"
                                             : "IPv4 or IPv6 address");
    const TEndpoint Peer = TEndpoint::V6(Address, Options.DestPort, ScopeId);
    if (const std::string Why = WhyNotMeasurable(Peer, LocalBroadcastAddresses()); !Why.empty())
        return "destination " + Quoted(Options.Destination) + " is " + Why;
    Socket.Family().Set(Peer.IsV6() ? AF_INET6 : AF_INET);
    Socket.Family().SetDestEndpoint(Peer);
    return std::nullopt;
}

}  // namespace

TExitStatus RunPinger(const TCliOptions& Options, int OutputFd, std::ostream& Err) {
    TPingerState State;  // the engine's events use it until the engine is gone
    State.Count = Options.Count;
    State.Histogram = Options.Histogram;
    TRun Run(Options, OutputFd);
    TUDPSocket& Socket = Run.Test().UDPSocket();
    // A host name is resolved here, before anything starts.
    if (const auto Wrong = SetDestination(Socket, Options)) return Refuse(Err, *Wrong);
    if (!ReceivePortFree(Options, Socket, Err)) return TExitStatus::Failure;
    const TEndpoint Peer = Socket.Family().DestEndpoint();
    Run.ChooseOutput({Options.Destination, Peer});
    State.Matcher.emplace(State.Statistics, Peer, RememberedRequestsFor(Options.IntervalUs));
    State.Peer = Peer;
    HookPinger(Run, State);

    bool Ended = false;
    if (!StartOrRefuse(Run, Options, Err, Ended)) return TExitStatus::Failure;
    if (Ended || Measure(Run, State, DeadlineOf(Options)))
        WaitForOutstanding(Run, State, ReplyWaitOf(Options));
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
