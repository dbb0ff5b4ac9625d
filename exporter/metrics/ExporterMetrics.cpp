// SPDX-License-Identifier: MIT
#include "ExporterMetrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "Exposition.h"
#include "ProcessMetrics.h"
#include "metrics.pb.h"

namespace ravelto {
namespace {

namespace pb = io::prometheus::client;

constexpr uint32_t Bit(TPathCount Which) {
    return 1u << static_cast<unsigned>(Which);
}

// One series of a path's counter family: the counts it adds up, and its
// kind label where the family has one.
struct TCounterPart {
    const char* Kind;
    uint32_t Counts;
};
struct TCounterFamily {
    const char* Name;
    const char* Help;
    bool Full, Lean;  // served under which budget
    std::vector<TCounterPart> Parts;
};

const std::vector<TCounterFamily>& CounterFamilies() {
    static const std::vector<TCounterFamily> Families{
        {"ravelto_requests_sent_total",
         "Requests sent to the target",
         true,
         true,
         {{nullptr, Bit(TPathCount::Sent)}}},
        {"ravelto_send_errors_total",
         "Requests to the target that the socket did not send",
         true,
         false,
         {{nullptr, Bit(TPathCount::SendErrors)}}},
        {"ravelto_replies_total",
         "Replies from the target by kind: ok answers the newest request, late an older one, "
         "duplicate one already answered",
         true,
         false,
         {{"ok", Bit(TPathCount::Ok)},
          {"late", Bit(TPathCount::Late)},
          {"duplicate", Bit(TPathCount::Duplicate)}}},
        {"ravelto_replies_unknown_total",
         "Replies from the target with a stamp of no request outstanding",
         true,
         false,
         {{nullptr, Bit(TPathCount::Unknown)}}},
        {"ravelto_requests_lost_total",
         "Requests to the target unanswered within the timeout",
         true,
         true,
         {{nullptr, Bit(TPathCount::Lost)}}},
        {"ravelto_requests_unjudged_total",
         "Requests to the target unanswered within the timeout while this host's own socket "
         "dropped datagrams, so not counted as lost: the reply may have come and been dropped "
         "here",
         true,
         false,
         {{nullptr, Bit(TPathCount::Unjudged)}}},
        {"ravelto_path_faults_total",
         "Requests to the target that the socket did not send, duplicate replies and replies "
         "of no request outstanding, together (the lean series budget)",
         false,
         true,
         {{nullptr,
           Bit(TPathCount::SendErrors) | Bit(TPathCount::Duplicate) | Bit(TPathCount::Unknown)}}},
    };
    return Families;
}

const char* const RoundTripName = "ravelto_round_trip_seconds";
const char* const RoundTripHelp = "Round trips of ok and late replies from the target";
const char* const ResolvedName = "ravelto_target_resolved";
const char* const ResolvedHelp = "1 when the target's host name resolved, 0 while it is retried";
// The Go client's default: nothing but a round trip of 0 µs falls in it.
constexpr double ZeroThreshold = 2.938735877055719e-39;

uint64_t Sum(const TPathSeries& Path, uint32_t Counts) {
    uint64_t Total = 0;
    for (size_t I = 0; I < PathCounts; ++I)
        if (Counts & (1u << I)) Total += Path.Count(static_cast<TPathCount>(I));
    return Total;
}

// The families a path serves, in order: the counters of the budget, the round
// trips, the resolution gauge where the budget has it.
struct TPathFamilies {
    std::vector<const TCounterFamily*> Counters;
    bool Resolved = false;
};

TPathFamilies FamiliesOf(TSeriesBudget Budget) {
    TPathFamilies Families;
    for (const TCounterFamily& Family : CounterFamilies())
        if (Budget == TSeriesBudget::Full ? Family.Full : Family.Lean)
            Families.Counters.push_back(&Family);
    Families.Resolved = Budget == TSeriesBudget::Full;
    return Families;
}

// The registry's families and the process's, then every path's.
class TExposed final : public prometheus::Collectable {
  public:
    explicit TExposed(const TExporterMetrics& Metrics) : FMetrics(Metrics) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

  private:
    const TExporterMetrics& FMetrics;
};

std::vector<prometheus::MetricFamily> TExposed::Collect() const {
    std::vector<prometheus::MetricFamily> Families = FMetrics.CollectExporterWide();
    const std::vector<TTargetSeries> Paths = FMetrics.Paths();
    const TMetricsLayout& Layout = FMetrics.Layout();
    const TPathFamilies Served = FamiliesOf(Layout.Budget);
    const auto Labelled = [](const TPathSeries& Path, const char* Kind) {
        prometheus::ClientMetric Metric;
        for (const auto& [Name, Value] : Path.Labels()) Metric.label.push_back({Name, Value});
        if (Kind) Metric.label.push_back({"kind", Kind});
        return Metric;
    };
    for (const TCounterFamily* Counter : Served.Counters) {
        prometheus::MetricFamily Family{
            Counter->Name, Counter->Help, prometheus::MetricType::Counter, {}};
        for (const TTargetSeries& Path : Paths)
            for (const TCounterPart& Part : Counter->Parts) {
                prometheus::ClientMetric Metric = Labelled(*Path, Part.Kind);
                Metric.counter.value = static_cast<double>(Sum(*Path, Part.Counts));
                Family.metric.push_back(std::move(Metric));
            }
        Families.push_back(std::move(Family));
    }
    prometheus::MetricFamily RoundTrips{
        RoundTripName, RoundTripHelp, prometheus::MetricType::Histogram, {}};
    TPathSeries::THistogram Histogram;
    for (const TTargetSeries& Path : Paths) {
        Path->CopyHistogram(Histogram);
        prometheus::ClientMetric Metric = Labelled(*Path, nullptr);
        uint64_t Cumulative = 0;
        for (size_t I = 0; I < Layout.Buckets.size(); ++I) {
            Cumulative += Histogram.Classic[I];
            Metric.histogram.bucket.push_back({Cumulative, Layout.Buckets[I]});
        }
        Metric.histogram.bucket.push_back({Histogram.Count, INFINITY});
        Metric.histogram.sample_count = Histogram.Count;
        Metric.histogram.sample_sum = static_cast<double>(Histogram.SumMicroseconds) * 1e-6;
        RoundTrips.metric.push_back(std::move(Metric));
    }
    Families.push_back(std::move(RoundTrips));
    if (Served.Resolved) {
        prometheus::MetricFamily Resolved{
            ResolvedName, ResolvedHelp, prometheus::MetricType::Gauge, {}};
        for (const TTargetSeries& Path : Paths) {
            prometheus::ClientMetric Metric = Labelled(*Path, nullptr);
            Metric.gauge.value = Path->Resolved() ? 1 : 0;
            Resolved.metric.push_back(std::move(Metric));
        }
        Families.push_back(std::move(Resolved));
    }
    return Families;
}

// --- protobuf

void AppendVarint(std::string& Out, uint64_t Value) {
    while (Value >= 0x80) {
        Out += static_cast<char>((Value & 0x7f) | 0x80);
        Value >>= 7;
    }
    Out += static_cast<char>(Value);
}

// One family, delimited: its length, then the family.
void AppendDelimited(std::string& Out, const pb::MetricFamily& Family) {
    AppendVarint(Out, Family.ByteSizeLong());
    Family.AppendToString(&Out);
}

pb::MetricType ProtoType(prometheus::MetricType Type) {
    switch (Type) {
        case prometheus::MetricType::Counter:
            return pb::COUNTER;
        case prometheus::MetricType::Gauge:
            return pb::GAUGE;
        case prometheus::MetricType::Summary:
            return pb::SUMMARY;
        case prometheus::MetricType::Histogram:
            return pb::HISTOGRAM;
        default:
            return pb::UNTYPED;
    }
}

void AppendProtobuf(std::string& Out, const std::vector<prometheus::MetricFamily>& Families) {
    pb::MetricFamily Proto;
    for (const prometheus::MetricFamily& Family : Families) {
        if (Family.metric.empty()) continue;
        Proto.Clear();
        Proto.set_name(Family.name);
        Proto.set_help(Family.help);
        Proto.set_type(ProtoType(Family.type));
        for (const prometheus::ClientMetric& Metric : Family.metric) {
            pb::Metric& Into = *Proto.add_metric();
            for (const auto& Label : Metric.label) {
                pb::LabelPair& Pair = *Into.add_label();
                Pair.set_name(Label.name);
                Pair.set_value(Label.value);
            }
            switch (Family.type) {
                case prometheus::MetricType::Counter:
                    Into.mutable_counter()->set_value(Metric.counter.value);
                    break;
                case prometheus::MetricType::Gauge:
                    Into.mutable_gauge()->set_value(Metric.gauge.value);
                    break;
                case prometheus::MetricType::Summary: {
                    pb::Summary& Summary = *Into.mutable_summary();
                    Summary.set_sample_count(Metric.summary.sample_count);
                    Summary.set_sample_sum(Metric.summary.sample_sum);
                    for (const auto& Quantile : Metric.summary.quantile) {
                        pb::Quantile& Q = *Summary.add_quantile();
                        Q.set_quantile(Quantile.quantile);
                        Q.set_value(Quantile.value);
                    }
                    break;
                }
                case prometheus::MetricType::Histogram: {
                    pb::Histogram& Histogram = *Into.mutable_histogram();
                    Histogram.set_sample_count(Metric.histogram.sample_count);
                    Histogram.set_sample_sum(Metric.histogram.sample_sum);
                    for (const auto& Bucket : Metric.histogram.bucket) {
                        pb::Bucket& B = *Histogram.add_bucket();
                        B.set_cumulative_count(Bucket.cumulative_count);
                        B.set_upper_bound(Bucket.upper_bound);
                    }
                    break;
                }
                default:
                    Into.mutable_untyped()->set_value(Metric.untyped.value);
            }
        }
        AppendDelimited(Out, Proto);
    }
}

// --- the stream

class TStream final : public TExpositionStream {
  public:
    TStream(const TExporterMetrics& Metrics, TExpositionFormat Format, size_t ChunkBytes)
        : FMetrics(Metrics),
          FLayout(Metrics.Layout()),
          FFormat(Format),
          FChunkBytes(ChunkBytes),
          FServed(FamiliesOf(FLayout.Budget)),
          FPaths(Metrics.Paths()) {
        for (const double Bound : FLayout.Buckets) {
            std::string Text = ",le=\"";
            AppendNumber(Text, Bound);
            FBoundTexts.push_back(Text + "\"} ");
        }
        FBoundTexts.push_back(",le=\"+Inf\"} ");
        // The families in order: the counters, the round trips, the resolution.
        FFamilies = FServed.Counters.size() + 1 + (FServed.Resolved ? 1 : 0);
    }

    bool Next(std::string& Out) override {
        const size_t Start = Out.size();
        if (!FBegun) {
            FBegun = true;
            const auto Wide = FMetrics.CollectExporterWide();
            if (FFormat == TExpositionFormat::Text)
                AppendExposition(Out, Wide);
            else
                AppendProtobuf(Out, Wide);
        }
        if (FPaths.empty()) return false;
        while (FFamily < FFamilies) {
            // Once a family: a piece may end right after its head.
            if (!FFamilyBegun) BeginFamily(Out);
            FFamilyBegun = true;
            for (; FPath < FPaths.size(); ++FPath) {
                if (Out.size() - Start >= FChunkBytes && FFormat == TExpositionFormat::Text)
                    return true;
                WritePath(Out, *FPaths[FPath]);
            }
            EndFamily(Out);
            FPath = 0;
            FFamilyBegun = false;
            ++FFamily;
            if (Out.size() - Start >= FChunkBytes && FFamily < FFamilies) return true;
        }
        return false;
    }

  private:
    enum class TKind { Counter, RoundTrip, Resolved };
    TKind KindOf(size_t Family) const {
        if (Family < FServed.Counters.size()) return TKind::Counter;
        return Family == FServed.Counters.size() ? TKind::RoundTrip : TKind::Resolved;
    }

    void BeginFamily(std::string& Out) {
        const char* Name = RoundTripName;
        const char* Help = RoundTripHelp;
        const char* Type = "histogram";
        pb::MetricType ProtoType = pb::HISTOGRAM;
        switch (KindOf(FFamily)) {
            case TKind::Counter:
                Name = FServed.Counters[FFamily]->Name;
                Help = FServed.Counters[FFamily]->Help;
                Type = "counter";
                ProtoType = pb::COUNTER;
                break;
            case TKind::Resolved:
                Name = ResolvedName;
                Help = ResolvedHelp;
                Type = "gauge";
                ProtoType = pb::GAUGE;
                break;
            case TKind::RoundTrip:
                break;
        }
        FName = Name;
        if (FFormat == TExpositionFormat::Text) {
            Out += "# HELP ";
            Out += Name;
            Out += ' ';
            Out += Help;
            Out += "\n# TYPE ";
            Out += Name;
            Out += ' ';
            Out += Type;
            Out += '\n';
            return;
        }
        FFamilyProto.Clear();
        FFamilyProto.set_name(Name);
        FFamilyProto.set_help(Help);
        FFamilyProto.set_type(ProtoType);
        FFamilyBody.clear();
    }

    void EndFamily(std::string& Out) {
        if (FFormat == TExpositionFormat::Text) return;
        // The family's length covers its head and every metric written after it.
        const size_t Head = FFamilyProto.ByteSizeLong();
        AppendVarint(Out, Head + FFamilyBody.size());
        FFamilyProto.AppendToString(&Out);
        Out += FFamilyBody;
        FFamilyBody.clear();
        FFamilyBody.shrink_to_fit();
    }

    void WritePath(std::string& Out, const TPathSeries& Path) {
        switch (KindOf(FFamily)) {
            case TKind::Counter:
                for (const TCounterPart& Part : FServed.Counters[FFamily]->Parts) {
                    const uint64_t Value = Sum(Path, Part.Counts);
                    if (FFormat == TExpositionFormat::Text) {
                        TextHead(Out, "", Path);
                        if (Part.Kind) {
                            Out += ",kind=\"";
                            Out += Part.Kind;
                            Out += '"';
                        }
                        Out += "} ";
                        AppendCount(Out, Value);
                    } else {
                        ProtoLabels(Path, Part.Kind);
                        FMetric.mutable_counter()->set_value(static_cast<double>(Value));
                        AppendMetric();
                    }
                }
                return;
            case TKind::Resolved:
                if (FFormat == TExpositionFormat::Text) {
                    TextHead(Out, "", Path);
                    Out += Path.Resolved() ? "} 1\n" : "} 0\n";
                } else {
                    ProtoLabels(Path, nullptr);
                    FMetric.mutable_gauge()->set_value(Path.Resolved() ? 1 : 0);
                    AppendMetric();
                }
                return;
            case TKind::RoundTrip:
                Path.CopyHistogram(FHistogram);
                if (FFormat == TExpositionFormat::Text)
                    TextHistogram(Out, Path);
                else
                    ProtoHistogram(Path);
                return;
        }
    }

    void TextHead(std::string& Out, const char* Suffix, const TPathSeries& Path) {
        Out += FName;
        Out += Suffix;
        Out += '{';
        Out += Path.LabelText();
    }

    static void AppendCount(std::string& Out, uint64_t Value) {
        char Text[24];
        const auto End = std::to_chars(Text, Text + sizeof Text, Value).ptr;
        Out.append(Text, End);
        Out += '\n';
    }

    void TextHistogram(std::string& Out, const TPathSeries& Path) {
        uint64_t Cumulative = 0;
        for (size_t I = 0; I < FBoundTexts.size(); ++I) {
            Cumulative += FHistogram.Classic[I];
            TextHead(Out, "_bucket", Path);
            Out += FBoundTexts[I];
            AppendCount(Out, Cumulative);
        }
        TextHead(Out, "_sum", Path);
        Out += "} ";
        AppendNumber(Out, static_cast<double>(FHistogram.SumMicroseconds) * 1e-6);
        Out += '\n';
        TextHead(Out, "_count", Path);
        Out += "} ";
        AppendCount(Out, FHistogram.Count);
    }

    void ProtoLabels(const TPathSeries& Path, const char* Kind) {
        const auto& Labels = Path.Labels();
        const int Wanted = static_cast<int>(Labels.size()) + (Kind ? 1 : 0);
        auto& Pairs = *FMetric.mutable_label();
        while (Pairs.size() > Wanted) Pairs.RemoveLast();
        while (Pairs.size() < Wanted) Pairs.Add();
        for (size_t I = 0; I < Labels.size(); ++I) {
            Pairs[static_cast<int>(I)].set_name(Labels[I].first);
            Pairs[static_cast<int>(I)].set_value(Labels[I].second);
        }
        if (Kind) {
            Pairs[Wanted - 1].set_name("kind");
            Pairs[Wanted - 1].set_value(Kind);
        }
    }

    void ProtoHistogram(const TPathSeries& Path) {
        ProtoLabels(Path, nullptr);
        pb::Histogram& Histogram = *FMetric.mutable_histogram();
        Histogram.Clear();
        Histogram.set_sample_count(FHistogram.Count);
        Histogram.set_sample_sum(static_cast<double>(FHistogram.SumMicroseconds) * 1e-6);
        // Prometheus takes the native buckets where there are any and then
        // ignores the classic ones, which a lean budget leaves out.
        if (!FLayout.Native || FLayout.Budget == TSeriesBudget::Full) {
            uint64_t Cumulative = 0;
            for (size_t I = 0; I < FLayout.Buckets.size(); ++I) {
                Cumulative += FHistogram.Classic[I];
                pb::Bucket& Bucket = *Histogram.add_bucket();
                Bucket.set_cumulative_count(Cumulative);
                Bucket.set_upper_bound(FLayout.Buckets[I]);
            }
        }
        if (FLayout.Native) {
            Histogram.set_schema(FLayout.NativeSchema);
            // Above 0 even with no round trip yet: that is how Prometheus
            // tells a native histogram from a classic one.
            Histogram.set_zero_threshold(ZeroThreshold);
            Histogram.set_zero_count(FHistogram.Zero);
            int64_t Previous = 0;
            int32_t End = 0;
            pb::BucketSpan* Span = nullptr;
            for (const auto& [Index, Count] : FHistogram.Native) {
                if (Span == nullptr || Index != End) {
                    Span = Histogram.add_positive_span();
                    Span->set_offset(Span == &Histogram.positive_span(0) ? Index : Index - End);
                    Span->set_length(0);
                }
                Span->set_length(Span->length() + 1);
                End = Index + 1;
                Histogram.add_positive_delta(static_cast<int64_t>(Count) - Previous);
                Previous = static_cast<int64_t>(Count);
            }
        }
        AppendMetric();
    }

    // A metric of the family: field 4, length-delimited.
    void AppendMetric() {
        FFamilyBody += static_cast<char>((4 << 3) | 2);
        AppendVarint(FFamilyBody, FMetric.ByteSizeLong());
        FMetric.AppendToString(&FFamilyBody);
        FMetric.clear_counter();
        FMetric.clear_gauge();
    }

    const TExporterMetrics& FMetrics;
    const TMetricsLayout& FLayout;
    const TExpositionFormat FFormat;
    const size_t FChunkBytes;
    const TPathFamilies FServed;
    const std::vector<TTargetSeries> FPaths;
    std::vector<std::string> FBoundTexts;
    size_t FFamilies = 0;
    size_t FFamily = 0;
    size_t FPath = 0;
    bool FBegun = false;
    bool FFamilyBegun = false;
    const char* FName = "";
    TPathSeries::THistogram FHistogram;
    pb::MetricFamily FFamilyProto;
    pb::Metric FMetric;
    std::string FFamilyBody;
};

// From 10 µs to 1 s, 1-2.5-5 a decade: a requester keeping up sits in the
// first buckets, one behind a busy processor in the milliseconds.
const std::vector<double> SendDelayBuckets{1e-05, 2.5e-05, 5e-05, 0.0001, 0.00025, 0.0005,
                                           0.001, 0.0025,  0.005, 0.01,   0.025,   0.05,
                                           0.1,   0.25,    0.5,   1};

double SecondsSinceEpoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string LabelValueText(const std::string& Value) {
    std::string Text;
    for (const char C : Value) {
        if (C == '\\')
            Text += "\\\\";
        else if (C == '\n')
            Text += "\\n";
        else if (C == '"')
            Text += "\\\"";
        else
            Text += C;
    }
    return Text;
}

}  // namespace

int NativeSchemaForFactor(double Factor) {
    for (int Schema = -4; Schema < 8; ++Schema)
        if (std::exp2(std::exp2(-Schema)) <= Factor) return Schema;
    return 8;
}

int32_t NativeBucketIndex(uint32_t Microseconds, int Schema) {
    const double Seconds = Microseconds * 1e-6;
    const double Scale = std::exp2(Schema);
    auto Index = static_cast<int32_t>(std::ceil(std::log2(Seconds) * Scale));
    // log2 may round across a boundary: the bounds decide.
    while (std::exp2((Index - 1) / Scale) >= Seconds) --Index;
    while (std::exp2(Index / Scale) < Seconds) ++Index;
    return Index;
}

TPathSeries::TPathSeries(std::string LabelText,
                         std::vector<std::pair<std::string, std::string>> Labels, size_t Bounds)
    : FLabelText(std::move(LabelText)), FLabels(std::move(Labels)), FClassic(Bounds + 1, 0) {}

void TPathSeries::Observe(uint32_t Microseconds, const std::vector<double>& Bounds, int Schema,
                          bool Native) {
    const double Seconds = Microseconds * 1e-6;
    const size_t Classic = static_cast<size_t>(
        std::lower_bound(Bounds.begin(), Bounds.end(), Seconds) - Bounds.begin());
    const int32_t Index = Native && Microseconds > 0 ? NativeBucketIndex(Microseconds, Schema) : 0;
    std::lock_guard<std::mutex> Guard(FLock);
    ++FClassic[Classic];
    ++FCount;
    FSumMicroseconds += Microseconds;
    if (!Native) return;
    if (Microseconds == 0) {
        ++FZero;
        return;
    }
    const auto Found = std::lower_bound(
        FNative.begin(), FNative.end(), Index,
        [](const std::pair<int32_t, uint64_t>& B, int32_t I) { return B.first < I; });
    if (Found != FNative.end() && Found->first == Index)
        ++Found->second;
    else
        FNative.insert(Found, {Index, 1});
}

void TPathSeries::CopyHistogram(THistogram& Into) const {
    std::lock_guard<std::mutex> Guard(FLock);
    Into.Classic = FClassic;
    Into.Native = FNative;
    Into.Zero = FZero;
    Into.Count = FCount;
    Into.SumMicroseconds = FSumMicroseconds;
}

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

TExporterMetrics::TExporterMetrics(const std::vector<double>& Buckets, const std::string& Version)
    : TExporterMetrics(TMetricsLayout{.Buckets = Buckets, .Trace = nullptr}, Version) {}

TExporterMetrics::TExporterMetrics(TMetricsLayout Layout, const std::string& Version)
    : FLayout(std::move(Layout)),
      FRegistry(std::make_shared<prometheus::Registry>()),
      FExposed(std::make_shared<TExposed>(*this)),
      FAnsweredFamily(BuildCounter()
                          .Name("ravelto_requests_answered_total")
                          .Help("Requests from others answered, by where: by the socket, or in "
                                "the kernel before any socket saw them")
                          .Register(*FRegistry)) {
    FForeign = &BuildCounter()
                    .Name("ravelto_replies_foreign_total")
                    .Help("Replies from an address and port that is no target")
                    .Register(*FRegistry)
                    .Add({});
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
    FReceiveDropped = &BuildCounter()
                           .Name("ravelto_receive_dropped_total")
                           .Help(
                               "Datagrams this host's socket dropped for want of room in its "
                               "receive buffer")
                           .Register(*FRegistry)
                           .Add({});
    FSendDelay = &BuildHistogram()
                      .Name("ravelto_request_send_delay_seconds")
                      .Help(
                          "How late each request left against its place on its target's grid; "
                          "those sent a little early to share a wake-up count as 0")
                      .Register(*FRegistry)
                      .Add({}, SendDelayBuckets);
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
    BuildGauge()
        .Name("ravelto_build_info")
        .Help("The exporter's version and the revision it was built from, as labels")
        .Register(*FRegistry)
        .Add({{"version", Version}, {"revision", RAVELTO_REVISION}})
        .Set(1);
}

TExporterMetrics::~TExporterMetrics() = default;

std::vector<prometheus::MetricFamily> TExporterMetrics::CollectExporterWide() const {
    static const TProcessMetrics Process;
    std::vector<prometheus::MetricFamily> Families = FRegistry->Collect();
    for (prometheus::MetricFamily& Family : Process.Collect())
        Families.push_back(std::move(Family));
    return Families;
}

std::vector<TTargetSeries> TExporterMetrics::Paths() const {
    std::lock_guard<std::mutex> Guard(FPathsLock);
    return FPaths;
}

void TExporterMetrics::WriteExposition(std::string& Body) const {
    const auto Scrape = Stream(TExpositionFormat::Text);
    while (Scrape->Next(Body)) {
    }
}

std::unique_ptr<TExpositionStream> TExporterMetrics::Stream(TExpositionFormat Format,
                                                            size_t ChunkBytes) const {
    return std::make_unique<TStream>(*this, Format, ChunkBytes);
}

void TExporterMetrics::KernelAnswered(uint64_t Total) {
    if (!FAnsweredInKernel) FAnsweredInKernel = &FAnsweredFamily.Add({{"where", "kernel"}});
    if (Total > FKernelAnswered)
        FAnsweredInKernel->Increment(static_cast<double>(Total - FKernelAnswered));
    FKernelAnswered = std::max(FKernelAnswered, Total);
}

void TExporterMetrics::LimitAnswers(bool InKernel) {
    auto& Family = BuildCounter()
                       .Name("ravelto_answers_held_back_total")
                       .Help(
                           "Requests from others left unanswered for a limit on answers, by "
                           "reason: over the per-source limit or the total; and by where")
                       .Register(*FRegistry);
    for (const bool Kernel : {false, true}) {
        if (Kernel && !InKernel) continue;
        for (const THeldBack Reason : {THeldBack::Source, THeldBack::Total})
            FHeld[Kernel][Reason == THeldBack::Total] =
                &Family.Add({{"reason", std::string(HeldBackName(Reason))},
                             {"where", Kernel ? "kernel" : "socket"}});
    }
}

void TExporterMetrics::HeldBack(THeldBack Reason) {
    if (prometheus::Counter* Counter = FHeld[0][Reason == THeldBack::Total]) Counter->Increment();
}

void TExporterMetrics::KernelHeldBack(uint64_t BySource, uint64_t ByTotal) {
    const uint64_t Totals[2] = {BySource, ByTotal};
    for (size_t I = 0; I < 2; ++I) {
        if (!FHeld[1][I] || Totals[I] <= FKernelHeld[I]) continue;
        FHeld[1][I]->Increment(static_cast<double>(Totals[I] - FKernelHeld[I]));
        FKernelHeld[I] = Totals[I];
    }
}

void TExporterMetrics::RequestLeft(int64_t LateNanoseconds) {
    FSendDelay->Observe(static_cast<double>(std::max<int64_t>(LateNanoseconds, 0)) * 1e-9);
}

void TExporterMetrics::TargetsReloaded(bool Successful) {
    FReloadSuccessful->Set(Successful ? 1 : 0);
    if (Successful) FReloadSuccessTime->Set(SecondsSinceEpoch());
}

TTargetSeries TExporterMetrics::AddTarget(const std::string& Name,
                                          const prometheus::Labels& Labels) {
    // By name, as prometheus-cpp held them, "target" among them.
    prometheus::Labels Sorted = Labels;
    Sorted["target"] = Name;
    std::vector<std::pair<std::string, std::string>> Pairs(Sorted.begin(), Sorted.end());
    std::string Text;
    for (const auto& [Label, Value] : Pairs) {
        if (!Text.empty()) Text += ',';
        Text += Label + "=\"" + LabelValueText(Value) + '"';
    }
    auto Series =
        std::make_shared<TPathSeries>(std::move(Text), std::move(Pairs), FLayout.Buckets.size());
    std::lock_guard<std::mutex> Guard(FPathsLock);
    Series->Slot = FPaths.size();
    FPaths.push_back(Series);
    return Series;
}

void TExporterMetrics::RemoveTarget(const TTargetSeries& Series) {
    std::lock_guard<std::mutex> Guard(FPathsLock);
    const size_t Slot = Series->Slot;
    if (Slot >= FPaths.size() || FPaths[Slot] != Series) return;
    FPaths[Slot] = std::move(FPaths.back());
    FPaths[Slot]->Slot = Slot;
    FPaths.pop_back();
}

void TTargetStatistics::ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) {
    switch (Kind) {
        case TReplyKind::OnTime:
            FSeries->Add(TPathCount::Ok);
            break;
        case TReplyKind::Late:
            FSeries->Add(TPathCount::Late);
            break;
        case TReplyKind::Duplicate:
            FSeries->Add(TPathCount::Duplicate);
            return;
        case TReplyKind::Unknown:
            FSeries->Add(TPathCount::Unknown);
            return;
        case TReplyKind::Foreign:
        case TReplyKind::AfterEnd:
            return;
    }
    FSeries->Observe(RoundTripMicroseconds, FLayout.Buckets, FLayout.NativeSchema, FLayout.Native);
    if (FLayout.Trace) FLayout.Trace(FSeries->LabelText(), RoundTripMicroseconds);
}

}  // namespace ravelto
