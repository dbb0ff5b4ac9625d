// SPDX-License-Identifier: MIT
#include "Exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace ravelto {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

void AppendUnsigned(std::string& Out, uint64_t Value) {
    char Text[24];
    const auto End = std::to_chars(Text, Text + sizeof Text, Value).ptr;
    Out.append(Text, End);
}

// HELP escapes backslash and line feed; a label value the double quote too.
void AppendEscaped(std::string& Out, const std::string& Text, bool Quote) {
    for (const char C : Text) {
        if (C == '\\')
            Out += "\\\\";
        else if (C == '\n')
            Out += "\\n";
        else if (Quote && C == '"')
            Out += "\\\"";
        else
            Out += C;
    }
}

const char* TypeName(MetricType Type) {
    switch (Type) {
        case MetricType::Counter:
            return "counter";
        case MetricType::Gauge:
            return "gauge";
        case MetricType::Summary:
            return "summary";
        case MetricType::Histogram:
            return "histogram";
        default:
            return "untyped";
    }
}

// NAME{labels[,EXTRA="..."]} — the braces left out when there are none.
void AppendSeries(std::string& Out, const std::string& Name, const char* Suffix,
                  const ClientMetric& Metric, const char* Extra = nullptr, double ExtraValue = 0) {
    Out += Name;
    Out += Suffix;
    if (Metric.label.empty() && Extra == nullptr) return;
    Out += '{';
    bool First = true;
    for (const ClientMetric::Label& Label : Metric.label) {
        if (!First) Out += ',';
        First = false;
        Out += Label.name;
        Out += "=\"";
        AppendEscaped(Out, Label.value, true);
        Out += '"';
    }
    if (Extra != nullptr) {
        if (!First) Out += ',';
        Out += Extra;
        Out += "=\"";
        AppendNumber(Out, ExtraValue);
        Out += '"';
    }
    Out += '}';
}

void AppendSample(std::string& Out, const std::string& Name, const char* Suffix,
                  const ClientMetric& Metric, double Value) {
    AppendSeries(Out, Name, Suffix, Metric);
    Out += ' ';
    AppendNumber(Out, Value);
    Out += '\n';
}

void AppendCount(std::string& Out, const std::string& Name, const char* Suffix,
                 const ClientMetric& Metric, uint64_t Count, const char* Extra = nullptr,
                 double ExtraValue = 0) {
    AppendSeries(Out, Name, Suffix, Metric, Extra, ExtraValue);
    Out += ' ';
    AppendUnsigned(Out, Count);
    Out += '\n';
}

}  // namespace

void AppendNumber(std::string& Out, double Value) {
    if (std::isnan(Value)) {
        Out += "NaN";
        return;
    }
    if (std::isinf(Value)) {
        Out += Value < 0 ? "-Inf" : "+Inf";
        return;
    }
    // The shortest digits that read back, laid out as Go's %g does for them
    // (the format Prometheus and its clients write): an exponent below -4 or
    // from 6 on is written out, anything else is plain.
    char Text[40];
    const auto Scientific =
        std::to_chars(Text, Text + sizeof Text, Value, std::chars_format::scientific);
    const char* const E = std::find(Text, Scientific.ptr, 'e');
    int Exponent = 0;
    std::from_chars(E + (E[1] == '+' ? 2 : 1), Scientific.ptr, Exponent);
    if (Exponent < -4 || Exponent >= 6) {
        Out.append(Text, Scientific.ptr);
        return;
    }
    const auto Fixed = std::to_chars(Text, Text + sizeof Text, Value, std::chars_format::fixed);
    Out.append(Text, Fixed.ptr);
}

void AppendExposition(std::string& Out, const std::vector<MetricFamily>& Families) {
    for (const MetricFamily& Family : Families) {
        if (Family.metric.empty()) continue;
        Out += "# HELP ";
        Out += Family.name;
        Out += ' ';
        AppendEscaped(Out, Family.help, false);
        Out += "\n# TYPE ";
        Out += Family.name;
        Out += ' ';
        Out += TypeName(Family.type);
        Out += '\n';
        for (const ClientMetric& Metric : Family.metric) {
            switch (Family.type) {
                case MetricType::Counter:
                    AppendSample(Out, Family.name, "", Metric, Metric.counter.value);
                    break;
                case MetricType::Gauge:
                    AppendSample(Out, Family.name, "", Metric, Metric.gauge.value);
                    break;
                case MetricType::Summary:
                    for (const auto& Quantile : Metric.summary.quantile) {
                        AppendSeries(Out, Family.name, "", Metric, "quantile", Quantile.quantile);
                        Out += ' ';
                        AppendNumber(Out, Quantile.value);
                        Out += '\n';
                    }
                    AppendSample(Out, Family.name, "_sum", Metric, Metric.summary.sample_sum);
                    AppendCount(Out, Family.name, "_count", Metric, Metric.summary.sample_count);
                    break;
                case MetricType::Histogram: {
                    bool Infinite = false;
                    for (const auto& Bucket : Metric.histogram.bucket) {
                        AppendCount(Out, Family.name, "_bucket", Metric, Bucket.cumulative_count,
                                    "le", Bucket.upper_bound);
                        Infinite = Infinite || std::isinf(Bucket.upper_bound);
                    }
                    if (!Infinite)
                        AppendCount(Out, Family.name, "_bucket", Metric,
                                    Metric.histogram.sample_count, "le", INFINITY);
                    AppendSample(Out, Family.name, "_sum", Metric, Metric.histogram.sample_sum);
                    AppendCount(Out, Family.name, "_count", Metric, Metric.histogram.sample_count);
                    break;
                }
                default:
                    AppendSample(Out, Family.name, "", Metric, Metric.untyped.value);
            }
        }
    }
}

}  // namespace ravelto
