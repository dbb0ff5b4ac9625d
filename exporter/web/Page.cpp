// SPDX-License-Identifier: MIT
#include "Page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

namespace ravelto {
namespace {

// The graph's plot area in CSS pixels; the SVG is drawn one unit a pixel.
constexpr int PlotLeft = 64, PlotTop = 10, PlotWidth = 720, PlotHeight = 180;
constexpr int GraphWidth = PlotLeft + PlotWidth + 16, GraphHeight = PlotTop + PlotHeight + 30;
constexpr int TallPlotHeight = 300;

std::string Fixed(double Value, int Decimals) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "%.*f", Decimals, Value);
    return Text;
}

// Milliseconds as the table and the axis write them: three significant digits.
std::string Milliseconds(double Microseconds) {
    const double Ms = Microseconds / 1000;
    return Fixed(Ms, Ms >= 100 ? 0 : Ms >= 10 ? 1 : Ms >= 1 ? 2 : 3);
}

std::string Clock(int64_t EpochSeconds, bool WithSeconds) {
    const time_t Seconds = static_cast<time_t>(EpochSeconds);
    tm Utc{};
    gmtime_r(&Seconds, &Utc);
    char Text[16];
    std::strftime(Text, sizeof Text, WithSeconds ? "%H:%M:%S" : "%H:%M", &Utc);
    return Text;
}

// A duration as "30m", "1h" or "90s", for the span's links.
std::string DurationText(int64_t Ms) {
    if (Ms % 3'600'000 == 0) return std::to_string(Ms / 3'600'000) + "h";
    if (Ms % 60'000 == 0) return std::to_string(Ms / 60'000) + "m";
    return std::to_string(Ms / 1000) + "s";
}

std::optional<int64_t> DurationMs(const std::string& Text) {
    size_t Digits = 0;
    while (Digits < Text.size() && Text[Digits] >= '0' && Text[Digits] <= '9') ++Digits;
    if (Digits == 0 || Digits > 6 || Text[0] == '0') return std::nullopt;
    const int64_t Number = std::stoll(Text.substr(0, Digits));
    const std::string Unit = Text.substr(Digits);
    if (Unit == "s") return Number * 1000;
    if (Unit == "m") return Number * 60'000;
    if (Unit == "h") return Number * 3'600'000;
    return std::nullopt;
}

// The axis's top and step: 1, 2 or 5 times a power of ten, four to eight steps.
void NiceAxis(double Highest, double& Top, double& Step) {
    Highest = std::max(Highest, 100.0);  // 0.1 ms at least
    const double Rough = Highest / 5;
    const double Power = std::pow(10, std::floor(std::log10(Rough)));
    Step = Power;
    for (const double Factor : {1.0, 2.0, 5.0, 10.0})
        if (Factor * Power * 5 >= Highest) {
            Step = Factor * Power;
            break;
        }
    Top = std::ceil(Highest / Step) * Step;
}

// The spans offered: the usual ones the history holds, and all of it.
std::vector<int64_t> SpanChoices(int64_t Kept, int64_t MinuteMs) {
    std::vector<int64_t> Choices;
    for (const int64_t Hours : {int64_t{1}, int64_t{3}, int64_t{6}, int64_t{12}, int64_t{24}}) {
        const int64_t Span = Hours * 3'600'000;
        if (Span < Kept && Span % MinuteMs == 0) Choices.push_back(Span);
    }
    if (Choices.empty() && Kept > 15 * 60'000 && (15 * 60'000) % MinuteMs == 0)
        Choices.push_back(15 * 60'000);
    Choices.push_back(Kept);
    return Choices;
}

struct TRow {
    const TTargetBook::TTargetView* View;
    bool Measured = false;  // any reply in the span
    double Median = 0, P99 = 0;
    uint64_t Sent = 0, Lost = 0;
    double Loss() const { return Sent ? static_cast<double>(Lost) / Sent : 0; }
};

TRow RowOf(const TTargetBook::TTargetView& View) {
    TRow Row{&View};
    for (const TMinuteSummary& Minute : View.Minutes) {
        Row.Sent += Minute.Sent;
        Row.Lost += std::min(Minute.Lost, Minute.Sent);
    }
    std::vector<double> Values;
    Row.Measured = MergedQuantiles(View.Minutes, {0.5, 0.99}, Values);
    if (Row.Measured) {
        Row.Median = Values[0];
        Row.P99 = Values[1];
    }
    return Row;
}

std::string LabelsText(const TTargetBook::TTargetView& View) {
    std::string Text;
    for (const auto& [Name, Value] : View.Labels)
        Text += (Text.empty() ? "" : ", ") + Name + "=\"" + Value + "\"";
    return Text;
}

const char* const Style =
    "body{font:14px/1.4 sans-serif;margin:1em 2em;color:#222;background:#fff}"
    "table{border-collapse:collapse}th,td{padding:2px 10px;text-align:right}"
    "th:first-child,td:first-child,td.labels{text-align:left}tr:nth-child(even){background:#f3f3f3}"
    "th a{color:inherit}a{color:#1558b0}.graph{margin:1.2em 0}.graph h2{font-size:15px;margin:0}"
    ".labels,.note{color:#666}svg text{font:11px sans-serif;fill:#444}"
    ".grid{stroke:#ddd}.bandmm{fill:#c6dbef}.band90{fill:#6baed6}.median{stroke:#08306b;"
    "stroke-width:2}.loss{fill:#d62728}nav a{margin-right:.8em}";

std::string PageHead(const std::string& Title) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><link rel=\"icon\" "
           "href=\"data:,\"><title>" +
           HtmlEscaped(Title) + "</title><style>" + Style + "</style></head><body>\n";
}

TPageAnswer Refused(int Status, const std::string& Why) {
    TPageAnswer Answer;
    Answer.Status = Status;
    Answer.Body = PageHead("Ravelto exporter") + "<p>" + HtmlEscaped(Why) +
                  "</p>\n<p><a href=\"/\">Back</a></p>\n</body></html>\n";
    return Answer;
}

}  // namespace

std::string HtmlEscaped(const std::string& Text) {
    std::string Escaped;
    Escaped.reserve(Text.size());
    for (const char C : Text) {
        switch (C) {
            case '&':
                Escaped += "&amp;";
                break;
            case '<':
                Escaped += "&lt;";
                break;
            case '>':
                Escaped += "&gt;";
                break;
            case '"':
                Escaped += "&quot;";
                break;
            case '\'':
                Escaped += "&#39;";
                break;
            default:
                Escaped += C;
        }
    }
    return Escaped;
}

std::string UrlEncoded(const std::string& Text) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string Encoded;
    for (const unsigned char C : Text) {
        if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
            C == '-' || C == '_' || C == '.' || C == '~') {
            Encoded += static_cast<char>(C);
        } else {
            Encoded += '%';
            Encoded += Hex[C >> 4];
            Encoded += Hex[C & 15];
        }
    }
    return Encoded;
}

bool ParseQuery(const std::string& Query, std::vector<std::pair<std::string, std::string>>& Pairs) {
    Pairs.clear();
    const auto Decoded = [](std::string_view Part, std::string& Out) {
        Out.clear();
        for (size_t I = 0; I < Part.size(); ++I) {
            if (Part[I] == '+') {
                Out += ' ';
            } else if (Part[I] == '%') {
                if (I + 2 >= Part.size()) return false;
                const auto Digit = [](char C) {
                    return C >= '0' && C <= '9'   ? C - '0'
                           : C >= 'a' && C <= 'f' ? C - 'a' + 10
                           : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                                  : -1;
                };
                const int High = Digit(Part[I + 1]), Low = Digit(Part[I + 2]);
                if (High < 0 || Low < 0) return false;
                Out += static_cast<char>(High * 16 + Low);
                I += 2;
            } else {
                Out += Part[I];
            }
        }
        return true;
    };
    if (Query.empty()) return true;
    std::string_view Rest(Query);
    for (;;) {
        const size_t Amp = Rest.find('&');
        const std::string_view Pair = Rest.substr(0, Amp);
        const size_t Equals = Pair.find('=');
        if (Equals == std::string_view::npos || Equals == 0) return false;
        std::string Name, Value;
        if (!Decoded(Pair.substr(0, Equals), Name) || !Decoded(Pair.substr(Equals + 1), Value))
            return false;
        Pairs.emplace_back(std::move(Name), std::move(Value));
        if (Amp == std::string_view::npos) break;
        Rest = Rest.substr(Amp + 1);
    }
    return true;
}

TPage::TPage(TPageSource Source, size_t Minutes, int64_t MinuteMs, int64_t TimeoutMs,
             std::string TelemetryPath)
    : FSource(std::move(Source)),
      FMinutes(Minutes),
      FMinuteMs(MinuteMs),
      FTimeoutMs(TimeoutMs),
      FTelemetryPath(std::move(TelemetryPath)) {}

namespace {

// One target's graph over its minutes, the last of which ends at the right edge.
std::string Graph(const std::vector<TMinuteSummary>& Minutes, uint32_t First, int64_t MinuteMs,
                  int Height) {
    double Highest = 0;
    for (const TMinuteSummary& Minute : Minutes)
        if (Minute.Minute != 0 && Minute.Replies > 0)
            Highest = std::max(Highest, Minute.At(TMinutePoint::P90));
    double Top = 0, Step = 0;
    NiceAxis(Highest * 1.25, Top, Step);
    const int Bottom = PlotTop + Height;
    const double Column = static_cast<double>(PlotWidth) / std::max<size_t>(Minutes.size(), 1);
    const auto Y = [&](double Microseconds) {
        return Bottom - std::min(Microseconds, Top) / Top * Height;
    };
    std::string Svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(GraphWidth) + "\" height=\"" +
                      std::to_string(Height + PlotTop + 30) + "\" viewBox=\"0 0 " +
                      std::to_string(GraphWidth) + " " + std::to_string(Height + PlotTop + 30) +
                      "\" role=\"img\">";
    for (int Tick = 0; Tick * Step <= Top * 1.0001; ++Tick) {
        const double Value = Tick * Step;
        const std::string At = Fixed(Y(Value), 2);
        const std::string Ms = Milliseconds(Value);
        Svg += "<line class=\"grid\" data-ms=\"" + Ms + "\" x1=\"" + std::to_string(PlotLeft) +
               "\" x2=\"" + std::to_string(PlotLeft + PlotWidth) + "\" y1=\"" + At + "\" y2=\"" +
               At + "\"/><text x=\"" + std::to_string(PlotLeft - 6) + "\" y=\"" +
               Fixed(Y(Value) + 4, 2) + "\" text-anchor=\"end\">" + Ms + " ms</text>";
    }
    // Time labels at about every 120 pixels, on whole minutes.
    const size_t Every =
        std::max<size_t>(1, static_cast<size_t>(std::ceil(120.0 / std::max(Column, 0.01))));
    const bool Seconds = MinuteMs % 60'000 != 0;
    for (size_t Index = 0; Index < Minutes.size(); Index += Every) {
        const int64_t Start = (static_cast<int64_t>(First) + Index) * MinuteMs / 1000;
        Svg += "<text x=\"" + Fixed(PlotLeft + Index * Column, 1) + "\" y=\"" +
               std::to_string(Bottom + 16) + "\" text-anchor=\"middle\">" + Clock(Start, Seconds) +
               "</text>";
    }
    Svg += "<text x=\"" + std::to_string(PlotLeft + PlotWidth) + "\" y=\"" +
           std::to_string(Bottom + 28) + "\" text-anchor=\"end\">UTC</text>";
    for (size_t Index = 0; Index < Minutes.size(); ++Index) {
        const TMinuteSummary& Minute = Minutes[Index];
        if (Minute.Minute == 0) continue;
        const std::string X = Fixed(PlotLeft + Index * Column, 2);
        const std::string W = Fixed(Column, 2);
        const std::string Data =
            " data-minute=\"" +
            std::to_string(static_cast<int64_t>(Minute.Minute) * MinuteMs / 1000) + "\"";
        if (Minute.Replies > 0) {
            const auto Band = [&](const char* Class, TMinutePoint Low, TMinutePoint High) {
                const double From = Y(Minute.At(High)), To = Y(Minute.At(Low));
                Svg += std::string("<rect class=\"") + Class + "\"" + Data + " x=\"" + X +
                       "\" width=\"" + W + "\" y=\"" + Fixed(From, 2) + "\" height=\"" +
                       Fixed(std::max(To - From, 0.5), 2) + "\"/>";
            };
            Band("bandmm", TMinutePoint::Min, TMinutePoint::Max);
            Band("band90", TMinutePoint::P10, TMinutePoint::P90);
            const std::string At = Fixed(Y(Minute.At(TMinutePoint::P50)), 2);
            Svg += "<line class=\"median\"" + Data + " data-us=\"" +
                   Fixed(Minute.At(TMinutePoint::P50), 1) + "\" x1=\"" + X + "\" x2=\"" +
                   Fixed(PlotLeft + (Index + 1) * Column, 2) + "\" y1=\"" + At + "\" y2=\"" + At +
                   "\"><title>" +
                   Clock(static_cast<int64_t>(Minute.Minute) * MinuteMs / 1000, Seconds) +
                   " median " + Milliseconds(Minute.At(TMinutePoint::P50)) + " ms, 10-90 % " +
                   Milliseconds(Minute.At(TMinutePoint::P10)) + "-" +
                   Milliseconds(Minute.At(TMinutePoint::P90)) + " ms, min-max " +
                   Milliseconds(Minute.At(TMinutePoint::Min)) + "-" +
                   Milliseconds(Minute.At(TMinutePoint::Max)) + " ms</title></line>";
        }
        if (Minute.Lost > 0 && Minute.Sent > 0) {
            const unsigned Lost = std::min(Minute.Lost, Minute.Sent);
            // A mark along the top, taller for more of the minute lost.
            const double Tall = 4 + 16.0 * Lost / Minute.Sent;
            Svg += "<rect class=\"loss\"" + Data + " data-lost=\"" + std::to_string(Lost) +
                   "\" data-sent=\"" + std::to_string(Minute.Sent) + "\" x=\"" + X + "\" width=\"" +
                   W + "\" y=\"" + std::to_string(PlotTop) + "\" height=\"" + Fixed(Tall, 2) +
                   "\"><title>" + std::to_string(Lost) + " of " + std::to_string(Minute.Sent) +
                   " lost</title></rect>";
        }
    }
    Svg += "<rect x=\"" + std::to_string(PlotLeft) + "\" y=\"" + std::to_string(PlotTop) +
           "\" width=\"" + std::to_string(PlotWidth) + "\" height=\"" + std::to_string(Height) +
           "\" fill=\"none\" stroke=\"#999\"/></svg>";
    return Svg;
}

}  // namespace

TPageAnswer TPage::Serve(const std::string& Path, const std::string& Query) const {
    std::vector<std::pair<std::string, std::string>> Pairs;
    if (!ParseQuery(Query, Pairs)) return Refused(400, "The query is malformed.");
    const bool One = Path == "/target";
    std::optional<std::string> Span, Sort, Name, Page;
    for (const auto& [Key, Value] : Pairs) {
        std::optional<std::string>* Slot = Key == "span"            ? &Span
                                           : Key == "sort" && !One  ? &Sort
                                           : Key == "page" && !One  ? &Page
                                           : Key == "target" && One ? &Name
                                                                    : nullptr;
        if (Slot == nullptr) return Refused(400, "Unknown parameter " + Key + ".");
        if (*Slot) return Refused(400, "Parameter " + Key + " is given twice.");
        *Slot = Value;
    }
    const int64_t Kept = static_cast<int64_t>(FMinutes) * FMinuteMs;
    int64_t SpanMs = One ? Kept : std::min<int64_t>(Kept, 3'600'000);
    if (Span) {
        const auto Asked = DurationMs(*Span);
        if (!Asked || *Asked < FMinuteMs || *Asked > Kept || *Asked % FMinuteMs != 0)
            return Refused(
                400, "The span must be a duration such as 30m or 3h, a whole number of " +
                         DurationText(FMinuteMs) + " and at most " + DurationText(Kept) + ".");
        SpanMs = *Asked;
    }
    std::string SortKey = "name";
    bool Descending = false;
    if (Sort) {
        SortKey = *Sort;
        if (!SortKey.empty() && SortKey[0] == '-') {
            Descending = true;
            SortKey.erase(0, 1);
        }
        if (SortKey != "name" && SortKey != "median" && SortKey != "p99" && SortKey != "loss")
            return Refused(400,
                           "Sort by name, median, p99 or loss, with - before it for the "
                           "largest first.");
    }
    size_t PageNumber = 1;
    if (Page) {
        if (Page->empty() || Page->size() > 6 ||
            Page->find_first_not_of("0123456789") != std::string::npos || (*Page)[0] == '0')
            return Refused(400, "The page is a number from 1.");
        PageNumber = std::stoul(*Page);
    }
    if (One && (!Name || Name->empty())) return Refused(400, "Which target? Give target=NAME.");

    const int64_t Now = FSource.NowMs();
    const uint32_t Last = static_cast<uint32_t>(Now / FMinuteMs);
    // Requests of later minutes may still be answered: their loss is not told yet.
    const uint32_t Settled =
        static_cast<uint32_t>(std::max<int64_t>(Now - FTimeoutMs - 1000, 0) / FMinuteMs);
    const uint32_t Count = static_cast<uint32_t>(SpanMs / FMinuteMs);
    const uint32_t First = Last + 1 - std::min(Count, Last);
    auto Views = FSource.History(First, Last, One ? *Name : std::string());
    for (auto& View : Views)
        for (TMinuteSummary& Minute : View.Minutes)
            if (Minute.Minute >= Settled) Minute.Sent = Minute.Lost = 0;
    const std::string SpanText = DurationText(SpanMs);

    TPageAnswer Answer;
    std::string& Html = Answer.Body;
    if (One) {
        if (Views.empty()) return Refused(404, "No target is named " + *Name + ".");
        const auto& View = Views.front();
        const TRow Row = RowOf(View);
        Html = PageHead(View.Name + " - Ravelto exporter");
        Html += "<p><a href=\"/\">All targets</a></p>\n<h1>" + HtmlEscaped(View.Name) + "</h1>\n";
        Html += "<p class=\"labels\">" + HtmlEscaped(View.Address) +
                (View.Labels.empty() ? "" : "; " + HtmlEscaped(LabelsText(View))) + "</p>\n";
        Html += "<nav>Span:";
        for (const int64_t Option : SpanChoices(Kept, FMinuteMs))
            Html += " <a href=\"/target?target=" + UrlEncoded(View.Name) +
                    "&amp;span=" + DurationText(Option) + "\">" + DurationText(Option) + "</a>";
        Html += "</nav>\n<p>Last " + SpanText + ": median " +
                (Row.Measured ? Milliseconds(Row.Median) + " ms" : "-") + ", p99 " +
                (Row.Measured ? Milliseconds(Row.P99) + " ms" : "-") + ", loss " +
                Fixed(100 * Row.Loss(), 2) + " % (" + std::to_string(Row.Lost) + " of " +
                std::to_string(Row.Sent) + ")</p>\n";
        Html += "<div class=\"graph\" data-target=\"" + HtmlEscaped(View.Name) + "\">" +
                Graph(View.Minutes, First, FMinuteMs, TallPlotHeight) + "</div>\n";
    } else {
        std::vector<TRow> Rows;
        Rows.reserve(Views.size());
        for (const auto& View : Views) Rows.push_back(RowOf(View));
        // Targets without a round trip go last whichever way.
        const auto Key = [&SortKey](const TRow& Row) {
            return SortKey == "median" ? Row.Median : SortKey == "p99" ? Row.P99 : Row.Loss();
        };
        if (SortKey != "name" || Descending)
            std::stable_sort(Rows.begin(), Rows.end(), [&](const TRow& A, const TRow& B) {
                if (SortKey == "name") return A.View->Name > B.View->Name;
                if (SortKey != "loss" && A.Measured != B.Measured) return A.Measured;
                return Descending ? Key(A) > Key(B) : Key(A) < Key(B);
            });
        const std::string Here = "span=" + SpanText;
        Html = PageHead("Ravelto exporter");
        Html += "<h1>Ravelto exporter</h1>\n<p>UDP round trips to this host's targets, each " +
                DurationText(FMinuteMs) + " summarised, over the last " + SpanText +
                ". <a href=\"" + HtmlEscaped(FTelemetryPath) + "\">Metrics</a></p>\n<nav>Span:";
        for (const int64_t Option : SpanChoices(Kept, FMinuteMs))
            Html += " <a href=\"/?span=" + DurationText(Option) +
                    "&amp;sort=" + UrlEncoded(Sort ? *Sort : std::string("name")) + "\">" +
                    DurationText(Option) + "</a>";
        Html += "</nav>\n<table>\n<thead><tr>";
        for (const auto& [Column, Title] :
             std::vector<std::pair<std::string, std::string>>{{"name", "target"},
                                                              {"", "labels"},
                                                              {"median", "median (ms)"},
                                                              {"p99", "p99 (ms)"},
                                                              {"loss", "loss (%)"}}) {
            if (Column.empty()) {
                Html += "<th>" + Title + "</th>";
                continue;
            }
            const bool Current = Column == SortKey;
            // A second click on the column sorts the other way.
            const std::string Next = Current && !Descending ? "-" + Column : Column;
            Html += std::string("<th") +
                    (Current ? Descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\""
                             : "") +
                    "><a href=\"/?" + Here + "&amp;sort=" + UrlEncoded(Next) + "\">" + Title +
                    (Current ? Descending ? " &#9660;" : " &#9650;" : "") + "</a></th>";
        }
        Html += "</tr></thead>\n<tbody>\n";
        for (const TRow& Row : Rows) {
            Html += "<tr><td><a href=\"/target?target=" + UrlEncoded(Row.View->Name) + "\">" +
                    HtmlEscaped(Row.View->Name) + "</a></td><td class=\"labels\">" +
                    HtmlEscaped(LabelsText(*Row.View)) + "</td><td>" +
                    (Row.Measured ? Milliseconds(Row.Median) : "-") + "</td><td>" +
                    (Row.Measured ? Milliseconds(Row.P99) : "-") + "</td><td>" +
                    (Row.Sent ? Fixed(100 * Row.Loss(), 2) : "-") + "</td></tr>\n";
        }
        Html += "</tbody></table>\n";
        const size_t Pages = std::max<size_t>(1, (Rows.size() + GraphsAPage - 1) / GraphsAPage);
        if (PageNumber > Pages)
            return Refused(404, "There are " + std::to_string(Pages) + " pages.");
        if (Pages > 1) {
            Html += "<nav>Graphs, page:";
            for (size_t Number = 1; Number <= Pages; ++Number)
                Html += " <a href=\"/?" + Here + (Sort ? "&amp;sort=" + UrlEncoded(*Sort) : "") +
                        "&amp;page=" + std::to_string(Number) + "\">" + std::to_string(Number) +
                        "</a>";
            Html += "</nav>\n";
        }
        for (size_t Index = (PageNumber - 1) * GraphsAPage;
             Index < std::min(Rows.size(), PageNumber * GraphsAPage); ++Index) {
            const auto& View = *Rows[Index].View;
            Html += "<div class=\"graph\" data-target=\"" + HtmlEscaped(View.Name) +
                    "\"><h2><a href=\"/target?target=" + UrlEncoded(View.Name) + "\">" +
                    HtmlEscaped(View.Name) + "</a> <span class=\"labels\">" +
                    HtmlEscaped(View.Address) +
                    (View.Labels.empty() ? "" : "; " + HtmlEscaped(LabelsText(View))) +
                    "</span></h2>" + Graph(View.Minutes, First, FMinuteMs, PlotHeight) + "</div>\n";
        }
    }
    Html += "<p class=\"note\">The dark line is each " + DurationText(FMinuteMs) +
            "'s median, the bands its 10-90 % and min-max spread, red marks the requests lost "
            "in it. Times in UTC.</p>\n</body></html>\n";
    return Answer;
}

}  // namespace ravelto
