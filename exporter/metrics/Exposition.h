// SPDX-License-Identifier: MIT
// Prometheus's text format (0.0.4) written into a string. prometheus-cpp's own
// serializer prints every number with 16 significant digits, so a bound of
// 8e-05 comes out as 8.000000000000001e-05 and a selector on le="8e-05"
// matches nothing; here each number is its shortest text that reads back as
// the same double. No iostreams: a scrape of many targets appends into one
// buffer that the caller keeps.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace ravelto {

void AppendExposition(std::string& Out, const std::vector<prometheus::MetricFamily>& Families);

// The shortest text of a number that reads back as the same double, written
// as Prometheus's own clients write it (1e-05, 0.0001, 1.234567e+06); NaN,
// +Inf and -Inf as they write them.
void AppendNumber(std::string& Out, double Value);

}  // namespace ravelto
