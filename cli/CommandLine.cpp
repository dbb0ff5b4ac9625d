// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <limits>
#include <sstream>

#include "probe/Destination.h"
#include "probe/Numbers.h"
#include "probe/Quoting.h"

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

// The largest deadline keeps the end time within the clock's range with room to spare.
constexpr double LongestDeadline = 1e9;

// Seconds: decimal digits with an optional fraction, nothing else; empty when taken.
std::string DeadlineError(std::string_view Text, double& Seconds) {
    const auto Value = DecimalNumber(Text);
    if (!Value)
        return "--deadline: must be a number of seconds in decimal digits, not " + Quoted(Text);
    Seconds = *Value;
    if (Seconds > LongestDeadline)
        return "--deadline: must be at most 1e9 seconds, not " + Quoted(Text);
    if (!(Seconds > 0)) return "--deadline: must be above 0, not " + Quoted(Text);
    return {};
}

// What the command line gives, as text where this program checks it itself.
struct TArguments {
    TCliOptions Options;
    std::string Idle = "spin";
    bool NoWarm = false;
    bool NoKernelStamps = false;
    std::string DestPort;
    std::string ReceivePort = "0";
    // Numbers are read as text and checked here, by one rule, rather than by
    // CLI11's conversions, which take spaces, hexadecimal and exponents.
    std::string CountText;
    std::string DeadlineText;
    bool Four = false;
    bool Six = false;
};

void DeclareOptions(CLI::App& App, TArguments& A) {
    App.footer("With --respond-only, DESTINATION and PORT are not given.");
    App.set_version_flag("--version", ProgramVersion);
    App.add_option("DESTINATION", A.Options.Destination,
                   "Dotted quad, IPv6 address or host name of the other end");
    App.add_option("PORT", A.DestPort, "Port the other end receives on, 1 to 65535");
    App.add_option("-r,--receive-port", A.ReceivePort,
                   "Local port to receive on; 0 lets the system choose")
        ->type_name("PORT")
        ->capture_default_str();
    App.add_option("-c,--count", A.CountText, "Stop after N replies")->type_name("N");
    App.add_option("-w,--deadline", A.DeadlineText, "Stop after SECONDS (decimal, up to 1e9)")
        ->type_name("SECONDS");
    App.add_flag("-4", A.Four, "IPv4 only: a name's IPv4 address; a responder answers IPv4 alone");
    App.add_flag("-6", A.Six, "IPv6 only: a name's IPv6 address; a responder answers IPv6 alone");
    App.add_flag("-q,--quiet", A.Options.Quiet, "Print the start and the summary only");
    App.add_flag("--json", A.Options.Json, "One JSON object a line");
    App.add_flag("--respond-only", A.Options.RespondOnly, "Answer requests, send none");
    App.add_option("--idle", A.Idle, "spin: poll without pause; wait: block up to 10 ms")
        ->type_name("MODE")
        ->check(CLI::IsMember({"spin", "wait"}))
        ->capture_default_str();
    App.add_flag("--no-warm", A.NoWarm, "Do not keep the send path warm between requests");
    App.add_flag("--no-kernel-stamps", A.NoKernelStamps,
                 "Time a reply when it is read, not on its arrival in the kernel");
}

// The destination and its port, for a run that measures; empty when they will do.
std::string CheckDestination(TArguments& A) {
    TCliOptions& Options = A.Options;
    if (Options.Destination.empty()) return "the destination is empty";
    std::string Why;
    const auto Destination = ParseDestination(Options.Destination, Why);
    if (!Destination) return "destination " + Quoted(Options.Destination) + " " + Why;
    Options.Destination = Destination->Text;
    // An address names its family; only a name is left to -4 or -6.
    if (Destination->Address && Options.Family != AF_UNSPEC &&
        Destination->Address->Family() != Options.Family)
        return "destination " + Quoted(Options.Destination) + " is an " +
               (Destination->Address->IsV6() ? "IPv6" : "IPv4") + " address, but " +
               (Options.Family == AF_INET ? "-4" : "-6") + " asks for " +
               (Options.Family == AF_INET ? "IPv4" : "IPv6");
    const auto Port = PortNumber(A.DestPort);
    if (!Port) return "port " + Quoted(A.DestPort) + " is not a number from 0 to 65535";
    if (*Port == 0) return "port 0 cannot be sent to";
    Options.DestPort = *Port;
    return {};
}

// The numbers; empty when they will do.
std::string CheckNumbers(const CLI::App& App, TArguments& A) {
    TCliOptions& Options = A.Options;
    const auto Receive = PortNumber(A.ReceivePort);
    if (!Receive)
        return "receive port " + Quoted(A.ReceivePort) + " is not a number from 0 to 65535";
    Options.ReceivePort = *Receive;
    if (App.count("--count") > 0) {
        const auto Count = WholeNumber(A.CountText, 1, std::numeric_limits<uint64_t>::max());
        if (!Count)
            return "--count: must be a whole number from 1 to " +
                   std::to_string(std::numeric_limits<uint64_t>::max()) + ", not " +
                   Quoted(A.CountText);
        Options.Count = *Count;
    }
    if (App.count("--deadline") > 0) return DeadlineError(A.DeadlineText, Options.Deadline);
    return {};
}

// Everything after the parse; empty when the options will do.
std::string CheckArguments(const CLI::App& App, TArguments& A) {
    const bool HasDestination = App.count("DESTINATION") > 0;
    const bool HasPort = App.count("PORT") > 0;
    if (A.Options.RespondOnly && App.count("--count") > 0)
        return "--count does not go with --respond-only, which counts no replies";
    if (A.Options.RespondOnly && (HasDestination || HasPort))
        return "--respond-only takes no DESTINATION or PORT";
    if (A.Four && A.Six) return "-4 and -6 do not go together";
    A.Options.Family = A.Four ? AF_INET : A.Six ? AF_INET6 : AF_UNSPEC;
    if (!A.Options.RespondOnly) {
        if (!HasDestination || !HasPort) return "DESTINATION and PORT are required (see --help)";
        if (std::string Error = CheckDestination(A); !Error.empty()) return Error;
    }
    if (std::string Error = CheckNumbers(App, A); !Error.empty()) return Error;
    A.Options.IdleWait = A.Idle == "wait";
    A.Options.Warm = !A.NoWarm;
    A.Options.KernelStamps = !A.NoKernelStamps;
    return {};
}

}  // namespace

TCommandLine ParseCommandLine(int Argc, const char* const* Argv) {
    TArguments Arguments;
    CLI::App App{"Measures UDP round-trip times to another Ravelto, or answers its requests.",
                 "ravelto-cli"};
    DeclareOptions(App, Arguments);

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
    if (const std::string Error = CheckArguments(App, Arguments); !Error.empty()) {
        Result.ExitStatus = TExitStatus::Failure;
        Result.Error = "ravelto-cli: " + Error + "\n";
        return Result;
    }
    Result.Options = Arguments.Options;
    return Result;
}

}  // namespace ravelto
