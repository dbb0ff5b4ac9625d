// SPDX-License-Identifier: MIT
#include "Report.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace ravelto {

namespace {

using Json = nlohmann::ordered_json;

// Formats the lines of one run, from start to summary, as text or as JSON. FJson decides the form
// inside each public method, and those methods are const, so a string depends only on the report's
// settings and the arguments passed. Nothing is written here: the caller gets a string that ends
// in a newline. Round trips are microseconds in Reply but milliseconds in Summary.
std::string Line(const Json& Object) { return Object.dump() + "\n"; }

// Three decimals without the C library's locale-dependent formatting.
std::string Fixed3(double Milliseconds) {
    // The returned end gives the length, since to_chars adds no terminating zero; 0.5 comes out as
    // "0.500".
    char Digits[32];
    const char* End =
        std::to_chars(Digits, Digits + sizeof Digits, Milliseconds, std::chars_format::fixed, 3).ptr;
    return std::string(Digits, static_cast<size_t>(End - Digits));
}

// The number the text shows, so that text and JSON never disagree.
double Rounded3(double Milliseconds) { return std::round(Milliseconds * 1000.0) / 1000.0; }

// AfterEnd takes the break to the final return, so a value outside the list would also be named
// "after-end".
const char* KindName(TReplyKind Kind) {
    switch (Kind) {
        case TReplyKind::OnTime: return "ok";
        case TReplyKind::Late: return "late";
        case TReplyKind::Duplicate: return "duplicate";
        case TReplyKind::Unknown: return "unknown";
        case TReplyKind::Foreign: return "foreign";
        case TReplyKind::AfterEnd: break;
    }
    return "after-end";
}

}  // namespace

std::string MillisecondsText(uint32_t Microseconds) {
    char Text[32];
    const char* End = std::to_chars(Text, Text + sizeof Text, Microseconds / 1000).ptr;
    std::string Result(Text, static_cast<size_t>(End - Text));
    // The remainder's digits are written one by one to keep zeros in front: 7005 microseconds give
    // 7 and 5, shown as "7.005".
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
    // Starting empty gives a defined result should the conversion fail; the address is already in
    // the byte order that inet_ntop reads.
    char Text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &Address, Text, sizeof Text);
    return Text;
}

std::string TReport::DestinationText() const {
    const std::string Address = AddressText(FDestAddress);
    // A destination given as a plain address is shown once; a name is followed by its address in
    // brackets.
    const std::string Name = FDestination == Address ? Address : FDestination + " (" + Address + ")";
    return Name + " port " + std::to_string(FDestPort);
}

std::string TReport::Start(uint16_t ReceivePort) const {
    // JSON keeps the destination as given and the numeric address under separate keys, where the
    // text joins them.
    if (FJson)
        return Line({{"type", "start"},
                     {"destination", FDestination},
                     {"address", AddressText(FDestAddress)},
                     {"port", FDestPort},
                     {"receive_port", ReceivePort}});
    return "ravelto-cli to " + DestinationText() + ", receive port " + std::to_string(ReceivePort) +
           "\n";
}

std::string TReport::RespondingStart(uint16_t ReceivePort) const {
    if (FJson) return Line({{"type", "start"}, {"respond_only", true}, {"receive_port", ReceivePort}});
    return "ravelto-cli responding on receive port " + std::to_string(ReceivePort) + "\n";
}

// RoundTrip is not read for unknown and foreign replies: JSON leaves out rtt_ms, and the text
// returns before the time is added. Both forms still show the stamp, which is all such a reply can
// be traced by.
std::string TReport::Reply(TReplyKind Kind, uint32_t Stamp, uint32_t RoundTrip,
                           uint32_t SourceAddress, uint16_t SourcePort) const {
    const std::string Source = AddressText(SourceAddress);
    if (FJson) {
        Json Object{{"type", "reply"},
                    {"from", Source},
                    {"port", SourcePort},
                    {"stamp", Stamp},
                    {"status", KindName(Kind)}};
        // An unknown stamp or a foreign source says nothing about this path.
        if (Kind != TReplyKind::Unknown && Kind != TReplyKind::Foreign) Object["rtt_ms"] = RoundTrip / 1000.0;
        return Line(Object);
    }
    const std::string Prefix = "reply from " + Source + ":" + std::to_string(SourcePort) + ": ";
    if (Kind == TReplyKind::Unknown)
        return Prefix + "unknown stamp " + std::to_string(Stamp) + ", never sent by this run\n";
    if (Kind == TReplyKind::Foreign)
        return Prefix + "foreign, not from " + AddressText(FDestAddress) + ":" + std::to_string(FDestPort) +
               ", stamp " + std::to_string(Stamp) + " not counted\n";
    std::string Text = Prefix + "time=" + MillisecondsText(RoundTrip) + " ms";
    if (Kind == TReplyKind::Late) Text += " (late)";
    if (Kind == TReplyKind::Duplicate) Text += " (duplicate)";
    return Text + "\n";
}

// A failed send still gets its line, marked in the text and shown as a false "sent" in JSON.
std::string TReport::Answer(uint32_t Address, uint16_t Port, bool Sent) const {
    const std::string To = AddressText(Address);
    if (FJson) return Line({{"type", "answer"}, {"to", To}, {"port", Port}, {"sent", Sent}});
    return "answered " + To + ":" + std::to_string(Port) + (Sent ? "" : " (send failed)") + "\n";
}

std::string TReport::Summary(const TRunSummary& S) const {
    if (FJson) {
        Json Object{{"type", "summary"},      {"sent", S.Sent},
                    {"received", S.Received}, {"lost", S.Lost},
                    {"late", S.Late},         {"duplicates", S.Duplicates},
                    {"unknown", S.Unknown},   {"foreign", S.Foreign},
                    {"send_errors", S.SendErrors}};
        // Null keeps the key in place for scripts when there was no reply, while the text leaves
        // out both round trip lines.
        if (S.Received == 0) {
            Object["rtt_ms"] = nullptr;
        } else {
            Object["rtt_ms"] = {{"min", Rounded3(S.Min)},       {"mean", Rounded3(S.Mean)},
                                {"max", Rounded3(S.Max)},       {"stddev", Rounded3(S.StdDev)},
                                {"p50", Rounded3(S.P50)},       {"p90", Rounded3(S.P90)},
                                {"p99", Rounded3(S.P99)},
                                {"percentiles_exact", S.ExactPercentiles}};
        }
        return Line(Object);
    }
    std::string Text = "--- " + DestinationText() + " ---\n" + std::to_string(S.Sent) + " sent, " +
                       std::to_string(S.Received) + " received, " + std::to_string(S.Lost) +
                       " lost, " + std::to_string(S.Late) + " late, " +
                       std::to_string(S.Duplicates) + " duplicates, " + std::to_string(S.Unknown) +
                       " unknown";
    // These two counts join the line only when they are above zero; the JSON object has both keys
    // at all times.
    if (S.Foreign > 0) Text += ", " + std::to_string(S.Foreign) + " foreign";
    if (S.SendErrors > 0) Text += ", " + std::to_string(S.SendErrors) + " send errors";
    Text += "\n";
    // The figures mean something only with at least one reply. Percentiles that are not exact get
    // the note, which JSON expresses as percentiles_exact false.
    if (S.Received > 0)
        Text += "round trip min/mean/max/stddev = " + Fixed3(S.Min) + "/" + Fixed3(S.Mean) + "/" +
                Fixed3(S.Max) + "/" + Fixed3(S.StdDev) + " ms\nround trip p50/p90/p99 = " +
                Fixed3(S.P50) + "/" + Fixed3(S.P90) + "/" + Fixed3(S.P99) + " ms" +
                (S.ExactPercentiles ? "" : " (within 0.5 %)") + "\n";
    return Text;
}

std::string TReport::RespondingSummary(uint16_t ReceivePort, uint64_t Answered,
                                       uint64_t Failed) const {
    // The receive port stands in the text heading only; JSON gives it in the start object.
    if (FJson)
        return Line({{"type", "summary"}, {"answered", Answered}, {"answer_errors", Failed}});
    std::string Text = "--- responder on receive port " + std::to_string(ReceivePort) + " ---\n" +
                       std::to_string(Answered) + " answered";
    // With 5 answered and 2 failed the line reads "5 answered, 2 answers failed"; without failures
    // it ends after the first figure.
    if (Failed > 0) Text += ", " + std::to_string(Failed) + " answers failed";
    return Text + "\n";
}

}  // namespace ravelto
