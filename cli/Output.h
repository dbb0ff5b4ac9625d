// SPDX-License-Identifier: MIT
// The program's output lines, as text for people or as one JSON object a line,
// chosen once for the run. Quiet mode is the output's: it drops the lines of
// single replies and answers. Numbers never depend on the locale: the output is
// read by scripts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "probe/ReplyMatcher.h"
#include "probe/ReplyStatistics.h"

namespace ravelto {

std::string MillisecondsText(uint32_t Microseconds);  // "12.345"
std::string AddressText(uint32_t NetworkOrderAddress);

struct TDestination {
    std::string Name;  // as given
    TEndpoint Endpoint;
};

// What the program itself left out of its output.
struct TOutputCounts {
    uint64_t Folded = 0;     // reply lines shown only as a count a second
    uint64_t Unwritten = 0;  // lines standard output did not take in time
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
    std::string Reply(TReplyKind Kind, uint32_t Stamp, uint32_t RoundTrip,
                      const TEndpoint& Source) const {
        return FQuiet ? std::string() : ReplyLine(Kind, Stamp, RoundTrip, Source);
    }
    std::string Answer(const TEndpoint& Peer, bool Sent) const {
        return FQuiet ? std::string() : AnswerLine(Peer, Sent);
    }
    std::string Folded(const TFoldedReplies& Replies) const {
        return FQuiet ? std::string() : FoldedLine(Replies);
    }

    virtual std::string Start(uint16_t ReceivePort) const = 0;
    virtual std::string RespondingStart(uint16_t ReceivePort) const = 0;
    virtual std::string Summary(TSummaryKind Kind, const TRunSummary& Summary,
                                const TOutputCounts& Counts) const = 0;
    virtual std::string RespondingSummary(TSummaryKind Kind, uint16_t ReceivePort,
                                          uint64_t Answered, uint64_t Failed,
                                          const TOutputCounts& Counts) const = 0;

  protected:
    virtual std::string ReplyLine(TReplyKind Kind, uint32_t Stamp, uint32_t RoundTrip,
                                  const TEndpoint& Source) const = 0;
    virtual std::string AnswerLine(const TEndpoint& Peer, bool Sent) const = 0;
    virtual std::string FoldedLine(const TFoldedReplies& Replies) const = 0;

  private:
    bool FQuiet;
};

std::unique_ptr<TOutput> MakeOutput(bool Json, bool Quiet, TDestination Destination);

}  // namespace ravelto
