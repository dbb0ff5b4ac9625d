// SPDX-License-Identifier: MIT
// Both front ends read a destination and a number by one grammar: the same
// text means the same address to both, or is refused by both with one line.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "cli/CommandLine.h"
#include "exporter/ExporterOptions.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

// Runs the same text through the command lines of both programs and compares the outcomes. ByCli
// and ByExporter build an argument vector with Argv, call their own parser and reduce its result
// to this common form. The tests then check Taken and Host for good texts, and pass refused ones
// to ExpectRefusedInOneLine, which looks at the status and the message.
struct TParsed {
    bool Taken = false;
    std::string Host;  // the plain form it was taken as
    TExitStatus Status = TExitStatus::Answered;
    std::string Error;  // when refused
};

// The pointers refer to the strings in Arguments, which must outlive the result. The closing null
// follows the convention for argv and is not counted, so callers pass Arguments.size() as the
// count.
std::vector<const char*> Argv(const std::vector<std::string>& Arguments) {
    std::vector<const char*> Result;
    for (const std::string& Argument : Arguments) Result.push_back(Argument.c_str());
    Result.push_back(nullptr);
    return Result;
}

TParsed ByCli(const std::vector<std::string>& Arguments) {
    // The vector from Argv is a temporary that lives until the end of this statement, long enough
    // for the parser to read it.
    const auto Line = ParseCommandLine(static_cast<int>(Arguments.size()), Argv(Arguments).data());
    if (Line.Options) return {true, Line.Options->Destination, Line.ExitStatus, Line.Error};
    return {false, "", Line.ExitStatus, Line.Error};
}

TParsed ByExporter(const std::vector<std::string>& Arguments) {
    const auto Line =
        ParseExporterCommandLine(static_cast<int>(Arguments.size()), Argv(Arguments).data());
    // The tests give one target each, so any other number is reported as not taken rather than
    // comparing the wrong host.
    if (Line.Options && Line.Options->Targets.size() == 1)
        return {true, Line.Options->Targets[0].Host, Line.ExitStatus, Line.Error};
    return {false, "", Line.ExitStatus, Line.Error};
}

void ExpectRefusedInOneLine(const TParsed& Parsed, const std::string& Program,
                            const std::string& Shown, const char* Why) {
    EXPECT_FALSE(Parsed.Taken);
    EXPECT_EQ(Parsed.Status, TExitStatus::Failure);
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(Parsed.Error.rfind(Program + ": ", 0), 0u) << Parsed.Error;
    // The first newline must be the last character, which means exactly one line. For an empty
    // message both sides would be npos and agree; the prefix check above catches that case.
    EXPECT_EQ(Parsed.Error.find('\n'), Parsed.Error.size() - 1) << Parsed.Error;
    EXPECT_NE(Parsed.Error.find(Shown), std::string::npos) << Parsed.Error;
    // An empty Why is found in any text, so such a row leaves the reason open.
    EXPECT_NE(Parsed.Error.find(Why), std::string::npos) << Parsed.Error;
}

TEST(SharedGrammar, BothFrontEndsTakeAndRefuseTheSameDestinations) {
    const struct {
        std::string Text;
        const char* Taken;  // the address or name both send to; empty: refused
        const char* Why;    // part of the refusal
    } Cases[] = {
        {"127.0.0.1", "127.0.0.1", ""},
        {"010.0.0.1", "10.0.0.1", ""},  // decimal for both, never octal
        {"0177.0.0.2", "177.0.0.2", ""},
        {"127.000.000.001", "127.0.0.1", ""},
        {"::1", "::1", ""},
        {"2001:DB8::1", "2001:db8::1", ""},
        {"peer-1.example.org", "peer-1.example.org", ""},
        {"1.2.3", "", "is neither"},
        {"127.4", "", "is neither"},
        {"256.1.1.1", "", "is neither"},
        {"1.2.3.4.5", "", "is neither"},
        {"0x7f.0.0.1", "", "is neither"},
        {"0x7f.0.0.3", "", "is neither"},
        {"0x7f000001", "", "is neither"},
        {"::1::2", "", "is neither"},
        {"0.0.0.0", "", "0.0.0.0, which cannot be sent to"},
        {"255.255.255.255", "", "a broadcast address"},
        {"224.0.0.1", "", "a multicast group"},
        {"239.255.0.1", "", "a multicast group"},
        {"::", "", "::, which cannot be sent to"},
        {"ff02::1", "", "a multicast group"},
        {"ff0e::1:2", "", "a multicast group"},
        // Link-local only with the interface it is on, one that exists.
        {"fe80::1%lo", "fe80::1%1", ""},
        {"FE80::1%1", "fe80::1%1", ""},
        {"fe80::1", "", "link-local address without its interface: add %IFACE"},
        {"febf::1", "", "add %IFACE"},
        {"fe80::1%4000000000", "", "does not have: add %IFACE"},
        {"fe80::1%nosuchif0", "", "does not have: add %IFACE"},
        // Whatever the reason, the text cannot break the line.
        {"peer\nravelto-cli: forged", "", ""},
        {"caf\xc3\xa9", "", ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Quoted(Case.Text));
        const bool V6 =
            Case.Text.find(':') != std::string::npos && Case.Text.find('\n') == std::string::npos;
        const std::string Target = (V6 ? "[" + Case.Text + "]" : Case.Text) + ":7000";
        const TParsed Cli = ByCli({"ravelto-cli", Case.Text, "7000"});
        const TParsed Exporter = ByExporter({"ravelto-exporter", Target});
        if (*Case.Taken != '\0') {
            EXPECT_TRUE(Cli.Taken) << Cli.Error;
            EXPECT_TRUE(Exporter.Taken) << Exporter.Error;
            EXPECT_EQ(Cli.Host, Case.Taken);
            EXPECT_EQ(Exporter.Host, Case.Taken);
        } else {
            ExpectRefusedInOneLine(Cli, "ravelto-cli", Quoted(Case.Text), Case.Why);
            ExpectRefusedInOneLine(Exporter, "ravelto-exporter", Quoted(Target), Case.Why);
        }
    }
}

// Digits are needed on both sides of a point, so "2." and ".5" are refused; leading zeros are
// fine, but signs, blanks, exponents and hexadecimal are not.
TEST(SharedGrammar, BothFrontEndsReadSecondsByOneRule) {
    const struct {
        const char* Text;
        bool Taken;
    } Cases[] = {
        {"2", true},    {"0.5", true},  {"02.50", true}, {"0x2", false}, {" 2", false},
        {"2 ", false},  {"2e0", false}, {"+2", false},   {"2.", false},  {".5", false},
        {"inf", false}, {"nan", false}, {"", false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Quoted(Case.Text));
        // The destination and port are good, so a refusal can come from the seconds alone.
        const TParsed Cli = ByCli({"ravelto-cli", "-w", Case.Text, "127.0.0.1", "7000"});
        const TParsed Exporter =
            ByExporter({"ravelto-exporter", "--timeout", Case.Text, "127.0.0.1:7000"});
        EXPECT_EQ(Cli.Taken, Case.Taken) << Cli.Error;
        EXPECT_EQ(Exporter.Taken, Case.Taken) << Exporter.Error;
        if (!Case.Taken) {
            // Each names the option as it was written.
            ExpectRefusedInOneLine(Cli, "ravelto-cli", Quoted(Case.Text), "-w: expects");
            ExpectRefusedInOneLine(Exporter, "ravelto-exporter", Quoted(Case.Text), "--timeout");
        }
    }
}

TEST(SharedGrammar, BothFrontEndsReadPortsByOneRule) {
    for (const char* Text : {"0x10", " 7", "7 ", "+7", "1e3", "65536", "0000070000", "-1"}) {
        SCOPED_TRACE(Quoted(Text));
        ExpectRefusedInOneLine(ByCli({"ravelto-cli", "127.0.0.1", Text}), "ravelto-cli",
                               Quoted(Text), "is not a number");
        // A blank in a target is refused before its port is read.
        const std::string Target = std::string("127.0.0.1:") + Text;
        ExpectRefusedInOneLine(ByExporter({"ravelto-exporter", Target}), "ravelto-exporter",
                               Quoted(Target), "");
        ExpectRefusedInOneLine(ByCli({"ravelto-cli", "-r", Text, "127.0.0.1", "7"}), "ravelto-cli",
                               Quoted(Text), "-r: expects a port from 0 to 65535");
        ExpectRefusedInOneLine(ByExporter({"ravelto-exporter", "-r", Text, "127.0.0.1:7"}),
                               "ravelto-exporter", Quoted(Text),
                               "-r: expects a port from 0 to 65535");
    }
    EXPECT_EQ(ByCli({"ravelto-cli", "127.0.0.1", "07000"}).Taken, true);
    EXPECT_EQ(ByExporter({"ravelto-exporter", "127.0.0.1:07000"}).Taken, true);
}

// One scaffold reads both command lines: the same mistake in an option both
// have, or in the way any option is given, reads the same after the
// program's name, the option named as it was typed.
TEST(SharedGrammar, BothFrontEndsSayTheSameOfTheSameMistake) {
    const struct {
        std::vector<std::string> Words;  // before each program's one valid destination
        std::vector<std::string> After;  // after it
        const char* Error;
    } Cases[] = {
        {{}, {"-r"}, "-r: expects a value, got none (see --help)"},
        {{}, {"--receive-port"}, "--receive-port: expects a value, got none (see --help)"},
        {{"-r", "x"}, {}, "-r: expects a port from 0 to 65535, got \"x\" (see --help)"},
        {{"--receive-port=70000"},
         {},
         "--receive-port: expects a port from 0 to 65535, got \"70000\" (see --help)"},
        {{"-x"}, {}, "unknown option -x (see --help)"},
        {{"--frobnicate=1"}, {}, "unknown option --frobnicate=1 (see --help)"},
        {{}, {"--in-kernel"}, "--in-kernel: expects a value, got none (see --help)"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Error);
        std::vector<std::string> Cli{"ravelto-cli"}, Exporter{"ravelto-exporter"};
        Cli.insert(Cli.end(), Case.Words.begin(), Case.Words.end());
        Exporter.insert(Exporter.end(), Case.Words.begin(), Case.Words.end());
        Cli.insert(Cli.end(), {"127.0.0.1", "7"});
        Exporter.push_back("127.0.0.1:7");
        Cli.insert(Cli.end(), Case.After.begin(), Case.After.end());
        Exporter.insert(Exporter.end(), Case.After.begin(), Case.After.end());
        EXPECT_EQ(ByCli(Cli).Error, "ravelto-cli: " + std::string(Case.Error) + "\n");
        EXPECT_EQ(ByExporter(Exporter).Error,
                  "ravelto-exporter: " + std::string(Case.Error) + "\n");
    }
    // An option that took the destination for its value is the one named.
    EXPECT_EQ(ByCli({"ravelto-cli", "-r", "127.0.0.1", "7"}).Error,
              "ravelto-cli: -r: expects a port from 0 to 65535, got \"127.0.0.1\" (see --help)\n");
    EXPECT_EQ(ByExporter({"ravelto-exporter", "-r", "127.0.0.1:7"}).Error,
              "ravelto-exporter: -r: expects a port from 0 to 65535, got \"127.0.0.1:7\" (see "
              "--help)\n");
}

// An option given again: the command-line program takes the last, as a later
// word overrides a script's default; the exporter, whose options are its
// service's settings, refuses it as given twice, not as given without a value.
TEST(SharedGrammar, AnOptionGivenTwiceIsTheLastForOneAndRefusedByTheOther) {
    const auto Cli =
        ParseCommandLine(7, Argv({"ravelto-cli", "-r", "1", "-r", "2", "127.0.0.1", "7"}).data());
    ASSERT_TRUE(Cli.Options.has_value()) << Cli.Error;
    EXPECT_EQ(Cli.Options->ReceivePort, 2);
    for (const auto& [Words, Error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-r", "1", "-r", "2"}, "-r: given more than once"},
             {{"--receive-port=1", "-r", "2"}, "-r: given more than once"},
             {{"-r", "1", "--receive-port", "2"}, "--receive-port: given more than once"},
             {{"--timeout=1s", "--timeout=2s"}, "--timeout: given more than once"},
         }) {
        std::vector<std::string> Exporter{"ravelto-exporter"};
        Exporter.insert(Exporter.end(), Words.begin(), Words.end());
        Exporter.push_back("127.0.0.1:7");
        SCOPED_TRACE(Error);
        EXPECT_EQ(ByExporter(Exporter).Error, "ravelto-exporter: " + Error + " (see --help)\n");
    }
}

}  // namespace
}  // namespace ravelto

namespace ravelto {
namespace {

// Both answer within the same limits for the same text, or refuse it alike;
// none given, both answer every request.
TEST(SharedGrammar, BothFrontEndsReadAnswerLimitsByOneRule) {
    const struct {
        const char* Text;
        uint64_t Rate, Burst;  // 0: refused
    } Cases[] = {
        {"10/20", 10, 20},     {"1/1", 1, 1},
        {"0050/007", 50, 7},   {"100000000/100000000", 100000000, 100000000},
        {"0/5", 0, 0},         {"5/0", 0, 0},
        {"100000001/5", 0, 0}, {"5", 0, 0},
        {"5/", 0, 0},          {"/5", 0, 0},
        {"5/5/5", 0, 0},       {" 5/5", 0, 0},
        {"5/5 ", 0, 0},        {"0x10/5", 0, 0},
        {"5/-1", 0, 0},        {"1e3/5", 0, 0},
    };
    for (const auto& Case : Cases) {
        for (const std::string Option : {"--answer-limit-per-source", "--answer-limit-total"}) {
            SCOPED_TRACE(Option + "=" + Quoted(Case.Text));
            const std::string Argument = Option + "=" + Case.Text;
            const std::vector<std::string> CliWords = {"ravelto-cli", "--respond-only", Argument};
            const std::vector<std::string> ExporterWords = {"ravelto-exporter", Argument,
                                                            "127.0.0.1:7000"};
            const auto Cli =
                ParseCommandLine(static_cast<int>(CliWords.size()), Argv(CliWords).data());
            const auto Exporter = ParseExporterCommandLine(static_cast<int>(ExporterWords.size()),
                                                           Argv(ExporterWords).data());
            if (Case.Rate == 0) {
                for (const auto& [Program, Error, Taken] :
                     {std::tuple{"ravelto-cli", Cli.Error, Cli.Options.has_value()},
                      std::tuple{"ravelto-exporter", Exporter.Error,
                                 Exporter.Options.has_value()}}) {
                    EXPECT_FALSE(Taken) << Program;
                    EXPECT_EQ(Error.rfind(
                                  std::string(Program) + ": " + Option + " expects RATE/BURST", 0),
                              0u)
                        << Error;
                    EXPECT_EQ(Error.find('\n'), Error.size() - 1) << Error;
                }
                continue;
            }
            ASSERT_TRUE(Cli.Options) << Cli.Error;
            ASSERT_TRUE(Exporter.Options) << Exporter.Error;
            TAnswerLimits Expected;
            if (Option == "--answer-limit-total")
                Expected.TotalRate = Case.Rate, Expected.TotalBurst = Case.Burst;
            else
                Expected.SourceRate = Case.Rate, Expected.SourceBurst = Case.Burst;
            EXPECT_EQ(Cli.Options->AnswerLimits, Expected);
            EXPECT_EQ(Exporter.Options->AnswerLimits, Expected);
        }
    }
    const std::vector<std::string> Plain = {"ravelto-cli", "--respond-only"};
    const std::vector<std::string> PlainExporter = {"ravelto-exporter", "127.0.0.1:7000"};
    EXPECT_FALSE(ParseCommandLine(2, Argv(Plain).data()).Options->AnswerLimits.Any());
    EXPECT_FALSE(
        ParseExporterCommandLine(2, Argv(PlainExporter).data()).Options->AnswerLimits.Any());
    // A measuring run answers every request, as the window does.
    const std::vector<std::string> Measuring = {"ravelto-cli", "--answer-limit-total=5/5",
                                                "127.0.0.1", "7000"};
    const auto Refused = ParseCommandLine(4, Argv(Measuring).data());
    EXPECT_FALSE(Refused.Options);
    EXPECT_NE(Refused.Error.find("--answer-limit-total goes only with --respond-only"),
              std::string::npos)
        << Refused.Error;
}

}  // namespace
}  // namespace ravelto
