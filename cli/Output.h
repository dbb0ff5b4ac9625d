// SPDX-License-Identifier: MIT
// The program's output lines, as text for people or as one JSON object a line,
// chosen once for the run. Quiet mode is the output's: it drops the lines of
// single replies and answers. Numbers never depend on the locale: the output is
// read by scripts. Every line is given its wall-clock time, in seconds since
// the epoch: JSON lines always carry it, text lines lead with it on request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Histogram.h"
#include "net/IcmpErrors.h"
#include "probe/ReplyMatcher.h"
#include "probe/ReplyStatistics.h"

namespace ravelto {

std::string MillisecondsText(uint32_t Microseconds);  // "12.345"
std::string AddressText(uint32_t NetworkOrderAddress);
// Lost of Sent in percent: whole where it is whole, else with as many decimals
// as it takes to show neither 0 % while any was lost nor 100 % while any came.
std::string LossPercentText(uint64_t Lost, uint64_t Sent);
// "[1766659200.123456]", the time a line leads with.
std::string TimePrefix(double Seconds);
// Seconds since the epoch, to the microsecond.
double WallClockSeconds();

struct TDestination {
    std::string Name;  // as given
    TEndpoint Endpoint;
};

// What the program itself left out of its output.
struct TOutputCounts {
    uint64_t Folded = 0;     // reply lines shown only as a count a second
    uint64_t Unwritten = 0;  // lines standard output did not take in time
};

// Requests the responder's limits left unanswered, by which limit.
struct THeldAnswers {
    uint64_t BySource = 0;
    uint64_t ByTotal = 0;
};

// Folded replies of one second.
struct TFoldedReplies {
    uint64_t Unknown = 0;
    uint64_t Duplicates = 0;
    uint64_t Foreign = 0;
};

// The summary at the end, or the figures so far on request.
enum class TSummaryKind { Final, SoFar };

class TOutput {
  public:
    explicit TOutput(bool Quiet) : FQuiet(Quiet) {}
    virtual ~TOutput() = default;

    // False in quiet mode: no line for any single reply or answer.
    bool ShowsEach() const { return !FQuiet; }
    // Request: the number of the request answered (TReplyMatcher::LastRequestNumber).
    std::string Reply(double Time, TReplyKind Kind, uint64_t Request, uint32_t Stamp,
                      uint32_t RoundTrip, const TEndpoint& Source) const {
        return FQuiet ? std::string() : ReplyLine(Time, Kind, Request, Stamp, RoundTrip, Source);
    }
    std::string Answer(double Time, const TEndpoint& Peer, bool Sent) const {
        return FQuiet ? std::string() : AnswerLine(Time, Peer, Sent);
    }
    std::string Folded(double Time, const TFoldedReplies& Replies) const {
        return FQuiet ? std::string() : FoldedLine(Time, Replies);
    }
    // An ICMP error that request number Request drew.
    std::string IcmpError(double Time, uint64_t Request, const TIcmpError& Error) const {
        return FQuiet ? std::string() : IcmpErrorLine(Time, Request, Error);
    }

    virtual std::string Start(double Time, uint16_t ReceivePort) const = 0;
    virtual std::string RespondingStart(double Time, uint16_t ReceivePort) const = 0;
    // With Histogram, its rows follow the figures (empty with no round trip).
    virtual std::string Summary(double Time, TSummaryKind Kind, const TRunSummary& Summary,
                                const TOutputCounts& Counts,
                                const std::vector<THistogramRow>* Histogram) const = 0;
    virtual std::string RespondingSummary(double Time, TSummaryKind Kind, uint16_t ReceivePort,
                                          uint64_t Answered, uint64_t Failed,
                                          const TOutputCounts& Counts,
                                          const THeldAnswers* Held) const = 0;

  protected:
    virtual std::string ReplyLine(double Time, TReplyKind Kind, uint64_t Request, uint32_t Stamp,
                                  uint32_t RoundTrip, const TEndpoint& Source) const = 0;
    virtual std::string AnswerLine(double Time, const TEndpoint& Peer, bool Sent) const = 0;
    virtual std::string FoldedLine(double Time, const TFoldedReplies& Replies) const = 0;
    virtual std::string IcmpErrorLine(double Time, uint64_t Request,
                                      const TIcmpError& Error) const = 0;

  private:
    bool FQuiet;
};

// Timestamps: text lines lead with their time (the final summary's block excepted).
std::unique_ptr<TOutput> MakeOutput(bool Json, bool Quiet, bool Timestamps,
                                    TDestination Destination);

}  // namespace ravelto
