// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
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

// The largest deadline keeps the end time within the clock's range with room to spare.
constexpr double LongestDeadline = 1e9;

bool IsDigit(char C) {
    return C >= '0' && C <= '9';
}
bool AllDigits(std::string_view Text) {
    return !Text.empty() && std::all_of(Text.begin(), Text.end(), IsDigit);
}

// Seconds: decimal digits with an optional fraction, nothing else; empty when taken.
std::string DeadlineError(std::string_view Text, double& Seconds) {
    const size_t Point = Text.find('.');
    const bool Decimal = AllDigits(Text.substr(0, Point)) &&
                         (Point == std::string_view::npos || AllDigits(Text.substr(Point + 1)));
    if (!Decimal)
        return "--deadline: must be a number of seconds in decimal digits, not " + Quoted(Text);
    std::from_chars(Text.data(), Text.data() + Text.size(), Seconds, std::chars_format::fixed);
    if (Seconds > LongestDeadline)
        return "--deadline: must be at most 1e9 seconds, not " + Quoted(Text);
    if (!(Seconds > 0)) return "--deadline: must be above 0, not " + Quoted(Text);
    return {};
}

bool IsHostNameCharacter(char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || IsDigit(C) || C == '-' || C == '.';
}

}  // namespace

std::optional<uint64_t> WholeNumber(std::string_view Text, uint64_t Least, uint64_t Most) {
    if (!AllDigits(Text)) return std::nullopt;
    uint64_t Value = 0;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Error != std::errc() || End != Text.data() + Text.size())
        return std::nullopt;  // out of range
    if (Value < Least || Value > Most) return std::nullopt;
    return Value;
}

std::optional<uint16_t> PortNumber(std::string_view Text) {
    const auto Value = WholeNumber(Text, 0, 65535);
    if (!Value) return std::nullopt;
    return static_cast<uint16_t>(*Value);
}

std::optional<std::string> DestinationText(std::string_view Text) {
    if (Text.empty() || !std::all_of(Text.begin(), Text.end(), IsHostNameCharacter))
        return std::nullopt;
    const bool Numeric =
        std::all_of(Text.begin(), Text.end(), [](char C) { return IsDigit(C) || C == '.'; });
    if (!Numeric) {
        // The resolver also reads forms such as 0x7f.1 as an address; those
        // are no host name, and not the dotted quad that they look like.
        in_addr Address{};
        if (inet_aton(std::string(Text).c_str(), &Address) != 0) return std::nullopt;
        return std::string(Text);
    }
    // Four decimal parts, read as decimal here: the resolver would read a
    // part with a leading zero as octal.
    std::string Plain;
    std::string_view Rest = Text;
    for (int Part = 0; Part < 4; ++Part) {
        const size_t Dot = Part < 3 ? Rest.find('.') : Rest.size();
        if (Dot == std::string_view::npos) return std::nullopt;
        const auto Value = WholeNumber(Rest.substr(0, Dot), 0, 255);
        if (!Value) return std::nullopt;
        Plain += (Part > 0 ? "." : "") + std::to_string(*Value);
        Rest.remove_prefix(std::min(Dot + 1, Rest.size()));
    }
    return Plain;
}

std::string Quoted(std::string_view Text) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string Result = "\"";
    for (const char C : Text) {
        const auto Byte = static_cast<unsigned char>(C);
        if (C == '"' || C == '\\') {
            Result += '\\';
            Result += C;
        } else if (C == '\n') {
            Result += "\\n";
        } else if (Byte < 0x20 || Byte >= 0x7f) {
            Result += "\\x";
            Result += Hex[Byte >> 4];
            Result += Hex[Byte & 15];
        } else {
            Result += C;
        }
    }
    return Result + "\"";
}

std::string WhyNotMeasurable(uint32_t Address, const std::vector<uint32_t>& LocalBroadcasts) {
    const uint32_t Host = ntohl(Address);
    if (Host == INADDR_ANY) return "0.0.0.0, which cannot be sent to";
    if (Host == INADDR_BROADCAST ||
        std::find(LocalBroadcasts.begin(), LocalBroadcasts.end(), Address) != LocalBroadcasts.end())
        return "a broadcast address: every host on the network would answer one request";
    if (IN_MULTICAST(Host)) return "a multicast group: every member would answer one request";
    return {};
}

std::vector<uint32_t> LocalBroadcastAddresses() {
    std::vector<uint32_t> Addresses;
    ifaddrs* List = nullptr;
    if (getifaddrs(&List) != 0) return Addresses;
    for (const ifaddrs* Entry = List; Entry != nullptr; Entry = Entry->ifa_next) {
        if ((Entry->ifa_flags & IFF_BROADCAST) == 0 || Entry->ifa_broadaddr == nullptr ||
            Entry->ifa_broadaddr->sa_family != AF_INET)
            continue;
        sockaddr_in Broadcast{};
        std::memcpy(&Broadcast, Entry->ifa_broadaddr, sizeof Broadcast);
        Addresses.push_back(Broadcast.sin_addr.s_addr);
    }
    freeifaddrs(List);
    return Addresses;
}

namespace {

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
};

void DeclareOptions(CLI::App& App, TArguments& A) {
    App.footer("With --respond-only, DESTINATION and PORT are not given.");
    App.set_version_flag("--version", ProgramVersion);
    App.add_option("DESTINATION", A.Options.Destination,
                   "Dotted quad or host name of the other end");
    App.add_option("PORT", A.DestPort, "Port the other end receives on, 1 to 65535");
    App.add_option("-r,--receive-port", A.ReceivePort,
                   "Local port to receive on; 0 lets the system choose")
        ->type_name("PORT")
        ->capture_default_str();
    App.add_option("-c,--count", A.CountText, "Stop after N replies")->type_name("N");
    App.add_option("-w,--deadline", A.DeadlineText, "Stop after SECONDS (decimal, up to 1e9)")
        ->type_name("SECONDS");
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
    const auto Destination = DestinationText(Options.Destination);
    if (!Destination)
        return "destination " + Quoted(Options.Destination) +
               " is neither a dotted quad nor a host name of letters, digits, hyphens and dots";
    Options.Destination = *Destination;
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
