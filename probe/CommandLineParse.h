// SPDX-License-Identifier: MIT
// The command-line scaffold both front ends share: CLI11's parse and what it
// throws, one-line errors that name an option as it was typed, and the
// result type, so that the same mistake reads the same in either program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ExitStatus.h"

namespace CLI {
class App;
}

namespace ravelto {

// Either options to run with, or the status to exit with at once (help,
// version, or a usage error already written to the error text).
template <typename TOptions>
struct TCommandLineOf {
    std::optional<TOptions> Options;
    TExitStatus ExitStatus = TExitStatus::Answered;
    std::string Output;
    std::string Error;  // one line, ending in a newline
};

// What a program does first with its command line read: help or version to
// standard output, the error line to standard error. The status to exit with
// at once (Failure when standard output could not be written), or none when
// the program is to run.
std::optional<int> AnswerCommandLine(const std::string& Program, bool Run, TExitStatus Status,
                                     const std::string& Output, const std::string& Error);
template <typename TOptions>
std::optional<int> AnswerCommandLine(const std::string& Program,
                                     const TCommandLineOf<TOptions>& Line) {
    return AnswerCommandLine(Program, Line.Options.has_value(), Line.ExitStatus, Line.Output,
                             Line.Error);
}

class TCommandLineParse {
  public:
    // Program names each error line. With LastWins an option given twice
    // counts as given last, as a later word overrides a script's default.
    TCommandLineParse(CLI::App& App, std::string Program, bool LastWins = false);

    // False when the program is to exit at once: help or version in Output,
    // or a usage error in Error with Status Failure. Left-over words are
    // named here, one at a time: an unknown option or an argument too many.
    bool Parse(int Argc, const char* const* Argv, TExitStatus& Status, std::string& Output,
               std::string& Error);
    template <typename TOptions>
    bool Parse(int Argc, const char* const* Argv, TCommandLineOf<TOptions>& Result) {
        return Parse(Argc, Argv, Result.ExitStatus, Result.Output, Result.Error);
    }

    // "-c" or "--count", whichever was written last; Short when neither was.
    std::string NameGiven(const std::string& Short, const std::string& Long) const;
    // "-c: expects a number, got \"x\"".
    static std::string Expects(const std::string& Name, const std::string& What,
                               const std::string& Text);
    // The error line of a usage error, with the pointer to the help.
    std::string UsageError(const std::string& Message) const;
    // The error line of a value refused for a reason the line gives in full.
    std::string ValueError(const std::string& Message) const;

  private:
    std::string Named(const std::string& Message, size_t& Length) const;

    CLI::App& FApp;
    std::string FProgram;
    std::vector<std::string> FWords;
};

}  // namespace ravelto
