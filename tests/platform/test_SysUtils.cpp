// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "platform/SysUtils.h"

namespace ravelto {
namespace {

using namespace std::string_literals;

// One row of the table: Expected is empty where the text must be refused, so a failure can't be
// confused with a value of 0.
struct TStrToIntCase {
    std::string Text;
    std::optional<int32_t> Expected;
};

class StrToIntTest : public ::testing::TestWithParam<TStrToIntCase> {};

TEST_P(StrToIntTest, ReadsDecimalTextOrFails) {
    EXPECT_EQ(StrToInt(GetParam().Text), GetParam().Expected);
}

// Accepted are leading blanks, at most one sign, then decimal digits up to the very end, with a
// value that fits 32 bits. Length alone refuses nothing: a thousand zeros before 42 still give 42.
// Tabs are not blanks, and a nul inside the string counts as a character instead of ending it.
const TStrToIntCase StrToIntCases[] = {
    {"0", 0},
    {"7", 7},
    {"007", 7},
    {"  7", 7},
    {"+7", 7},
    {"-7", -7},
    {"   -7", -7},
    {"-0", 0},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"+2147483647", 2147483647},
    {std::string(1000, '0') + "42", 42},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"7 ", std::nullopt},
    {" 7 ", std::nullopt},
    {"\t7", std::nullopt},
    {"7\n", std::nullopt},
    {"- 7", std::nullopt},
    {"+-7", std::nullopt},
    {"--7", std::nullopt},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"4294967296", std::nullopt},
    {"21474836470", std::nullopt},
    {std::string(40, '9'), std::nullopt},
    {"1" + std::string(1000, '0'), std::nullopt},
    {"12a", std::nullopt},
    {"abc", std::nullopt},
    {"1.0", std::nullopt},
    {"1e3", std::nullopt},
    {"1\0"
     "2"s,
     std::nullopt},
    {"\0"
     "7"s,
     std::nullopt},
    {"7\0"s, std::nullopt},
    {"\xEF\xBC\x97", std::nullopt},  // fullwidth digit seven
    {"7\xC3\xA9", std::nullopt},
    {"\xB7", std::nullopt},
    {"$10", std::nullopt},
    {"0x10", std::nullopt},
    {"0X10", std::nullopt},
    {"x10", std::nullopt},
    {"X10", std::nullopt},
};

// The row's text spelled out, then its outcome: "plus_7_gives_7",
// "blank_7_blank_fails", "1000_times_0_then_42_gives_42".
std::string StrToIntCaseName(const ::testing::TestParamInfo<TStrToIntCase>& Info) {
    // GoogleTest wants parameter names that are unique and made of letters, digits and
    // underscores, so signs, blanks and raw bytes have to be turned into words.
    const std::string& text = Info.param.Text;
    std::string name;
    // Puts an underscore before the word unless it is the first or continues the previous one.
    auto add = [&name](const std::string& word, bool joined) {
        if (!name.empty() && !joined) name += '_';
        name += word;
    };
    // True while the last thing written was a single letter or digit, so "007" stays together but
    // "1.0" becomes "1_point_0".
    bool inWord = false;
    for (size_t i = 0; i < text.size();) {
        // Unsigned, because std::isalnum is undefined for negative values and the hex table below
        // is indexed with the byte's halves.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t run = 1;
        while (i + run < text.size() && text[i + run] == text[i]) ++run;
        const bool alnum = std::isalnum(c) != 0;
        // Fewer than four equal letters or digits are copied one at a time, so "007" is spelled
        // out; longer runs are shortened to a count.
        if (alnum && run < 4) {
            add(std::string(1, static_cast<char>(c)), inWord);
            inWord = true;
            ++i;
            continue;
        }
        std::string word;
        switch (c) {
            case ' ':
                word = "blank";
                break;
            case '\t':
                word = "tab";
                break;
            case '\n':
                word = "newline";
                break;
            case '\0':
                word = "nul";
                break;
            case '+':
                word = "plus";
                break;
            case '-':
                word = "minus";
                break;
            case '.':
                word = "point";
                break;
            case '$':
                word = "dollar";
                break;
            default: {
                static const char hex[] = "0123456789ABCDEF";
                // Any other byte becomes x and two hex digits, as \xB7 gives "xB7"; a letter or
                // digit in a long run stands for itself.
                word = alnum ? std::string(1, static_cast<char>(c))
                             : std::string{'x', hex[c >> 4], hex[c & 15]};
            }
        }
        if (alnum) {
            add(std::to_string(run) + "_times_" + word + "_then", false);
            // The count covers the whole run, so all of it is skipped. Other characters advance by
            // one, and three blanks give "blank_blank_blank".
            i += run;
        } else {
            add(word, false);
            ++i;
        }
        inWord = false;
    }
    if (text.empty()) name = "empty";
    // A run at the end of the text has nothing to follow its "_then": forty nines give
    // "40_times_9". The size test comes first so that the subtraction can't go below zero.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "_then") == 0)
        name.resize(name.size() - 5);
    const auto& expected = Info.param.Expected;
    if (!expected) return name + "_fails";
    const std::string value = std::to_string(*expected);
    // The minus sign isn't allowed in a name, so -7 ends in "minus_7".
    return name + "_gives_" + (value[0] == '-' ? "minus_" + value.substr(1) : value);
}

INSTANTIATE_TEST_SUITE_P(Table, StrToIntTest, ::testing::ValuesIn(StrToIntCases), StrToIntCaseName);

TEST(IntToStrTest, WritesPlainDecimalWithMinusSign) {
    const std::pair<int64_t, std::string> cases[] = {
        {0, "0"},
        {7, "7"},
        {-5, "-5"},
        {65535, "65535"},
        {2147483647, "2147483647"},
        {-2147483648LL, "-2147483648"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(IntToStr(value), text) << value;
}

TEST(IntToStrTest, EveryThirtyTwoBitExtremeReadsBack) {
    // The limits and their neighbours, where a wrong range check or negating INT32_MIN as a 32-bit
    // value would show.
    for (const int32_t value : {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX}) {
        EXPECT_EQ(StrToInt(IntToStr(value)), value);
    }
}

}  // namespace
}  // namespace ravelto
