// SPDX-License-Identifier: MIT
// What a scraper's Accept and Accept-Encoding headers ask of /metrics.
#pragma once

#include <string_view>

namespace ravelto {

// The protobuf exposition, delimited MetricFamily messages, as Prometheus
// asks for it to read native histograms.
constexpr const char* ProtobufContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";
constexpr const char* TextContentType = "text/plain; version=0.0.4; charset=utf-8";

// True when Accept lists the delimited protobuf exposition with a quality
// above 0 and at least that of any text it takes (text/plain, text/*, */*).
// Everything else, no Accept at all included, gets the text format.
bool PrefersProtobuf(std::string_view Accept);
// True when Accept-Encoding takes gzip (or *) with a quality above 0.
bool AcceptsGzip(std::string_view AcceptEncoding);

}  // namespace ravelto
