// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QLocale>
#include <string>

#include "app/UnitGUI.h"

namespace ravelto {
namespace {

// Checks the text that RoundTripText builds for a round trip time given in microseconds. Each case
// pairs a value and a locale with the exact text expected, and the one test body runs once for
// each case in the list. The number has three decimals, takes the locale's decimal separator but
// no group separators, and is padded with blanks on the left to eight characters: 1234 gives "
// 1.234" in the C locale and "   1,234" in German. Longer numbers are never cut, so 10000000 gives
// the nine characters of "10000.000".
struct TRoundTripCase {
    uint32_t Microseconds;
    QLocale::Language Language;
    QLocale::Territory Territory;
    const char* Expected;
};

class RoundTripTextTest : public testing::TestWithParam<TRoundTripCase> {};

TEST_P(RoundTripTextTest, FormatsMillisecondsWithThreeDecimals) {
    const TRoundTripCase& Case = GetParam();
    const QLocale Locale(Case.Language, Case.Territory);
    EXPECT_EQ(RoundTripText(Case.Microseconds, Locale).toStdString(), Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    ValuesAndLocales, RoundTripTextTest,
    testing::Values(
        // No reply yet: three leading blanks.
        TRoundTripCase{0, QLocale::C, QLocale::AnyTerritory, "   0.000 milliseconds"},
        TRoundTripCase{1, QLocale::C, QLocale::AnyTerritory, "   0.001 milliseconds"},
        TRoundTripCase{999, QLocale::C, QLocale::AnyTerritory, "   0.999 milliseconds"},
        TRoundTripCase{1234, QLocale::C, QLocale::AnyTerritory, "   1.234 milliseconds"},
        // Exactly eight characters, then the first value that needs nine.
        TRoundTripCase{9999999, QLocale::C, QLocale::AnyTerritory, "9999.999 milliseconds"},
        TRoundTripCase{10000000, QLocale::C, QLocale::AnyTerritory, "10000.000 milliseconds"},
        TRoundTripCase{4294967295u, QLocale::C, QLocale::AnyTerritory, "4294967.295 milliseconds"},
        TRoundTripCase{1234, QLocale::English, QLocale::UnitedStates, "   1.234 milliseconds"},
        TRoundTripCase{4294967295u, QLocale::English, QLocale::UnitedStates,
                       "4294967.295 milliseconds"},
        TRoundTripCase{1234, QLocale::German, QLocale::Germany, "   1,234 milliseconds"},
        TRoundTripCase{4294967295u, QLocale::German, QLocale::Germany, "4294967,295 milliseconds"},
        TRoundTripCase{12345678, QLocale::French, QLocale::France, "12345,678 milliseconds"},
        // A point for decimals and an apostrophe for groups: no apostrophe shows.
        TRoundTripCase{4294967295u, QLocale::German, QLocale::Switzerland,
                       "4294967.295 milliseconds"}),
    // "1234_microseconds_in_de_DE"
    [](const testing::TestParamInfo<TRoundTripCase>& Info) {
        // GoogleTest needs a unique name of letters, digits and underscores for each case. The
        // value alone would not do, as 1234 appears under several locales, so the locale's name is
        // added.
        return std::to_string(Info.param.Microseconds) + "_microseconds_in_" +
               QLocale(Info.param.Language, Info.param.Territory).name().toStdString();
    });

}  // namespace
}  // namespace ravelto
