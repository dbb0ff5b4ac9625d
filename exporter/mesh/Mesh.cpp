// SPDX-License-Identifier: MIT
#include "Mesh.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "exporter/metrics/ExporterMetrics.h"
#include "exporter/targets/TargetsUrl.h"
#include "probe/Destination.h"

namespace ravelto {
namespace {

int64_t UnixNow() {
    return static_cast<int64_t>(time(nullptr));
}

// An address in its one plain form, so that "::0:1" is "::1"; a name as it is.
std::string PlainAddress(const std::string& Host) {
    unsigned char Raw[sizeof(in6_addr)];
    char Text[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, Host.c_str(), Raw) == 1)
        return inet_ntop(AF_INET, Raw, Text, sizeof Text);
    if (inet_pton(AF_INET6, Host.c_str(), Raw) == 1)
        return inet_ntop(AF_INET6, Raw, Text, sizeof Text);
    return Host;
}

std::string HostPort(const TTargetEntry& Member) {
    const bool Six = Member.Host.find(':') != std::string::npos;
    return (Six ? "[" + Member.Host + "]" : Member.Host) + ":" + std::to_string(Member.Port);
}

// "3h20m" from seconds, as a duration is written on the command line.
std::string Duration(int64_t Seconds) {
    if (Seconds == 0) return "0s";
    std::string Text;
    for (const auto& [Unit, Size] :
         {std::pair<const char*, int64_t>{"d", 86'400}, {"h", 3'600}, {"m", 60}, {"s", 1}}) {
        if (Seconds >= Size) Text += std::to_string(Seconds / Size) + Unit;
        Seconds %= Size;
    }
    return Text;
}

// Sample lines of the exporter's text exposition.
size_t SeriesServed(const TExporterMetrics& Metrics) {
    std::string Body;
    Metrics.WriteExposition(Body);
    size_t Series = 0;
    for (size_t At = 0; At < Body.size();) {
        size_t End = Body.find('\n', At);
        if (End == std::string::npos) End = Body.size();
        if (End > At && Body[At] != '#') ++Series;
        At = End + 1;
    }
    return Series;
}

// What every scrape adds beside what the exporter serves: up,
// scrape_duration_seconds, scrape_samples_scraped,
// scrape_samples_post_metric_relabeling and scrape_series_added.
constexpr size_t SeriesOfAScrape = 5;
constexpr int64_t ScrapeIntervalSeconds = 15;

}  // namespace

std::vector<std::string> LocalAddresses() {
    std::vector<std::string> Addresses;
    ifaddrs* List = nullptr;
    if (getifaddrs(&List) != 0) return Addresses;
    for (const ifaddrs* I = List; I != nullptr; I = I->ifa_next) {
        if (I->ifa_addr == nullptr) continue;
        char Text[INET6_ADDRSTRLEN] = {};
        if (I->ifa_addr->sa_family == AF_INET &&
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(I->ifa_addr)->sin_addr, Text,
                      sizeof Text))
            Addresses.emplace_back(Text);
        else if (I->ifa_addr->sa_family == AF_INET6 &&
                 inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(I->ifa_addr)->sin6_addr,
                           Text, sizeof Text))
            Addresses.emplace_back(Text);
    }
    freeifaddrs(List);
    return Addresses;
}

std::optional<size_t> FindSelf(const std::vector<TTargetEntry>& Members, const std::string& Self,
                               const std::vector<std::string>& Addresses, uint16_t ReceivePort) {
    std::set<std::string> Own;
    for (const std::string& Address : Addresses) Own.insert(PlainAddress(Address));
    for (size_t I = 0; I < Members.size(); ++I) {
        const TTargetEntry& Member = Members[I];
        if (!Self.empty()) {
            if (Member.Name == Self || HostPort(Member) == Self) return I;
        } else if (ReceivePort != 0 && Member.Port == ReceivePort &&
                   Own.count(PlainAddress(Member.Host)) > 0) {
            return I;
        }
    }
    return std::nullopt;
}

std::vector<TTargetEntry> WithDnsMembers(std::vector<TTargetEntry> Listed,
                                         const std::vector<TTargetEntry>& FromDns) {
    std::set<std::string> Names;
    for (const TTargetEntry& Member : Listed) Names.insert(Member.Name);
    for (const TTargetEntry& Member : FromDns)
        if (Names.insert(Member.Name).second) Listed.push_back(Member);
    return Listed;
}

TMesh::TMesh(const TExporterOptions& Options, TLog& Log) : FOptions(Options), FLog(Log) {
    if (!Options.MeshDns.empty())
        FDns = std::make_unique<TMeshDns>(Options.MeshDns, Options.MeshSettings.GroupLabel,
                                          Options.MeshDnsServer,
                                          std::chrono::milliseconds(Options.MeshDnsRefreshMs), Log);
}

void TMesh::Start() {
    if (FDns) FDns->Start();
}

int TMesh::WakeFd() const {
    return FDns ? FDns->WakeFd() : -1;
}

bool TMesh::TakeDns() {
    if (!FDns) return false;
    auto List = FDns->TakeList();
    if (!List) return false;
    FDnsMembers = std::move(*List);
    return true;
}

bool TMesh::PeriodTurned(int64_t UnixSeconds) {
    // Taken here, not only by Targets: a list that cannot be read at the turn
    // is not retried four times a second.
    const int64_t Epoch = MeshEpoch(UnixSeconds, FOptions.MeshSettings.PeriodSeconds);
    if (Epoch == FEpoch) return false;
    FEpoch = Epoch;
    return true;
}

std::vector<TTargetEntry> TMesh::Targets(const std::vector<TTargetEntry>& Listed,
                                         uint16_t ReceivePort, int64_t UnixSeconds) {
    const TMeshPlan Plan(WithDnsMembers(Listed, FDnsMembers), FOptions.MeshSettings);
    FEpoch = MeshEpoch(UnixSeconds, FOptions.MeshSettings.PeriodSeconds);
    const auto Self = FindSelf(Plan.Members(), FOptions.MeshSelf, LocalAddresses(), ReceivePort);
    const std::string Reported = Self ? Plan.Members()[*Self].Name : "-";
    if (!Self) {
        // Before DNS's first answer there is no list to be missing from.
        if (Reported != FSelfReported && !Plan.Members().empty())
            FLog.Warn("this host is not among the mesh's members; it measures none of them",
                      {{"members", Plan.Members().size()},
                       {"self", FOptions.MeshSelf.empty() ? "by address" : FOptions.MeshSelf}});
        FSelfReported = Reported;
        return {};
    }
    std::vector<TTargetEntry> Targets = Plan.EntriesOf(*Self, FEpoch);
    if (Reported != FSelfReported)
        FLog.Info("mesh member", {{"self", Reported},
                                  {"group", Plan.GroupOf(*Self)},
                                  {"members", Plan.Members().size()},
                                  {"targets", Targets.size()}});
    FSelfReported = Reported;
    return Targets;
}

int PrintMeshPlan(const TExporterOptions& Options, std::ostream& Out, std::ostream& Errors) {
    const auto Fail = [&Errors](const std::string& Line) {
        Errors << "ravelto-exporter: " << Line << "\n";
        return 2;
    };
    std::string Error;
    std::vector<TTargetEntry> Members = Options.Targets;
    if (!Options.TargetsFile.empty()) {
        const auto FromFile = ReadTargetsFile(Options.TargetsFile, Error, Options.TargetLimits);
        if (!FromFile || !MergeTargets(Members, *FromFile, Error)) return Fail(Error);
    }
    if (!Options.TargetsUrl.empty()) {
        const std::atomic<bool> Stop{false};
        const auto Body = TTargetsUrl::Fetch(Options.TargetsUrl, std::chrono::seconds(30),
                                             Options.TargetLimits.Bytes, Stop, Error);
        if (!Body) return Fail("targets URL: " + Error);
        const auto FromUrl = ParseServiceDiscovery(*Body, false, Error, LocalBroadcastAddresses(),
                                                   Options.TargetLimits);
        if (!FromUrl || !MergeTargets(Members, *FromUrl, Error))
            return Fail("targets URL: " + Error);
    }
    std::vector<TTargetEntry> FromDns;
    for (const TDnsSource& Source : Options.MeshDns) {
        const auto Found =
            LookUpMembers(Source, Options.MeshSettings.GroupLabel, Options.MeshDnsServer, Error);
        if (!Found) return Fail("DNS members: " + Error);
        FromDns = WithDnsMembers(std::move(FromDns), Found->Members);
    }
    const TMeshPlan Plan(WithDnsMembers(std::move(Members), FromDns), Options.MeshSettings);
    const int64_t Epoch = MeshEpoch(UnixNow(), Options.MeshSettings.PeriodSeconds);
    const TMeshPlan::TSummary Summary = Plan.Summarize(Epoch);

    // Laid out as the running exporter's; the agents scrape the text format.
    TExporterMetrics Metrics(
        TMetricsLayout{.Buckets = Options.Buckets,
                       .NativeSchema = Options.NativeSchema,
                       .Native = Options.Native,
                       .Budget = Options.LeanSeries ? TSeriesBudget::Lean : TSeriesBudget::Full,
                       .Trace = nullptr},
        RAVELTO_VERSION);
    const size_t Own = SeriesServed(Metrics);
    Metrics.AddTarget("x:1", {{SourceGroupLabel, "a"}, {TargetGroupLabel, "b"}});
    const size_t PerTarget = SeriesServed(Metrics) - Own;
    const size_t Central = Summary.Members * (Own + SeriesOfAScrape) + Summary.Paths * PerTarget;
    const int64_t Period = Options.MeshSettings.PeriodSeconds;

    Out << "members: " << Summary.Members << " in " << Summary.Groups << " groups of "
        << Summary.SmallestGroup << " to " << Summary.LargestGroup << " (label "
        << Options.MeshSettings.GroupLabel << ", " << Options.MeshSettings.Representatives
        << " representatives a group, rotated every " << Duration(Period) << ")\n";
    Out << "paths a host: " << Summary.LeastPaths << " to " << Summary.MostPaths << "; "
        << Summary.Paths << " in all\n";
    Out << "requests a second a host: " << Summary.LeastPaths << " to " << Summary.MostPaths
        << " sent, " << Summary.LeastMeasuredBy << " to " << Summary.MostMeasuredBy
        << " answered\n";
    Out << "every pair of groups: measured in every period\n";
    Out << "every pair of hosts: within " << Summary.HostPairPeriods << " periods ("
        << Duration(Summary.HostPairPeriods * Period) << " from a period's start)\n";
    Out << "series a path: " << PerTarget << "; an exporter's own: " << Own
        << "; a scrape's: " << SeriesOfAScrape << "\n";
    Out << "predicted series at the central store: " << Central << "; samples a second at a "
        << ScrapeIntervalSeconds << "s scrape interval: " << Central / ScrapeIntervalSeconds
        << "\n";
    const auto Self =
        FindSelf(Plan.Members(), Options.MeshSelf, LocalAddresses(), Options.ReceivePort);
    if (Self) {
        Out << "this host: " << Plan.Members()[*Self].Name << " in group "
            << (Plan.GroupOf(*Self).empty() ? "\"\"" : Plan.GroupOf(*Self)) << ", measuring now:";
        for (const size_t Target : Plan.TargetsOf(*Self, Epoch))
            Out << " " << Plan.Members()[Target].Name;
        Out << "\n";
    }
    return Out ? 0 : 2;
}

}  // namespace ravelto
