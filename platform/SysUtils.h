// SPDX-License-Identifier: MIT
// Text conversions, locale-independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravelto {

// Leading blanks, an optional sign, decimal digits, within the signed 32-bit
// range; anything else (empty text, trailing blanks, other characters) fails.
std::optional<int32_t> StrToInt(std::string_view S);

std::string IntToStr(int64_t Value);

}  // namespace ravelto
