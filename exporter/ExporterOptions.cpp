// SPDX-License-Identifier: MIT
#include "ExporterOptions.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <sstream>

#include "Buckets.h"
#include "probe/Destination.h"
#include "probe/Numbers.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

const char* const ProgramVersion = RAVELTO_VERSION;
constexpr double ShortestTimeout = 0.001;
constexpr double LongestTimeout = 60.0;

std::string OneLine(std::string Text) {
    for (char& C : Text)
        if (C == '\n') C = ' ';
    while (!Text.empty() && Text.back() == ' ') Text.pop_back();
    return "ravelto-exporter: " + Text + " (see --help)\n";
}

// [HOST]:PORT, HOST a dotted quad; an empty HOST listens on every interface.
bool ParseListenAddress(const std::string& Text, TExporterOptions& Options, std::string& Error) {
    const size_t Colon = Text.rfind(':');
    const auto Port =
        Colon == std::string::npos ? std::nullopt : PortNumber(Text.substr(Colon + 1));
    if (!Port || *Port == 0) {
        Error =
            "listen address " + Quoted(Text) + " is not [HOST]:PORT with a port from 1 to 65535";
        return false;
    }
    Options.ListenHost = Text.substr(0, Colon);
    in_addr Parsed{};
    if (!Options.ListenHost.empty() &&
        inet_pton(AF_INET, Options.ListenHost.c_str(), &Parsed) != 1) {
        Error = "listen address " + Quoted(Text) + " needs an IPv4 address before the port";
        return false;
    }
    Options.ListenPort = *Port;
    return true;
}

}  // namespace

TExporterCommandLine ParseExporterCommandLine(int Argc, const char* const* Argv) {
    TExporterOptions Options;
    std::vector<std::string> Targets;
    std::string Buckets;
    std::string ReceivePort = "0";
    // Read as text and checked by the one rule for numbers, rather than by
    // CLI11's conversions, which take blanks, hexadecimal and exponents.
    std::string Timeout = "3";

    CLI::App App{
        "Measures UDP round trips to many other Ravelto instances all the time and serves "
        "the counts and round trips to Prometheus. Answers their requests too.",
        "ravelto-exporter"};
    App.footer("TARGET is HOST:PORT or NAME=HOST:PORT. SIGHUP reads the targets file again.");
    App.set_version_flag("--version", ProgramVersion);
    App.add_option("TARGET", Targets, "Where to send requests, once a second each")
        ->type_name("TARGET");
    App.add_option("--targets-file", Options.TargetsFile,
                   "More targets, one a line, # starts a comment")
        ->type_name("FILE");
    App.add_option("--web.listen-address", Options.ListenAddress,
                   "Address and port to serve metrics on")
        ->type_name("[HOST]:PORT")
        ->capture_default_str();
    App.add_option("--web.telemetry-path", Options.TelemetryPath, "Path of the metrics")
        ->type_name("PATH")
        ->capture_default_str();
    App.add_option("--timeout", Timeout,
                   "Seconds after which an unanswered request counts as lost, 0.001 to 60")
        ->type_name("SECONDS")
        ->capture_default_str();
    App.add_option("--histogram.buckets", Buckets,
                   "Round-trip histogram's upper bounds in seconds, comma separated decimals "
                   "such as 0.00064 (default: 0.000005 doubling up to 10.48576)")
        ->type_name("LIST");
    std::string LogLevel = "info";
    std::string LogFormat = "logfmt";
    App.add_option("--log.level", LogLevel,
                   "Least level of the lines written to standard error: debug, info, warn, error")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"debug", "info", "warn", "error"}))
        ->capture_default_str();
    App.add_option("--log.format", LogFormat,
                   "Form of the lines written to standard error: logfmt, json")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"logfmt", "json"}))
        ->capture_default_str();
    App.add_option("-r,--receive-port", ReceivePort,
                   "Local UDP port to send from and answer on; 0 lets the system choose")
        ->type_name("PORT")
        ->capture_default_str();

    TExporterCommandLine Result;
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
        Result.Error = "ravelto-exporter: " + Message + "\n";
        return Result;
    };
    std::string Error;
    const std::vector<uint32_t> LocalBroadcasts =
        Targets.empty() ? std::vector<uint32_t>{} : LocalBroadcastAddresses();
    for (const std::string& Text : Targets) {
        const auto Target = ParseTarget(Text, Error, LocalBroadcasts);
        if (!Target) return Refuse(Error);
        if (!MergeTargets(Options.Targets, {*Target}, Error)) return Refuse(Error);
    }
    if (Options.Targets.empty() && Options.TargetsFile.empty())
        return Refuse("no targets: give HOST:PORT or --targets-file (see --help)");
    if (!ParseListenAddress(Options.ListenAddress, Options, Error)) return Refuse(Error);
    if (Options.TelemetryPath.size() < 2 || Options.TelemetryPath[0] != '/' ||
        Options.TelemetryPath.find_first_of(" ?#") != std::string::npos)
        return Refuse("telemetry path " + Quoted(Options.TelemetryPath) +
                      " must start with / and name more than the landing page");
    Options.Buckets = DefaultBuckets();
    if (App.count("--histogram.buckets") > 0 && !ParseBuckets(Buckets, Options.Buckets, Error))
        return Refuse(Error);
    const auto Seconds = DecimalNumber(Timeout);
    if (!Seconds || *Seconds < ShortestTimeout || *Seconds > LongestTimeout)
        return Refuse(
            "--timeout: must be a number of seconds in decimal digits from 0.001 to 60, "
            "not " +
            Quoted(Timeout));
    Options.TimeoutSeconds = *Seconds;
    const auto Port = PortNumber(ReceivePort);
    if (!Port)
        return Refuse("receive port " + Quoted(ReceivePort) + " is not a number from 0 to 65535");
    Options.ReceivePort = *Port;
    Options.LogLevel = *LogLevelNamed(LogLevel);
    Options.LogFormat = *LogFormatNamed(LogFormat);
    Result.Options = Options;
    return Result;
}

}  // namespace ravelto
