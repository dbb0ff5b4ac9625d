// SPDX-License-Identifier: MIT
// The responder's run: answers requests and sends none, until a signal or the
// deadline.
#include "InKernel.h"
#include "Measurement.h"
#include "Run.h"

namespace ravelto {

namespace {

// Under the run's lock.
struct TResponderState {
    uint64_t Answered = 0;
    uint64_t AnswerErrors = 0;
    bool ShowsEach = false;
    // Set before the engine starts and read by the waiting thread alone.
    const TInKernelResponder* Kernel = nullptr;
    std::vector<std::string> Interfaces;
    bool Json = false;
    // With limits: the engine's thread asks it; the summary reads its counts.
    std::unique_ptr<TAnswerLimiter> Limiter;
};

void HookResponder(TRun& Run, TResponderState& State) {
    TRunShared& Shared = Run.Shared();
    State.ShowsEach = Run.Output().ShowsEach();
    const auto RequestAnswered = [&Shared, &State](TpingTest*, const TEndpoint& Peer, bool Sent) {
        const double Time = State.ShowsEach ? WallClockSeconds() : 0;
        std::lock_guard Guard(Shared.Lock);
        ++(Sent ? State.Answered : State.AnswerErrors);
        if (State.ShowsEach)
            Shared.Push({.Kind = TEvent::TKind::Answer, .Sent = Sent, .Peer = Peer, .Time = Time});
    };
    static_assert(FitsInEvent<decltype(RequestAnswered)>);
    Run.Test().OnRequestAnswered = RequestAnswered;
    if (TAnswerLimiter* Limiter = State.Limiter.get()) {
        const auto Admit = [Limiter](TpingTest*, const TEndpoint& Source) {
            return Limiter->Admit(Source.Address6(), TAnswerLimiter::NowNs()) == THeldBack::None;
        };
        static_assert(FitsInEvent<decltype(Admit)>);
        Run.Test().OnAnswerAdmit = Admit;
    }
}

std::string Summary(TRun& Run, TResponderState& State, TSummaryKind Kind) {
    uint64_t Answered, Failed;
    uint16_t Port;
    {
        std::lock_guard Guard(Run.Shared().Lock);
        Answered = State.Answered;
        Failed = State.AnswerErrors;
        Port = Run.Shared().BoundPort;
    }
    const double Time = WallClockSeconds();
    std::optional<THeldAnswers> Held;
    if (State.Limiter)
        Held = THeldAnswers{State.Limiter->HeldBack(THeldBack::Source),
                            State.Limiter->HeldBack(THeldBack::Total)};
    std::string Text = Run.Output().RespondingSummary(Time, Kind, Port, Answered, Failed,
                                                      Run.Counts(), Held ? &*Held : nullptr);
    if (State.Kernel)
        Text += InKernelSummary(State.Json, Time, Kind, State.Interfaces, State.Kernel->Counts());
    return Text;
}

// Until the deadline or a signal.
void Respond(TRun& Run, TResponderState& State, std::optional<TRunClock::time_point> Deadline) {
    while (!Deadline || TRunClock::now() < *Deadline) {
        switch (Run.WaitOnce(Deadline)) {
            case TWake::End:
            case TWake::OutputClosed:
                return;
            case TWake::Statistics:
                Run.Print(Summary(Run, State, TSummaryKind::SoFar));
                break;
            default:
                break;
        }
    }
}

}  // namespace

TExitStatus RunResponder(const TCliOptions& Options, int OutputFd, std::ostream& Err) {
    TResponderState State;  // the engine's events use it until the engine is gone
    TRun Run(Options, OutputFd);
    // One dual-stack socket answers both families on the one port; -4 keeps
    // the IPv4 socket, which is also all a host without IPv6 can open.
    TUDPSocket& Socket = Run.Test().UDPSocket();
    if (Options.Family == AF_INET6 || (Options.Family == AF_UNSPEC && Ipv6Available())) {
        Socket.Family().Set(AF_INET6);
        Socket.Family().SetDualStack(Options.Family == AF_UNSPEC);
    }
    if (!ReceivePortFree(Options, Socket, Err)) return TExitStatus::Failure;
    // With a given port the program is attached before the engine's thread
    // exists, so that no thread keeps the capabilities it took; with a port the
    // system chooses, once the socket holds it.
    TInKernelResponder Kernel;
    bool InKernel = !Options.InKernel.empty();
    // Wherever it can: the socket is set up as without the kernel, since it
    // hears only what the kernel passes on, and answers alone where it must.
    const bool Wherever =
        Options.InKernel.size() == 1 && Options.InKernel.front() == InKernelWherever;
    std::vector<std::string> Interfaces = Wherever ? std::vector<std::string>{} : Options.InKernel;
    const auto Attach = [&](uint16_t Port) {
        // The limits are in place before the program answers anything.
        if (!Kernel.Load()) Kernel.SetAnswerLimits(Options.AnswerLimits);
        if (!Wherever) return AttachInKernel(Kernel, Interfaces, Port, Err);
        Interfaces = AttachInKernelWherever(Kernel, Port, Err);
        InKernel = !Interfaces.empty();
        return true;
    };
    TCliOptions Engine = Options;
    if (Wherever) Engine.InKernel.clear();
    const bool AttachFirst = InKernel && Options.ReceivePort != 0;
    if (AttachFirst && !Attach(Options.ReceivePort)) return TExitStatus::Failure;
    if (!InKernel || AttachFirst) DropAttachCapabilities();
    if (Options.AnswerLimits.Any())
        State.Limiter = std::make_unique<TAnswerLimiter>(Options.AnswerLimits);
    HookResponder(Run, State);
    bool Ended = false;
    if (!StartOrRefuse(Run, Engine, Err, Ended)) return TExitStatus::Failure;
    if (InKernel && !AttachFirst) {
        uint16_t Port;
        {
            std::lock_guard Guard(Run.Shared().Lock);
            Port = Run.Shared().BoundPort;
        }
        if (!Attach(Port)) {
            Run.StopEngine();
            return TExitStatus::Failure;
        }
        DropAttachCapabilities();
    }
    if (InKernel) {
        State.Kernel = &Kernel;
        State.Interfaces = Interfaces;
        State.Json = Options.Json;
    }
    if (!Ended) Respond(Run, State, DeadlineOf(Options));
    // The socket answers until the end, what comes while the kernel lets go too.
    Kernel.DetachAll();
    Run.StopEngine();
    const auto Final = [&Run, &State] { return Summary(Run, State, TSummaryKind::Final); };
    return Run.Finish(Final, TExitStatus::Answered, Err);
}

}  // namespace ravelto
