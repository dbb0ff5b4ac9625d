// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/CommandLine.h"
#include "cli/Run.h"

namespace ravelto {
namespace {

TCliOptions Parsed(std::vector<const char*> Words) {
    Words.insert(Words.begin(), "ravelto-cli");
    Words.push_back("127.0.0.1");
    Words.push_back("7000");
    const TCommandLine Line = ParseCommandLine(static_cast<int>(Words.size()), Words.data());
    EXPECT_TRUE(Line.Options) << Line.Error;
    return Line.Options.value_or(TCliOptions{});
}

// What a run is given, and what its engine then does: the interval, the wait at
// the end scaled with it, the idle wait by default, warming only where requests
// are far enough apart to let the path go cold.
TEST(CommandLineTest, OptionsAndWhatTheEngineIsGiven) {
    const struct {
        std::vector<const char*> Words;
        int64_t IntervalUs;
        double ReplyWait;
        uint64_t Count;
        bool IdleWait, WarmPaths;
        size_t Remembered;
        uint64_t RequestLimit;  // what the engine sends at most
    } Cases[] = {
        {{}, 1000000, 1.0, 0, true, true, 4096, 0},
        {{"-i", "0.2"}, 200000, 1.0, 0, true, true, 4096, 0},
        {{"--interval=0.0123456"}, 12346, 1.0, 0, true, false, 4096, 0},
        {{"-i", "0.05"}, 50000, 1.0, 0, true, false, 4096, 0},
        {{"-i", "0.051"}, 51000, 1.0, 0, true, true, 4096, 0},
        {{"-i", "5"}, 5000000, 5.0, 0, true, true, 819, 0},
        {{"-i", "3600"}, 3600000000, 3600.0, 0, true, true, 1, 0},
        {{"-i", "5", "-W", "0"}, 5000000, 0.0, 0, true, true, 819, 0},
        {{"-c", "3", "--count", "5", "-W", "2.5"}, 1000000, 2.5, 5, true, true, 4096, 5},
        {{"--idle=spin", "--no-warm"}, 1000000, 1.0, 0, false, false, 4096, 0},
        // As ping's -w: no request at the deadline, so -w 2 sends 2, at 0 and 1 s.
        {{"-w", "2"}, 1000000, 1.0, 0, true, true, 4096, 2},
        {{"-w", "2.5"}, 1000000, 1.0, 0, true, true, 4096, 3},
        {{"-w", "0.3", "-i", "0.1"}, 100000, 1.0, 0, true, true, 4096, 3},
        {{"-w", "0.000001"}, 1000000, 1.0, 0, true, true, 4096, 1},
        {{"-w", "10", "-c", "4"}, 1000000, 1.0, 4, true, true, 4096, 4},
        {{"-w", "2", "-c", "4"}, 1000000, 1.0, 4, true, true, 4096, 2},
        {{"-w", "1000000000", "-i", "0.01"}, 10000, 1.0, 0, true, false, 4096, 100000000000},
    };
    for (const auto& Case : Cases) {
        std::string Name;
        for (const char* Word : Case.Words) Name += std::string(Word) + " ";
        SCOPED_TRACE(Name);
        const TCliOptions Options = Parsed(Case.Words);
        EXPECT_EQ(Options.IntervalUs, Case.IntervalUs);
        EXPECT_EQ(ReplyWaitOf(Options), Case.ReplyWait);
        EXPECT_EQ(Options.Count, Case.Count);
        const TpingOptions Engine = EngineOptionsFor(Options);
        EXPECT_EQ(Engine.RequestIntervalUs, Case.IntervalUs);
        EXPECT_EQ(Engine.RequestLimit, Case.RequestLimit);
        EXPECT_TRUE(Engine.IcmpErrors);
        EXPECT_EQ(Engine.IdleWaitMs > 0, Case.IdleWait);
        EXPECT_EQ(Engine.WarmPaths, Case.WarmPaths);
        EXPECT_EQ(RememberedRequestsFor(Options.IntervalUs), Case.Remembered);
    }
    const TCliOptions Shown = Parsed({"-D", "--histogram"});
    EXPECT_TRUE(Shown.Timestamps && Shown.Histogram);
    EXPECT_FALSE(Parsed({}).Timestamps || Parsed({}).Histogram);
}

// -4 and -6 choose a name's family and limit a responder; an address names its
// own family, and one of the other family than asked for is refused.
TEST(CommandLineTest, FamilyFlagsChooseANamesFamilyAndRefuseTheOtherFamilysAddress) {
    const struct {
        std::vector<const char*> Words;
        int Family;         // when taken
        const char* Error;  // "" when taken, else what the line says
    } Cases[] = {
        {{"example.org", "7"}, AF_UNSPEC, ""},
        {{"-4", "example.org", "7"}, AF_INET, ""},
        {{"-6", "example.org", "7"}, AF_INET6, ""},
        {{"-6", "::1", "7"}, AF_INET6, ""},
        {{"-4", "127.0.0.1", "7"}, AF_INET, ""},
        {{"--respond-only"}, AF_UNSPEC, ""},
        {{"--respond-only", "-4"}, AF_INET, ""},
        {{"--respond-only", "-6"}, AF_INET6, ""},
        {{"-4", "::1", "7"}, 0, "destination \"::1\" is an IPv6 address, but -4 asks for IPv4"},
        {{"-6", "10.0.0.1", "7"},
         0,
         "destination \"10.0.0.1\" is an IPv4 address, but -6 asks for IPv6"},
        {{"-4", "-6", "example.org", "7"}, 0, "-4 and -6 do not go together"},
        {{"--respond-only", "-4", "-6"}, 0, "-4 and -6 do not go together"},
    };
    for (const auto& Case : Cases) {
        std::vector<const char*> Words{"ravelto-cli"};
        std::string Name;
        for (const char* Word : Case.Words) {
            Words.push_back(Word);
            Name += std::string(Word) + " ";
        }
        SCOPED_TRACE(Name);
        const TCommandLine Line = ParseCommandLine(static_cast<int>(Words.size()), Words.data());
        if (*Case.Error == '\0') {
            ASSERT_TRUE(Line.Options) << Line.Error;
            EXPECT_EQ(Line.Options->Family, Case.Family);
        } else {
            EXPECT_FALSE(Line.Options);
            EXPECT_EQ(Line.ExitStatus, TExitStatus::Failure);
            // One line, whatever pointer to the help follows the reason.
            EXPECT_EQ(Line.Error.rfind("ravelto-cli: " + std::string(Case.Error), 0), 0u)
                << Line.Error;
            EXPECT_EQ(Line.Error.find('\n'), Line.Error.size() - 1) << Line.Error;
        }
    }
}

// Each mistake named as the user would look for it: an option whose value
// was taken from the destination is the option's fault, HOST:PORT gets the
// two words it stands for, and a destination port's range starts at 1.
TEST(CommandLineTest, MistakesAreNamedWhereTheUserMadeThem) {
    const struct {
        std::vector<const char*> Words;
        const char* Error;
    } Cases[] = {
        {{"-c", "127.0.0.1", "7000"}, "-c: expects a number, got \"127.0.0.1\" (see --help)"},
        {{"--count", "127.0.0.1", "7000"},
         "--count: expects a number, got \"127.0.0.1\" (see --help)"},
        {{"-i", "host.example", "7000"},
         "-i: expects a number of seconds in decimal digits, got \"host.example\" (see --help)"},
        {{"-w", "1e9", "127.0.0.1", "7"},
         "-w: expects a number of seconds in decimal digits, got \"1e9\" (see --help)"},
        {{"-w", "1000000001", "127.0.0.1", "7"},
         "-w: expects a number of seconds above 0, up to 1000000000, got \"1000000001\" (see "
         "--help)"},
        {{"127.0.0.1:7000"},
         "DESTINATION and PORT are required: give them as two words, 127.0.0.1 7000, not "
         "\"127.0.0.1:7000\" (see --help)"},
        {{"[::1]:7000"},
         "DESTINATION and PORT are required: give them as two words, ::1 7000, not "
         "\"[::1]:7000\" (see --help)"},
        {{"host.example:7"},
         "DESTINATION and PORT are required: give them as two words, host.example 7, not "
         "\"host.example:7\" (see --help)"},
        // An IPv6 address alone, or a port out of range, is no HOST:PORT.
        {{"::1"}, "DESTINATION and PORT are required (see --help)"},
        {{"127.0.0.1:70000"}, "DESTINATION and PORT are required (see --help)"},
        {{"127.0.0.1"}, "DESTINATION and PORT are required (see --help)"},
        {{"127.0.0.1", "70000"}, "port \"70000\" is not a number from 1 to 65535"},
        {{"127.0.0.1", "0"}, "port 0 cannot be sent to"},
    };
    for (const auto& Case : Cases) {
        std::vector<const char*> Words{"ravelto-cli"};
        Words.insert(Words.end(), Case.Words.begin(), Case.Words.end());
        SCOPED_TRACE(Case.Error);
        const TCommandLine Line = ParseCommandLine(static_cast<int>(Words.size()), Words.data());
        EXPECT_FALSE(Line.Options);
        EXPECT_EQ(Line.ExitStatus, TExitStatus::Failure);
        EXPECT_EQ(Line.Error, "ravelto-cli: " + std::string(Case.Error) + "\n");
    }
}

}  // namespace
}  // namespace ravelto
