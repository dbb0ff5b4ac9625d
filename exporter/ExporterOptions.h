// SPDX-License-Identifier: MIT
// What ravelto-exporter's command line asks for, and how it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Log.h"
#include "exporter/mesh/MeshDns.h"
#include "exporter/mesh/MeshPlan.h"
#include "exporter/metrics/Buckets.h"
#include "exporter/targets/TargetParsing.h"
#include "exporter/web/HttpServer.h"
#include "exporter/web/WebConfig.h"
#include "probe/AnswerLimiter.h"
#include "probe/CommandLineParse.h"

namespace ravelto {

// Outside 9100-9999, where the exporters for Prometheus keep their default ports.
constexpr uint16_t DefaultExporterPort = 10190;

struct TExporterOptions {
    // Each --web.listen-address; ":10190" (every interface) when none is given.
    std::vector<TListenAddress> Listen = {{"", DefaultExporterPort}};
    bool SystemdSocket = false;  // the sockets systemd passes instead
    std::string TelemetryPath = "/metrics";
    std::string WebConfigFile;  // empty: plain HTTP, no passwords
    TWebConfig WebConfig;       // read from it
    bool EnableLifecycle = false;
    std::vector<TTargetEntry> Targets;  // the command line's
    std::string TargetsFile;            // empty: none
    std::string TargetsUrl;             // http_sd; empty: none
    int64_t TargetsUrlRefreshMs = 60'000;
    TTargetLimits TargetLimits;  // of the targets file and the targets URL's answer
    double TimeoutSeconds = 3.0;
    std::vector<double> Buckets;  // upper bounds in seconds, increasing
    // The scrape's series: native histograms, their bucket width, the budget.
    int NativeSchema = 4;
    bool Native = true;
    bool LeanSeries = false;
    uint16_t ReceivePort = 0;
    // Interfaces where the kernel answers others' requests itself (XDP).
    std::vector<std::string> InKernel;
    // Answers to others a second and at once, per source address and in all,
    // in the socket and the kernel alike; none given, no limit.
    TAnswerLimits AnswerLimits;
    // A request's departure from the kernel's transmit stamp, not the clock read.
    bool TransmitTimestamps = true;
    // The page at /: minutes kept a target (0: no page, the landing page
    // only), and how long one "minute" is.
    size_t PageMinutes = 180;
    int64_t PageResolutionMs = 60'000;
    TLogLevel LogLevel = TLogLevel::Info;
    TLogFormat LogFormat = TLogFormat::Logfmt;

    // A fleet's mesh, on with --mesh.group-label: the targets are the
    // members, of which this host measures its plan's share.
    bool Mesh = false;
    TMeshSettings MeshSettings;
    std::string MeshSelf;  // empty: found by this host's addresses
    std::vector<TDnsSource> MeshDns;
    int64_t MeshDnsRefreshMs = 30'000;
    std::string MeshDnsServer;  // empty: resolv.conf's
    bool MeshPlan = false;      // print the plan and exit
};

// Either options to run with, or the status to exit with at once (help,
// version, or a usage error already written to the error text).
using TExporterCommandLine = TCommandLineOf<TExporterOptions>;

TExporterCommandLine ParseExporterCommandLine(int Argc, const char* const* Argv);

}  // namespace ravelto
