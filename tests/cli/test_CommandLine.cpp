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
    } Cases[] = {
        {{}, 1000000, 1.0, 0, true, true, 4096},
        {{"-i", "0.2"}, 200000, 1.0, 0, true, true, 4096},
        {{"--interval=0.0123456"}, 12346, 1.0, 0, true, false, 4096},
        {{"-i", "0.05"}, 50000, 1.0, 0, true, false, 4096},
        {{"-i", "0.051"}, 51000, 1.0, 0, true, true, 4096},
        {{"-i", "5"}, 5000000, 5.0, 0, true, true, 819},
        {{"-i", "3600"}, 3600000000, 3600.0, 0, true, true, 1},
        {{"-i", "5", "-W", "0"}, 5000000, 0.0, 0, true, true, 819},
        {{"-c", "3", "--count", "5", "-W", "2.5"}, 1000000, 2.5, 5, true, true, 4096},
        {{"--idle=spin", "--no-warm"}, 1000000, 1.0, 0, false, false, 4096},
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
        EXPECT_EQ(Engine.RequestLimit, Case.Count);
        EXPECT_EQ(Engine.IdleWaitMs > 0, Case.IdleWait);
        EXPECT_EQ(Engine.WarmPaths, Case.WarmPaths);
        EXPECT_EQ(RememberedRequestsFor(Options.IntervalUs), Case.Remembered);
    }
    const TCliOptions Shown = Parsed({"-D", "--histogram"});
    EXPECT_TRUE(Shown.Timestamps && Shown.Histogram);
    EXPECT_FALSE(Parsed({}).Timestamps || Parsed({}).Histogram);
}

}  // namespace
}  // namespace ravelto
