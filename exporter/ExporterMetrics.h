// SPDX-License-Identifier: MIT
// The exporter's metric families, built once, and each target's series in them.
// Counters and histograms take updates from the requester's thread while the
// web server's threads collect them.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "probe/ReplyStatistics.h"

namespace ravelto {

// One target's series. Taken from the families and kept, given back at removal.
struct TTargetSeries {
    prometheus::Counter* Sent = nullptr;
    prometheus::Counter* SendErrors = nullptr;
    prometheus::Counter* Ok = nullptr;
    prometheus::Counter* Late = nullptr;
    prometheus::Counter* Duplicate = nullptr;
    prometheus::Counter* Unknown = nullptr;
    prometheus::Counter* Lost = nullptr;
    prometheus::Histogram* RoundTrip = nullptr;
    prometheus::Gauge* Resolved = nullptr;
};

class TExporterMetrics {
  public:
    TExporterMetrics(const std::vector<double>& Buckets, const std::string& Version);

    // Everything the exporter serves: its families and the process's metrics.
    std::shared_ptr<prometheus::Collectable> Registry() const { return FExposed; }
    // The scrape's text, appended to Body, numbers in their shortest form.
    void WriteExposition(std::string& Body) const;
    // Labels are the target's own from service discovery, beside "target".
    TTargetSeries AddTarget(const std::string& Name, const prometheus::Labels& Labels = {});
    void RemoveTarget(const TTargetSeries& Series);

    prometheus::Counter& Foreign() { return *FForeign; }
    prometheus::Counter& Answered() { return *FAnswered; }
    // The in-kernel responder's answers so far: its series appears with the first.
    void KernelAnswered(uint64_t Total);
    prometheus::Counter& AnswerErrors() { return *FAnswerErrors; }
    prometheus::Counter& WithoutKernelStamp() { return *FWithoutKernelStamp; }
    prometheus::Counter& TargetsUrlFailures() { return *FTargetsUrlFailures; }
    // How late a request left against its place on its grid.
    void RequestLeft(int64_t LateNanoseconds);
    // The start's reading of the targets counts as the first.
    void TargetsReloaded(bool Successful);

  private:
    std::shared_ptr<prometheus::Registry> FRegistry;
    std::shared_ptr<prometheus::Collectable> FExposed;
    std::vector<double> FBuckets;
    prometheus::Family<prometheus::Counter>& FSent;
    prometheus::Family<prometheus::Counter>& FSendErrors;
    prometheus::Family<prometheus::Counter>& FReplies;
    prometheus::Family<prometheus::Counter>& FUnknown;
    prometheus::Family<prometheus::Counter>& FLost;
    prometheus::Family<prometheus::Histogram>& FRoundTrip;
    prometheus::Family<prometheus::Gauge>& FResolved;
    prometheus::Family<prometheus::Counter>& FAnsweredFamily;
    prometheus::Counter* FForeign;
    prometheus::Counter* FAnswered;
    prometheus::Counter* FAnsweredInKernel = nullptr;
    uint64_t FKernelAnswered = 0;
    prometheus::Counter* FAnswerErrors;
    prometheus::Counter* FWithoutKernelStamp;
    prometheus::Counter* FTargetsUrlFailures;
    prometheus::Histogram* FSendDelay;
    prometheus::Gauge* FReloadSuccessful;
    prometheus::Gauge* FReloadSuccessTime;
};

// What the reply matcher tells of one target, into that target's series.
class TTargetStatistics final : public TReplyStatistics {
  public:
    explicit TTargetStatistics(const TTargetSeries& Series) : FSeries(Series) {}
    void RequestSent(bool Sent) override {
        (Sent ? FSeries.Sent : FSeries.SendErrors)->Increment();
    }
    void ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) override;
    void RequestLost() override { FSeries.Lost->Increment(); }

  private:
    TTargetSeries FSeries;
};

}  // namespace ravelto
