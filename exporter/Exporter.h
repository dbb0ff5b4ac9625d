// SPDX-License-Identifier: MIT
// The running exporter: the run loop that owns the requester, the target
// book, the name look-ups and the web front, and waits for signals, look-up
// results and reload requests.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ExporterOptions.h"
#include "Log.h"
#include "bpf/InKernelResponder.h"
#include "exporter/mesh/Mesh.h"
#include "exporter/metrics/ExporterMetrics.h"
#include "exporter/targets/NameLookups.h"
#include "exporter/targets/TargetBook.h"
#include "exporter/targets/TargetParsing.h"
#include "exporter/targets/TargetsUrl.h"
#include "exporter/web/WebFront.h"
#include "ping/MultiTargetRequester.h"

namespace ravelto {

class TExporter {
  public:
    // How many look-ups run at once.
    static constexpr size_t MostLookups = 4;
    // At the start, two targets at one address end the program; a name that
    // takes longer than this to resolve is only reported, as on a reload.
    static constexpr int64_t StartGraceNs = 1'500'000'000;

    // After each reload, taken or not: the book's change, or the reason.
    using TReloadHook =
        std::function<void(bool Taken, const TBookChange& Change, const std::string& Error)>;

    // Errors outlives this; it gets the log's lines, in the options' level
    // and format.
    TExporter(const TExporterOptions& Options, std::ostream& Errors,
              TNameLookups::TResolve Resolve = TNameLookups::SystemResolve);
    ~TExporter();

    // Binds the UDP port and the listen address, nothing running yet. False
    // with one error line logged.
    bool Open();
    // Measures Targets until SIGINT or SIGTERM, which the caller has blocked
    // in every thread; SIGHUP rereads the targets. Status 0, or 2 when two
    // targets share an address at the start.
    int Run(const std::vector<TTargetEntry>& Targets);
    // The command line's targets and the file's again, on the run loop's
    // thread; a file that cannot be read leaves the list as it is.
    bool Reload();

    void SetReloadHook(TReloadHook Hook) { FReloadHook = std::move(Hook); }
    TExporterMetrics& Metrics() { return FMetrics; }
    uint16_t ReceivePort() const { return FReceivePort; }

  private:
    struct TReloadRequest;
    bool Reload(std::string& Error);
    void ReloadFromWeb(std::function<void(bool Taken, const std::string& Error)> Done);
    void TakeReloadRequests();
    void TakeLookups(int64_t NowNs);
    void StartLookups(int64_t NowNs);
    bool Report(bool Starting);
    // Once: a receive buffer the system keeps too small for the targets.
    void CheckReceiveBuffer();
    bool FReceiveBufferReported = false;

    TExporterOptions FOptions;
    TLog FLog;
    TExporterMetrics FMetrics;
    TTargetBook FBook;
    TNameLookups FLookups;
    TReloadHook FReloadHook;
    std::unique_ptr<TAnswerLimiter> FLimiter;  // with limits on answers; outlives the requester
    std::unique_ptr<TMultiTargetRequester> FRequester;
    std::unique_ptr<TWebFront> FWeb;
    TInKernelResponder FKernel;  // attached after the socket holds the port
    uint16_t FReceivePort = 0;
    void WatchTargetsFile();
    bool TargetsFileChanged();

    int FSignalFd = -1;
    int FReloadFd = -1;
    int FWatchFd = -1;  // the targets file's folders, by inotify
    // Each watch with the name in its folder that matters.
    std::vector<std::pair<int, std::string>> FWatches;
    bool FWatchWarned = false;
    std::unique_ptr<TTargetsUrl> FTargetsUrl;
    std::vector<TTargetEntry> FUrlTargets;  // its last good list
    std::unique_ptr<TMesh> FMesh;           // with --mesh.group-label
    std::vector<TTargetEntry> Planned(const std::vector<TTargetEntry>& Listed);
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FReady{false};
    std::mutex FReloadLock;
    std::vector<std::shared_ptr<TReloadRequest>> FReloadRequests;  // under FReloadLock
};

// Reads the targets, opens and runs an exporter. Status 0, or 2 when it could
// not start. The caller has blocked SIGHUP, SIGINT and SIGTERM in every thread.
int RunExporter(const TExporterOptions& Options, std::ostream& Errors);
// The signals RunExporter waits for, which the caller blocks first.
sigset_t ExporterSignals();

}  // namespace ravelto
