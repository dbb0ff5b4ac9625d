// SPDX-License-Identifier: MIT
#include "Exporter.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <set>

#include "net/UnitWinsockStartStop_v2.h"
#include "net/easy_winsock_version_11.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

// The web server's callbacks take no context of ours: the landing page and the
// server's last complaint live here, written before the server starts.
std::string LandingPage;
std::string LastServerMessage;

int ServeLandingPage(mg_connection* Connection) {
    const mg_request_info* Request = mg_get_request_info(Connection);
    if (Request == nullptr || Request->local_uri == nullptr ||
        std::strcmp(Request->local_uri, "/") != 0)
        return 0;  // everything else is the exporter's
    mg_send_http_ok(Connection, "text/html; charset=utf-8",
                    static_cast<long long>(LandingPage.size()));
    mg_write(Connection, LandingPage.data(), LandingPage.size());
    return 200;
}

int KeepServerMessage(const mg_connection*, const char* Message) {
    // Said once, in our own words, instead of the server's own print; the
    // first says why, the later ones only that it gave up.
    if (Message != nullptr && LastServerMessage.empty()) LastServerMessage = Message;
    return 1;
}

std::string HtmlEscaped(const std::string& Text) {
    std::string Escaped;
    for (const char C : Text) {
        switch (C) {
            case '&':
                Escaped += "&amp;";
                break;
            case '<':
                Escaped += "&lt;";
                break;
            case '>':
                Escaped += "&gt;";
                break;
            case '"':
                Escaped += "&quot;";
                break;
            default:
                Escaped += C;
        }
    }
    return Escaped;
}

// The command line's targets with the file's, as one list.
std::optional<std::vector<TTargetEntry>> CollectTargets(const TExporterOptions& Options,
                                                        std::string& Error) {
    std::vector<TTargetEntry> Targets = Options.Targets;
    if (Options.TargetsFile.empty()) return Targets;
    const auto FromFile = ReadTargetsFile(Options.TargetsFile, Error);
    if (!FromFile || !MergeTargets(Targets, *FromFile, Error)) return std::nullopt;
    return Targets;
}

}  // namespace

TExporter::TExporter(const TExporterOptions& Options, std::ostream& Errors)
    : FOptions(Options),
      FErrors(Errors),
      FTimeoutMicroseconds(static_cast<uint32_t>(std::lround(Options.TimeoutSeconds * 1e6))),
      // One request a second: those within the timeout, and one for the send
      // that is just going out.
      FRemembered(static_cast<size_t>(std::ceil(Options.TimeoutSeconds)) + 2),
      FMetrics(Options.Buckets, RAVELTO_VERSION) {}

TExporter::~TExporter() {
    // The requester calls back into FTargets; it stops first.
    FRequester.reset();
    FExposer.reset();
}

bool TExporter::Open() {
    FRequester = std::make_unique<TMultiTargetRequester>(*this);
    FRequester->UDPSocket().SetInterfacePort(std::to_string(FOptions.ReceivePort));
    if (!FRequester->Open()) {
        FErrors << "ravelto-exporter: cannot bind UDP port " << FOptions.ReceivePort << ": "
                << std::strerror(errno) << "\n";
        FRequester.reset();
        return false;
    }
    uint32_t Address = 0;
    FRequester->UDPSocket().BoundAddress(Address, FReceivePort);

    LandingPage =
        "<!DOCTYPE html>\n<html><head><title>Ravelto exporter</title></head><body>\n"
        "<h1>Ravelto exporter</h1>\n<p>UDP round trips to this host's targets.</p>\n"
        "<p><a href=\"" +
        HtmlEscaped(FOptions.TelemetryPath) +
        "\">Metrics</a></p>\n"
        "</body></html>\n";
    LastServerMessage.clear();
    CivetCallbacks Callbacks;
    Callbacks.begin_request = ServeLandingPage;
    Callbacks.log_message = KeepServerMessage;
    const std::string Ports = FOptions.ListenHost.empty()
                                  ? std::to_string(FOptions.ListenPort)
                                  : FOptions.ListenHost + ":" + std::to_string(FOptions.ListenPort);
    try {
        FExposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", Ports, "num_threads", "2"}, &Callbacks);
        FExposer->RegisterCollectable(FMetrics.Registry(), FOptions.TelemetryPath);
    } catch (const std::exception& E) {
        FErrors << "ravelto-exporter: cannot listen on " << FOptions.ListenAddress << ": "
                << (LastServerMessage.empty() ? E.what() : LastServerMessage) << "\n";
        FExposer.reset();
        FRequester.reset();
        return false;
    }
    return true;
}

void TExporter::Start(const std::vector<TTargetEntry>& Targets) {
    ApplyTargets(Targets);
    FRequester->Resume();
}

bool TExporter::Reload() {
    std::string Error;
    const auto Targets = CollectTargets(FOptions, Error);
    if (!Targets) {
        FErrors << "ravelto-exporter: " << Error << "; the targets stay as they were\n";
        return false;
    }
    ApplyTargets(*Targets);
    return true;
}

void TExporter::ApplyTargets(const std::vector<TTargetEntry>& Targets) {
    std::vector<uint64_t> New;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        // A target that is gone, or now points elsewhere, takes its series with it.
        for (auto Known = FTargets.begin(); Known != FTargets.end();) {
            if (std::find(Targets.begin(), Targets.end(), Known->second->Entry) == Targets.end()) {
                FMetrics.RemoveTarget(Known->second->Series);
                Known = FTargets.erase(Known);
            } else {
                ++Known;
            }
        }
        std::set<std::string> Kept;
        for (const auto& [Id, Target] : FTargets) Kept.insert(Target->Entry.Name);
        for (const TTargetEntry& Wanted : Targets) {
            if (Kept.count(Wanted.Name) > 0) continue;
            const uint64_t Id = FNextId++;
            FTargets.emplace(Id, std::make_unique<TTarget>(Wanted, FMetrics.AddTarget(Wanted.Name),
                                                           FRemembered));
            New.push_back(Id);
        }
        PassTargetsOn();
    }
    Resolve(New);
}

void TExporter::Resolve(const std::vector<uint64_t>& Ids) {
    bool Started = false;
    for (const uint64_t Id : Ids) {
        std::string Host;
        {
            std::lock_guard<std::mutex> Guard(FLock);
            const auto Known = FTargets.find(Id);
            if (Known == FTargets.end()) continue;
            Host = Known->second->Entry.Host;
        }
        // Outside the lock: a name server may take its time.
        uint32_t Address = 0;
        const bool Resolved = winsock_resolve_address(Host, Address) && Address != 0;
        std::lock_guard<std::mutex> Guard(FLock);
        const auto Known = FTargets.find(Id);
        if (Known == FTargets.end()) continue;
        TTarget& Target = *Known->second;
        Target.Series.Resolved->Set(Resolved ? 1 : 0);
        if (!Resolved) {
            if (!Target.Reported)
                FErrors << "ravelto-exporter: target \"" << Target.Entry.Name << "\": " << Host
                        << " does not resolve; trying again every " << RetrySeconds << " seconds\n";
            Target.Reported = true;
            continue;
        }
        if (Target.Reported)
            FErrors << "ravelto-exporter: target \"" << Target.Entry.Name << "\": " << Host
                    << " resolves now\n";
        Target.Resolved = true;
        Target.Endpoint = TEndpoint::V4(Address, Target.Entry.Port);
        Started = true;
    }
    if (!Started) return;
    std::lock_guard<std::mutex> Guard(FLock);
    PassTargetsOn();
}

uint64_t TExporter::IdOf(const std::string& Name) {
    std::lock_guard<std::mutex> Guard(FLock);
    for (const auto& [Id, Target] : FTargets)
        if (Target->Entry.Name == Name) return Id;
    return 0;
}

void TExporter::RetryUnresolved() {
    std::vector<uint64_t> Ids;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        for (const auto& [Id, Target] : FTargets)
            if (!Target->Resolved) Ids.push_back(Id);
    }
    Resolve(Ids);
}

void TExporter::PassTargetsOn() {
    std::vector<TRequestTarget> Targets;
    for (const auto& [Id, Target] : FTargets)
        if (Target->Resolved) Targets.push_back({Id, Target->Endpoint});
    FRequester->SetTargets(std::move(Targets));
}

void TExporter::RequestSent(uint64_t Id, uint32_t Stamp, bool Sent) {
    std::lock_guard<std::mutex> Guard(FLock);
    const auto Known = FTargets.find(Id);
    if (Known == FTargets.end()) return;
    // Once a second per target: the requests older than the timeout are lost.
    Known->second->Matcher.ExpireOlderThan(Stamp, FTimeoutMicroseconds);
    Known->second->Matcher.RequestSent(Stamp, Sent);
}

void TExporter::ReplyReceived(uint64_t Id, uint32_t Stamp, uint32_t RoundTripMicroseconds,
                              bool KernelStamp) {
    if (!KernelStamp) FMetrics.WithoutKernelStamp().Increment();
    std::lock_guard<std::mutex> Guard(FLock);
    const auto Known = FTargets.find(Id);
    if (Known == FTargets.end()) return;
    TTarget& Target = *Known->second;
    Target.Matcher.ReplyReceived(Target.Endpoint, Stamp, RoundTripMicroseconds);
}

void TExporter::ForeignReply(const TEndpoint&) {
    FMetrics.Foreign().Increment();
}

void TExporter::RequestAnswered(bool Sent) {
    (Sent ? FMetrics.Answered() : FMetrics.AnswerErrors()).Increment();
}

namespace {
int RunStarted(const TExporterOptions& Options, const std::vector<TTargetEntry>& Targets,
               std::ostream& Errors);
}  // namespace

sigset_t ExporterSignals() {
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGHUP);
    sigaddset(&Signals, SIGINT);
    sigaddset(&Signals, SIGTERM);
    return Signals;
}

int RunExporter(const TExporterOptions& Options, std::ostream& Errors) {
    std::string Error;
    const auto Targets = CollectTargets(Options, Error);
    if (!Targets) {
        Errors << "ravelto-exporter: " << Error << "\n";
        return 2;
    }
    WinsockStart();
    const int Status = RunStarted(Options, *Targets, Errors);
    WinsockStop();
    return Status;
}

namespace {

int RunStarted(const TExporterOptions& Options, const std::vector<TTargetEntry>& Targets,
               std::ostream& Errors) {
    TExporter Exporter(Options, Errors);
    if (!Exporter.Open()) return 2;
    Exporter.Start(Targets);

    const sigset_t Signals = ExporterSignals();
    timespec LastRetry{};
    clock_gettime(CLOCK_MONOTONIC, &LastRetry);
    for (;;) {
        const timespec Second{1, 0};
        const int Signal = sigtimedwait(&Signals, nullptr, &Second);
        if (Signal == SIGINT || Signal == SIGTERM) break;
        if (Signal == SIGHUP) Exporter.Reload();
        timespec Now{};
        clock_gettime(CLOCK_MONOTONIC, &Now);
        if (Now.tv_sec - LastRetry.tv_sec >= TExporter::RetrySeconds) {
            Exporter.RetryUnresolved();
            LastRetry = Now;
        }
    }
    return 0;
}

}  // namespace

}  // namespace ravelto
