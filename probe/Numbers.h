// SPDX-License-Identifier: MIT
// Every number a user gives either program, by one rule: decimal digits and
// nothing else (no sign, blank, hexadecimal or exponent), so that both read
// the same text as the same number or refuse it alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ravelto {

// At least one decimal digit and nothing else.
bool AllDigits(std::string_view Text);
// Decimal digits, from Least to Most.
std::optional<uint64_t> WholeNumber(std::string_view Text, uint64_t Least, uint64_t Most);
// A port: a whole number from 0 to 65535.
std::optional<uint16_t> PortNumber(std::string_view Text);
// Decimal digits with an optional fraction of digits after one point ("2",
// "0.5"; not "2.", ".5" or "2e0"); the caller checks the range.
std::optional<double> DecimalNumber(std::string_view Text);

}  // namespace ravelto
