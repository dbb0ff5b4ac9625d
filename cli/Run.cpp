// SPDX-License-Identifier: MIT
#include "Run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "IdleWait.h"
#include "probe/Numbers.h"

namespace ravelto {

namespace {

constexpr auto FoldPeriod = std::chrono::seconds(1);
constexpr int StartPollMilliseconds = 20;
// A reader that takes nothing for this long at the end is not waited for.
constexpr auto StalledReader = std::chrono::milliseconds(500);
// However long the reader has stalled, the summary gets this long to be taken.
constexpr auto SummaryWait = std::chrono::seconds(10);

}  // namespace

int MillisecondsUntil(TRunClock::time_point End) {
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(End - TRunClock::now()).count();
    // poll takes an int; a longer wait comes back early and waits again.
    return static_cast<int>(std::clamp<int64_t>(Left, 0, std::numeric_limits<int>::max()));
}

bool TReplyFolding::Admit(TReplyKind Kind, TRunClock::time_point Now) {
    if (CountsAsReceived(Kind)) return true;
    if (Now >= FWindowEnd) {
        FWindowEnd = Now + FoldPeriod;
        FShown = 0;
    }
    if (FShown < ShownPerSecond) {
        ++FShown;
        return true;
    }
    ++(Kind == TReplyKind::Unknown     ? FPending.Unknown
       : Kind == TReplyKind::Duplicate ? FPending.Duplicates
                                       : FPending.Foreign);
    ++FTotal;
    return false;
}

std::optional<TFoldedReplies> TReplyFolding::TakeDue(TRunClock::time_point Now) {
    if (Now - FLastTaken < FoldPeriod) return std::nullopt;
    FLastTaken = Now;
    if (FPending.Unknown == 0 && FPending.Duplicates == 0 && FPending.Foreign == 0)
        return std::nullopt;
    return std::exchange(FPending, {});
}

void TRunShared::Push(const TEvent& Event) {
    if (Events.size() >= MaxEvents) {
        ++EventsDropped;
        return;
    }
    Events.push_back(Event);
    if (Events.size() == 1) Wakeup.Raise();
}

TRun::TRun(const TCliOptions& Options, int OutputFd)
    : FRespondOnly(Options.RespondOnly),
      FReceivePort(Options.ReceivePort),
      FJson(Options.Json),
      FQuiet(Options.Quiet),
      FTimestamps(Options.Timestamps),
      FWriter(OutputFd),
      FOutput(MakeOutput(FJson, FQuiet, FTimestamps, {})) {
    FShared.Events.reserve(TRunShared::MaxEvents);
    FTaken.reserve(TRunShared::MaxEvents);
    TpingTest& Test = FEngine.Test();
    Test.OnTestStarted = [this, &Test](TObject*) {
        const uint16_t Port = PortNumber(Test.UDPSocket().InterfacePort()).value_or(0);
        std::lock_guard Guard(FShared.Lock);
        FShared.BoundPort = Port;
        FShared.Started = true;
        FShared.Push({.Kind = TEvent::TKind::Started, .Port = Port, .Time = WallClockSeconds()});
        FShared.Wakeup.Raise();
    };
    // The test ends on its own only when something failed on its thread.
    Test.OnTestStopped = [this](TObject*) {
        std::lock_guard Guard(FShared.Lock);
        FShared.Stopped = true;
        FShared.Wakeup.Raise();
    };
    // Only errors: hints come on every empty receive and would cost each pass.
    Test.UDPSocket().SetOnError([this](TObject*, const std::string& Message) {
        std::lock_guard Guard(FShared.Lock);
        if (FShared.SocketError.empty()) FShared.SocketError = Message;
    });
}

void TRun::ChooseOutput(TDestination Destination) {
    FOutput = MakeOutput(FJson, FQuiet, FTimestamps, std::move(Destination));
}

std::string TRun::SocketError() {
    std::lock_guard Guard(FShared.Lock);
    return FShared.SocketError;
}

TOutputCounts TRun::Counts() {
    std::lock_guard Guard(FShared.Lock);
    // Lines still kept are the reader's to take; the summary after them is too.
    return {FShared.Folding.Total(), FShared.EventsDropped + FWriter.Refused()};
}

TStart TRun::Start(const TpingOptions& EngineOptions, std::string& Failure) {
    TpingTest& Test = FEngine.Test();
    Test.UDPSocket().SetInterfacePort(std::to_string(FReceivePort));
    Test.SetOptions(EngineOptions);
    Test.Resume();

    const auto Started = [this] {
        std::lock_guard Guard(FShared.Lock);
        return FShared.Started;
    };
    while (!Started() && !Test.Finished()) {
        if (Wait(FSignals, FShared.Wakeup, -1, false, StartPollMilliseconds) == TWake::End)
            return TStart::Signalled;
    }
    if (Started()) return TStart::Started;
    Test.WaitFor();
    std::lock_guard Guard(FShared.Lock);
    Failure = FShared.SocketError.empty() ? "the socket did not open" : FShared.SocketError;
    return TStart::Failed;
}

TWake TRun::WaitOnce(std::optional<TRunClock::time_point> Until) {
    // A wake-up may have been taken while waiting for the start, with its
    // events still here; any later event raises another.
    WriteEvents();
    FWriter.Flush();
    if (EngineStopped()) return TWake::End;
    int Timeout = static_cast<int>(std::chrono::milliseconds(FoldPeriod).count());
    if (Until) Timeout = std::min(Timeout, MillisecondsUntil(*Until));
    const TWake Woken = Wait(FSignals, FShared.Wakeup, FWriter.Fd(), FWriter.Pending(), Timeout);
    if (Woken == TWake::End) FSignalled = true;
    WriteEvents();
    WriteFolded(TRunClock::now());
    FWriter.Flush();
    if (Woken == TWake::OutputClosed) FWriter.MarkClosed();
    if (FWriter.Closed()) return TWake::OutputClosed;
    return EngineStopped() ? TWake::End : Woken;
}

void TRun::Print(const std::string& Text) {
    FWriter.Line(Text, true);
    FWriter.Flush();
}

void TRun::WriteEvents() {
    {
        std::lock_guard Guard(FShared.Lock);
        FTaken.swap(FShared.Events);
    }
    for (const TEvent& Event : FTaken) {
        switch (Event.Kind) {
            case TEvent::TKind::Started:
                // The start line is one of the two a responder is run for.
                FWriter.Line(FRespondOnly ? FOutput->RespondingStart(Event.Time, Event.Port)
                                          : FOutput->Start(Event.Time, Event.Port));
                break;
            case TEvent::TKind::Reply:
                FWriter.Line(FOutput->Reply(Event.Time, Event.Reply, Event.Request, Event.Stamp,
                                            Event.RoundTrip, Event.Peer));
                break;
            case TEvent::TKind::Answer:
                FWriter.Line(FOutput->Answer(Event.Time, Event.Peer, Event.Sent));
                break;
            case TEvent::TKind::IcmpError:
                FWriter.Line(FOutput->IcmpError(Event.Time, Event.Request, Event.Error));
                break;
        }
    }
    FTaken.clear();
}

void TRun::WriteFolded(TRunClock::time_point Now) {
    std::optional<TFoldedReplies> Folded;
    {
        std::lock_guard Guard(FShared.Lock);
        Folded = FShared.Folding.TakeDue(Now);
    }
    if (Folded) FWriter.Line(FOutput->Folded(WallClockSeconds(), *Folded));
}

bool TRun::DrainOutput(TRunClock::time_point Until) {
    FWriter.Flush();
    auto LastProgress = TRunClock::now();
    while (FWriter.Pending() && !FWriter.Closed() && !FWriter.Failed()) {
        const auto Now = TRunClock::now();
        const auto Stalled = LastProgress + StalledReader;
        if (Now >= Until || (Until == TRunClock::time_point::max() && Now >= Stalled)) break;
        const size_t Before = FWriter.KeptBytes();
        const TWake Woken = Wait(FSignals, FShared.Wakeup, FWriter.Fd(), true,
                                 MillisecondsUntil(std::min(Until, Stalled)));
        if (Woken == TWake::OutputClosed) FWriter.MarkClosed();
        if (Woken == TWake::End || Woken == TWake::OutputClosed) return false;
        FWriter.Flush();
        if (FWriter.KeptBytes() < Before) LastProgress = TRunClock::now();
    }
    return true;
}

bool TRun::EngineStopped() {
    std::lock_guard Guard(FShared.Lock);
    return FShared.Stopped;
}

TExitStatus TRun::Finish(const std::function<std::string()>& Summary, TExitStatus Measured,
                         std::ostream& Err) {
    // The last lines first, so that the summary counts every line left out.
    WriteEvents();
    WriteFolded(TRunClock::now() + FoldPeriod);
    // The kept lines while the reader takes them; those it did not reach make
    // way for the summary, which is worth a longer wait.
    bool Cut = !DrainOutput(TRunClock::time_point::max());
    FWriter.DropUnstarted();
    // As ping does, so that the summary does not begin on the line of the ^C.
    FWriter.Line((Interrupted() && !FJson ? "\n" : "") + Summary(), true);
    // A run ended by a signal was asked to end now: the summary waits only
    // while the reader takes more.
    if (Cut)
        FWriter.Flush();
    else
        DrainOutput(FSignalled ? TRunClock::time_point::max() : TRunClock::now() + SummaryWait);
    if (FWriter.Closed()) return TExitStatus::OutputClosed;
    if (Test().Failed()) return Refuse(Err, Test().FailureText());
    if (FWriter.Failed()) {
        Err << "ravelto-cli: standard output could not be written\n";
        return TExitStatus::Failure;
    }
    uint64_t Unwritten;
    {
        std::lock_guard Guard(FShared.Lock);
        Unwritten = FShared.EventsDropped + FWriter.Unwritten();
    }
    if (Unwritten > 0)
        Err << "ravelto-cli: " << Unwritten << (Unwritten == 1 ? " line was" : " lines were")
            << " not written: standard output was not read fast enough\n";
    // Without its summary the output is no measurement.
    return FWriter.Pending() ? TExitStatus::Failure : Measured;
}

std::optional<TRunClock::time_point> DeadlineOf(const TCliOptions& Options) {
    if (Options.Deadline <= 0) return std::nullopt;
    return TRunClock::now() + std::chrono::duration_cast<TRunClock::duration>(
                                  std::chrono::duration<double>(Options.Deadline));
}

TpingOptions EngineOptionsFor(const TCliOptions& Options) {
    TpingOptions Engine;
    Engine.RespondOnly = Options.RespondOnly;
    Engine.IdleWaitMs = Options.IdleWait ? IdleWaitMilliseconds : 0;
    Engine.BusyPollUs = Options.IdleWait ? BusyPollMicroseconds : 0;
    // A forged flood at the receive port must not cost a genuine reply.
    Engine.PeerSocket = true;
    Engine.RequestIntervalUs = Options.IntervalUs;
    Engine.RequestLimit = Options.Count;
    // Requests this close keep the path warm by themselves.
    Engine.WarmPaths = Options.Warm && (Options.RespondOnly ||
                                        Options.IntervalUs > int64_t{WarmAheadMilliseconds} * 1000);
    Engine.WarmAheadMs = WarmAheadMilliseconds;
    Engine.WarmAfterRequestMs = WarmAfterRequestMilliseconds;
    if (Options.RespondOnly) {
        Engine.WarmByArrival = true;
        if (Options.IdleWait) Engine.AnticipateUs = AnticipateMicroseconds;
    }
    Engine.KernelArrivalTime = Options.KernelStamps;
    // As ping reports a closed port or a host that does not answer.
    Engine.IcmpErrors = !Options.RespondOnly;
    // As ping's -w: no request at the deadline or after it, so that -w 2 sends 2.
    if (Options.Deadline > 0 && Options.IntervalUs > 0) {
        const int64_t DeadlineUs = std::llround(Options.Deadline * 1e6);
        const auto Fit = static_cast<uint64_t>(
            std::max<int64_t>(1, (DeadlineUs + Options.IntervalUs - 1) / Options.IntervalUs));
        Engine.RequestLimit = Options.Count == 0 ? Fit : std::min(Options.Count, Fit);
    }
    // A responder answers only what was sent to this host, and from the address
    // it was sent to, so that it cannot be made to answer a broadcast and a
    // requester on a host of several addresses hears from the one it chose.
    Engine.AnswerOnlyUnicast = Options.RespondOnly;
    Engine.ReplyFromArrivalAddress = Options.RespondOnly;
    if (!Options.InKernel.empty()) {
        // Only what the kernel passes on reaches the socket: a warm path would
        // wake it a thousand times a second for nothing.
        Engine.WarmPaths = false;
        Engine.AnticipateUs = 0;
        if (Options.IdleWait) Engine.IdleWaitMs = InKernelIdleWaitMilliseconds;
    }
    return Engine;
}

size_t RememberedRequestsFor(int64_t IntervalUs) {
    const int64_t Fit = 4096LL * 1000000 / std::max<int64_t>(IntervalUs, 1);
    return static_cast<size_t>(std::clamp<int64_t>(Fit, 1, TReplyMatcher::DefaultRemembered));
}

TExitStatus Refuse(std::ostream& Err, const std::string& Message) {
    Err << "ravelto-cli: " << Message << "\n";
    return TExitStatus::Failure;
}

bool ReceivePortFree(const TCliOptions& Options, const TUDPSocket& Socket, std::ostream& Err) {
    const std::string Reason =
        WhyPortIsHeld(Options.ReceivePort, Socket.Family().Value(), Socket.Family().DualStack());
    if (Reason.empty()) return true;
    Refuse(Err,
           "receive port " + std::to_string(Options.ReceivePort) + " cannot be bound: " + Reason);
    return false;
}

bool StartOrRefuse(TRun& Run, const TCliOptions& Options, std::ostream& Err, bool& Ended) {
    std::string Failure;
    const TStart Begun = Run.Start(EngineOptionsFor(Options), Failure);
    Ended = Begun == TStart::Signalled;
    if (Begun != TStart::Failed) return true;
    Refuse(Err,
           "receive port " + std::to_string(Options.ReceivePort) + " cannot be opened: " + Failure);
    return false;
}

}  // namespace ravelto
