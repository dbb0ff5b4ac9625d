// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/CommandLine.h"

namespace ravelto {
namespace {

TEST(CommandLineTest, DestinationsAreDottedQuadsInTheirPlainFormOrHostNames) {
    const struct {
        const char* Text;
        std::optional<std::string> Taken;
    } Cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.000.000.001", "127.0.0.1"},
        {"010.0.0.8", "10.0.0.8"},  // decimal, where the resolver reads octal
        {"peer-1.example.org", "peer-1.example.org"},
        {"localhost.", "localhost."},
        {"127.1", std::nullopt},
        {"127.0.0.1.", std::nullopt},
        {"127.0.0.256", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"..1.2", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"0x7f000001", std::nullopt},
        {"127.0.0.1 x", std::nullopt},
        {"127.0.0.1\n", std::nullopt},
        {"host_name", std::nullopt},
        {"caf\xc3\xa9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Quoted(Case.Text));
        EXPECT_EQ(DestinationText(Case.Text), Case.Taken);
    }
}

TEST(CommandLineTest, NumbersAreDecimalDigitsWithinTheirRange) {
    EXPECT_EQ(WholeNumber("18446744073709551615", 1, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(WholeNumber("18446744073709551616", 1, UINT64_MAX), std::nullopt);
    EXPECT_EQ(WholeNumber("000000000000000000000007", 1, 9), 7u);
    for (const char* Text : {"", " 5", "5 ", "+5", "-5", "0x10", "1e3", "5.0", "0"})
        EXPECT_EQ(WholeNumber(Text, 1, 100), std::nullopt) << Quoted(Text);
    EXPECT_EQ(PortNumber("0000065535"), 65535);
    EXPECT_EQ(PortNumber("65536"), std::nullopt);
}

TEST(CommandLineTest, QuotedValuesStayOnOneLine) {
    EXPECT_EQ(Quoted("a\nb\"c\\d\xff\x01"), R"("a\nb\"c\\d\xff\x01")");
}

TEST(CommandLineTest, AddressesThatFanOutCannotBeMeasured) {
    const auto Address = [](const char* Text) { return inet_addr(Text); };
    const std::vector<uint32_t> Local = {Address("192.168.7.255")};
    for (const char* Text :
         {"0.0.0.0", "255.255.255.255", "192.168.7.255", "224.0.0.1", "239.255.255.255"})
        EXPECT_NE(WhyNotMeasurable(Address(Text), Local), "") << Text;
    for (const char* Text :
         {"127.0.0.1", "192.168.7.254", "192.168.8.255", "223.255.255.255", "240.0.0.1"})
        EXPECT_EQ(WhyNotMeasurable(Address(Text), Local), "") << Text;
}

}  // namespace
}  // namespace ravelto
