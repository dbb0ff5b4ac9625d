// SPDX-License-Identifier: MIT
// The exporter's metrics. The exporter-wide ones live in a prometheus-cpp
// registry; each target's (a path's) series are the exporter's own state,
// counters and histograms updated by the requester's thread and written
// straight into the scrape, a slice of targets at a time, in the text format
// or Prometheus's protobuf one, so that a scrape of many targets costs no copy
// of them all.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "exporter/targets/OwnDrops.h"
#include "probe/AnswerLimiter.h"
#include "probe/ReplyStatistics.h"

namespace ravelto {

// A path's counters, in the order they are served. A new one is a line here
// and a line in the table of counter families in ExporterMetrics.cpp.
enum class TPathCount : uint8_t {
    Sent,
    SendErrors,
    Ok,
    Late,
    Duplicate,
    Unknown,
    Lost,
    Unjudged,
    Size
};
constexpr size_t PathCounts = static_cast<size_t>(TPathCount::Size);

// What a path serves. Full: every counter by itself, the classic histogram
// always and the native one beside it where the scraper reads protobuf. Lean:
// what a fleet needs a path: sent, lost, one series of the reply kinds other
// than ok and late with send errors among them, no resolution gauge, and in
// protobuf the native histogram alone.
enum class TSeriesBudget { Full, Lean };

struct TMetricsLayout {
    std::vector<double> Buckets;  // classic upper bounds in seconds, +Inf left out
    int NativeSchema = 4;         // each bucket 2^(2^-schema) wide
    bool Native = true;           // served in protobuf beside the classic buckets
    TSeriesBudget Budget = TSeriesBudget::Full;
    // Where set, told of every round trip observed, with the path's labels:
    // the exact values behind the histograms, for a debug log.
    std::function<void(const std::string& Labels, uint32_t Microseconds)> Trace;
};

// The largest schema (-4..8) whose bucket factor is at most Factor; Factor
// below 2^(2^-8) takes 8.
int NativeSchemaForFactor(double Factor);
// The native bucket of a round trip of this many microseconds (above 0): the
// index i with 2^((i-1)/2^schema) < seconds <= 2^(i/2^schema).
int32_t NativeBucketIndex(uint32_t Microseconds, int Schema);

// One path's state. Counters take relaxed atomic adds; the histogram is under
// a lock of its own that the scrape takes for one path at a time.
class TPathSeries {
  public:
    TPathSeries(std::string LabelText, std::vector<std::pair<std::string, std::string>> Labels,
                size_t Bounds);
    void Add(TPathCount Which, uint64_t By = 1) {
        FCounts[static_cast<size_t>(Which)].fetch_add(By, std::memory_order_relaxed);
    }
    uint64_t Count(TPathCount Which) const {
        return FCounts[static_cast<size_t>(Which)].load(std::memory_order_relaxed);
    }
    void SetResolved(bool Resolved) { FResolved.store(Resolved, std::memory_order_relaxed); }
    bool Resolved() const { return FResolved.load(std::memory_order_relaxed); }
    void Observe(uint32_t Microseconds, const std::vector<double>& Bounds, int Schema, bool Native);

    // A copy of the histogram, taken under its lock.
    struct THistogram {
        std::vector<uint64_t> Classic;  // per bucket, not cumulative; the last above every bound
        std::vector<std::pair<int32_t, uint64_t>> Native;  // (index, count) by index
        uint64_t Zero = 0;                                 // round trips of 0 µs
        uint64_t Count = 0;
        uint64_t SumMicroseconds = 0;
    };
    void CopyHistogram(THistogram& Into) const;

    const std::string& LabelText() const { return FLabelText; }
    const std::vector<std::pair<std::string, std::string>>& Labels() const { return FLabels; }

  private:
    const std::string FLabelText;  // target="a",zone="b": as the text format writes them
    const std::vector<std::pair<std::string, std::string>> FLabels;
    std::atomic<uint64_t> FCounts[PathCounts] = {};
    std::atomic<bool> FResolved{false};
    mutable std::mutex FLock;
    std::vector<uint64_t> FClassic;
    std::vector<std::pair<int32_t, uint64_t>> FNative;
    uint64_t FZero = 0;
    uint64_t FCount = 0;
    uint64_t FSumMicroseconds = 0;

  public:
    size_t Slot = 0;  // its place in the exporter's list, under the list's lock
};

using TTargetSeries = std::shared_ptr<TPathSeries>;

// How the scrape is written.
enum class TExpositionFormat { Text, Protobuf };

// A scrape in pieces: each Next appends about a chunk to Out, false when it
// has appended the last. The targets are those of the scrape's start; their
// values are read as each is written.
class TExpositionStream {
  public:
    virtual ~TExpositionStream() = default;
    virtual bool Next(std::string& Out) = 0;
};

class TExporterMetrics {
  public:
    TExporterMetrics(const std::vector<double>& Buckets, const std::string& Version);
    TExporterMetrics(TMetricsLayout Layout, const std::string& Version);
    ~TExporterMetrics();

    // Everything the exporter serves as prometheus-cpp families, for tests
    // and tools: a scrape is written by Stream instead.
    std::shared_ptr<prometheus::Collectable> Registry() const { return FExposed; }
    // The scrape's text, appended to Body, numbers in their shortest form.
    void WriteExposition(std::string& Body) const;
    std::unique_ptr<TExpositionStream> Stream(TExpositionFormat Format,
                                              size_t ChunkBytes = 256 * 1024) const;
    // Labels are the target's own from service discovery, beside "target".
    TTargetSeries AddTarget(const std::string& Name, const prometheus::Labels& Labels = {});
    void RemoveTarget(const TTargetSeries& Series);
    const TMetricsLayout& Layout() const { return FLayout; }

    prometheus::Counter& Foreign() { return *FForeign; }
    prometheus::Counter& Answered() { return *FAnswered; }
    // The in-kernel responder's answers so far: its series appears with the first.
    void KernelAnswered(uint64_t Total);
    prometheus::Counter& AnswerErrors() { return *FAnswerErrors; }
    // With limits on answers: the held-back series, the socket's and, with
    // InKernel, the kernel's, from zero.
    void LimitAnswers(bool InKernel);
    // One request the socket left unanswered.
    void HeldBack(THeldBack Reason);
    // The in-kernel responder's counts so far.
    void KernelHeldBack(uint64_t BySource, uint64_t ByTotal);
    prometheus::Counter& WithoutKernelStamp() { return *FWithoutKernelStamp; }
    prometheus::Counter& TargetsUrlFailures() { return *FTargetsUrlFailures; }
    prometheus::Counter& ReceiveDropped() { return *FReceiveDropped; }
    // How late a request left against its place on its grid.
    void RequestLeft(int64_t LateNanoseconds);
    // The start's reading of the targets counts as the first.
    void TargetsReloaded(bool Successful);

    // The paths of this moment, for a scrape to walk.
    std::vector<TTargetSeries> Paths() const;
    // The exporter-wide families and the process's.
    std::vector<prometheus::MetricFamily> CollectExporterWide() const;

  private:
    TMetricsLayout FLayout;
    std::shared_ptr<prometheus::Registry> FRegistry;
    std::shared_ptr<prometheus::Collectable> FExposed;
    mutable std::mutex FPathsLock;
    std::vector<TTargetSeries> FPaths;
    prometheus::Family<prometheus::Counter>& FAnsweredFamily;
    prometheus::Counter* FForeign;
    prometheus::Counter* FAnswered;
    prometheus::Counter* FAnsweredInKernel = nullptr;
    uint64_t FKernelAnswered = 0;
    prometheus::Counter* FAnswerErrors;
    // [socket, kernel][source, total]; null until LimitAnswers.
    prometheus::Counter* FHeld[2][2] = {};
    uint64_t FKernelHeld[2] = {};
    prometheus::Counter* FWithoutKernelStamp;
    prometheus::Counter* FTargetsUrlFailures;
    prometheus::Counter* FReceiveDropped;
    prometheus::Histogram* FSendDelay;
    prometheus::Gauge* FReloadSuccessful;
    prometheus::Gauge* FReloadSuccessTime;
};

// What the reply matcher tells of one target, into that target's series.
class TTargetStatistics final : public TReplyStatistics {
  public:
    // A request given up while Drops saw this host drop datagrams is counted
    // apart from the lost ones; Drops outlives this.
    TTargetStatistics(const TTargetSeries& Series, const TMetricsLayout& Layout,
                      const TOwnDrops* Drops = nullptr)
        : FSeries(Series), FLayout(Layout), FDrops(Drops) {}
    void RequestSent(bool Sent) override {
        FSeries->Add(Sent ? TPathCount::Sent : TPathCount::SendErrors);
    }
    void ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) override;
    void RequestLost() override { FSeries->Add(TPathCount::Lost); }
    void RequestGivenUp(uint32_t Stamp) override {
        FSeries->Add(FDrops && FDrops->DuringRequest(Stamp) ? TPathCount::Unjudged
                                                            : TPathCount::Lost);
    }

  private:
    TTargetSeries FSeries;
    const TMetricsLayout& FLayout;
    const TOwnDrops* FDrops;
};

}  // namespace ravelto
