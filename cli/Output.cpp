// SPDX-License-Identifier: MIT
#include "Output.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace ravelto {

namespace {

using Json = nlohmann::ordered_json;

std::string Line(const Json& Object) {
    return Object.dump() + "\n";
}

// Three decimals without the C library's locale-dependent formatting.
std::string Fixed3(double Milliseconds) {
    char Digits[32];
    const char* End =
        std::to_chars(Digits, Digits + sizeof Digits, Milliseconds, std::chars_format::fixed, 3)
            .ptr;
    return std::string(Digits, static_cast<size_t>(End - Digits));
}

// The number the text shows, so that text and JSON never disagree.
double Rounded3(double Milliseconds) {
    return std::round(Milliseconds * 1000.0) / 1000.0;
}

const char* KindName(TReplyKind Kind) {
    switch (Kind) {
        case TReplyKind::OnTime:
            return "ok";
        case TReplyKind::Late:
            return "late";
        case TReplyKind::Duplicate:
            return "duplicate";
        case TReplyKind::Unknown:
            return "unknown";
        case TReplyKind::Foreign:
            return "foreign";
        case TReplyKind::AfterEnd:
            break;
    }
    return "after-end";
}

std::string Plural(uint64_t Count, const char* One, const char* Many) {
    return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

// Said only when something was left out, so that the usual line stays as it was.
std::string CountsText(const TOutputCounts& Counts) {
    std::string Text;
    if (Counts.Folded > 0) Text += ", " + Plural(Counts.Folded, "line folded", "lines folded");
    if (Counts.Unwritten > 0)
        Text += ", " + Plural(Counts.Unwritten, "line not written", "lines not written");
    return Text;
}

class TTextOutput final : public TOutput {
  public:
    TTextOutput(bool Quiet, TDestination Destination)
        : TOutput(Quiet), FDestination(std::move(Destination)) {}

    std::string Start(uint16_t ReceivePort) const override {
        return "ravelto-cli to " + DestinationText() + ", receive port " +
               std::to_string(ReceivePort) + "\n";
    }
    std::string RespondingStart(uint16_t ReceivePort) const override {
        return "ravelto-cli responding on receive port " + std::to_string(ReceivePort) + "\n";
    }
    std::string Summary(TSummaryKind, const TRunSummary& S,
                        const TOutputCounts& Counts) const override;
    std::string RespondingSummary(TSummaryKind, uint16_t ReceivePort, uint64_t Answered,
                                  uint64_t Failed, const TOutputCounts& Counts) const override {
        std::string Text = "--- responder on receive port " + std::to_string(ReceivePort) +
                           " ---\n" + std::to_string(Answered) + " answered";
        if (Failed > 0) Text += ", " + std::to_string(Failed) + " answers failed";
        return Text + CountsText(Counts) + "\n";
    }

  protected:
    std::string ReplyLine(TReplyKind Kind, uint32_t Stamp, uint32_t RoundTrip,
                          const TEndpoint& Source) const override;
    std::string AnswerLine(const TEndpoint& Peer, bool Sent) const override {
        return "answered " + Peer.Text() + (Sent ? "" : " (send failed)") + "\n";
    }
    std::string FoldedLine(const TFoldedReplies& Replies) const override {
        return "not shown: " + Plural(Replies.Unknown, "unknown reply", "unknown replies") + ", " +
               Plural(Replies.Duplicates, "duplicate", "duplicates") + ", " +
               std::to_string(Replies.Foreign) + " foreign in the last second\n";
    }

  private:
    std::string DestinationText() const {
        const std::string Address = FDestination.Endpoint.AddressText();
        const std::string Name =
            FDestination.Name == Address ? Address : FDestination.Name + " (" + Address + ")";
        return Name + " port " + std::to_string(FDestination.Endpoint.Port());
    }

    TDestination FDestination;
};

std::string TTextOutput::ReplyLine(TReplyKind Kind, uint32_t Stamp, uint32_t RoundTrip,
                                   const TEndpoint& Source) const {
    const std::string Prefix = "reply from " + Source.Text() + ": ";
    if (Kind == TReplyKind::Unknown)
        return Prefix + "unknown stamp " + std::to_string(Stamp) + ", never sent by this run\n";
    if (Kind == TReplyKind::Foreign)
        return Prefix + "foreign, not from " + FDestination.Endpoint.Text() + ", stamp " +
               std::to_string(Stamp) + " not counted\n";
    std::string Text = Prefix + "time=" + MillisecondsText(RoundTrip) + " ms";
    if (Kind == TReplyKind::Late) Text += " (late)";
    if (Kind == TReplyKind::Duplicate) Text += " (duplicate)";
    return Text + "\n";
}

std::string TTextOutput::Summary(TSummaryKind, const TRunSummary& S,
                                 const TOutputCounts& Counts) const {
    std::string Text = "--- " + DestinationText() + " ---\n" + std::to_string(S.Sent) + " sent, " +
                       std::to_string(S.Received) + " received, " + std::to_string(S.Lost) +
                       " lost, " + std::to_string(S.Late) + " late, " +
                       std::to_string(S.Duplicates) + " duplicates, " + std::to_string(S.Unknown) +
                       " unknown";
    if (S.Foreign > 0) Text += ", " + std::to_string(S.Foreign) + " foreign";
    if (S.SendErrors > 0) Text += ", " + std::to_string(S.SendErrors) + " send errors";
    Text += CountsText(Counts) + "\n";
    if (S.Received > 0)
        Text += "round trip min/mean/max/stddev = " + Fixed3(S.Min) + "/" + Fixed3(S.Mean) + "/" +
                Fixed3(S.Max) + "/" + Fixed3(S.StdDev) +
                " ms\nround trip p50/p90/p99 = " + Fixed3(S.P50) + "/" + Fixed3(S.P90) + "/" +
                Fixed3(S.P99) + " ms" + (S.ExactPercentiles ? "" : " (within 0.5 %)") + "\n";
    return Text;
}

class TJsonOutput final : public TOutput {
  public:
    TJsonOutput(bool Quiet, TDestination Destination)
        : TOutput(Quiet), FDestination(std::move(Destination)) {}

    std::string Start(uint16_t ReceivePort) const override {
        return Line({{"type", "start"},
                     {"destination", FDestination.Name},
                     {"address", FDestination.Endpoint.AddressText()},
                     {"port", FDestination.Endpoint.Port()},
                     {"receive_port", ReceivePort}});
    }
    std::string RespondingStart(uint16_t ReceivePort) const override {
        return Line({{"type", "start"}, {"respond_only", true}, {"receive_port", ReceivePort}});
    }
    std::string Summary(TSummaryKind Kind, const TRunSummary& S,
                        const TOutputCounts& Counts) const override;
    std::string RespondingSummary(TSummaryKind Kind, uint16_t, uint64_t Answered, uint64_t Failed,
                                  const TOutputCounts& Counts) const override {
        return Line({{"type", TypeName(Kind)},
                     {"answered", Answered},
                     {"answer_errors", Failed},
                     {"unwritten_lines", Counts.Unwritten}});
    }

  protected:
    std::string ReplyLine(TReplyKind Kind, uint32_t Stamp, uint32_t RoundTrip,
                          const TEndpoint& Source) const override {
        Json Object{{"type", "reply"},
                    {"from", Source.AddressText()},
                    {"port", Source.Port()},
                    {"stamp", Stamp},
                    {"status", KindName(Kind)}};
        // An unknown stamp or a foreign source says nothing about this path.
        if (Kind != TReplyKind::Unknown && Kind != TReplyKind::Foreign)
            Object["rtt_ms"] = RoundTrip / 1000.0;
        return Line(Object);
    }
    std::string AnswerLine(const TEndpoint& Peer, bool Sent) const override {
        return Line({{"type", "answer"},
                     {"to", Peer.AddressText()},
                     {"port", Peer.Port()},
                     {"sent", Sent}});
    }
    std::string FoldedLine(const TFoldedReplies& Replies) const override {
        return Line({{"type", "folded"},
                     {"unknown", Replies.Unknown},
                     {"duplicates", Replies.Duplicates},
                     {"foreign", Replies.Foreign}});
    }

  private:
    static const char* TypeName(TSummaryKind Kind) {
        return Kind == TSummaryKind::Final ? "summary" : "statistics";
    }

    TDestination FDestination;
};

std::string TJsonOutput::Summary(TSummaryKind Kind, const TRunSummary& S,
                                 const TOutputCounts& Counts) const {
    Json Object{{"type", TypeName(Kind)},
                {"sent", S.Sent},
                {"received", S.Received},
                {"lost", S.Lost},
                {"late", S.Late},
                {"duplicates", S.Duplicates},
                {"unknown", S.Unknown},
                {"foreign", S.Foreign},
                {"send_errors", S.SendErrors},
                {"folded_lines", Counts.Folded},
                {"unwritten_lines", Counts.Unwritten}};
    if (S.Received == 0) {
        Object["rtt_ms"] = nullptr;
    } else {
        Object["rtt_ms"] = {{"min", Rounded3(S.Min)}, {"mean", Rounded3(S.Mean)},
                            {"max", Rounded3(S.Max)}, {"stddev", Rounded3(S.StdDev)},
                            {"p50", Rounded3(S.P50)}, {"p90", Rounded3(S.P90)},
                            {"p99", Rounded3(S.P99)}, {"percentiles_exact", S.ExactPercentiles}};
    }
    return Line(Object);
}

}  // namespace

std::string MillisecondsText(uint32_t Microseconds) {
    char Text[32];
    const char* End = std::to_chars(Text, Text + sizeof Text, Microseconds / 1000).ptr;
    std::string Result(Text, static_cast<size_t>(End - Text));
    const uint32_t Fraction = Microseconds % 1000;
    Result += '.';
    Result += static_cast<char>('0' + Fraction / 100);
    Result += static_cast<char>('0' + Fraction / 10 % 10);
    Result += static_cast<char>('0' + Fraction % 10);
    return Result;
}

std::string AddressText(uint32_t NetworkOrderAddress) {
    in_addr Address{};
    Address.s_addr = NetworkOrderAddress;
    char Text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &Address, Text, sizeof Text);
    return Text;
}

std::unique_ptr<TOutput> MakeOutput(bool Json, bool Quiet, TDestination Destination) {
    if (Json) return std::make_unique<TJsonOutput>(Quiet, std::move(Destination));
    return std::make_unique<TTextOutput>(Quiet, std::move(Destination));
}

}  // namespace ravelto
