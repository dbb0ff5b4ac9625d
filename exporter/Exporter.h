// SPDX-License-Identifier: MIT
// The running exporter: the requester for its targets, each target's reply
// matcher and series, the web server, and the list's changes on SIGHUP.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "ExporterMetrics.h"
#include "ExporterOptions.h"
#include "TargetList.h"
#include "cli/ReplyMatcher.h"
#include "ping/MultiTargetRequester.h"

namespace prometheus {
class Exposer;
}

namespace ravelto {

class TExporter final : public TMultiTargetObserver {
  public:
    // Errors outlives this; it gets one line per problem.
    TExporter(const TExporterOptions& Options, std::ostream& Errors);
    ~TExporter() override;

    // Binds the UDP port and the listen address, nothing running yet. False
    // with one line written to Errors.
    bool Open();
    // Resolves and starts the given targets, then the requester.
    void Start(const std::vector<TTargetEntry>& Targets);
    // The command line's targets and the file's again; a file that cannot be
    // read leaves the running list as it is. False when it was not taken.
    bool Reload();
    // Tries the names that did not resolve; a target that now resolves starts.
    void RetryUnresolved();
    static constexpr int RetrySeconds = 5;
    // For the tests: a target's Id by its name, 0 for none; the series.
    uint64_t IdOf(const std::string& Name);
    const TExporterMetrics& Metrics() const { return FMetrics; }
    // The local UDP port, once open.
    uint16_t ReceivePort() const { return FReceivePort; }

    void RequestSent(uint64_t Target, uint32_t Stamp, bool Sent) override;
    void ReplyReceived(uint64_t Target, uint32_t Stamp, uint32_t RoundTripMicroseconds,
                       bool KernelStamp) override;
    void ForeignReply(const TEndpoint& From) override;
    void RequestAnswered(bool Sent) override;

  private:
    struct TTarget {
        TTarget(const TTargetEntry& Entry, const TTargetSeries& Series, size_t Remembered)
            : Entry(Entry),
              Series(Series),
              Statistics(Series),
              Matcher(Statistics, std::nullopt, Remembered) {}
        TTargetEntry Entry;
        TTargetSeries Series;
        TTargetStatistics Statistics;
        TReplyMatcher Matcher;
        bool Resolved = false;
        bool Reported = false;  // its failure to resolve is on standard error
        TEndpoint Endpoint;
    };

    void ApplyTargets(const std::vector<TTargetEntry>& Targets);
    void Resolve(const std::vector<uint64_t>& Ids);
    void PassTargetsOn();  // under FLock

    TExporterOptions FOptions;
    std::ostream& FErrors;
    uint32_t FTimeoutMicroseconds;
    size_t FRemembered;
    TExporterMetrics FMetrics;
    // FTargets and the series in it are changed on the main thread and used on
    // the requester's, both under FLock.
    std::mutex FLock;
    std::unordered_map<uint64_t, std::unique_ptr<TTarget>> FTargets;
    uint64_t FNextId = 1;
    std::unique_ptr<TMultiTargetRequester> FRequester;
    std::unique_ptr<prometheus::Exposer> FExposer;
    uint16_t FReceivePort = 0;
};

// Runs until SIGINT or SIGTERM: SIGHUP rereads the targets, unresolved names
// are tried again every few seconds. Status 0, or 2 when it could not start.
// The caller has blocked SIGHUP, SIGINT and SIGTERM in every thread.
int RunExporter(const TExporterOptions& Options, std::ostream& Errors);
// The signals RunExporter waits for, which the caller blocks first.
sigset_t ExporterSignals();

}  // namespace ravelto
