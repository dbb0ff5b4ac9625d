// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <sstream>

namespace ravelto {

namespace {

// From project(VERSION), like the window's and the package's.
const char* const ProgramVersion = RAVELTO_VERSION;

std::string OneLine(std::string Text) {
    // CLI11 messages may span lines; a script reads one.
    for (char& C : Text)
        if (C == '\n') C = ' ';
    while (!Text.empty() && Text.back() == ' ') Text.pop_back();
    return "ravelto-cli: " + Text + " (see --help)\n";
}

// CLI11's own range check prints the largest double as its upper bound. The
// largest deadline keeps the end time within the clock's range with room to spare.
constexpr double LongestDeadline = 1e9;

const CLI::Validator Positive(
    [](const std::string& Text) {
        double Value = 0;
        if (!CLI::detail::lexical_cast(Text, Value) || !std::isfinite(Value))
            return "must be a number above 0, not " + Text;
        return Value > 0 ? std::string() : "must be above 0, not " + Text;
    },
    "");

const CLI::Validator Seconds(
    [](const std::string& Text) {
        double Value = 0;
        if (!CLI::detail::lexical_cast(Text, Value) || !std::isfinite(Value))
            return "must be a number of seconds, not " + Text;
        if (Value <= 0) return "must be above 0, not " + Text;
        return Value <= LongestDeadline ? std::string() : "must be at most 1e9 seconds, not " + Text;
    },
    "");

}  // namespace

std::optional<uint16_t> PortNumber(std::string_view Text) {
    if (Text.empty() || Text.size() > 5) return std::nullopt;
    for (const char C : Text)
        if (C < '0' || C > '9') return std::nullopt;
    unsigned Value = 0;
    std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Value > 65535) return std::nullopt;
    return static_cast<uint16_t>(Value);
}

TCommandLine ParseCommandLine(int Argc, const char* const* Argv) {
    TCliOptions Options;
    std::string Idle = "spin";
    std::string DestPort;
    std::string ReceivePort = "0";
    bool NoWarm = false;
    bool NoKernelStamps = false;

    CLI::App App{"Measures UDP round-trip times to another Ravelto, or answers its requests.",
                 "ravelto-cli"};
    App.footer("With --respond-only, DESTINATION and PORT are not given.");
    App.set_version_flag("--version", ProgramVersion);
    App.add_option("DESTINATION", Options.Destination, "Dotted quad or host name of the other end");
    App.add_option("PORT", DestPort, "Port the other end receives on, 1 to 65535");
    App.add_option("-r,--receive-port", ReceivePort,
                   "Local port to receive on; 0 lets the system choose")
        ->type_name("PORT")
        ->capture_default_str();
    App.add_option("-c,--count", Options.Count, "Stop after N replies")
        ->type_name("N")
        ->check(Positive);
    App.add_option("-w,--deadline", Options.Deadline, "Stop after SECONDS")
        ->type_name("SECONDS")
        ->check(Seconds);
    App.add_flag("-q,--quiet", Options.Quiet, "Print the start and the summary only");
    App.add_flag("--json", Options.Json, "One JSON object a line");
    App.add_flag("--respond-only", Options.RespondOnly, "Answer requests, send none");
    App.add_option("--idle", Idle, "spin: poll without pause; wait: block up to 10 ms")
        ->type_name("MODE")
        ->check(CLI::IsMember({"spin", "wait"}))
        ->capture_default_str();
    App.add_flag("--no-warm", NoWarm, "Do not keep the send path warm between requests");
    App.add_flag("--no-kernel-stamps", NoKernelStamps,
                 "End a round trip when the program reads the reply, not when the kernel took it");

    TCommandLine Result;
    std::ostringstream Out;
    try {
        App.parse(Argc, Argv);
    } catch (const CLI::CallForHelp& E) {
        App.exit(E, Out, Out);
        Result.Output = Out.str();
        return Result;
    } catch (const CLI::CallForVersion& E) {
        App.exit(E, Out, Out);
        Result.Output = Out.str();
        return Result;
    } catch (const CLI::ParseError& E) {
        Result.ExitStatus = TExitStatus::Failure;
        Result.Error = OneLine(E.what());
        return Result;
    }

    const auto Refuse = [&Result](const std::string& Message) {
        Result.ExitStatus = TExitStatus::Failure;
        Result.Error = "ravelto-cli: " + Message + "\n";
        return Result;
    };
    const bool HasDestination = App.count("DESTINATION") > 0;
    const bool HasPort = App.count("PORT") > 0;
    if (Options.RespondOnly && App.count("--count") > 0)
        return Refuse("--count does not go with --respond-only, which counts no replies");
    if (Options.RespondOnly && (HasDestination || HasPort))
        return Refuse("--respond-only takes no DESTINATION or PORT");
    if (!Options.RespondOnly) {
        if (!HasDestination || !HasPort) return Refuse("DESTINATION and PORT are required (see --help)");
        if (Options.Destination.empty()) return Refuse("the destination is empty");
        const auto Port = PortNumber(DestPort);
        if (!Port) return Refuse("port \"" + DestPort + "\" is not a number from 0 to 65535");
        if (*Port == 0) return Refuse("port 0 cannot be sent to");
        Options.DestPort = *Port;
    }
    const auto Receive = PortNumber(ReceivePort);
    if (!Receive) return Refuse("receive port \"" + ReceivePort + "\" is not a number from 0 to 65535");
    Options.ReceivePort = *Receive;
    Options.IdleWait = Idle == "wait";
    Options.Warm = !NoWarm;
    Options.KernelStamps = !NoKernelStamps;
    Result.Options = Options;
    return Result;
}

}  // namespace ravelto
