// SPDX-License-Identifier: MIT
// What each kind of datagram does to a target's series. The exporter is open
// (real sockets, a real web server on loopback) but its requester is never
// started: the test plays the requester's thread through the observer calls,
// so that stamps and round trips are exact.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/Exporter.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

uint16_t FreeTcpPort() {
    const int Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    close(Fd);
    return ntohs(Address.sin_port);
}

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

class ExporterCounts : public ::testing::Test {
  protected:
    void SetUp() override {
        UnitTiming_version_0_7::Initialize();
        WinsockStart();
        FOptions.ListenHost = "127.0.0.1";
        FOptions.ListenPort = FreeTcpPort();
        FOptions.TimeoutSeconds = 1.0;
        FOptions.Buckets = DefaultBuckets();
        FPath = testing::TempDir() + "ravelto-exporter-targets-" + std::to_string(getpid());
        FOptions.TargetsFile = FPath;
    }
    void TearDown() override {
        FExporter.reset();
        std::remove(FPath.c_str());
        WinsockStop();
    }
    void WriteTargets(const std::string& Text) { std::ofstream(FPath) << Text; }
    TExporter& Open(const std::string& Targets = "t=127.0.0.1:7\n") {
        WriteTargets(Targets);
        FExporter = std::make_unique<TExporter>(FOptions, FErrors);
        EXPECT_TRUE(FExporter->Open()) << FErrors.str();
        EXPECT_TRUE(FExporter->Reload()) << FErrors.str();
        return *FExporter;
    }
    double Count(const std::string& Family, const prometheus::Labels& Labels,
                 const char* Part = "") {
        return Sample(FExporter->Metrics(), Family, Labels, Part).value_or(-1);
    }

    TExporterOptions FOptions;
    std::string FPath;
    std::ostringstream FErrors;
    std::unique_ptr<TExporter> FExporter;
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
    TExporter& Exporter = Open("t0=127.0.0.1:7\n");
    int Number = 0;
    for (const TCountsCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Name = "t" + std::to_string(++Number);
        WriteTargets(Name + "=127.0.0.1:7\n");
        ASSERT_TRUE(Exporter.Reload());
        const uint64_t Id = Exporter.IdOf(Name);
        ASSERT_NE(Id, 0u);
        const double Foreign = Count("ravelto_replies_foreign_total", {});
        const double Answered = Count("ravelto_requests_answered_total", {});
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
        EXPECT_EQ(Count("ravelto_requests_answered_total", {}) - Answered, Case.Answered);
        EXPECT_EQ(Count("ravelto_answer_errors_total", {}) - AnswerErrors, Case.AnswerErrors);
        EXPECT_EQ(Count("ravelto_replies_without_kernel_stamp_total", {}) - ByClock, Case.ByClock);
    }
}

TEST_F(ExporterCounts, ARereadListKeepsUnchangedCountersAndDropsTheSeriesOfTheRest) {
    TExporter& Exporter = Open("kept=127.0.0.1:7\nmoved=127.0.0.1:8\ngone=127.0.0.1:9\n");
    for (const char* Name : {"kept", "moved", "gone"})
        Exporter.RequestSent(Exporter.IdOf(Name), 1, true);
    const uint64_t KeptId = Exporter.IdOf("kept");

    WriteTargets("kept=127.0.0.1:7\nmoved=127.0.0.1:18\nnew=127.0.0.1:10\n");
    ASSERT_TRUE(Exporter.Reload());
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

    WriteTargets("kept=127.0.0.1:7\nnot a target\n");
    EXPECT_FALSE(Exporter.Reload());
    EXPECT_NE(FErrors.str().find("line 2"), std::string::npos) << FErrors.str();
    EXPECT_EQ(Count("ravelto_requests_sent_total", {{"target", "new"}}), 0);
}

TEST_F(ExporterCounts, ANameThatDoesNotResolveIsReportedOnceAndShownInItsGauge) {
    TExporter& Exporter = Open("ghost=no-such-host.invalid:7\nt=127.0.0.1:7\n");
    EXPECT_EQ(Count("ravelto_target_resolved", {{"target", "ghost"}}), 0);
    EXPECT_EQ(Count("ravelto_target_resolved", {{"target", "t"}}), 1);
    Exporter.RetryUnresolved();
    const std::string Errors = FErrors.str();
    EXPECT_NE(Errors.find("target \"ghost\": no-such-host.invalid does not resolve"),
              std::string::npos)
        << Errors;
    EXPECT_EQ(std::count(Errors.begin(), Errors.end(), '\n'), 1) << Errors;
}

}  // namespace
}  // namespace ravelto
