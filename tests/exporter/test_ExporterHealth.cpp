// SPDX-License-Identifier: MIT
// The exporter's metrics of itself: bucket bounds as decimals, the process's
// own figures from /proc, the reload gauges and the send delay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exporter/metrics/Buckets.h"
#include "exporter/metrics/ExporterMetrics.h"
#include "exporter/metrics/Exposition.h"
#include "exporter/metrics/ProcessMetrics.h"

namespace ravelto {
namespace {

std::string Exposition(const TExporterMetrics& Metrics) {
    std::string Body;
    Metrics.WriteExposition(Body);
    return Body;
}

// The le texts of one histogram series, in the order served.
std::vector<std::string> BoundTexts(const std::string& Text, const std::string& Series) {
    std::vector<std::string> Bounds;
    const std::string Start = Series + "_bucket{";
    for (size_t At = Text.find(Start); At != std::string::npos; At = Text.find(Start, At + 1)) {
        const size_t Le = Text.find("le=\"", At);
        Bounds.push_back(Text.substr(Le + 4, Text.find('"', Le + 4) - Le - 4));
    }
    return Bounds;
}

// name -> value of the unlabelled samples of a collection.
std::map<std::string, double> Plain(const std::vector<prometheus::MetricFamily>& Families) {
    std::map<std::string, double> Values;
    for (const prometheus::MetricFamily& Family : Families)
        for (const prometheus::ClientMetric& Metric : Family.metric)
            if (Metric.label.empty())
                Values[Family.name] = Family.type == prometheus::MetricType::Counter
                                          ? Metric.counter.value
                                          : Metric.gauge.value;
    return Values;
}

double Now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

TEST(Buckets, TheDefaultBoundsPrintAsTheirDecimals) {
    TExporterMetrics Metrics(DefaultBuckets(), "1");
    Metrics.AddTarget("t");
    const std::vector<std::string> Expected{
        "2e-05",   "2.8e-05", "4e-05",   "5.6e-05", "8e-05", "0.0001", "0.00014", "0.0002",
        "0.00028", "0.0004",  "0.00056", "0.0008",  "0.001", "0.0014", "0.002",   "0.0028",
        "0.004",   "0.0056",  "0.008",   "0.01",    "0.014", "0.02",   "0.028",   "0.04",
        "0.056",   "0.08",    "0.1",     "0.14",    "0.2",   "0.28",   "0.4",     "0.56",
        "0.8",     "1",       "1.4",     "2",       "2.8",   "4",      "+Inf"};
    EXPECT_EQ(BoundTexts(Exposition(Metrics), "ravelto_round_trip_seconds"), Expected);
}

TEST(Buckets, GivenBoundsAreTakenAsWrittenAndPrintSo) {
    struct TCase {
        const char* Text;
        std::vector<std::string> Printed;  // without +Inf
    };
    const TCase Cases[] = {
        {"0.00008,0.00064,0.1", {"8e-05", "0.00064", "0.1"}},
        {"0.00008,0.00064,1,2.5", {"8e-05", "0.00064", "1", "2.5"}},
        {"0.3", {"0.3"}},
        // 0.1 + 0.2 is not 0.3 in a double; the text is.
        {"0.1,0.2,0.3,0.6,1.2", {"0.1", "0.2", "0.3", "0.6", "1.2"}},
        {"0.000005,0.000010,00.5,7.000", {"5e-06", "1e-05", "0.5", "7"}},
        // What the exposition prints reads back as itself.
        {"8e-05,6.4E-4,1e+00,2.5e1", {"8e-05", "0.00064", "1", "25"}},
        {"5e-06,1e-05,0.00064", {"5e-06", "1e-05", "0.00064"}},
    };
    for (const TCase& Case : Cases) {
        std::vector<double> Bounds;
        std::string Error;
        ASSERT_TRUE(ParseBuckets(Case.Text, Bounds, Error)) << Case.Text << ": " << Error;
        TExporterMetrics Metrics(Bounds, "1");
        Metrics.AddTarget("t");
        std::vector<std::string> Printed = Case.Printed;
        Printed.push_back("+Inf");
        EXPECT_EQ(BoundTexts(Exposition(Metrics), "ravelto_round_trip_seconds"), Printed)
            << Case.Text;
    }
}

TEST(Buckets, RefusesWhatIsNotAnIncreasingListOfNumbersAboveZero) {
    struct TCase {
        const char* Text;
        const char* Said;
    };
    const TCase Cases[] = {
        {"", "are not a list"},
        {"0.1,", "are not a list"},
        {",0.1", "are not a list"},
        {"0.1,,0.2", "are not a list"},
        {"0.1,0.01", "must increase, and 0.01"},
        {"0.1,0.1", "must increase"},
        {"0", "\"0\" is not a number of seconds above 0"},
        {"0.000", "above 0"},
        {"1e-5.5", "\"1e-5.5\""},
        {"e5", "\"e5\""},
        {"1e--5", "\"1e--5\""},
        {"1e5e5", "\"1e5e5\""},
        {"-0.1", "\"-0.1\""},
        {"+0.1", "\"+0.1\""},
        {" 0.1", "\" 0.1\""},
        {"0.1 ", "\"0.1 \""},
        {".5", "\".5\""},
        {"5.", "\"5.\""},
        {"1e", "\"1e\""},
        {"1e+", "\"1e+\""},
        {"0x10", "\"0x10\""},
        {"inf", "\"inf\""},
        {"nan", "\"nan\""},
        {"1e400", "\"1e400\""},
        {"1e-400", "\"1e-400\""},
        {"1,2;3", "\"2;3\""},
    };
    for (const TCase& Case : Cases) {
        std::vector<double> Bounds{42};
        std::string Error;
        EXPECT_FALSE(ParseBuckets(Case.Text, Bounds, Error)) << Case.Text;
        EXPECT_NE(Error.find(Case.Said), std::string::npos) << Case.Text << ": " << Error;
    }
}

TEST(Exposition, EveryNumberIsItsShortestTextThatReadsBack) {
    struct TCase {
        double Value;
        const char* Text;
    };
    const TCase Cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {8e-05, "8e-05"},
        {0.00064, "0.00064"},
        {5e-324, "5e-324"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {100000, "100000"},
        {1234567, "1.234567e+06"},
        {1e21, "1e+21"},
        {123456789.0, "1.23456789e+08"},
        {-2.5, "-2.5"},
        {0, "0"},
        {INFINITY, "+Inf"},
        {-INFINITY, "-Inf"},
        {NAN, "NaN"},
    };
    for (const TCase& Case : Cases) {
        std::string Text = "x";
        AppendNumber(Text, Case.Value);
        EXPECT_EQ(Text, std::string("x") + Case.Text);
        if (!std::isfinite(Case.Value)) continue;
        double Read = NAN;
        std::from_chars(Text.data() + 1, Text.data() + Text.size(), Read);
        EXPECT_EQ(Read, Case.Value) << Text;
    }
}

TEST(Exposition, EscapesLabelsAndHelpAndWritesEachKindOfFamily) {
    using prometheus::MetricType;
    prometheus::ClientMetric Labelled;
    Labelled.label = {{"target", "a\"b\\c\nd"}, {"kind", "ok"}};
    Labelled.counter.value = 3;
    prometheus::ClientMetric Plain;
    Plain.gauge.value = 0.5;
    prometheus::ClientMetric Histogram;
    Histogram.label = {{"target", "t"}};
    Histogram.histogram.sample_count = 4;
    Histogram.histogram.sample_sum = 0.25;
    Histogram.histogram.bucket = {{1, 8e-05}, {3, 0.00064}};
    prometheus::ClientMetric Summary;
    Summary.summary.sample_count = 2;
    Summary.summary.sample_sum = 1.5;
    Summary.summary.quantile = {{0.5, 0.75}};
    const std::vector<prometheus::MetricFamily> Families{
        {"c_total", "Counts \\ things\nover lines", MetricType::Counter, {Labelled}},
        {"g", "A gauge", MetricType::Gauge, {Plain}},
        {"empty", "Has no series and is left out", MetricType::Gauge, {}},
        {"h", "A histogram", MetricType::Histogram, {Histogram}},
        {"s", "A summary", MetricType::Summary, {Summary}},
    };
    std::string Text = "kept\n";
    AppendExposition(Text, Families);
    EXPECT_EQ(Text,
              "kept\n"
              "# HELP c_total Counts \\\\ things\\nover lines\n"
              "# TYPE c_total counter\n"
              "c_total{target=\"a\\\"b\\\\c\\nd\",kind=\"ok\"} 3\n"
              "# HELP g A gauge\n"
              "# TYPE g gauge\n"
              "g 0.5\n"
              "# HELP h A histogram\n"
              "# TYPE h histogram\n"
              "h_bucket{target=\"t\",le=\"8e-05\"} 1\n"
              "h_bucket{target=\"t\",le=\"0.00064\"} 3\n"
              "h_bucket{target=\"t\",le=\"+Inf\"} 4\n"
              "h_sum{target=\"t\"} 0.25\n"
              "h_count{target=\"t\"} 4\n"
              "# HELP s A summary\n"
              "# TYPE s summary\n"
              "s{quantile=\"0.5\"} 0.75\n"
              "s_sum 1.5\n"
              "s_count 2\n");
}

TEST(ProcessStat, ReadsTheFieldsAfterTheLastParenthesis) {
    // Fields 14, 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss).
    const std::string Tail =
        " S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 18 333 444444 555 19 20 21\n";
    struct TCase {
        std::string Text;
        std::optional<TProcessStat> Expected;
    };
    const TCase Cases[] = {
        {"42 (ravelto-exporter)" + Tail, TProcessStat{111, 222, 333, 444444, 555}},
        {"42 (a) (b) c)" + Tail, TProcessStat{111, 222, 333, 444444, 555}},
        {"42 ( )" + Tail, TProcessStat{111, 222, 333, 444444, 555}},
        {"42 ravelto" + Tail, std::nullopt},
        {"42 (ravelto) S 1 2 3", std::nullopt},
        {"42 (ravelto) S 1 2 3 4 5 6 7 8 9 10 x 222 13 14 15 16 17 18 333 444444 555",
         std::nullopt},
        {"42 (ravelto) S 1 2 3 4 5 6 7 8 9 10 -1 222 13 14 15 16 17 18 333 444444 555",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const TCase& Case : Cases) {
        const auto Stat = ParseProcessStat(Case.Text);
        ASSERT_EQ(Stat.has_value(), Case.Expected.has_value()) << Case.Text;
        if (!Stat) continue;
        EXPECT_EQ(Stat->UserTicks, Case.Expected->UserTicks) << Case.Text;
        EXPECT_EQ(Stat->SystemTicks, Case.Expected->SystemTicks) << Case.Text;
        EXPECT_EQ(Stat->StartTicks, Case.Expected->StartTicks) << Case.Text;
        EXPECT_EQ(Stat->VirtualBytes, Case.Expected->VirtualBytes) << Case.Text;
        EXPECT_EQ(Stat->ResidentPages, Case.Expected->ResidentPages) << Case.Text;
    }
    EXPECT_EQ(ParseBootTime("cpu 1 2 3\nbtime 1766660000\nprocesses 9\n"), 1766660000u);
    EXPECT_EQ(ParseBootTime("cpu 1 2 3\nbtime 1766660000"), 1766660000u);
    EXPECT_EQ(ParseBootTime("cpu 1 2 3\nxbtime 5\n"), std::nullopt);
    EXPECT_EQ(ParseBootTime("btime x\n"), std::nullopt);
}

TEST(ProcessMetrics, TellTheTruthAboutThisProcess) {
    TProcessMetrics Process;
    auto Before = Plain(Process.Collect());
    for (const char* Name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_start_time_seconds",
                             "process_open_fds", "process_max_fds"})
        ASSERT_EQ(Before.count(Name), 1u) << Name;
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    const int Third = open("/dev/null", O_RDONLY);
    ASSERT_GE(Third, 0);
    // Some CPU and some memory touched, so that both grow.
    std::vector<char> Touched(64 << 20, 1);
    volatile uint64_t Sum = 0;
    for (int Round = 0; Round < 4; ++Round)
        for (size_t At = 0; At < Touched.size(); At += 64) Sum = Sum + Touched[At] + Round;
    auto After = Plain(Process.Collect());
    close(Pipe[0]);
    close(Pipe[1]);
    close(Third);
    EXPECT_EQ(After["process_open_fds"], Before["process_open_fds"] + 3);
    EXPECT_EQ(Plain(Process.Collect())["process_open_fds"], Before["process_open_fds"]);
    EXPECT_GE(After["process_resident_memory_bytes"],
              Before["process_resident_memory_bytes"] + (60 << 20));
    EXPECT_GE(After["process_virtual_memory_bytes"], After["process_resident_memory_bytes"]);
    EXPECT_GT(After["process_cpu_seconds_total"], 0);
    EXPECT_GE(After["process_cpu_seconds_total"], Before["process_cpu_seconds_total"]);
    rlimit Limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Limit), 0);
    EXPECT_EQ(After["process_max_fds"], static_cast<double>(Limit.rlim_cur));
    // Started within this test program's run, which is not long ago.
    EXPECT_LE(After["process_start_time_seconds"], Now() + 1);
    EXPECT_GT(After["process_start_time_seconds"], Now() - 600);
}

TEST(ExporterMetrics, ServesTheProcessMetricsBuildInfoAndReloadGauges) {
    TExporterMetrics Metrics(DefaultBuckets(), "9.8.7");
    const auto Served = Metrics.Registry()->Collect();
    auto Values = Plain(Served);
    EXPECT_EQ(Values.count("process_resident_memory_bytes"), 1u);
    bool BuildInfo = false;
    for (const auto& Family : Served) {
        if (Family.name != "ravelto_build_info") continue;
        ASSERT_EQ(Family.metric.size(), 1u);
        std::map<std::string, std::string> Labels;
        for (const auto& Label : Family.metric[0].label) Labels[Label.name] = Label.value;
        EXPECT_EQ(Labels["version"], "9.8.7");
        EXPECT_EQ(Labels["revision"], RAVELTO_REVISION);
        EXPECT_EQ(Family.metric[0].gauge.value, 1);
        BuildInfo = true;
    }
    EXPECT_TRUE(BuildInfo);

    const char* const Successful = "ravelto_exporter_config_last_reload_successful";
    const char* const When = "ravelto_exporter_config_last_reload_success_timestamp_seconds";
    Metrics.TargetsReloaded(true);
    Values = Plain(Metrics.Registry()->Collect());
    EXPECT_EQ(Values[Successful], 1);
    EXPECT_NEAR(Values[When], Now(), 5);
    const double FirstSuccess = Values[When];
    // A failure keeps the time of the last success.
    Metrics.TargetsReloaded(false);
    Values = Plain(Metrics.Registry()->Collect());
    EXPECT_EQ(Values[Successful], 0);
    EXPECT_EQ(Values[When], FirstSuccess);
    usleep(20'000);
    Metrics.TargetsReloaded(true);
    Values = Plain(Metrics.Registry()->Collect());
    EXPECT_EQ(Values[Successful], 1);
    EXPECT_GT(Values[When], FirstSuccess);
}

TEST(ExporterMetrics, SendDelayCountsEachRequestInItsBucketAndEarlyOnesAsZero) {
    TExporterMetrics Metrics(DefaultBuckets(), "1");
    struct TCase {
        int64_t LateNs;
        const char* Bucket;  // the lowest bound it counts under
    };
    const TCase Cases[] = {
        {-4'000'000, "1e-05"}, {0, "1e-05"},         {10'000, "1e-05"},    {10'001, "2.5e-05"},
        {700'000, "0.001"},    {30'000'000, "0.05"}, {1'000'000'000, "1"}, {2'500'000'000, "+Inf"},
    };
    double Sum = 0;
    for (const TCase& Case : Cases) {
        Metrics.RequestLeft(Case.LateNs);
        Sum += static_cast<double>(std::max<int64_t>(Case.LateNs, 0)) * 1e-9;
    }
    const std::string Text = Exposition(Metrics);
    const auto Line = [&Text](const std::string& Start) {
        const size_t At = Text.find(Start);
        return At == std::string::npos ? std::string() : Text.substr(At, Text.find('\n', At) - At);
    };
    EXPECT_EQ(Line("ravelto_request_send_delay_seconds_count"),
              "ravelto_request_send_delay_seconds_count " + std::to_string(std::size(Cases)));
    const std::string SumLine = Line("ravelto_request_send_delay_seconds_sum ");
    ASSERT_FALSE(SumLine.empty()) << Text;
    EXPECT_NEAR(std::stod(SumLine.substr(SumLine.rfind(' ') + 1)), Sum, 1e-9);
    // Cumulative: each case counts under its own bound and every one above.
    const auto Bounds = BoundTexts(Text, "ravelto_request_send_delay_seconds");
    ASSERT_EQ(Bounds.size(), 17u);
    for (size_t Index = 0; Index < Bounds.size(); ++Index) {
        size_t Expected = 0;
        for (const TCase& Case : Cases) {
            const auto Own = std::find(Bounds.begin(), Bounds.end(), Case.Bucket);
            ASSERT_NE(Own, Bounds.end()) << Case.Bucket;
            if (static_cast<size_t>(Own - Bounds.begin()) <= Index) ++Expected;
        }
        EXPECT_EQ(Line("ravelto_request_send_delay_seconds_bucket{le=\"" + Bounds[Index] + "\"}"),
                  "ravelto_request_send_delay_seconds_bucket{le=\"" + Bounds[Index] + "\"} " +
                      std::to_string(Expected));
    }
}

}  // namespace
}  // namespace ravelto
