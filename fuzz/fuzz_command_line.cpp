// SPDX-License-Identifier: MIT
// Arbitrary arguments, split at NUL bytes, through ravelto-cli's parser: it
// returns options to run with, or help or version text, or one error line with
// status 2, and never throws or aborts. Options it returns keep its own rules.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzRequire.h"
#include "cli/CommandLine.h"
#include "probe/Destination.h"

namespace ravelto {
namespace {

void CheckOptions(const TCliOptions& Options) {
    Require(Options.Deadline >= 0 && Options.Deadline <= 1e9, "deadline range");
    Require(Options.IntervalUs >= 10000 && Options.IntervalUs <= 3600000000LL, "interval range");
    Require(!Options.ReplyWait || (*Options.ReplyWait >= 0 && *Options.ReplyWait <= 1e9),
            "reply wait range");
    if (Options.RespondOnly) {
        Require(Options.Destination.empty() && Options.DestPort == 0,
                "responder has no destination");
        Require(Options.Count == 0 && !Options.ReplyWait && Options.IntervalUs == 1000000,
                "responder has no count, reply wait or interval");
        return;
    }
    Require(Options.DestPort != 0, "destination port");
    // Already in its plain form: taken again, unchanged.
    const auto Again = ParseHost(Options.Destination);
    Require(Again && Again->Text == Options.Destination, "destination in its plain form");
}

}  // namespace
}  // namespace ravelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace ravelto;
    std::vector<std::string> Arguments{"ravelto-cli"};
    Arguments.emplace_back();
    for (size_t I = 0; I < Size; ++I) {
        if (Data[I] == 0)
            Arguments.emplace_back();
        else
            Arguments.back() += static_cast<char>(Data[I]);
    }
    if (Size == 0) Arguments.pop_back();
    std::vector<const char*> Argv;
    for (const std::string& Argument : Arguments) Argv.push_back(Argument.c_str());
    Argv.push_back(nullptr);

    const TCommandLine Line = ParseCommandLine(static_cast<int>(Arguments.size()), Argv.data());
    if (Line.Options) {
        Require(
            Line.ExitStatus == TExitStatus::Answered && Line.Output.empty() && Line.Error.empty(),
            "options and nothing else");
        CheckOptions(*Line.Options);
    } else if (Line.ExitStatus == TExitStatus::Answered) {
        Require(!Line.Output.empty() && Line.Error.empty(), "help or version and nothing else");
    } else {
        Require(Line.ExitStatus == TExitStatus::Failure && Line.Output.empty(),
                "an error and nothing else");
        Require(Line.Error.rfind("ravelto-cli: ", 0) == 0, "the error names the program");
        Require(Line.Error.find('\n') == Line.Error.size() - 1, "the error is one line");
    }
    return 0;
}
