// SPDX-License-Identifier: MIT
#include "Numbers.h"

#include <algorithm>
#include <charconv>

namespace ravelto {

// Reads numbers in two steps: AllDigits admits plain decimal digits alone, then std::from_chars
// converts the text and has to consume it to the end. A refusal at either step gives an empty
// optional, and PortNumber goes through WholeNumber.
bool AllDigits(std::string_view Text) {
    return !Text.empty() &&
           std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; });
}

std::optional<uint64_t> WholeNumber(std::string_view Text, uint64_t Least, uint64_t Most) {
    if (!AllDigits(Text)) return std::nullopt;
    uint64_t Value = 0;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    // Digits alone can still be too large: "18446744073709551616" is 2^64, so from_chars reports
    // an error for it.
    if (Error != std::errc() || End != Text.data() + Text.size())
        return std::nullopt;  // out of range
    if (Value < Least || Value > Most) return std::nullopt;
    return Value;
}

std::optional<uint16_t> PortNumber(std::string_view Text) {
    const auto Value = WholeNumber(Text, 0, 65535);
    if (!Value) return std::nullopt;
    return static_cast<uint16_t>(*Value);
}

std::optional<double> DecimalNumber(std::string_view Text) {
    // With no point, Point is npos and substr(0, npos) is the whole text; "2." leaves an empty
    // fraction, which AllDigits refuses.
    const size_t Point = Text.find('.');
    if (!AllDigits(Text.substr(0, Point)) ||
        (Point != std::string_view::npos && !AllDigits(Text.substr(Point + 1))))
        return std::nullopt;
    double Value = 0;
    const auto [End, Error] =
        std::from_chars(Text.data(), Text.data() + Text.size(), Value, std::chars_format::fixed);
    if (Error != std::errc() || End != Text.data() + Text.size()) return std::nullopt;
    return Value;
}

}  // namespace ravelto
