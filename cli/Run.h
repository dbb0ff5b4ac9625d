// SPDX-License-Identifier: MIT
// What the measuring run and the responder run share: the signals, the
// hand-over of events from the ping thread, standard output written by the
// waiting thread alone, the engine's lifetime, the start and the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "CommandLine.h"
#include "EngineSession.h"
#include "Output.h"
#include "OutputWriter.h"
#include "Signals.h"
#include "probe/ExitStatus.h"
#include "probe/ReplyMatcher.h"

namespace ravelto {

// The engine calls a copy of each event for every datagram; a handler no larger
// than two pointers and trivially copyable stays inside std::function's own
// storage, so that copy allocates nothing.
template <typename Handler>
inline constexpr bool FitsInEvent =
    sizeof(Handler) <= 2 * sizeof(void*) && std::is_trivially_copyable_v<Handler>;

using TRunClock = std::chrono::steady_clock;

// One thing the ping thread saw that makes a line.
struct TEvent {
    enum class TKind : uint8_t { Started, Reply, Answer, IcmpError };
    TKind Kind;
    TIcmpError Error{};  // an IcmpError's
    TReplyKind Reply = TReplyKind::OnTime;
    bool Sent = false;
    uint16_t Port = 0;  // the bound port, for the start
    TEndpoint Peer{};   // whom a reply came from or an answer went to
    uint32_t Stamp = 0;
    uint32_t RoundTrip = 0;
    uint64_t Request = 0;  // the number of the request a reply answered
    double Time = 0;       // wall clock, when the ping thread saw it
};

// Unknown, duplicate and foreign replies cost the ping thread a line each; a
// flood of them would crowd out the genuine ones. The first few of each second are
// shown, the rest as one count a second.
class TReplyFolding {
  public:
    static constexpr uint64_t ShownPerSecond = 5;
    // Whether this reply gets a line of its own.
    bool Admit(TReplyKind Kind, TRunClock::time_point Now);
    // The replies folded since the last count, once a second has passed.
    std::optional<TFoldedReplies> TakeDue(TRunClock::time_point Now);
    uint64_t Total() const { return FTotal; }

  private:
    TRunClock::time_point FWindowEnd{};
    TRunClock::time_point FLastTaken{};
    uint64_t FShown = 0;
    TFoldedReplies FPending;
    uint64_t FTotal = 0;
};

// Between the ping thread and the waiting thread, under Lock.
struct TRunShared {
    static constexpr size_t MaxEvents = 4096;

    std::mutex Lock;
    std::vector<TEvent> Events;
    uint64_t EventsDropped = 0;  // the waiting thread fell this far behind
    TReplyFolding Folding;
    bool Started = false;
    bool Stopped = false;  // the test's thread left its loop
    uint16_t BoundPort = 0;
    std::string SocketError;
    TWakeup Wakeup;

    // With Lock held. Wakes the waiting thread only for the first event of a batch.
    void Push(const TEvent& Event);
};

enum class TStart { Started, Failed, Signalled };

class TRun {
  public:
    // Blocks the run's signals before the engine's thread exists.
    TRun(const TCliOptions& Options, int OutputFd);

    // Once the destination is known: the output for the whole run.
    void ChooseOutput(TDestination Destination);
    std::string SocketError();

    TpingTest& Test() { return FEngine.Test(); }
    TRunShared& Shared() { return FShared; }
    const TOutput& Output() const { return *FOutput; }
    TOutputCounts Counts();

    // Sets the engine's options, resumes the test and waits until its socket
    // is open.
    TStart Start(const TpingOptions& EngineOptions, std::string& Failure);
    // One wait: writes the lines that came in and, once a second, the folded
    // counts; returns why it woke. Closed output reads as OutputClosed.
    TWake WaitOnce(std::optional<TRunClock::time_point> Until);
    // A line asked for: kept for the reader however far behind it is.
    void Print(const std::string& Text);
    void StopEngine() { FEngine.Stop(); }
    // SIGINT ended the run: at a terminal its ^C stands where the summary would begin.
    bool Interrupted() const { return FSignals.Last() == SIGINT; }
    // The test ended by itself: something failed on its thread.
    bool EngineStopped();
    // The last lines and the summary, waiting for a slow reader only while it
    // takes more; a signal cuts the wait short. Returns the run's status given
    // the measurement's own, after what was lost is said on Err.
    TExitStatus Finish(const std::function<std::string()>& Summary, TExitStatus Measured,
                       std::ostream& Err);

  private:
    void WriteEvents();
    void WriteFolded(TRunClock::time_point Now);
    // Writes while the reader takes more, until Until; with no Until, until it
    // stalls. False when a signal or the reader's going cut it short.
    bool DrainOutput(TRunClock::time_point Until);

    bool FRespondOnly;
    uint16_t FReceivePort;
    bool FJson;
    bool FQuiet;
    bool FTimestamps;
    TSignals FSignals;
    TRunShared FShared;
    TOutputWriter FWriter;
    std::unique_ptr<TOutput> FOutput;
    TEngineSession FEngine;
    std::vector<TEvent> FTaken;
    bool FSignalled = false;  // a signal ended the run
};

int MillisecondsUntil(TRunClock::time_point End);
std::optional<TRunClock::time_point> DeadlineOf(const TCliOptions& Options);
TpingOptions EngineOptionsFor(const TCliOptions& Options);
// Requests remembered for matching: as many as fit in 4096 seconds, so that a
// remembered stamp never stands for two requests, and at least one.
size_t RememberedRequestsFor(int64_t IntervalUs);
// One line on Err, and the status for a setting that cannot work.
TExitStatus Refuse(std::ostream& Err, const std::string& Message);
// False, said on Err, when another socket already holds the receive port in
// the family the engine's socket is about to be opened for.
bool ReceivePortFree(const TCliOptions& Options, const TUDPSocket& Socket, std::ostream& Err);
// False when the socket did not open, said on Err. Ended: a signal came first.
bool StartOrRefuse(TRun& Run, const TCliOptions& Options, std::ostream& Err, bool& Ended);

}  // namespace ravelto
