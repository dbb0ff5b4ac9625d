// SPDX-License-Identifier: MIT
#include "CommandLineParse.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <sstream>
#include <utility>

#include "Quoting.h"

namespace ravelto {
namespace {

// CLI11 messages may span lines; a script reads one.
std::string OneLine(std::string Text) {
    for (char& C : Text)
        if (C == '\n') C = ' ';
    while (!Text.empty() && Text.back() == ' ') Text.pop_back();
    return Text;
}

// What a word that the parser left over is.
std::string Unexpected(const std::vector<std::string>& Remaining) {
    // Bare where that cannot mislead, as the user typed it.
    const auto Shown = [](const std::string& Word) {
        const std::string InQuotes = Quoted(Word);
        const bool Plain = InQuotes == '"' + Word + '"' && Word.find(' ') == std::string::npos;
        return Plain ? Word : InQuotes;
    };
    for (const std::string& Word : Remaining)
        if (Word.size() > 1 && Word[0] == '-') return "unknown option " + Shown(Word);
    return "unexpected argument " + Shown(Remaining.front());
}

}  // namespace

TCommandLineParse::TCommandLineParse(CLI::App& App, std::string Program, bool LastWins)
    : FApp(App), FProgram(std::move(Program)) {
    FApp.allow_extras();
    if (LastWins) FApp.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::string TCommandLineParse::NameGiven(const std::string& Short, const std::string& Long) const {
    std::string Given = Short.empty() ? Long : Short;
    for (const std::string& Word : FWords) {
        if (Word == "--") break;
        if (!Long.empty() && (Word == Long || Word.rfind(Long + "=", 0) == 0))
            Given = Long;
        else if (!Short.empty() && Word.rfind(Short, 0) == 0)
            Given = Short;
    }
    return Given;
}

std::string TCommandLineParse::Expects(const std::string& Name, const std::string& What,
                                       const std::string& Text) {
    return Name + ": expects " + What + ", got " + Quoted(Text);
}

std::string TCommandLineParse::UsageError(const std::string& Message) const {
    return FProgram + ": " + Message + " (see --help)\n";
}

std::string TCommandLineParse::ValueError(const std::string& Message) const {
    return FProgram + ": " + Message + "\n";
}

// CLI11 names an option by its long name ("--count: 1 required N missing");
// the user may have typed the short one. Empty: the message names no option.
std::string TCommandLineParse::Named(const std::string& Message, size_t& Length) const {
    for (const CLI::Option* Option : FApp.get_options()) {
        const std::string Short =
            Option->get_snames().empty() ? "" : "-" + Option->get_snames().front();
        const std::string Long =
            Option->get_lnames().empty() ? "" : "--" + Option->get_lnames().front();
        for (const std::string& Name : {Long, Short}) {
            if (Name.empty() || Message.rfind(Name + ":", 0) != 0) continue;
            Length = Name.size();
            return NameGiven(Short, Long);
        }
    }
    return {};
}

bool TCommandLineParse::Parse(int Argc, const char* const* Argv, TExitStatus& Status,
                              std::string& Output, std::string& Error) {
    FWords.clear();
    for (int Index = 1; Index < Argc; ++Index) FWords.emplace_back(Argv[Index]);
    std::ostringstream Out;
    try {
        FApp.parse(Argc, Argv);
    } catch (const CLI::CallForHelp& E) {
        FApp.exit(E, Out, Out);
        Output = Out.str();
        return false;
    } catch (const CLI::CallForVersion& E) {
        FApp.exit(E, Out, Out);
        Output = Out.str();
        return false;
    } catch (const CLI::ParseError& E) {
        Status = TExitStatus::Failure;
        const std::string Message = E.what();
        size_t Length = 0;
        const std::string Name = Named(Message, Length);
        if (Name.empty())
            Error = UsageError(OneLine(Message));
        else if (dynamic_cast<const CLI::ArgumentMismatch*>(&E) != nullptr)
            // Too many values is an option given again where it may be given
            // once; too few, one given without its value.
            Error = UsageError(Name + (Message.find(": At Most ") != std::string::npos
                                           ? ": given more than once"
                                           : ": expects a value, got none"));
        else
            Error = UsageError(OneLine(Name + Message.substr(Length)));
        return false;
    }
    if (!FApp.remaining().empty()) {
        Status = TExitStatus::Failure;
        Error = UsageError(Unexpected(FApp.remaining()));
        return false;
    }
    return true;
}

std::optional<int> AnswerCommandLine(const std::string& Program, bool Run, TExitStatus Status,
                                     const std::string& Output, const std::string& Error) {
    std::cerr << Error << std::flush;
    if (!(std::cout << Output << std::flush)) {
        std::cerr << Program << ": standard output could not be written\n";
        return StatusCode(TExitStatus::Failure);
    }
    if (!Run) return StatusCode(Status);
    return std::nullopt;
}

}  // namespace ravelto
