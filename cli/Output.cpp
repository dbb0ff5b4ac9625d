// SPDX-License-Identifier: MIT
#include "Output.h"

#include <arpa/inet.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace ravelto {

namespace {

using Json = nlohmann::ordered_json;

Json HeldBack(const THeldAnswers& Held) {
    return Json{{"source", Held.BySource}, {"total", Held.ByTotal}};
}

// Turns the events and totals of a run into finished strings, each ending in a newline, and leaves
// the writing to the caller. MakeOutput picks a text or a JSON formatter once; the base class
// drops single replies, answers and folded counts in quiet mode and otherwise calls the protected
// line methods here. The formatters hold only what they were built with, so totals arrive with
// each call. Round trips are microseconds for a single reply but milliseconds in a summary.
std::string Line(const Json& Object) {
    return Object.dump() + "\n";
}

// Three decimals without the C library's locale-dependent formatting.
std::string Fixed3(double Milliseconds) {
    // to_chars writes no terminating zero, so the length comes from the returned end. The 32
    // characters leave 28 for sign and whole digits beside the point and three decimals; 12.5
    // gives "12.500".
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

// These words are the status values of JSON reply lines, so scripts depend on them. With no
// default in the switch, a compiler can warn when a new kind is not handled.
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
    // Each part starts with a comma because it is appended to figures already in the line: ", 1
    // line folded, 3 lines not written".
    std::string Text;
    if (Counts.Folded > 0) Text += ", " + Plural(Counts.Folded, "line folded", "lines folded");
    if (Counts.Unwritten > 0)
        Text += ", " + Plural(Counts.Unwritten, "line not written", "lines not written");
    return Text;
}

std::string RoundTripFigures(const TRunSummary& S) {
    return Fixed3(S.Min) + "/" + Fixed3(S.Mean) + "/" + Fixed3(S.Max) + "/" + Fixed3(S.StdDev) +
           " ms";
}

class TTextOutput final : public TOutput {
  public:
    TTextOutput(bool Quiet, bool Timestamps, TDestination Destination)
        : TOutput(Quiet), FTimestamps(Timestamps), FDestination(std::move(Destination)) {}

    std::string Start(double Time, uint16_t ReceivePort) const override {
        return Lead(Time) + "ravelto-cli to " + DestinationText() + ", receive port " +
               std::to_string(ReceivePort) + "\n";
    }
    std::string RespondingStart(double Time, uint16_t ReceivePort) const override {
        return Lead(Time) + "ravelto-cli responding on receive port " +
               std::to_string(ReceivePort) + "\n";
    }
    std::string Summary(double Time, TSummaryKind Kind, const TRunSummary& S,
                        const TOutputCounts& Counts,
                        const std::vector<THistogramRow>* Histogram) const override;
    std::string RespondingSummary(double Time, TSummaryKind Kind, uint16_t ReceivePort,
                                  uint64_t Answered, uint64_t Failed, const TOutputCounts& Counts,
                                  const THeldAnswers* Held) const override {
        std::string Figures = std::to_string(Answered) + " answered";
        if (Failed > 0) Figures += ", " + std::to_string(Failed) + " answers failed";
        if (Held)
            Figures += ", " + std::to_string(Held->BySource + Held->ByTotal) + " held back (" +
                       std::to_string(Held->BySource) + " over the per-source limit, " +
                       std::to_string(Held->ByTotal) + " over the total)";
        Figures += CountsText(Counts) + "\n";
        // The figures so far are one line, which cannot be taken for the end.
        if (Kind == TSummaryKind::SoFar) return Lead(Time) + Figures;
        return "--- responder on receive port " + std::to_string(ReceivePort) + " ---\n" + Figures;
    }

  protected:
    std::string ReplyLine(double Time, TReplyKind Kind, uint64_t Request, uint32_t Stamp,
                          uint32_t RoundTrip, const TEndpoint& Source) const override;
    std::string AnswerLine(double Time, const TEndpoint& Peer, bool Sent) const override {
        return Lead(Time) + "answered " + Peer.Text() + (Sent ? "" : " (send failed)") + "\n";
    }
    std::string FoldedLine(double Time, const TFoldedReplies& Replies) const override {
        return Lead(Time) +
               "not shown: " + Plural(Replies.Unknown, "unknown reply", "unknown replies") + ", " +
               Plural(Replies.Duplicates, "duplicate", "duplicates") + ", " +
               std::to_string(Replies.Foreign) + " foreign in the last second\n";
    }
    std::string IcmpErrorLine(double Time, uint64_t Request,
                              const TIcmpError& Error) const override {
        // ping's words, with the host that sent the error.
        return Lead(Time) + "error from " + Error.Sender.AddressText() +
               ": req=" + std::to_string(Request) + " " + IcmpErrorText(Error.Kind) + "\n";
    }

  private:
    std::string Lead(double Time) const { return FTimestamps ? TimePrefix(Time) + " " : ""; }
    std::string DestinationText() const {
        // An address given as the destination would otherwise appear twice. The comparison is by
        // text, so a spelling that differs from AddressText() shows both, the address in brackets.
        const std::string Address = FDestination.Endpoint.AddressText();
        const std::string Name =
            FDestination.Name == Address ? Address : FDestination.Name + " (" + Address + ")";
        return Name + " port " + std::to_string(FDestination.Endpoint.Port());
    }

    bool FTimestamps;
    TDestination FDestination;
};

std::string TTextOutput::ReplyLine(double Time, TReplyKind Kind, uint64_t Request, uint32_t Stamp,
                                   uint32_t RoundTrip, const TEndpoint& Source) const {
    const std::string Prefix = Lead(Time) + "reply from " + Source.Text() + ": ";
    // Unknown and foreign replies return before Request and RoundTrip are used, so those two need
    // no meaningful value for them.
    if (Kind == TReplyKind::Unknown)
        return Prefix + "unknown stamp " + std::to_string(Stamp) + ", never sent by this run\n";
    if (Kind == TReplyKind::Foreign)
        return Prefix + "foreign, not from " + FDestination.Endpoint.Text() + ", stamp " +
               std::to_string(Stamp) + " not counted\n";
    std::string Text =
        Prefix + "req=" + std::to_string(Request) + " time=" + MillisecondsText(RoundTrip) + " ms";
    if (Kind == TReplyKind::Late) Text += " (late)";
    if (Kind == TReplyKind::Duplicate) Text += " (duplicate)";
    return Text + "\n";
}

std::string TTextOutput::Summary(double Time, TSummaryKind Kind, const TRunSummary& S,
                                 const TOutputCounts& Counts,
                                 const std::vector<THistogramRow>* Histogram) const {
    const std::string Loss = LossPercentText(S.Lost, S.Sent) + " lost";
    std::string Text;
    if (Kind == TSummaryKind::SoFar) {
        // One line, which cannot be taken for the end; the run goes on.
        Text = Lead(Time) + std::to_string(S.Received) + "/" + std::to_string(S.Sent) +
               " received, " + Loss;
        if (S.Received > 0) Text += ", min/mean/max/stddev = " + RoundTripFigures(S);
        Text += "\n";
    } else {
        Text = "--- " + DestinationText() + " ---\n" + std::to_string(S.Sent) + " sent, " +
               std::to_string(S.Received) + " received, " + Loss + ", " + std::to_string(S.Late) +
               " late, " + std::to_string(S.Duplicates) + " duplicates, " +
               std::to_string(S.Unknown) + " unknown";
        if (S.Foreign > 0) Text += ", " + std::to_string(S.Foreign) + " foreign";
        if (S.SendErrors > 0) Text += ", " + std::to_string(S.SendErrors) + " send errors";
        if (S.IcmpErrors > 0) Text += ", " + Plural(S.IcmpErrors, "ICMP error", "ICMP errors");
        Text += CountsText(Counts) + "\n";
        if (S.Received > 0)
            Text += "round trip min/mean/max/stddev = " + RoundTripFigures(S) +
                    "\nround trip p50/p90/p99 = " + Fixed3(S.P50) + "/" + Fixed3(S.P90) + "/" +
                    Fixed3(S.P99) + " ms" + (S.ExactPercentiles ? "" : " (within 0.5 %)") + "\n";
    }
    if (Histogram && !Histogram->empty())
        Text += std::string("round trip histogram, rows log-spaced") +
                (S.ExactPercentiles ? "" : " (within 0.5 %)") + ":\n" + HistogramText(*Histogram);
    return Text;
}

const char* IcmpErrorName(TIcmpErrorKind Kind) {
    switch (Kind) {
        case TIcmpErrorKind::PortUnreachable:
            return "port_unreachable";
        case TIcmpErrorKind::HostUnreachable:
            return "host_unreachable";
        case TIcmpErrorKind::NetUnreachable:
            return "net_unreachable";
        case TIcmpErrorKind::Prohibited:
            return "prohibited";
        case TIcmpErrorKind::TimeExceeded:
            return "time_exceeded";
        case TIcmpErrorKind::Other:
            break;
    }
    return "other";
}

class TJsonOutput final : public TOutput {
  public:
    TJsonOutput(bool Quiet, TDestination Destination)
        : TOutput(Quiet), FDestination(std::move(Destination)) {}

    std::string Start(double Time, uint16_t ReceivePort) const override {
        return Line({{"type", "start"},
                     {"time", Time},
                     {"destination", FDestination.Name},
                     {"address", FDestination.Endpoint.AddressText()},
                     {"port", FDestination.Endpoint.Port()},
                     {"receive_port", ReceivePort}});
    }
    std::string RespondingStart(double Time, uint16_t ReceivePort) const override {
        return Line({{"type", "start"},
                     {"time", Time},
                     {"respond_only", true},
                     {"receive_port", ReceivePort}});
    }
    std::string Summary(double Time, TSummaryKind Kind, const TRunSummary& S,
                        const TOutputCounts& Counts,
                        const std::vector<THistogramRow>* Histogram) const override;
    std::string RespondingSummary(double Time, TSummaryKind Kind, uint16_t, uint64_t Answered,
                                  uint64_t Failed, const TOutputCounts& Counts,
                                  const THeldAnswers* Held) const override {
        Json Object{{"type", TypeName(Kind)},
                    {"time", Time},
                    {"answered", Answered},
                    {"answer_errors", Failed},
                    {"unwritten_lines", Counts.Unwritten}};
        if (Held) Object["held_back"] = HeldBack(*Held);
        return Line(Object);
    }

  protected:
    std::string ReplyLine(double Time, TReplyKind Kind, uint64_t Request, uint32_t Stamp,
                          uint32_t RoundTrip, const TEndpoint& Source) const override {
        Json Object{{"type", "reply"},       {"time", Time},   {"from", Source.AddressText()},
                    {"port", Source.Port()}, {"stamp", Stamp}, {"status", KindName(Kind)}};
        // An unknown stamp or a foreign source says nothing about this path.
        if (Kind != TReplyKind::Unknown && Kind != TReplyKind::Foreign) {
            Object["req"] = Request;
            Object["rtt_ms"] = RoundTrip / 1000.0;
        }
        return Line(Object);
    }
    std::string AnswerLine(double Time, const TEndpoint& Peer, bool Sent) const override {
        return Line({{"type", "answer"},
                     {"time", Time},
                     {"to", Peer.AddressText()},
                     {"port", Peer.Port()},
                     {"sent", Sent}});
    }
    std::string FoldedLine(double Time, const TFoldedReplies& Replies) const override {
        return Line({{"type", "folded"},
                     {"time", Time},
                     {"unknown", Replies.Unknown},
                     {"duplicates", Replies.Duplicates},
                     {"foreign", Replies.Foreign}});
    }
    std::string IcmpErrorLine(double Time, uint64_t Request,
                              const TIcmpError& Error) const override {
        return Line({{"type", "error"},
                     {"time", Time},
                     {"from", Error.Sender.AddressText()},
                     {"req", Request},
                     {"error", IcmpErrorName(Error.Kind)},
                     {"icmp_type", Error.Type},
                     {"icmp_code", Error.Code},
                     {"icmpv6", Error.V6}});
    }

  private:
    // Both kinds of summary have the same keys, so this word is what tells a script whether the
    // run has ended.
    static const char* TypeName(TSummaryKind Kind) {
        return Kind == TSummaryKind::Final ? "summary" : "statistics";
    }

    TDestination FDestination;
};

std::string TJsonOutput::Summary(double Time, TSummaryKind Kind, const TRunSummary& S,
                                 const TOutputCounts& Counts,
                                 const std::vector<THistogramRow>* Histogram) const {
    double LossPercent = 0;
    const std::string Loss = LossPercentText(S.Lost, S.Sent);
    std::from_chars(Loss.data(), Loss.data() + Loss.size() - 1, LossPercent);
    Json Object{{"type", TypeName(Kind)},
                {"time", Time},
                {"sent", S.Sent},
                {"received", S.Received},
                {"lost", S.Lost},
                {"loss_percent", LossPercent},
                {"late", S.Late},
                {"duplicates", S.Duplicates},
                {"unknown", S.Unknown},
                {"foreign", S.Foreign},
                {"send_errors", S.SendErrors},
                {"icmp_errors", S.IcmpErrors},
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
    if (Histogram) {
        Json Rows = Json::array();
        for (const THistogramRow& Row : *Histogram)
            Rows.push_back({{"from_ms", Rounded3(Row.FromMicroseconds / 1000.0)},
                            {"to_ms", Rounded3(Row.ToMicroseconds / 1000.0)},
                            {"count", Row.Count}});
        Object["histogram"] = Rows;
    }
    return Line(Object);
}

}  // namespace

std::string MillisecondsText(uint32_t Microseconds) {
    char Text[32];
    const char* End = std::to_chars(Text, Text + sizeof Text, Microseconds / 1000).ptr;
    std::string Result(Text, static_cast<size_t>(End - Text));
    // Integer arithmetic rounds nothing and keeps leading zeros: 12045 splits into 12 and 45,
    // whose three digits come out as 0, 4 and 5, giving "12.045".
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
    // inet_ntop expects network order, so the bytes go in unswapped. The buffer holds the longest
    // dotted address with its terminating zero, and starts empty so that a failed conversion
    // returns an empty string.
    char Text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &Address, Text, sizeof Text);
    return Text;
}

std::string LossPercentText(uint64_t Lost, uint64_t Sent) {
    // Testing Sent for zero first keeps the divisions below from dividing by zero. Past these two
    // tests Lost lies strictly between 0 and Sent.
    if (Sent == 0 || Lost == 0) return "0%";
    if (Lost >= Sent) return "100%";
    // Lost times 100 can pass 64 bits, and Whole times Scale can come close to 10 to the 21st
    // power, so the arithmetic needs 128 bits.
    __extension__ typedef unsigned __int128 Wide;
    const Wide Whole = Wide{Lost} * 100 / Sent;
    Wide Rest = Wide{Lost} * 100 % Sent;
    if (Rest == 0) return std::to_string(static_cast<uint64_t>(Whole)) + "%";
    // Long division, a decimal at a time; 19 tell any two 64-bit counts from 0 and 100.
    Wide Scale = 1, Digits = 0;
    for (int Decimals = 1; Decimals <= 19; ++Decimals) {
        // Each round brings down one decimal and keeps the remainder: 1 of 3 starts with Whole 33
        // and Rest 1, so the first round gives digit 3, Units 333 and "33.3%".
        Rest *= 10;
        Digits = Digits * 10 + Rest / Sent;
        Rest %= Sent;
        Scale *= 10;
        // Rounds half up at this decimal, and the carry may run into the whole part. A value that
        // rounds to 0 or 100 asks for one more decimal: 199999 of 200000 rounds to 100 for three
        // rounds, then gives "99.9995%".
        const Wide Units = Whole * Scale + Digits + (2 * Rest >= Sent ? 1 : 0);
        if (Units == 0 || Units == 100 * Scale) continue;
        // The number has lost its leading zeros, which the insert puts back: 1 of 100000 stops at
        // the third decimal with Units 1, so "1" is padded to "001" for "0.001%".
        std::string Fraction = std::to_string(static_cast<uint64_t>(Units % Scale / 1));
        // Units % Scale may pass 64 bits only past 19 decimals, which no count reaches.
        Fraction.insert(
            0, static_cast<size_t>(Decimals) - std::min<size_t>(Fraction.size(), Decimals), '0');
        return std::to_string(static_cast<uint64_t>(Units / Scale)) + "." + Fraction + "%";
    }
    // No pair of counts gets here: the smallest distance from 0 or 100 is about 5.4e-18, 100
    // divided by 2 to the 64th, so the loop returns before its last round.
    return "100%";
}

std::string TimePrefix(double Seconds) {
    char Digits[48];
    const char* End =
        std::to_chars(Digits, Digits + sizeof Digits, Seconds, std::chars_format::fixed, 6).ptr;
    return "[" + std::string(Digits, static_cast<size_t>(End - Digits)) + "]";
}

double WallClockSeconds() {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    // Nanoseconds are cut to whole microseconds first. A double of about 1.7 billion seconds has
    // steps of roughly 0.24 microseconds, so the sixth decimal still holds. This clock can be set,
    // so two readings are no measure of elapsed time.
    return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec / 1000) / 1e6;
}

std::unique_ptr<TOutput> MakeOutput(bool Json, bool Quiet, bool Timestamps,
                                    TDestination Destination) {
    // Timestamps has no effect on JSON, whose lines carry a time key in any case. Inside this
    // function the name Json means the parameter, not the JSON type.
    if (Json) return std::make_unique<TJsonOutput>(Quiet, std::move(Destination));
    return std::make_unique<TTextOutput>(Quiet, Timestamps, std::move(Destination));
}

}  // namespace ravelto
