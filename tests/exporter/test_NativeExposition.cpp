// SPDX-License-Identifier: MIT
// The scrape as the exporter writes it from its own state: native buckets by
// Prometheus's schemas, the protobuf exposition read back with the data model,
// the series budgets, the pieces of a long scrape, and what a scraper's
// headers ask for.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "exporter/metrics/Buckets.h"
#include "exporter/metrics/ExporterMetrics.h"
#include "exporter/web/Negotiation.h"
#include "metrics.pb.h"

namespace ravelto {
namespace {

namespace pb = io::prometheus::client;

std::vector<pb::MetricFamily> Delimited(const std::string& Bytes) {
    std::vector<pb::MetricFamily> Families;
    google::protobuf::io::ArrayInputStream Raw(Bytes.data(), static_cast<int>(Bytes.size()));
    google::protobuf::io::CodedInputStream In(&Raw);
    for (uint32_t Size = 0; In.ReadVarint32(&Size);) {
        const auto Limit = In.PushLimit(static_cast<int>(Size));
        pb::MetricFamily Family;
        EXPECT_TRUE(Family.ParseFromCodedStream(&In));
        EXPECT_TRUE(In.ConsumedEntireMessage());
        In.PopLimit(Limit);
        Families.push_back(std::move(Family));
    }
    EXPECT_EQ(In.CurrentPosition(), static_cast<int>(Bytes.size()));
    return Families;
}

std::string Whole(const TExporterMetrics& Metrics, TExpositionFormat Format,
                  size_t ChunkBytes = 256 * 1024, std::vector<size_t>* Pieces = nullptr) {
    std::string All;
    const auto Scrape = Metrics.Stream(Format, ChunkBytes);
    for (bool More = true; More;) {
        std::string Piece;
        More = Scrape->Next(Piece);
        if (Pieces) Pieces->push_back(Piece.size());
        All += Piece;
    }
    return All;
}

const pb::Metric* Of(const std::vector<pb::MetricFamily>& Families, const std::string& Name,
                     const std::string& Target) {
    for (const pb::MetricFamily& Family : Families) {
        if (Family.name() != Name) continue;
        for (const pb::Metric& Metric : Family.metric())
            for (const pb::LabelPair& Label : Metric.label())
                if (Label.name() == "target" && Label.value() == Target) return &Metric;
    }
    return nullptr;
}

// The native buckets as (index, count), from the spans and deltas.
std::map<int32_t, int64_t> NativeBuckets(const pb::Histogram& Histogram) {
    std::map<int32_t, int64_t> Buckets;
    int32_t Index = 0;
    int64_t Count = 0;
    int Delta = 0;
    for (const pb::BucketSpan& Span : Histogram.positive_span()) {
        Index += Span.offset();
        for (uint32_t I = 0; I < Span.length(); ++I, ++Index) {
            Count += Histogram.positive_delta(Delta++);
            Buckets[Index] = Count;
        }
    }
    EXPECT_EQ(Delta, Histogram.positive_delta_size());
    return Buckets;
}

TEST(NativeBuckets, IndexByTheSchemasBoundsWithTheUpperOneInside) {
    struct TCase {
        uint32_t Microseconds;
        int Schema;
        int32_t Index;
    } const Cases[] = {
        {1'000'000, 0, 0}, {1'000'001, 0, 1}, {500'000, 0, -1},  {500'001, 0, 0},
        {1'189'000, 2, 1}, {1'190'000, 2, 2}, {250'000, -1, -1}, {250'001, -1, 0},
        {1'000'000, 8, 0}, {1'002'711, 8, 1}, {1'002'700, 8, 1}, {100, 4, -212},
        {4'000'000, 1, 4}, {4'000'001, 1, 5},
    };
    for (const TCase& Case : Cases) {
        EXPECT_EQ(NativeBucketIndex(Case.Microseconds, Case.Schema), Case.Index)
            << Case.Microseconds << " us, schema " << Case.Schema;
        // And the bounds agree with the index found.
        const double Seconds = Case.Microseconds * 1e-6;
        const double Scale = std::exp2(Case.Schema);
        const int32_t Index = NativeBucketIndex(Case.Microseconds, Case.Schema);
        EXPECT_LT(std::exp2((Index - 1) / Scale), Seconds);
        EXPECT_GE(std::exp2(Index / Scale), Seconds);
    }
}

TEST(NativeBuckets, TheFactorPicksTheWidestSchemaWithinIt) {
    const std::pair<double, int> Cases[] = {{1.05, 4},   {1.1, 3},      {1.0905, 4}, {2, 0},
                                            {3.9, 0},    {4, -1},       {65536, -4}, {1.001, 8},
                                            {1.0028, 8}, {1.0905078, 3}};
    for (const auto& [Factor, Schema] : Cases)
        EXPECT_EQ(NativeSchemaForFactor(Factor), Schema) << Factor;
}

class Scrape : public ::testing::Test {
  protected:
    static TMetricsLayout Layout(TSeriesBudget Budget) {
        return TMetricsLayout{.Buckets = {0.0001, 0.001, 0.01},
                              .NativeSchema = 4,
                              .Native = true,
                              .Budget = Budget,
                              .Trace = nullptr};
    }
    void Feed(TExporterMetrics& Metrics) {
        const TTargetSeries A = Metrics.AddTarget("a", {{"zone", "z\"1"}});
        const TTargetSeries B = Metrics.AddTarget("b");
        TTargetStatistics Statistics(A, Metrics.Layout());
        for (int I = 0; I < 6; ++I) Statistics.RequestSent(true);
        Statistics.RequestSent(false);
        for (const uint32_t Rtt : {0u, 100u, 100u, 100u, 105u, 5000u})
            Statistics.ReplyCounted(TReplyKind::OnTime, Rtt);
        Statistics.ReplyCounted(TReplyKind::Duplicate, 7);
        Statistics.ReplyCounted(TReplyKind::Unknown, 0);
        Statistics.RequestLost();
        A->SetResolved(true);
        Kept = {A, B};
    }
    std::vector<TTargetSeries> Kept;
};

TEST_F(Scrape, ProtobufCarriesNativeAndClassicBucketsOfTheSameRoundTrips) {
    TExporterMetrics Metrics(Layout(TSeriesBudget::Full), "1");
    Feed(Metrics);
    const auto Families = Delimited(Whole(Metrics, TExpositionFormat::Protobuf));
    const pb::Metric* RoundTrip = Of(Families, "ravelto_round_trip_seconds", "a");
    ASSERT_NE(RoundTrip, nullptr);
    const pb::Histogram& H = RoundTrip->histogram();
    EXPECT_EQ(H.sample_count(), 6u);
    EXPECT_DOUBLE_EQ(H.sample_sum(), 5405e-6);
    EXPECT_EQ(H.schema(), 4);
    EXPECT_GT(H.zero_threshold(), 0);
    EXPECT_EQ(H.zero_count(), 1u);
    const std::map<int32_t, int64_t> Expected{{NativeBucketIndex(100, 4), 3},
                                              {NativeBucketIndex(105, 4), 1},
                                              {NativeBucketIndex(5000, 4), 1}};
    EXPECT_EQ(NativeBuckets(H), Expected);
    ASSERT_EQ(H.bucket_size(), 3);
    EXPECT_EQ(H.bucket(0).cumulative_count(), 4u);  // 0 and 100 µs at or below 0.1 ms
    EXPECT_EQ(H.bucket(1).cumulative_count(), 5u);
    EXPECT_EQ(H.bucket(2).cumulative_count(), 6u);
    // A target with no round trip yet still reads as native: its zero bucket is there.
    const pb::Metric* Empty = Of(Families, "ravelto_round_trip_seconds", "b");
    ASSERT_NE(Empty, nullptr);
    EXPECT_GT(Empty->histogram().zero_threshold(), 0);
    EXPECT_EQ(Empty->histogram().positive_span_size(), 0);

    const std::pair<const char*, double> Counters[] = {{"ravelto_requests_sent_total", 6},
                                                       {"ravelto_send_errors_total", 1},
                                                       {"ravelto_replies_unknown_total", 1},
                                                       {"ravelto_requests_lost_total", 1}};
    for (const auto& [Name, Value] : Counters) {
        const pb::Metric* Metric = Of(Families, Name, "a");
        ASSERT_NE(Metric, nullptr) << Name;
        EXPECT_EQ(Metric->counter().value(), Value) << Name;
    }
    const pb::Metric* Resolved = Of(Families, "ravelto_target_resolved", "a");
    ASSERT_NE(Resolved, nullptr);
    EXPECT_EQ(Resolved->gauge().value(), 1);
    // Labels as given, quote and all; every family once; the exporter's own too.
    std::map<std::string, int> Named;
    for (const pb::MetricFamily& Family : Families) ++Named[Family.name()];
    for (const auto& [Name, Count] : Named) EXPECT_EQ(Count, 1) << Name;
    EXPECT_EQ(Named.count("ravelto_build_info"), 1u);
    EXPECT_EQ(Named.count("process_cpu_seconds_total"), 1u);
    bool Zone = false;
    for (const pb::LabelPair& Label : RoundTrip->label())
        Zone = Zone || (Label.name() == "zone" && Label.value() == "z\"1");
    EXPECT_TRUE(Zone);
}

TEST_F(Scrape, TheLeanBudgetServesFewerSeriesAndNoClassicBucketsInProtobuf) {
    TExporterMetrics Metrics(Layout(TSeriesBudget::Lean), "1");
    Feed(Metrics);
    const auto Families = Delimited(Whole(Metrics, TExpositionFormat::Protobuf));
    std::vector<std::string> PerTarget;
    for (const pb::MetricFamily& Family : Families)
        if (Of({Family}, Family.name(), "a")) PerTarget.push_back(Family.name());
    EXPECT_EQ(PerTarget, (std::vector<std::string>{
                             "ravelto_requests_sent_total", "ravelto_requests_lost_total",
                             "ravelto_path_faults_total", "ravelto_round_trip_seconds"}));
    // Send errors, duplicates and unknown replies together.
    EXPECT_EQ(Of(Families, "ravelto_path_faults_total", "a")->counter().value(), 3);
    const pb::Histogram& H = Of(Families, "ravelto_round_trip_seconds", "a")->histogram();
    EXPECT_EQ(H.bucket_size(), 0);
    EXPECT_EQ(H.sample_count(), 6u);
    // In text, where there is no native histogram, the classic buckets stay.
    const std::string Text = Whole(Metrics, TExpositionFormat::Text);
    EXPECT_NE(Text.find("ravelto_round_trip_seconds_bucket{target=\"a\",zone=\"z\\\"1\",le="
                        "\"0.0001\"} 4\n"),
              std::string::npos)
        << Text;
    EXPECT_EQ(Text.find("ravelto_replies_total"), std::string::npos);
    EXPECT_EQ(Text.find("ravelto_target_resolved"), std::string::npos);
}

TEST_F(Scrape, WithoutNativeBucketsProtobufIsClassicAsPrometheusTellsThem) {
    TMetricsLayout Classic = Layout(TSeriesBudget::Full);
    Classic.Native = false;
    TExporterMetrics Metrics(Classic, "1");
    Feed(Metrics);
    const auto Families = Delimited(Whole(Metrics, TExpositionFormat::Protobuf));
    const pb::Histogram& H = Of(Families, "ravelto_round_trip_seconds", "a")->histogram();
    EXPECT_FALSE(H.has_schema());
    EXPECT_FALSE(H.has_zero_threshold());
    EXPECT_EQ(H.bucket_size(), 3);
}

TEST_F(Scrape, ALongScrapeComesInPiecesOfAboutTheChunkThatAddUpToTheWhole) {
    TExporterMetrics Metrics(DefaultBuckets(), "1");
    std::vector<TTargetSeries> Targets;
    for (int I = 0; I < 200; ++I) Targets.push_back(Metrics.AddTarget("t" + std::to_string(I)));
    std::string Whole;
    Metrics.WriteExposition(Whole);
    std::vector<size_t> Pieces;
    const auto Scrape = Metrics.Stream(TExpositionFormat::Text, 4096);
    std::string Joined;
    for (bool More = true; More;) {
        std::string Piece;
        More = Scrape->Next(Piece);
        Pieces.push_back(Piece.size());
        Joined += Piece;
        // A target removed while the scrape is on is still written whole.
        if (Pieces.size() == 3) Metrics.RemoveTarget(Targets[150]);
    }
    // The process's own figures move between scrapes; the targets' do not.
    const auto PathsOf = [](const std::string& Text) {
        return Text.substr(Text.find("# HELP ravelto_requests_sent_total"));
    };
    const std::string JoinedPaths = PathsOf(Joined), WholePaths = PathsOf(Whole);
    size_t Differs = 0;
    while (Differs < std::min(JoinedPaths.size(), WholePaths.size()) &&
           JoinedPaths[Differs] == WholePaths[Differs])
        ++Differs;
    EXPECT_EQ(Differs, WholePaths.size())
        << JoinedPaths.substr(Differs > 200 ? Differs - 200 : 0, 400) << "\n----\n"
        << WholePaths.substr(Differs > 200 ? Differs - 200 : 0, 400);
    EXPECT_EQ(JoinedPaths.size(), WholePaths.size());
    EXPECT_GT(Pieces.size(), Whole.size() / 8192);
    // A piece ends at a target's last line: never much more than the chunk.
    for (size_t I = 1; I + 1 < Pieces.size(); ++I) EXPECT_LT(Pieces[I], 4096u + 4096u) << I;
    std::string After;
    Metrics.WriteExposition(After);
    EXPECT_EQ(After.find("target=\"t150\""), std::string::npos);
    EXPECT_NE(After.find("target=\"t199\""), std::string::npos);
}

TEST(Negotiation, ProtobufWhenTheScraperPrefersItAndGzipWhenItTakesIt) {
    const std::pair<const char*, bool> Accepts[] = {
        // Prometheus with native histograms on, and without.
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
         true},
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
         "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         false},
        {"", false},
        {"*/*", false},
        {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
         "encoding=delimited",
         true},
        {"APPLICATION/VND.GOOGLE.PROTOBUF;PROTO=\"io.prometheus.client.MetricFamily\";"
         "ENCODING=delimited",
         true},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=text",
         false},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited;q=0",
         false},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited;q=0.5,text/plain",
         false},
        {"application/vnd.google.protobuf;encoding=delimited", false},
    };
    for (const auto& [Accept, Protobuf] : Accepts)
        EXPECT_EQ(PrefersProtobuf(Accept), Protobuf) << Accept;
    const std::pair<const char*, bool> Encodings[] = {
        {"gzip", true},           {"gzip;q=0", false}, {"deflate, gzip;q=1.0, *;q=0.5", true},
        {"identity", false},      {"*", true},         {"", false},
        {"br;q=1, *;q=0", false}, {"GZIP", true},      {"x-gzip", true},
    };
    for (const auto& [Encoding, Gzip] : Encodings)
        EXPECT_EQ(AcceptsGzip(Encoding), Gzip) << Encoding;
}

}  // namespace
}  // namespace ravelto
