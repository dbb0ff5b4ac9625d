// SPDX-License-Identifier: MIT
#include "ExporterMetrics.h"

#include <algorithm>
#include <chrono>

#include "Exposition.h"
#include "ProcessMetrics.h"

namespace ravelto {
namespace {

// The registry's families, then the process's.
class TExposed final : public prometheus::Collectable {
  public:
    // Shares the registry with TExporterMetrics, so series added or removed later show in the next
    // Collect.
    explicit TExposed(std::shared_ptr<prometheus::Registry> Registry)
        : FRegistry(std::move(Registry)) {}
    std::vector<prometheus::MetricFamily> Collect() const override {
        std::vector<prometheus::MetricFamily> Families = FRegistry->Collect();
        for (prometheus::MetricFamily& Family : FProcess.Collect())
            Families.push_back(std::move(Family));
        return Families;
    }

  private:
    std::shared_ptr<prometheus::Registry> FRegistry;
    TProcessMetrics FProcess;
};

// From 10 µs to 1 s, 1-2.5-5 a decade: a requester keeping up sits in the
// first buckets, one behind a busy processor in the milliseconds.
const std::vector<double> SendDelayBuckets{1e-05, 2.5e-05, 5e-05, 0.0001, 0.00025, 0.0005,
                                           0.001, 0.0025,  0.005, 0.01,   0.025,   0.05,
                                           0.1,   0.25,    0.5,   1};

// Wall-clock time, not the monotonic clock used for intervals, because the gauge it feeds is read
// as a date.
double SecondsSinceEpoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// FRegistry is declared first, so it exists when the families register in it. Register returns a
// reference to a family the registry owns, which stays valid as long as the registry does.
// Families with a series for each target are kept as references for AddTarget and RemoveTarget; of
// those with a single series only the pointer to that series is kept.
TExporterMetrics::TExporterMetrics(const std::vector<double>& Buckets, const std::string& Version)
    : FRegistry(std::make_shared<prometheus::Registry>()),
      FExposed(std::make_shared<TExposed>(FRegistry)),
      FBuckets(Buckets),
      FSent(BuildCounter()
                .Name("ravelto_requests_sent_total")
                .Help("Requests sent to the target")
                .Register(*FRegistry)),
      FSendErrors(BuildCounter()
                      .Name("ravelto_send_errors_total")
                      .Help("Requests to the target that the socket did not send")
                      .Register(*FRegistry)),
      FReplies(BuildCounter()
                   .Name("ravelto_replies_total")
                   .Help("Replies from the target by kind: ok answers the newest request, late an "
                         "older one, duplicate one already answered")
                   .Register(*FRegistry)),
      FUnknown(BuildCounter()
                   .Name("ravelto_replies_unknown_total")
                   .Help("Replies from the target with a stamp of no request outstanding")
                   .Register(*FRegistry)),
      FLost(BuildCounter()
                .Name("ravelto_requests_lost_total")
                .Help("Requests to the target unanswered within the timeout")
                .Register(*FRegistry)),
      FRoundTrip(BuildHistogram()
                     .Name("ravelto_round_trip_seconds")
                     .Help("Round trips of ok and late replies from the target")
                     .Register(*FRegistry)),
      FResolved(BuildGauge()
                    .Name("ravelto_target_resolved")
                    .Help("1 when the target's host name resolved, 0 while it is retried")
                    .Register(*FRegistry)),
      FAnsweredFamily(BuildCounter()
                          .Name("ravelto_requests_answered_total")
                          .Help("Requests from others answered, by where: by the socket, or in "
                                "the kernel before any socket saw them")
                          .Register(*FRegistry)) {
    // Adding the empty label set creates the one series at once, so it is exposed as 0 before
    // anything is counted.
    FForeign = &BuildCounter()
                    .Name("ravelto_replies_foreign_total")
                    .Help("Replies from an address and port that is no target")
                    .Register(*FRegistry)
                    .Add({});
    // The socket's series exists from the start; the one for "kernel" waits for KernelAnswered, so
    // an exporter without the in-kernel responder does not show it.
    FAnswered = &FAnsweredFamily.Add({{"where", "socket"}});
    FAnswerErrors = &BuildCounter()
                         .Name("ravelto_answer_errors_total")
                         .Help("Answers to others' requests that the socket did not send")
                         .Register(*FRegistry)
                         .Add({});
    FWithoutKernelStamp = &BuildCounter()
                               .Name("ravelto_replies_without_kernel_stamp_total")
                               .Help(
                                   "Replies timed by a clock read after the wake-up, as the "
                                   "kernel gave no arrival stamp")
                               .Register(*FRegistry)
                               .Add({});
    FTargetsUrlFailures = &BuildCounter()
                               .Name("ravelto_exporter_targets_url_failures_total")
                               .Help(
                                   "Fetches of --targets-url that failed; its last good list "
                                   "stays")
                               .Register(*FRegistry)
                               .Add({});
    // The bounds go to Add and not to the family, as each histogram holds its own buckets.
    FSendDelay = &BuildHistogram()
                      .Name("ravelto_request_send_delay_seconds")
                      .Help(
                          "How late each request left against its place on its target's grid; "
                          "those sent a little early to share a wake-up count as 0")
                      .Register(*FRegistry)
                      .Add({}, SendDelayBuckets);
    // Reads 0 until the first TargetsReloaded(true), which Run calls before its loop starts.
    FReloadSuccessful = &BuildGauge()
                             .Name("ravelto_exporter_config_last_reload_successful")
                             .Help(
                                 "1 when the last reading of the targets was taken, 0 when it "
                                 "failed and the targets stayed as they were")
                             .Register(*FRegistry)
                             .Add({});
    FReloadSuccessTime = &BuildGauge()
                              .Name("ravelto_exporter_config_last_reload_success_timestamp_seconds")
                              .Help(
                                  "When the targets were last read and taken, in seconds since "
                                  "the epoch")
                              .Register(*FRegistry)
                              .Add({});
    // The value stays 1 and the information is in the labels, so no pointer to the series is kept.
    BuildGauge()
        .Name("ravelto_build_info")
        .Help("The exporter's version and the revision it was built from, as labels")
        .Register(*FRegistry)
        .Add({{"version", Version}, {"revision", RAVELTO_REVISION}})
        .Set(1);
}

// Collects through FExposed, not FRegistry, so that the process's metrics are in the text too.
// Body is added to and not cleared.
void TExporterMetrics::WriteExposition(std::string& Body) const {
    AppendExposition(Body, FExposed->Collect());
}

// Total is a running count while a counter takes increases, so the difference is added. With 100
// counted so far, a Total of 130 adds 30. A Total of 90 adds nothing, and the maximum keeps 100,
// so that the climb back to 100 is not counted twice. FKernelAnswered is a plain field, so the
// calls must not overlap.
void TExporterMetrics::KernelAnswered(uint64_t Total) {
    // Made on the first call, even when Total is 0.
    if (!FAnsweredInKernel) FAnsweredInKernel = &FAnsweredFamily.Add({{"where", "kernel"}});
    if (Total > FKernelAnswered)
        FAnsweredInKernel->Increment(static_cast<double>(Total - FKernelAnswered));
    FKernelAnswered = std::max(FKernelAnswered, Total);
}

// A request sent 200 µs early arrives as -200000 and is observed as 0; one 30000 ns late is 3e-05
// s and falls in the bucket up to 5e-05.
void TExporterMetrics::RequestLeft(int64_t LateNanoseconds) {
    FSendDelay->Observe(static_cast<double>(std::max<int64_t>(LateNanoseconds, 0)) * 1e-9);
}

void TExporterMetrics::TargetsReloaded(bool Successful) {
    FReloadSuccessful->Set(Successful ? 1 : 0);
    // A failure leaves the time alone, so it goes on showing when the targets in use were taken.
    if (Successful) FReloadSuccessTime->Set(SecondsSinceEpoch());
}

// Creates a target's series in each family and returns pointers to them, which hold until
// RemoveTarget. Family::Add returns the existing series for a label set already present, so two
// targets with equal names and labels would share their series, and removing one would take them
// from the other. The name and labels together must therefore be unique.
TTargetSeries TExporterMetrics::AddTarget(const std::string& Name,
                                          const prometheus::Labels& Labels) {
    prometheus::Labels Target = Labels;
    // Set after the copy, so the target's name replaces a "target" label that came with Labels.
    Target["target"] = Name;
    // Copies Target at each call and adds the kind, so the three reply series differ in that label
    // alone. Target is captured by reference and must be complete before the first call.
    const auto Kind = [&Target](const char* Kind) {
        prometheus::Labels Replies = Target;
        Replies["kind"] = Kind;
        return Replies;
    };
    TTargetSeries Series;
    Series.Sent = &FSent.Add(Target);
    Series.SendErrors = &FSendErrors.Add(Target);
    // The three kinds are created together, so each shows 0 before its first reply.
    Series.Ok = &FReplies.Add(Kind("ok"));
    Series.Late = &FReplies.Add(Kind("late"));
    Series.Duplicate = &FReplies.Add(Kind("duplicate"));
    Series.Unknown = &FUnknown.Add(Target);
    Series.Lost = &FLost.Add(Target);
    // Each target's histogram gets the same bounds, which keeps the buckets of different targets
    // comparable and lets them be summed.
    Series.RoundTrip = &FRoundTrip.Add(Target, FBuckets);
    Series.Resolved = &FResolved.Add(Target);
    return Series;
}

// The mirror of AddTarget: a series added there must be removed here, or it stays in the
// exposition after its target is gone. Remove destroys the series, so a TTargetStatistics holding
// the same pointers must not be used afterwards.
void TExporterMetrics::RemoveTarget(const TTargetSeries& Series) {
    FSent.Remove(Series.Sent);
    FSendErrors.Remove(Series.SendErrors);
    FReplies.Remove(Series.Ok);
    FReplies.Remove(Series.Late);
    FReplies.Remove(Series.Duplicate);
    FUnknown.Remove(Series.Unknown);
    FLost.Remove(Series.Lost);
    FRoundTrip.Remove(Series.RoundTrip);
    FResolved.Remove(Series.Resolved);
}

// Cases that break go on to the histogram, and cases that return do not. Replies on time and late
// ones are thus timed as well as counted.
void TTargetStatistics::ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) {
    switch (Kind) {
        case TReplyKind::OnTime:
            FSeries.Ok->Increment();
            break;
        case TReplyKind::Late:
            FSeries.Late->Increment();
            break;
        case TReplyKind::Duplicate:
            FSeries.Duplicate->Increment();
            // Returns before the histogram, as the request's first reply was the one to time.
            return;
        case TReplyKind::Unknown:
            FSeries.Unknown->Increment();
            return;
        // Neither kind has a series among the target's own, so nothing is counted here.
        case TReplyKind::Foreign:
        case TReplyKind::AfterEnd:
            return;
    }
    // From microseconds to the seconds of the bounds: 1500 is observed as 0.0015.
    FSeries.RoundTrip->Observe(RoundTripMicroseconds * 1e-6);
}

}  // namespace ravelto
