// SPDX-License-Identifier: MIT
#include "ExporterMetrics.h"

namespace ravelto {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

TExporterMetrics::TExporterMetrics(const std::vector<double>& Buckets, const std::string& Version)
    : FRegistry(std::make_shared<prometheus::Registry>()),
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
                    .Register(*FRegistry)) {
    FForeign = &BuildCounter()
                    .Name("ravelto_replies_foreign_total")
                    .Help("Replies from an address and port that is no target")
                    .Register(*FRegistry)
                    .Add({});
    FAnswered = &BuildCounter()
                     .Name("ravelto_requests_answered_total")
                     .Help("Requests from others answered")
                     .Register(*FRegistry)
                     .Add({});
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
    BuildGauge()
        .Name("ravelto_build_info")
        .Help("The exporter's version, as a label")
        .Register(*FRegistry)
        .Add({{"version", Version}})
        .Set(1);
}

TTargetSeries TExporterMetrics::AddTarget(const std::string& Name) {
    const prometheus::Labels Target{{"target", Name}};
    TTargetSeries Series;
    Series.Sent = &FSent.Add(Target);
    Series.SendErrors = &FSendErrors.Add(Target);
    Series.Ok = &FReplies.Add({{"target", Name}, {"kind", "ok"}});
    Series.Late = &FReplies.Add({{"target", Name}, {"kind", "late"}});
    Series.Duplicate = &FReplies.Add({{"target", Name}, {"kind", "duplicate"}});
    Series.Unknown = &FUnknown.Add(Target);
    Series.Lost = &FLost.Add(Target);
    Series.RoundTrip = &FRoundTrip.Add(Target, FBuckets);
    Series.Resolved = &FResolved.Add(Target);
    return Series;
}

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
            return;
        case TReplyKind::Unknown:
            FSeries.Unknown->Increment();
            return;
        case TReplyKind::Foreign:
        case TReplyKind::AfterEnd:
            return;
    }
    FSeries.RoundTrip->Observe(RoundTripMicroseconds * 1e-6);
}

}  // namespace ravelto
