// SPDX-License-Identifier: MIT
// What each kind of datagram does to a target's series. The target book is
// fed the requester's observer calls directly, with no socket and no web
// server, so that stamps and round trips are exact.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/Exporter.h"
#include "exporter/targets/TargetBook.h"

namespace ravelto {
namespace {

// A sample's value in the registry's current collection, if the series is there.
std::optional<double> Sample(const TExporterMetrics& Metrics, const std::string& Family,
                             const prometheus::Labels& Labels, const char* Part = "") {
    for (const prometheus::MetricFamily& Found : Metrics.Registry()->Collect()) {
        if (Found.name != Family) continue;
        for (const prometheus::ClientMetric& Metric : Found.metric) {
            prometheus::Labels Have;
            for (const auto& Label : Metric.label) Have[Label.name] = Label.value;
            if (Have != Labels) continue;
            if (Found.type == prometheus::MetricType::Histogram)
                return std::string(Part) == "sum"
                           ? Metric.histogram.sample_sum
                           : static_cast<double>(Metric.histogram.sample_count);
            if (Found.type == prometheus::MetricType::Gauge) return Metric.gauge.value;
            return Metric.counter.value;
        }
    }
    return std::nullopt;
}

std::vector<TTargetEntry> Entries(const std::string& Text) {
    std::string Error;
    const auto Targets = ParseTargetsText(Text, Error);
    EXPECT_TRUE(Targets) << Error;
    return Targets.value_or(std::vector<TTargetEntry>{});
}

class ExporterCounts : public ::testing::Test {
  protected:
    TTargetBook& Open(const std::string& Targets = "t=127.0.0.1:7\n") {
        Apply(Targets);
        return FBook;
    }
    void Apply(const std::string& Targets) { FBook.Apply(Entries(Targets)); }
    double Count(const std::string& Family, const prometheus::Labels& Labels,
                 const char* Part = "") {
        return Sample(FMetrics, Family, Labels, Part).value_or(-1);
    }

    TExporterMetrics FMetrics{DefaultBuckets(), "0"};
    std::vector<std::string> FReports;
    TTargetBook FBook{FMetrics, 1.0, [](std::vector<TRequestTarget>) {},
                      [this](TLogLevel, const std::string& Line) { FReports.push_back(Line); }};
};

// One scripted run of the requester's calls, and the counts it must leave.
struct TEvent {
    enum { Send, SendFailed, Reply, ReplyByClock, Foreign, Answered, AnswerFailed } What;
    uint32_t Stamp = 0;
    uint32_t RoundTrip = 0;
};
struct TCountsCase {
    const char* Name;
    std::vector<TEvent> Events;
    double Sent, SendErrors, Ok, Late, Duplicate, Unknown, Lost, Observed, SumSeconds;
    double Foreign = 0, Answered = 0, AnswerErrors = 0, ByClock = 0;
};

TEST_F(ExporterCounts, EachKindOfReplyLandsInItsOwnSeries) {
    const uint32_t S = 1'000'000;  // a second apart, on the microsecond clock
    const uint32_t Wrap = 0xFFFFFF00u;
    const TCountsCase Cases[] = {
        {"one answered",
         {{TEvent::Send, 5}, {TEvent::Reply, 5, 250}},
         1,
         0,
         1,
         0,
         0,
         0,
         0,
         1,
         250e-6},
        {"answer to an older request is late",
         {{TEvent::Send, 5}, {TEvent::Send, 5 + S / 2}, {TEvent::Reply, 5, 700'000}},
         2,
         0,
         0,
         1,
         0,
         0,
         0,
         1,
         0.7},
        {"a second answer is a duplicate and no round trip",
         {{TEvent::Send, 5}, {TEvent::Reply, 5, 300}, {TEvent::Reply, 5, 900}},
         1,
         0,
         1,
         0,
         1,
         0,
         0,
         1,
         300e-6},
        {"a stamp never sent is unknown",
         {{TEvent::Send, 5}, {TEvent::Reply, 6, 100}},
         1,
         0,
         0,
         0,
         0,
         1,
         0,
         0,
         0},
        {"unanswered past the timeout is lost when the next request goes",
         {{TEvent::Send, 5}, {TEvent::Send, 5 + S - 1}, {TEvent::Send, 5 + S}},
         3,
         0,
         0,
         0,
         0,
         0,
         1,
         0,
         0},
        {"an answer after the loss is unknown",
         {{TEvent::Send, 5}, {TEvent::Send, 5 + S}, {TEvent::Reply, 5, 1'000'100}},
         2,
         0,
         0,
         0,
         0,
         1,
         1,
         0,
         0},
        {"a reply at the timeout, before the next send, answers a lost request",
         {{TEvent::Send, 5}, {TEvent::Reply, 5, S}},
         1,
         0,
         0,
         0,
         0,
         1,
         1,
         0,
         0},
        {"a reply just inside the timeout is ok",
         {{TEvent::Send, 5}, {TEvent::Reply, 5, S - 1}},
         1,
         0,
         1,
         0,
         0,
         0,
         0,
         1,
         (S - 1) * 1e-6},
        {"the loss is told across the clock's wrap",
         {{TEvent::Send, Wrap}, {TEvent::Send, Wrap + S}, {TEvent::Reply, Wrap + S, 40}},
         2,
         0,
         1,
         0,
         0,
         0,
         1,
         1,
         40e-6},
        {"a failed send is an error, not a request",
         {{TEvent::SendFailed, 5}, {TEvent::Reply, 5, 10}},
         0,
         1,
         0,
         0,
         0,
         1,
         0,
         0,
         0},
        {"replies from elsewhere, answers, clock-timed replies",
         {{TEvent::Send, 5},
          {TEvent::ReplyByClock, 5, 70},
          {TEvent::Foreign, 5},
          {TEvent::Answered},
          {TEvent::Answered},
          {TEvent::AnswerFailed}},
         1,
         0,
         1,
         0,
         0,
         0,
         0,
         1,
         70e-6,
         1,
         2,
         1,
         1},
    };
    // One exporter, a new target for each case: its series start from nothing,
    // the ones without a target label are compared by how much they grew.
    TTargetBook& Exporter = Open("t0=127.0.0.1:7\n");
    int Number = 0;
    for (const TCountsCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Name = "t" + std::to_string(++Number);
        Apply(Name + "=127.0.0.1:7\n");
        const uint64_t Id = Exporter.IdOf(Name);
        ASSERT_NE(Id, 0u);
        const double Foreign = Count("ravelto_replies_foreign_total", {});
        const double Answered = Count("ravelto_requests_answered_total", {{"where", "socket"}});
        const double AnswerErrors = Count("ravelto_answer_errors_total", {});
        const double ByClock = Count("ravelto_replies_without_kernel_stamp_total", {});
        for (const TEvent& Event : Case.Events) {
            switch (Event.What) {
                case TEvent::Send:
                    Exporter.RequestSent(Id, Event.Stamp, true);
                    break;
                case TEvent::SendFailed:
                    Exporter.RequestSent(Id, Event.Stamp, false);
                    break;
                case TEvent::Reply:
                    Exporter.ReplyReceived(Id, Event.Stamp, Event.RoundTrip, true);
                    break;
                case TEvent::ReplyByClock:
                    Exporter.ReplyReceived(Id, Event.Stamp, Event.RoundTrip, false);
                    break;
                case TEvent::Foreign:
                    Exporter.ForeignReply(TEndpoint::V4(htonl(INADDR_LOOPBACK), 9));
                    break;
                case TEvent::Answered:
                    Exporter.RequestAnswered(true);
                    break;
                case TEvent::AnswerFailed:
                    Exporter.RequestAnswered(false);
                    break;
            }
        }
        const prometheus::Labels T{{"target", Name}};
        EXPECT_EQ(Count("ravelto_requests_sent_total", T), Case.Sent);
        EXPECT_EQ(Count("ravelto_send_errors_total", T), Case.SendErrors);
        EXPECT_EQ(Count("ravelto_replies_total", {{"target", Name}, {"kind", "ok"}}), Case.Ok);
        EXPECT_EQ(Count("ravelto_replies_total", {{"target", Name}, {"kind", "late"}}), Case.Late);
        EXPECT_EQ(Count("ravelto_replies_total", {{"target", Name}, {"kind", "duplicate"}}),
                  Case.Duplicate);
        EXPECT_EQ(Count("ravelto_replies_unknown_total", T), Case.Unknown);
        EXPECT_EQ(Count("ravelto_requests_lost_total", T), Case.Lost);
        EXPECT_EQ(Count("ravelto_round_trip_seconds", T), Case.Observed);
        EXPECT_DOUBLE_EQ(Count("ravelto_round_trip_seconds", T, "sum"), Case.SumSeconds);
        EXPECT_EQ(Count("ravelto_replies_foreign_total", {}) - Foreign, Case.Foreign);
        EXPECT_EQ(Count("ravelto_requests_answered_total", {{"where", "socket"}}) - Answered,
                  Case.Answered);
        EXPECT_EQ(Count("ravelto_answer_errors_total", {}) - AnswerErrors, Case.AnswerErrors);
        EXPECT_EQ(Count("ravelto_replies_without_kernel_stamp_total", {}) - ByClock, Case.ByClock);
    }
}

TEST_F(ExporterCounts, ARereadListKeepsUnchangedCountersAndDropsTheSeriesOfTheRest) {
    TTargetBook& Exporter = Open("kept=127.0.0.1:7\nmoved=127.0.0.1:8\ngone=127.0.0.1:9\n");
    for (const char* Name : {"kept", "moved", "gone"})
        Exporter.RequestSent(Exporter.IdOf(Name), 1, true);
    const uint64_t KeptId = Exporter.IdOf("kept");

    Apply("kept=127.0.0.1:7\nmoved=127.0.0.1:18\nnew=127.0.0.1:10\n");
    EXPECT_EQ(Exporter.IdOf("kept"), KeptId);
    EXPECT_EQ(Count("ravelto_requests_sent_total", {{"target", "kept"}}), 1);
    // Another address under the same name is another path: it starts from nothing.
    EXPECT_EQ(Count("ravelto_requests_sent_total", {{"target", "moved"}}), 0);
    EXPECT_EQ(Count("ravelto_requests_sent_total", {{"target", "new"}}), 0);
    EXPECT_EQ(Count("ravelto_requests_sent_total", {{"target", "gone"}}), -1);
    EXPECT_EQ(Count("ravelto_round_trip_seconds", {{"target", "gone"}}), -1);
    EXPECT_EQ(Exporter.IdOf("gone"), 0u);
    // A call for a target already removed finds nothing and changes nothing.
    Exporter.RequestSent(123456, 1, true);
}

// The run loop's reread: a file that no longer reads leaves the book as it was.
TEST(ExporterReload, ABrokenFileKeepsTheTargetsAndSaysWhichLine) {
    TExporterOptions Options;
    Options.Buckets = DefaultBuckets();
    Options.TargetsFile =
        testing::TempDir() + "ravelto-exporter-targets-" + std::to_string(getpid());
    std::ofstream(Options.TargetsFile) << "kept=127.0.0.1:7\nnew=127.0.0.1:10\n";
    std::ostringstream Errors;
    TExporter Exporter(Options, Errors);
    std::vector<bool> Results;
    Exporter.SetReloadHook([&](bool Taken, const TBookChange&, const std::string& Error) {
        Results.push_back(Taken);
        if (!Taken) {
            EXPECT_NE(Error.find("line 2"), std::string::npos) << Error;
        }
    });
    ASSERT_TRUE(Exporter.Reload()) << Errors.str();
    std::ofstream(Options.TargetsFile) << "kept=127.0.0.1:7\nnot a target\n";
    EXPECT_FALSE(Exporter.Reload());
    EXPECT_NE(Errors.str().find("line 2"), std::string::npos) << Errors.str();
    EXPECT_EQ(Sample(Exporter.Metrics(), "ravelto_requests_sent_total", {{"target", "new"}}), 0);
    EXPECT_EQ(Results, (std::vector<bool>{true, false}));
    std::remove(Options.TargetsFile.c_str());
}

TEST_F(ExporterCounts, ANameThatDoesNotResolveIsReportedOnceAndShownInItsGauge) {
    TTargetBook& Book = Open("ghost=no-such-host.invalid:7\nt=127.0.0.1:7\n");
    EXPECT_EQ(Count("ravelto_target_resolved", {{"target", "ghost"}}), 0);
    EXPECT_EQ(Count("ravelto_target_resolved", {{"target", "t"}}), 1);
    for (int64_t Round = 0; Round < 3; ++Round) {
        const int64_t Now = Round * TTargetBook::RetryNs;
        ASSERT_EQ(Book.DueLookups(Now, 4), std::vector<std::string>{"no-such-host.invalid"});
        Book.LookupDone("no-such-host.invalid", std::nullopt, Now);
    }
    ASSERT_EQ(FReports.size(), 1u);
    EXPECT_NE(FReports[0].find("target \"ghost\": no-such-host.invalid does not resolve"),
              std::string::npos)
        << FReports[0];
    EXPECT_EQ(Count("ravelto_target_resolved", {{"target", "ghost"}}), 0);
}

}  // namespace
}  // namespace ravelto
