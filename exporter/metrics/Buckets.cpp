// SPDX-License-Identifier: MIT
#include "Buckets.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "probe/Numbers.h"
#include "probe/Quoting.h"

namespace ravelto {

std::vector<double> DefaultBuckets() {
    std::vector<double> Buckets;
    // 1, 1.4, 2, 2.8, 4, 5.6, 8 a decade (about the square root of 2 apart),
    // from 20 µs to 4 s, each written out as the decimal it is. The median a
    // classic histogram reads is interpolated within its bucket: at most
    // about a fifth of a bucket this wide off, where doubling was half.
    static const int Steps[] = {10, 14, 20, 28, 40, 56, 80};
    for (int Exponent = -7; Exponent <= -1; ++Exponent)
        for (const int Step : Steps) {
            const std::string Text = std::to_string(Step) + "e" + std::to_string(Exponent);
            double Bound = 0;
            std::from_chars(Text.data(), Text.data() + Text.size(), Bound);
            if (Bound >= 2e-05 - 1e-12 && Bound <= 4 + 1e-9) Buckets.push_back(Bound);
        }
    return Buckets;
}

namespace {

// A bound as the exposition writes one: decimal digits, and an exponent where
// that is shorter ("8e-05"), so that an le text can be given back as it reads.
std::optional<double> BoundValue(std::string_view Text) {
    const size_t E = Text.find_first_of("eE");
    if (E == std::string_view::npos) return DecimalNumber(Text);
    std::string_view Exponent = Text.substr(E + 1);
    if (!Exponent.empty() && (Exponent.front() == '-' || Exponent.front() == '+'))
        Exponent.remove_prefix(1);
    if (!DecimalNumber(Text.substr(0, E)) || Exponent.empty() ||
        Exponent.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    double Value = 0;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value,
                                              std::chars_format::scientific);
    if (Error != std::errc() || End != Text.data() + Text.size()) return std::nullopt;
    return Value;
}

}  // namespace

bool ParseBuckets(std::string_view Text, std::vector<double>& Buckets, std::string& Error) {
    Buckets.clear();
    size_t Start = 0;
    for (;;) {
        const size_t Comma = Text.find(',', Start);
        const std::string_view Item =
            Text.substr(Start, Comma == std::string_view::npos ? Comma : Comma - Start);
        const auto Value = BoundValue(Item);
        if (!Value || !std::isfinite(*Value) || !(*Value > 0)) {
            Error = Item.empty() ? "buckets " + Quoted(Text) + " are not a list of seconds"
                                 : "bucket " + Quoted(Item) +
                                       " is not a number of seconds above 0 in decimal digits";
            return false;
        }
        if (!Buckets.empty() && *Value <= Buckets.back()) {
            Error = "buckets must increase, and " + std::string(Item) + " does not";
            return false;
        }
        Buckets.push_back(*Value);
        if (Comma == std::string_view::npos) return true;
        Start = Comma + 1;
    }
}

}  // namespace ravelto
