// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <net/if.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "probe/Destination.h"
#include "probe/Numbers.h"
#include "probe/Quoting.h"

namespace ravelto {

namespace {

// From project(VERSION), like the window's and the package's.
const char* const ProgramVersion = RAVELTO_VERSION;

// The largest deadline keeps the end time within the clock's range with room to spare.
constexpr double LongestDeadline = 1e9;
constexpr double ShortestInterval = 0.01;
constexpr double LongestInterval = 3600;

}  // namespace

double DefaultReplyWait(int64_t IntervalUs) {
    return std::max(1.0, static_cast<double>(IntervalUs) / 1e6);
}

double ReplyWaitOf(const TCliOptions& Options) {
    return Options.ReplyWait.value_or(DefaultReplyWait(Options.IntervalUs));
}

namespace {

// What the command line gives, as text where this program checks it itself.
struct TArguments {
    TCliOptions Options;
    std::string Idle = "wait";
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
    std::string IntervalText;
    std::string ReplyWaitText;
    std::string SourceLimitText;
    std::string TotalLimitText;
};

void DeclareOptions(CLI::App& App, TArguments& A) {
    App.footer(
        "With --respond-only, DESTINATION and PORT are not given, nor -c, -i or -W.\n"
        "Idle modes, measured on loopback at one request a second, both ends alike:\n"
        "wait (the default) took 1.05 % of a CPU as a pinger and 0.83 % as a responder,\n"
        "and read 1.56 times the back-to-back floor (ping -i 1: 3.25 times); spin took\n"
        "a whole CPU at each end and read 1.01 times it.\n"
        "Example: ravelto-cli --respond-only -r 7000 on one host, then\n"
        "ravelto-cli -c 3 HOST 7000 on the other.");
    App.set_version_flag("--version", ProgramVersion);
    App.add_option("DESTINATION", A.Options.Destination,
                   "Dotted quad (four parts, 0 to 255), IPv6 address or host name of the "
                   "other end");
    App.add_option("PORT", A.DestPort, "Port the other end receives on, 1 to 65535");
    App.add_option("-r,--receive-port", A.ReceivePort,
                   "Local port to receive on, 0 to 65535; 0 lets the system choose")
        ->type_name("PORT")
        ->capture_default_str();
    App.add_option("-c,--count", A.CountText,
                   "Send N requests (1 to 18446744073709551615), then wait up to -W for their "
                   "replies")
        ->type_name("N");
    App.add_option("-i,--interval", A.IntervalText,
                   "Seconds between requests, 0.01 to 3600 (default 1), on a fixed grid")
        ->type_name("SECONDS");
    App.add_option("-W,--reply-wait", A.ReplyWaitText,
                   "At the end, wait up to SECONDS (0 to 1000000000) for replies still on their "
                   "way (default the interval, at least 1)")
        ->type_name("SECONDS");
    App.add_option("-w,--deadline", A.DeadlineText,
                   "Send no request at SECONDS or after (above 0, up to 1000000000), "
                   "then wait as -W")
        ->type_name("SECONDS");
    App.add_flag("-4", A.Four, "IPv4 only: a name's IPv4 address; a responder answers IPv4 alone");
    App.add_flag("-6", A.Six, "IPv6 only: a name's IPv6 address; a responder answers IPv6 alone");
    App.add_flag("-q,--quiet", A.Options.Quiet, "Print the start and the summary only");
    App.add_flag("-D,--timestamps", A.Options.Timestamps,
                 "Start each line with the wall-clock time, [seconds.microseconds]");
    App.add_flag("--histogram", A.Options.Histogram,
                 "Draw a histogram of the round trips with the summary");
    App.add_flag("--json", A.Options.Json, "One JSON object a line");
    App.add_flag("--respond-only", A.Options.RespondOnly, "Answer requests, send none");
    App.add_option("--idle", A.Idle,
                   "wait: block up to 10 ms between datagrams, about 1 % of a CPU; "
                   "spin: poll without pause, a whole CPU, for microseconds less")
        ->type_name("MODE")
        ->check(CLI::IsMember({"spin", "wait"}))
        ->capture_default_str();
    App.add_flag("--no-warm", A.NoWarm, "Do not keep the send path warm before requests");
    App.add_flag("--no-kernel-stamps", A.NoKernelStamps,
                 "Time a reply when it is read, not on its arrival in the kernel");
    App.add_option("--in-kernel", A.Options.InKernel,
                   "With --respond-only: answer on IFACE in the kernel (XDP); repeatable; "
                   "auto: on every interface that is up, where it can attach")
        ->type_name("IFACE")
        ->allow_extra_args(false);
    App.add_option("--answer-limit-per-source", A.SourceLimitText,
                   "With --respond-only: answer each source address at most RATE a second, "
                   "BURST at once, each 1 to 100000000; the rest is held back and counted")
        ->type_name("RATE/BURST");
    App.add_option(
           "--answer-limit-total", A.TotalLimitText,
           "With --respond-only: answer at most RATE a second in all, BURST at once, each 1 to "
           "100000000")
        ->type_name("RATE/BURST");
}

// The limits on answers; empty when they will do.
std::string CheckAnswerLimits(const CLI::App& App, TArguments& A) {
    const struct {
        const char* Name;
        const std::string& Text;
        uint64_t& Rate;
        uint64_t& Burst;
    } Limits[] = {
        {"--answer-limit-per-source", A.SourceLimitText, A.Options.AnswerLimits.SourceRate,
         A.Options.AnswerLimits.SourceBurst},
        {"--answer-limit-total", A.TotalLimitText, A.Options.AnswerLimits.TotalRate,
         A.Options.AnswerLimits.TotalBurst},
    };
    for (const auto& Limit : Limits) {
        if (App.count(Limit.Name) == 0) continue;
        if (!A.Options.RespondOnly)
            return std::string(Limit.Name) + " goes only with --respond-only";
        const auto Bucket = BucketOfText(Limit.Text);
        if (!Bucket) return BucketTextError(Limit.Name, Limit.Text);
        Limit.Rate = Bucket->Rate;
        Limit.Burst = Bucket->Burst;
    }
    return {};
}

std::string Expects(const std::string& Name, const std::string& What, const std::string& Text) {
    return TCommandLineParse::Expects(Name, What, Text);
}

// Seconds from Least (exclusive unless LeastIncluded) to Most; empty when taken.
std::string SecondsError(const std::string& Name, const std::string& Text, double Least,
                         bool LeastIncluded, double Most, const std::string& Range,
                         double& Seconds) {
    const auto Value = DecimalNumber(Text);
    if (!Value) return Expects(Name, "a number of seconds in decimal digits", Text);
    if (*Value > Most || (LeastIncluded ? *Value < Least : !(*Value > Least)))
        return Expects(Name, Range, Text);
    Seconds = *Value;
    return {};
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
    if (!Port) return "port " + Quoted(A.DestPort) + " is not a number from 1 to 65535";
    if (*Port == 0) return "port 0 cannot be sent to";
    Options.DestPort = *Port;
    return {};
}

// The numbers; empty when they will do.
std::string CheckNumbers(const CLI::App& App, const TCommandLineParse& Parse, TArguments& A) {
    TCliOptions& Options = A.Options;
    const auto Receive = PortNumber(A.ReceivePort);
    if (!Receive)
        return Expects(Parse.NameGiven("-r", "--receive-port"), "a port from 0 to 65535",
                       A.ReceivePort);
    Options.ReceivePort = *Receive;
    if (App.count("--count") > 0) {
        const std::string Name = Parse.NameGiven("-c", "--count");
        if (!AllDigits(A.CountText)) return Expects(Name, "a number", A.CountText);
        const auto Count = WholeNumber(A.CountText, 1, std::numeric_limits<uint64_t>::max());
        if (!Count)
            return Expects(
                Name,
                "a whole number from 1 to " + std::to_string(std::numeric_limits<uint64_t>::max()),
                A.CountText);
        Options.Count = *Count;
    }
    if (App.count("--interval") > 0) {
        double Seconds = 0;
        if (std::string Error = SecondsError(Parse.NameGiven("-i", "--interval"), A.IntervalText,
                                             ShortestInterval, true, LongestInterval,
                                             "a number of seconds from 0.01 to 3600", Seconds);
            !Error.empty())
            return Error;
        Options.IntervalUs = std::llround(Seconds * 1e6);
    }
    if (App.count("--reply-wait") > 0) {
        double Seconds = 0;
        if (std::string Error =
                SecondsError(Parse.NameGiven("-W", "--reply-wait"), A.ReplyWaitText, 0, true,
                             LongestDeadline, "a number of seconds from 0 to 1000000000", Seconds);
            !Error.empty())
            return Error;
        Options.ReplyWait = Seconds;
    }
    if (App.count("--deadline") > 0)
        return SecondsError(Parse.NameGiven("-w", "--deadline"), A.DeadlineText, 0, false,
                            LongestDeadline, "a number of seconds above 0, up to 1000000000",
                            Options.Deadline);
    return {};
}

// Interface names as the kernel takes them; empty when they will do.
std::string CheckInterfaces(const TCliOptions& Options) {
    if (!Options.InKernel.empty() && !Options.RespondOnly)
        return "--in-kernel goes only with --respond-only";
    if (Options.InKernel.size() > 1 && std::find(Options.InKernel.begin(), Options.InKernel.end(),
                                                 "auto") != Options.InKernel.end())
        return "--in-kernel=auto names every interface that is up: give it alone";
    for (const std::string& Name : Options.InKernel) {
        const bool Printable = std::all_of(Name.begin(), Name.end(), [](char C) {
            return C > ' ' && C < 127 && C != '/' && C != ':';
        });
        if (Name.empty() || Name.size() >= IFNAMSIZ || !Printable || Name == "." || Name == "..")
            return "--in-kernel: " + Quoted(Name) + " is not an interface name";
    }
    return {};
}

// HOST:PORT in one word, as other tools write it: the two words it stands for.
std::string PortHint(const std::string& Word) {
    const size_t Colon = Word.rfind(':');
    if (Colon == std::string::npos || !PortNumber(Word.substr(Colon + 1))) return {};
    std::string Host = Word.substr(0, Colon);
    if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']')
        Host = Host.substr(1, Host.size() - 2);
    std::string Why;
    const auto Destination = ParseDestination(Host, Why);
    // An IPv6 address alone ends in a colon and digits too.
    if (!Destination || ParseDestination(Word, Why)) return {};
    return ": give them as two words, " + Destination->Text + " " + Word.substr(Colon + 1) +
           ", not " + Quoted(Word);
}

// Everything after the parse; empty when the options will do.
std::string CheckArguments(const CLI::App& App, const TCommandLineParse& Parse, TArguments& A) {
    const bool HasDestination = App.count("DESTINATION") > 0;
    const bool HasPort = App.count("PORT") > 0;
    // A responder sends nothing, so there is nothing to count, space or wait for.
    if (A.Options.RespondOnly)
        for (const auto& [Short, Long] :
             {std::pair{"-c", "--count"}, {"-i", "--interval"}, {"-W", "--reply-wait"}})
            if (App.count(Long) > 0)
                return Parse.NameGiven(Short, Long) +
                       " does not go with --respond-only, which sends no requests";
    if (A.Options.RespondOnly && (HasDestination || HasPort))
        return "--respond-only takes no DESTINATION or PORT";
    if (A.Four && A.Six) return "-4 and -6 do not go together";
    A.Options.Family = A.Four ? AF_INET : A.Six ? AF_INET6 : AF_UNSPEC;
    // First: an option that took the destination for its value is the mistake to name.
    if (std::string Error = CheckNumbers(App, Parse, A); !Error.empty()) return Error;
    if (!A.Options.RespondOnly) {
        if (!HasDestination || !HasPort)
            return "DESTINATION and PORT are required" +
                   (HasDestination ? PortHint(A.Options.Destination) : std::string());
        if (std::string Error = CheckDestination(A); !Error.empty()) return Error;
    }
    if (std::string Error = CheckInterfaces(A.Options); !Error.empty()) return Error;
    if (std::string Error = CheckAnswerLimits(App, A); !Error.empty()) return Error;
    // The kernel answers; the socket, for what reaches it elsewhere, need not spin.
    A.Options.IdleWait =
        A.Idle == "wait" || (!A.Options.InKernel.empty() && App.count("--idle") == 0);
    A.Options.Warm = !A.NoWarm;
    A.Options.KernelStamps = !A.NoKernelStamps;
    return {};
}

}  // namespace

TCommandLine ParseCommandLine(int Argc, const char* const* Argv) {
    TArguments Arguments;
    CLI::App App{"Measures UDP round-trip times to another Ravelto, or answers its requests.",
                 "ravelto-cli"};
    TCommandLineParse Parse(App, "ravelto-cli", true);
    DeclareOptions(App, Arguments);
    TCommandLine Result;
    if (!Parse.Parse(Argc, Argv, Result)) return Result;
    if (const std::string Error = CheckArguments(App, Parse, Arguments); !Error.empty()) {
        Result.ExitStatus = TExitStatus::Failure;
        // A destination or port the grammar refused: the line says why, and
        // the help would not add to it.
        const bool AboutValue = Error.rfind("destination ", 0) == 0 || Error.rfind("port ", 0) == 0;
        Result.Error = AboutValue ? Parse.ValueError(Error) : Parse.UsageError(Error);
        return Result;
    }
    Result.Options = Arguments.Options;
    return Result;
}

}  // namespace ravelto
