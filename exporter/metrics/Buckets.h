// SPDX-License-Identifier: MIT
// Histogram bounds as decimals. A bound is the double nearest to a short
// decimal, so that the exposition's shortest-form printing gives that decimal
// back (8e-05, not 8.000000000000001e-05) and a selector on le="8e-05" matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravelto {

// Log-spaced, 1-1.4-2-2.8-4-5.6-8 a decade from 20 µs to 4 s, each from its
// exact decimal.
std::vector<double> DefaultBuckets();

// Comma-separated upper bounds in seconds, increasing and above 0, each by
// the rule for every number: decimal digits with an optional fraction
// (0.00064), no sign, blank, hexadecimal or exponent. False with Error set.
bool ParseBuckets(std::string_view Text, std::vector<double>& Buckets, std::string& Error);

}  // namespace ravelto
