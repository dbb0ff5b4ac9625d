// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>

#include "probe/Numbers.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

TEST(NumbersTest, WholeNumbersAreDecimalDigitsWithinTheirRange) {
    // The upper bound is inclusive, so the largest 64-bit value is accepted; one more no longer
    // fits and gives no value.
    EXPECT_EQ(WholeNumber("18446744073709551615", 1, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(WholeNumber("18446744073709551616", 1, UINT64_MAX), std::nullopt);
    // Leading zeros are free: 24 digits are more than a 64-bit number can need, yet the value is
    // only 7.
    EXPECT_EQ(WholeNumber("000000000000000000000007", 1, 9), 7u);
    // The last text, "0", is well formed and fails only because the range starts at 1; the others
    // fail by their form.
    for (const char* Text : {"", " 5", "5 ", "+5", "-5", "0x10", "1e3", "5.0", "0"})
        EXPECT_EQ(WholeNumber(Text, 1, 100), std::nullopt) << Quoted(Text);
    EXPECT_EQ(PortNumber("0000065535"), 65535);
    EXPECT_EQ(PortNumber("65536"), std::nullopt);
}

TEST(NumbersTest, DecimalNumbersHaveDigitsOnBothSidesOfAPointAndNothingElse) {
    const struct {
        const char* Text;
        std::optional<double> Value;
    } Cases[] = {
        {"2", 2.0},
        {"0.5", 0.5},
        {"002.250", 2.25},
        {"0", 0.0},
        {"60", 60.0},
        {"0.001", 0.001},
        {"2.", std::nullopt},
        {".5", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"+2", std::nullopt},
        {"-2", std::nullopt},
        {"0x2", std::nullopt},
        {"2e0", std::nullopt},
        {"1e-300", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1,5", std::nullopt},
    };
    // Compared exactly, so "0.001" must give the same double as the literal. Exponents, signs, inf
    // and nan are refused although strtod would read them.
    for (const auto& Case : Cases)
        EXPECT_EQ(DecimalNumber(Case.Text), Case.Value) << Quoted(Case.Text);
}

}  // namespace
}  // namespace ravelto
