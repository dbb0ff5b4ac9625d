// SPDX-License-Identifier: MIT
#include "ExporterOptions.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <tuple>

#include "exporter/metrics/Buckets.h"
#include "exporter/metrics/ExporterMetrics.h"
#include "probe/Destination.h"
#include "probe/Numbers.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

// Turns the exporter's arguments into either a filled set of options or an exit status with the
// text to print. CLI11 first collects the values, several of them as plain text, and the code then
// checks that text in a fixed sequence with helpers such as ParseTarget, ParseListenAddress and
// DecimalNumber. The first failure ends the work with an error line, and the options reach the
// result only after the last check has passed. Nothing is printed here: help, version and errors
// go back to the caller as strings.
const char* const ProgramVersion = RAVELTO_VERSION;

// A duration as Prometheus writes one: a whole number with ms, s, m or h.
std::optional<int64_t> DurationMilliseconds(const std::string& Text) {
    size_t Digits = 0;
    while (Digits < Text.size() && Text[Digits] >= '0' && Text[Digits] <= '9') ++Digits;
    if (Digits == 0 || Digits > 9) return std::nullopt;
    const int64_t Number = std::stoll(Text.substr(0, Digits));
    const std::string Unit = Text.substr(Digits);
    if (Unit == "ms") return Number;
    if (Unit == "s") return Number * 1000;
    if (Unit == "m") return Number * 60'000;
    if (Unit == "h") return Number * 3'600'000;
    return std::nullopt;
}
// Prometheus's rule for label names: [a-zA-Z_][a-zA-Z0-9_]*.
bool ValidLabelName(const std::string& Name) {
    if (Name.empty() || (Name[0] >= '0' && Name[0] <= '9')) return false;
    for (const char C : Name)
        if (!(C == '_' || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
              (C >= '0' && C <= '9')))
            return false;
    return true;
}
constexpr double ShortestTimeout = 0.001;
constexpr double LongestTimeout = 60.0;

}  // namespace

TExporterCommandLine ParseExporterCommandLine(int Argc, const char* const* Argv) {
    TExporterOptions Options;
    std::vector<std::string> Targets;
    std::string RefreshInterval = "60s";
    std::string Buckets;
    std::string ReceivePort = "0";
    // Read as text and checked by the one rule for numbers, rather than by
    // CLI11's conversions, which take blanks, hexadecimal and exponents.
    std::string Timeout = "3";
    std::vector<std::string> ListenAddresses = {":" + std::to_string(DefaultExporterPort)};

    CLI::App App{
        "Measures UDP round trips to many other Ravelto instances all the time and serves "
        "the counts and round trips to Prometheus. Answers their requests too.",
        "ravelto-exporter"};
    TCommandLineParse Parse(App, "ravelto-exporter");
    App.footer(
        "TARGET is HOST:PORT or NAME=HOST:PORT. SIGHUP reads the targets file again.\n"
        "Example: ravelto-exporter -r 7000 host-b=192.0.2.2:7000 measures host-b, which runs\n"
        "the same with this host as its target, and answers it on port 7000; the figures\n"
        "are then at http://localhost:10190/metrics (man ravelto-exporter: TLS, passwords).");
    App.set_version_flag("--version", ProgramVersion);
    App.add_option("TARGET", Targets, "Where to send requests, once a second each")
        ->type_name("TARGET");
    App.add_option("--targets-file", Options.TargetsFile,
                   "More targets, one a line, # starts a comment; Prometheus's file_sd format "
                   "for a name ending in .json, .yml or .yaml (NAME=HOST:PORT there is this "
                   "program's own addition). Reread when it changes")
        ->type_name("FILE");
    App.add_option("--targets-url", Options.TargetsUrl,
                   "More targets from Prometheus's http_sd format, fetched over HTTP or HTTPS")
        ->type_name("URL");
    App.add_option("--targets-url.refresh-interval", RefreshInterval,
                   "How often the targets URL is fetched, 1s to 24h")
        ->type_name("DURATION")
        ->capture_default_str();
    // Limits of what the targets file and URL may hold, in Prometheus's words.
    std::string SizeLimit = std::to_string(Options.TargetLimits.Bytes);
    std::string LabelLimits[3] = {std::to_string(Options.TargetLimits.Labels),
                                  std::to_string(Options.TargetLimits.LabelNameLength),
                                  std::to_string(Options.TargetLimits.LabelValueLength)};
    App.add_option("--targets.size-limit", SizeLimit,
                   "Bytes a targets file or a targets URL's answer may hold, 1024 to "
                   "1073741824; a larger one is refused and the targets stay as they were")
        ->type_name("BYTES")
        ->capture_default_str();
    App.add_option("--targets.label-limit", LabelLimits[0],
                   "Labels from discovery a target may have, 0 to 1000000; 0: no limit")
        ->type_name("N")
        ->capture_default_str();
    App.add_option("--targets.label-name-length-limit", LabelLimits[1],
                   "Bytes of a label's name from discovery, 0 to 1000000; 0: no limit")
        ->type_name("N")
        ->capture_default_str();
    App.add_option("--targets.label-value-length-limit", LabelLimits[2],
                   "Bytes of a label's value from discovery, 0 to 1000000; 0: no limit")
        ->type_name("N")
        ->capture_default_str();
    App.add_option("--web.listen-address", ListenAddresses,
                   "Address and port to serve metrics on, IPv6 in brackets; repeat for more")
        ->type_name("[HOST]:PORT")
        ->allow_extra_args(false)  // one address an occurrence; the targets follow
        ->capture_default_str();
    App.add_flag("--web.systemd-socket", Options.SystemdSocket,
                 "Serve on the sockets systemd passes (socket activation) instead of the listen "
                 "addresses");
    App.add_option("--web.config.file", Options.WebConfigFile,
                   "YAML file of TLS and basic-auth settings, as the exporters for Prometheus "
                   "take it")
        ->type_name("FILE");
    App.add_flag("--web.enable-lifecycle", Options.EnableLifecycle,
                 "Serve POST /-/reload, which rereads the targets as SIGHUP does");
    App.add_option("--web.telemetry-path", Options.TelemetryPath, "Path of the metrics")
        ->type_name("PATH")
        ->capture_default_str();
    App.add_option("--timeout", Timeout,
                   "Seconds after which an unanswered request counts as lost, 0.001 to 60")
        ->type_name("SECONDS")
        ->capture_default_str();
    App.add_option("--histogram.buckets", Buckets,
                   "Round-trip histogram's upper bounds in seconds, increasing and each above 0, "
                   "comma separated decimals such as 0.00064 (default: 1, 1.4, 2, 2.8, 4, 5.6 and "
                   "8 a decade from 0.00002 "
                   "to 4)")
        ->type_name("LIST");
    // The series served: native histograms in protobuf, and the budget.
    std::string NativeFactor = "1.05";
    std::string Series = "full";
    App.add_option("--histogram.native-factor", NativeFactor,
                   "Native histogram's bucket growth, served to a Prometheus that asks for "
                   "protobuf: the widest power-of-two schema whose buckets grow by at most "
                   "this factor, above 1 and up to 65536 (1.05: 4.4 % a bucket); 0 serves none")
        ->type_name("FACTOR")
        ->capture_default_str();
    App.add_option("--series", Series,
                   "Series a target: full, or lean (sent, lost, one series of faults and the "
                   "round trips; in protobuf only the native histogram)")
        ->type_name("BUDGET")
        ->check(CLI::IsMember({"full", "lean"}))
        ->capture_default_str();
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
                   "Local UDP port to send from and answer on, 0 to 65535; 0 lets the system "
                   "choose (7000 as packaged)")
        ->type_name("PORT")
        ->capture_default_str();
    App.add_option("--in-kernel", Options.InKernel,
                   "Answer others' requests on IFACE in the kernel (XDP); repeatable")
        ->type_name("IFACE")
        ->allow_extra_args(false);
    std::string SourceLimit, TotalLimit;
    App.add_option("--answer-limit-per-source", SourceLimit,
                   "Answer each source address at most RATE a second, BURST at once, each 1 to "
                   "100000000; the rest is held back and counted")
        ->type_name("RATE/BURST");
    App.add_option("--answer-limit-total", TotalLimit,
                   "Answer at most RATE a second in all, BURST at once, each 1 to 100000000")
        ->type_name("RATE/BURST");
    bool NoTransmitTimestamps = false;
    App.add_flag("--no-transmit-timestamps", NoTransmitTimestamps,
                 "Start round trips at the clock read, not at the kernel's transmit timestamp");

    std::string MeshGroupLabel;
    std::string MeshRepresentatives = "2";
    std::string MeshPeriod = "10m";
    std::vector<std::string> MeshDns;
    std::string MeshDnsRefresh = "30s";
    App.add_option("--mesh.group-label", MeshGroupLabel,
                   "Measure a fleet's mesh: the targets are its members, and this label of "
                   "theirs names their group. Each host measures every member of its own group "
                   "and a few of each other group")
        ->type_name("LABEL");
    App.add_option("--mesh.representatives", MeshRepresentatives,
                   "Members measured in each other group, 1 to 1000")
        ->type_name("N")
        ->capture_default_str();
    App.add_option("--mesh.rotation-period", MeshPeriod,
                   "How long the same representatives are measured before the next ones, 1m to "
                   "168h in whole seconds")
        ->type_name("DURATION")
        ->capture_default_str();
    App.add_option("--mesh.self", Options.MeshSelf,
                   "This host's member, by name or HOST:PORT (default: the member at one of "
                   "this host's addresses on the receive port)")
        ->type_name("MEMBER");
    App.add_option("--mesh.dns", MeshDns,
                   "More members from DNS: GROUP=NAME:PORT for the A and AAAA records of NAME, "
                   "GROUP=srv+NAME for its SRV records (GROUP= may be left out); repeatable")
        ->type_name("[GROUP=]NAME:PORT|[GROUP=]srv+NAME")
        ->allow_extra_args(false);
    App.add_option("--mesh.dns.refresh-interval", MeshDnsRefresh,
                   "Longest wait between two look-ups of the DNS members, 1s to 24h; shorter "
                   "when the records' TTL says so")
        ->type_name("DURATION")
        ->capture_default_str();
    App.add_option("--mesh.dns.server", Options.MeshDnsServer,
                   "Name server for the DNS members instead of resolv.conf's")
        ->type_name("IPV4[:PORT]");
    App.add_flag("--mesh.plan", Options.MeshPlan,
                 "Read the members once, print the paths a host, requests a second, coverage "
                 "time and the series the plan costs, and exit without measuring");

    // The page's history.
    std::string PageMinutes = std::to_string(Options.PageMinutes);
    std::string PageResolution = "60s";
    App.add_option("--web.page.minutes", PageMinutes,
                   "Minutes of each target's round trips kept for the page at /, 0 to 1440; 0 "
                   "turns the page off")
        ->type_name("N")
        ->capture_default_str();
    App.add_option("--web.page.resolution", PageResolution,
                   "Length of the page's minute, 1s to 60s: shorter for a closer look")
        ->type_name("DURATION")
        ->capture_default_str();

    TExporterCommandLine Result;
    if (!Parse.Parse(Argc, Argv, Result)) return Result;

    const auto Refuse = [&Result, &Parse](const std::string& Message) {
        Result.ExitStatus = TExitStatus::Failure;
        Result.Error = Parse.ValueError(Message);
        return Result;
    };
    // A value refused by the rule for numbers, with the option as it was typed.
    const auto Misread = [&Result, &Parse](const std::string& Name, const std::string& What,
                                           const std::string& Text) {
        Result.ExitStatus = TExitStatus::Failure;
        Result.Error = Parse.UsageError(TCommandLineParse::Expects(Name, What, Text));
        return Result;
    };
    // First: an option that took a target for its value is the mistake to name.
    const auto Port = PortNumber(ReceivePort);
    if (!Port)
        return Misread(Parse.NameGiven("-r", "--receive-port"), "a port from 0 to 65535",
                       ReceivePort);
    Options.ReceivePort = *Port;
    const auto Seconds = DecimalNumber(Timeout);
    if (!Seconds || *Seconds < ShortestTimeout || *Seconds > LongestTimeout)
        return Misread("--timeout", "a number of seconds from 0.001 to 60", Timeout);
    Options.TimeoutSeconds = *Seconds;
    std::string Error;
    const std::vector<uint32_t> LocalBroadcasts =
        Targets.empty() ? std::vector<uint32_t>{} : LocalBroadcastAddresses();
    for (const std::string& Text : Targets) {
        const auto Target = ParseTarget(Text, Error, LocalBroadcasts);
        if (!Target) return Refuse(Error);
        if (!MergeTargets(Options.Targets, {*Target}, Error)) return Refuse(Error);
    }
    if (Options.Targets.empty() && Options.TargetsFile.empty() && Options.TargetsUrl.empty() &&
        MeshDns.empty())
        return Refuse("no targets: give HOST:PORT, --targets-file or --targets-url (see --help)");
    if (!Options.TargetsUrl.empty() && Options.TargetsUrl.rfind("http://", 0) != 0 &&
        Options.TargetsUrl.rfind("https://", 0) != 0)
        return Refuse("targets URL " + Quoted(Options.TargetsUrl) +
                      " does not begin with http:// or https://");
    const auto Refresh = DurationMilliseconds(RefreshInterval);
    if (!Refresh || *Refresh < 1000 || *Refresh > 86'400'000)
        return Refuse("refresh interval " + Quoted(RefreshInterval) +
                      " is not a duration from 1s to 24h (such as 30s, 5m or 1h)");
    Options.TargetsUrlRefreshMs = *Refresh;
    const auto Count = [](const std::string& Text) -> std::optional<size_t> {
        if (Text.empty() || Text.size() > 10 ||
            Text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return static_cast<size_t>(std::stoull(Text));
    };
    const auto Bytes = Count(SizeLimit);
    if (!Bytes || *Bytes < 1024 || *Bytes > (size_t{1} << 30))
        return Refuse("--targets.size-limit " + Quoted(SizeLimit) +
                      " is not a number of bytes from 1024 to 1073741824");
    Options.TargetLimits.Bytes = *Bytes;
    size_t* const Limits[3] = {&Options.TargetLimits.Labels, &Options.TargetLimits.LabelNameLength,
                               &Options.TargetLimits.LabelValueLength};
    const char* const Names[3] = {"--targets.label-limit", "--targets.label-name-length-limit",
                                  "--targets.label-value-length-limit"};
    for (int Index = 0; Index < 3; ++Index) {
        const auto Limit = Count(LabelLimits[Index]);
        if (!Limit || *Limit > 1'000'000)
            return Refuse(std::string(Names[Index]) + " " + Quoted(LabelLimits[Index]) +
                          " is not a whole number from 0 to 1000000");
        *Limits[Index] = *Limit;
    }
    Options.Listen.clear();
    for (const std::string& Text : ListenAddresses) {
        const auto Address = ParseListenAddress(Text, Error);
        if (!Address) return Refuse(Error);
        Options.Listen.push_back(*Address);
    }
    if (!Options.WebConfigFile.empty()) {
        const auto Config = ReadWebConfig(Options.WebConfigFile, Error);
        if (!Config) return Refuse(Error);
        Options.WebConfig = *Config;
    }
    if (Options.TelemetryPath.size() < 2 || Options.TelemetryPath[0] != '/' ||
        Options.TelemetryPath.find_first_of(" ?#") != std::string::npos)
        return Refuse("telemetry path " + Quoted(Options.TelemetryPath) +
                      " must start with / and name more than the landing page");
    Options.Buckets = DefaultBuckets();
    if (App.count("--histogram.buckets") > 0 && !ParseBuckets(Buckets, Options.Buckets, Error))
        return Refuse(Error);
    const auto Factor = DecimalNumber(NativeFactor);
    if (!Factor || (*Factor != 0 && (*Factor <= 1 || *Factor > 65536)))
        return Refuse(
            "--histogram.native-factor: must be 0 or a decimal above 1 and up to "
            "65536, not " +
            Quoted(NativeFactor));
    Options.Native = *Factor != 0;
    if (Options.Native) Options.NativeSchema = NativeSchemaForFactor(*Factor);
    Options.LeanSeries = Series == "lean";
    const auto Minutes = DecimalNumber(PageMinutes);
    if (!Minutes || *Minutes < 0 || *Minutes > 1440 || *Minutes != std::floor(*Minutes))
        return Misread("--web.page.minutes", "a whole number from 0 to 1440", PageMinutes);
    Options.PageMinutes = static_cast<size_t>(*Minutes);
    const auto Resolution = DurationMilliseconds(PageResolution);
    if (!Resolution || *Resolution < 1000 || *Resolution > 60'000 || *Resolution % 1000 != 0)
        return Misread("--web.page.resolution", "whole seconds from 1s to 60s", PageResolution);
    Options.PageResolutionMs = *Resolution;
    Options.LogLevel = *LogLevelNamed(LogLevel);
    Options.LogFormat = *LogFormatNamed(LogFormat);
    Options.TransmitTimestamps = !NoTransmitTimestamps;
    for (const auto& [Name, Text, Rate, Burst] :
         {std::tuple{"--answer-limit-per-source", &SourceLimit, &Options.AnswerLimits.SourceRate,
                     &Options.AnswerLimits.SourceBurst},
          std::tuple{"--answer-limit-total", &TotalLimit, &Options.AnswerLimits.TotalRate,
                     &Options.AnswerLimits.TotalBurst}}) {
        if (App.count(Name) == 0) continue;
        const auto Bucket = BucketOfText(*Text);
        if (!Bucket) return Refuse(BucketTextError(Name, *Text));
        *Rate = Bucket->Rate;
        *Burst = Bucket->Burst;
    }

    Options.Mesh = !MeshGroupLabel.empty();
    if (!Options.Mesh) {
        for (const char* Name :
             {"--mesh.representatives", "--mesh.rotation-period", "--mesh.self", "--mesh.dns",
              "--mesh.dns.refresh-interval", "--mesh.dns.server", "--mesh.plan"})
            if (App.count(Name) > 0) return Refuse(std::string(Name) + " needs --mesh.group-label");
    } else {
        if (!ValidLabelName(MeshGroupLabel))
            return Refuse("mesh group label " + Quoted(MeshGroupLabel) +
                          " is not a label name of letters, digits and _");
        Options.MeshSettings.GroupLabel = MeshGroupLabel;
        const auto Count = DecimalNumber(MeshRepresentatives);
        if (!Count || *Count < 1 || *Count > 1000 || *Count != std::floor(*Count))
            return Refuse("--mesh.representatives: " + Quoted(MeshRepresentatives) +
                          " is not a whole number from 1 to 1000");
        Options.MeshSettings.Representatives = static_cast<size_t>(*Count);
        const auto Period = DurationMilliseconds(MeshPeriod);
        if (!Period || *Period < 60'000 || *Period > 7 * 86'400'000LL || *Period % 1000 != 0)
            return Refuse("--mesh.rotation-period: " + Quoted(MeshPeriod) +
                          " is not a duration in whole seconds from 1m to 168h");
        Options.MeshSettings.PeriodSeconds = *Period / 1000;
        for (const std::string& Text : MeshDns) {
            const auto Source = ParseDnsSource(Text, Error);
            if (!Source) return Refuse(Error);
            Options.MeshDns.push_back(*Source);
        }
        const auto DnsRefresh = DurationMilliseconds(MeshDnsRefresh);
        if (!DnsRefresh || *DnsRefresh < 1000 || *DnsRefresh > 86'400'000)
            return Refuse("--mesh.dns.refresh-interval: " + Quoted(MeshDnsRefresh) +
                          " is not a duration from 1s to 24h");
        Options.MeshDnsRefreshMs = *DnsRefresh;
        if (!Options.MeshDnsServer.empty() && !ValidDnsServer(Options.MeshDnsServer))
            return Refuse("--mesh.dns.server: " + Quoted(Options.MeshDnsServer) +
                          " is not IPV4[:PORT]");
    }
    Result.Options = Options;
    return Result;
}

}  // namespace ravelto
