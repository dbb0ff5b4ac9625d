// SPDX-License-Identifier: MIT
#include "SysUtils.h"

#include <charconv>

namespace ravelto {

// Converts between decimal text and integers, refusing text whose value does not fit.
std::optional<int32_t> StrToInt(std::string_view S) {
    size_t i = 0;
    while (i < S.size() && S[i] == ' ') ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
        negative = S[i] == '-';
        ++i;
    }
    if (i == S.size()) return std::nullopt;
    // The negative side reaches one further: -2147483648 passes, 2147483648 fails. Checking after
    // each digit also keeps value far from 64-bit overflow, however long the text.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    for (; i < S.size(); ++i) {
        const char c = S[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::string IntToStr(int64_t Value) {
    // The longest result, a sign and 19 digits, fits.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, Value);
    return std::string(text, result.ptr);
}

}  // namespace ravelto
