// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "probe/Quoting.h"

namespace ravelto {
namespace {

TEST(QuotingTest, QuotedValuesStayOnOneLine) {
    // Newline keeps its short form, while other control bytes and \xff become \x with two
    // lower-case hex digits. The explicit length of 3 carries the nul into the view.
    const struct {
        std::string_view Text;
        const char* Shown;
    } Cases[] = {
        {"a\nb\"c\\d\xff\x01", R"("a\nb\"c\\d\xff\x01")"},
        {"plain-text.example:7000", R"("plain-text.example:7000")"},
        {"", R"("")"},
        {std::string_view("a\0b", 3), R"("a\x00b")"},
        {"\r\t\x7f", R"("\x0d\x09\x7f")"},
    };
    for (const auto& Case : Cases) EXPECT_EQ(Quoted(Case.Text), Case.Shown);
}

}  // namespace
}  // namespace ravelto
