// SPDX-License-Identifier: MIT
#include "Exporter.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>

#include "exporter/web/Negotiation.h"
#include "exporter/web/Page.h"
#include "net/UnitWinsockStartStop_v2.h"

namespace ravelto {
namespace {

// Each round trip at debug level: the exact values behind the histograms.
std::function<void(const std::string&, uint32_t)> RoundTripTrace(TLog& Log) {
    return [&Log](const std::string& Labels, uint32_t Microseconds) {
        Log.Debug("round trip", {{"labels", Labels}, {"rtt_us", Microseconds}});
    };
}

// Runs the exporter from the first reading of its targets to its shutdown. RunExporter merges the
// targets, then calls Open and, if that succeeds, Run, which needs the requester and web front
// that Open made. Run is one poll loop that turns signals, folder events, fetched lists, look-up
// results and web reload requests into calls on the target book, and the book passes targets on to
// the requester through a callback. A web reload waits on a future while the loop does the work;
// FReloadLock guards the list of those waiting.
int64_t MonotonicNs() {
    timespec Now{};
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<int64_t>(Now.tv_sec) * 1'000'000'000 + Now.tv_nsec;
}

// The command line's targets with the file's and the URL's last good list, as one list.
std::optional<std::vector<TTargetEntry>> CollectTargets(const TExporterOptions& Options,
                                                        const std::vector<TTargetEntry>& FromUrl,
                                                        std::string& Error) {
    std::vector<TTargetEntry> Targets = Options.Targets;
    if (!Options.TargetsFile.empty()) {
        const auto FromFile = ReadTargetsFile(Options.TargetsFile, Error, Options.TargetLimits);
        if (!FromFile || !MergeTargets(Targets, *FromFile, Error)) return std::nullopt;
    }
    if (!MergeTargets(Targets, FromUrl, Error)) {
        Error = "targets URL: " + Error;
        return std::nullopt;
    }
    return Targets;
}

// Room for the replies and departure stamps of some 150 ms at 100,000
// targets, so that a scrape holding the processor does not drop them. Taken
// only while datagrams wait; the kernel books twice what is asked for.
constexpr int32_t ReceiveBufferBytes = 16 << 20;
// What a target's reply and departure stamp take of it over those 150 ms.
constexpr size_t ReceiveBufferBytesPerTarget = 320;

// The longest the loop sleeps: a name due for its retry waits at most this.
constexpr int LoopWaitMs = 250;

}  // namespace

struct TExporter::TReloadRequest {
    std::function<void(bool Taken, const std::string& Error)> Done;
};

TExporter::TExporter(const TExporterOptions& Options, std::ostream& Errors,
                     TNameLookups::TResolve Resolve)
    : FOptions(Options),
      FLog(Errors, Options.LogLevel, Options.LogFormat),
      FMetrics(
          TMetricsLayout{Options.Buckets, Options.NativeSchema, Options.Native,
                         Options.LeanSeries ? TSeriesBudget::Lean : TSeriesBudget::Full,
                         Options.LogLevel == TLogLevel::Debug ? RoundTripTrace(FLog) : nullptr},
          RAVELTO_VERSION),
      FBook(
          FMetrics, Options.TimeoutSeconds,
          [this](std::vector<TRequestTarget> Targets) {
              if (FRequester) FRequester->SetTargets(std::move(Targets));
          },
          [this](TLogLevel Level, const std::string& Line) { FLog.Write(Level, Line); }),
      FLookups(std::move(Resolve), MostLookups) {
    FBook.KeepHistory(Options.PageMinutes, Options.PageResolutionMs);
}

TExporter::~TExporter() {
    // The requester calls back into the book; it stops first.
    FRequester.reset();
    // The hooks hold this, so the web front ends while the lock and the flags they use still
    // exist.
    FWeb.reset();
    if (FSignalFd >= 0) close(FSignalFd);
    if (FWatchFd >= 0) close(FWatchFd);
    if (FReloadFd >= 0) close(FReloadFd);
}

bool TExporter::Open() {
    if (FOptions.AnswerLimits.Any()) {
        FLimiter = std::make_unique<TAnswerLimiter>(FOptions.AnswerLimits);
        FBook.LimitAnswers(FLimiter.get());
        FMetrics.LimitAnswers(!FOptions.InKernel.empty());
    }
    FRequester = std::make_unique<TMultiTargetRequester>(FBook);
    // One dual-stack socket measures targets of both families and answers
    // requests of both; a host without IPv6 keeps to the IPv4 socket.
    if (const int Probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); Probe >= 0) {
        close(Probe);
        FRequester->UDPSocket().Family().Set(AF_INET6);
        FRequester->UDPSocket().Family().SetDualStack(true);
    }
    FRequester->UDPSocket().SetInterfacePort(std::to_string(FOptions.ReceivePort));
    FRequester->SetDepartureStampsEnabled(FOptions.TransmitTimestamps);
    FRequester->UDPSocket().ReceiveQueue().SetBufferRequest(ReceiveBufferBytes);
    if (!FRequester->Open()) {
        FLog.Error("cannot bind UDP port",
                   {{"port", FOptions.ReceivePort}, {"err", std::strerror(errno)}});
        FRequester.reset();
        return false;
    }
    in6_addr Address{};
    FRequester->UDPSocket().Bound().Address6(Address, FReceivePort);
    if (!FOptions.InKernel.empty()) {
        TInKernelError Failed = FKernel.Load();
        FKernel.SetAnswerLimits(FOptions.AnswerLimits);
        FKernel.SetPort(FReceivePort);
        for (size_t I = 0; !Failed && I < FOptions.InKernel.size(); ++I)
            Failed = FKernel.Attach(FOptions.InKernel[I]);
        if (Failed) {
            FLog.Error("cannot answer in the kernel", {{"err", Failed.Text}});
            FKernel.DetachAll();
            FRequester.reset();
            return false;
        }
        FMetrics.KernelAnswered(0);
    }

    TWebHooks Hooks;
    Hooks.Render = RenderOf(FMetrics.Registry());
    Hooks.Pieces = [this](bool Protobuf) {
        std::shared_ptr<TExpositionStream> Scrape =
            FMetrics.Stream(Protobuf ? TExpositionFormat::Protobuf : TExpositionFormat::Text);
        return TWebHandlers::TPieces{Protobuf ? ProtobufContentType : TextContentType,
                                     [Scrape](std::string& Out) { return Scrape->Next(Out); }};
    };
    Hooks.Reload = [this](auto Done) { ReloadFromWeb(std::move(Done)); };
    Hooks.Healthy = [this] { return FRunning.load(); };
    Hooks.Ready = [this] { return FReady.load(); };
    if (FOptions.PageMinutes > 0) {
        TPageSource Source;
        Source.History = [this](uint32_t First, uint32_t Last, const std::string& Only) {
            return FBook.History(First, Last, Only);
        };
        Source.NowMs = [this] { return FBook.NowMs(); };
        auto Page = std::make_shared<const TPage>(
            std::move(Source), FOptions.PageMinutes, FOptions.PageResolutionMs,
            static_cast<int64_t>(std::lround(FOptions.TimeoutSeconds * 1000)),
            FOptions.TelemetryPath);
        Hooks.Page = [Page](const std::string& Path, const std::string& Query, int& Status) {
            TPageAnswer Answer = Page->Serve(Path, Query);
            Status = Answer.Status;
            return std::move(Answer.Body);
        };
    }
    FWeb = std::make_unique<TWebFront>(FOptions, std::move(Hooks));
    std::string Error;
    if (!FWeb->Open(Error)) {
        FLog.Error(Error);
        FWeb.reset();
        FRequester.reset();
        return false;
    }
    return true;
}

bool TExporter::Reload() {
    std::string Error;
    return Reload(Error);
}

bool TExporter::Reload(std::string& Error) {
    const auto Targets = CollectTargets(FOptions, FUrlTargets, Error);
    if (!Targets) {
        // What a refused list took goes back to the system, not to malloc's keeping.
        malloc_trim(0);
        FLog.Error("reload failed; the targets stay as they were", {{"err", Error}});
        FMetrics.TargetsReloaded(false);
        if (FReloadHook) FReloadHook(false, {}, Error);
        return false;
    }
    const TBookChange Change = FBook.Apply(Planned(*Targets));
    FMetrics.TargetsReloaded(true);
    CheckReceiveBuffer();
    FLog.Info("targets reloaded",
              {{"added", Change.Added}, {"removed", Change.Removed}, {"kept", Change.Kept}});
    Report(false);
    if (FReloadHook) FReloadHook(true, Change, "");
    return true;
}

std::vector<TTargetEntry> TExporter::Planned(const std::vector<TTargetEntry>& Listed) {
    if (!FMesh) return Listed;
    return FMesh->Targets(Listed, FReceivePort, static_cast<int64_t>(time(nullptr)));
}

void TExporter::ReloadFromWeb(std::function<void(bool Taken, const std::string& Error)> Done) {
    auto Request = std::make_shared<TReloadRequest>();
    Request->Done = std::move(Done);
    {
        std::lock_guard<std::mutex> Guard(FReloadLock);
        if (FRunning && FReloadFd >= 0) {
            FReloadRequests.push_back(Request);
            const uint64_t One = 1;
            [[maybe_unused]] const ssize_t Written = write(FReloadFd, &One, sizeof One);
            return;
        }
    }
    Request->Done(false, "the exporter is not running");
}

void TExporter::TakeReloadRequests() {
    uint64_t Count = 0;
    [[maybe_unused]] const ssize_t Read = read(FReloadFd, &Count, sizeof Count);
    std::vector<std::shared_ptr<TReloadRequest>> Requests;
    {
        std::lock_guard<std::mutex> Guard(FReloadLock);
        Requests.swap(FReloadRequests);
    }
    if (Requests.empty()) return;
    // One reread answers every request that waited for it.
    std::string Error;
    const bool Taken = Reload(Error);
    for (const auto& Request : Requests) Request->Done(Taken, Error);
}

// Results are handed to the book here, on the loop's thread, so that the look-ups need not touch
// the book themselves.
void TExporter::TakeLookups(int64_t NowNs) {
    for (auto& [Host, Address] : FLookups.TakeResults()) FBook.LookupDone(Host, Address, NowNs);
}

void TExporter::StartLookups(int64_t NowNs) {
    for (std::string& Host : FBook.DueLookups(NowNs, FLookups.Free()))
        FLookups.Submit(std::move(Host));
}

void TExporter::CheckReceiveBuffer() {
    if (FReceiveBufferReported || !FRequester) return;
    const auto Granted = static_cast<size_t>(FRequester->UDPSocket().ReceiveQueue().BufferBytes());
    if (Granted >= FBook.Size() * ReceiveBufferBytesPerTarget) return;
    FReceiveBufferReported = true;
    FLog.Warn(
        "the system caps the receive buffer below what these targets need; replies dropped "
        "here are counted in ravelto_receive_dropped_total, not as lost",
        {{"bytes", Granted},
         {"targets", FBook.Size()},
         {"raise", "sysctl net.core.rmem_max=" + std::to_string(ReceiveBufferBytes)}});
}

// With Starting set, the first collision is logged as an error and false makes Run end with status
// 2. Otherwise each one is a warning and the result is true.
bool TExporter::Report(bool Starting) {
    const std::vector<std::string> Collisions = FBook.TakeCollisions();
    if (Starting && !Collisions.empty()) {
        FLog.Error(Collisions.front());
        return false;
    }
    for (const std::string& Line : Collisions) FLog.Warn(Line + "; the later is not measured");
    return true;
}

void TExporter::WatchTargetsFile() {
    if (FOptions.TargetsFile.empty()) return;
    // Folders, not the file: an editor or a deployment tool replaces the file
    // by a rename, which a watch on the old file would not see. The folder of
    // the path as given, for the name and, where it is a symlink such as a
    // ConfigMap's "..data/targets.yml", the link it goes through; and the
    // folder of where it leads, for an edit of the file itself. Watched anew
    // at each reread, as the links may lead elsewhere by then.
    if (FWatchFd >= 0) close(FWatchFd);
    FWatches.clear();
    FWatchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    constexpr uint32_t Mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_DELETE_SELF | IN_MOVE_SELF;
    const auto Split = [](const std::string& Path) {
        const size_t Slash = Path.rfind('/');
        return std::pair{Slash == std::string::npos ? std::string(".")
                         : Slash == 0               ? std::string("/")
                                                    : Path.substr(0, Slash),
                         Slash == std::string::npos ? Path : Path.substr(Slash + 1)};
    };
    const auto Watch = [&](const std::string& Folder, const std::string& Name) {
        const int Descriptor = inotify_add_watch(FWatchFd, Folder.c_str(), Mask);
        if (Descriptor >= 0) FWatches.emplace_back(Descriptor, Name);
        return Descriptor >= 0;
    };
    const std::string& Path = FOptions.TargetsFile;
    const auto [Folder, Name] = Split(Path);
    const int Reason = FWatchFd >= 0 && Watch(Folder, Name) ? 0 : errno;
    if (Reason == 0) {
        char Link[4096];
        const ssize_t Length = readlink(Path.c_str(), Link, sizeof Link - 1);
        if (Length > 0 && Link[0] != '/') {
            const std::string Target(Link, static_cast<size_t>(Length));
            if (const size_t Slash = Target.find('/'); Slash != std::string::npos)
                FWatches.emplace_back(FWatches.front().first, Target.substr(0, Slash));
        }
        if (char* Resolved = realpath(Path.c_str(), nullptr)) {
            const auto [Where, What] = Split(Resolved);
            std::free(Resolved);
            Watch(Where, What);
        }
        return;
    }
    if (!FWatchWarned)
        FLog.Warn("the targets file is reread on SIGHUP only",
                  {{"file", Path}, {"err", std::strerror(Reason)}});
    FWatchWarned = true;
    if (FWatchFd >= 0) close(FWatchFd);
    FWatchFd = -1;
}

bool TExporter::TargetsFileChanged() {
    alignas(inotify_event) char Buffer[4096];
    bool Changed = false;
    for (;;) {
        const ssize_t Got = read(FWatchFd, Buffer, sizeof Buffer);
        if (Got <= 0) break;
        for (ssize_t At = 0; At < Got;) {
            const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
            for (const auto& [Descriptor, Name] : FWatches)
                if (Event->wd == Descriptor && ((Event->len > 0 && Name == Event->name) ||
                                                (Event->mask & (IN_DELETE_SELF | IN_MOVE_SELF))))
                    Changed = true;
            if (Event->mask & IN_Q_OVERFLOW) Changed = true;
            At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
        }
    }
    return Changed;
}

int TExporter::Run(const std::vector<TTargetEntry>& Targets) {
    const sigset_t Signals = ExporterSignals();
    FSignalFd = signalfd(-1, &Signals, SFD_CLOEXEC | SFD_NONBLOCK);
    FReloadFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FSignalFd < 0 || FReloadFd < 0) {
        FLog.Error("cannot wait for signals", {{"err", std::strerror(errno)}});
        return 2;
    }
    const int64_t StartNs = MonotonicNs();
    if (FOptions.Mesh) FMesh = std::make_unique<TMesh>(FOptions, FLog);
    const TBookChange Change = FBook.Apply(Planned(Targets));
    FMetrics.TargetsReloaded(true);
    if (!Report(true)) return 2;
    CheckReceiveBuffer();
    FLog.Info("starting", {{"version", RAVELTO_VERSION},
                           {"revision", RAVELTO_REVISION},
                           {"targets", Change.Added},
                           {"receive_port", FReceivePort}});
    for (const std::string& Address : FWeb->Addresses())
        FLog.Info("listening", {{"address", Address}, {"tls", FWeb->Tls()}});
    FRequester->Resume();
    FRunning = true;
    WatchTargetsFile();
    if (!FOptions.TargetsUrl.empty()) {
        FTargetsUrl = std::make_unique<TTargetsUrl>(
            FOptions.TargetsUrl, std::chrono::milliseconds(FOptions.TargetsUrlRefreshMs),
            FMetrics.TargetsUrlFailures(), FLog, FOptions.TargetLimits);
        FTargetsUrl->Start();
    }
    if (FMesh) FMesh->Start();

    int Status = 0;
    bool Starting = true;
    // A file is often written in several steps: it is reread once they settle.
    constexpr int64_t SettleNs = 100'000'000;
    int64_t RereadAtNs = 0;
    for (;;) {
        int64_t Now = MonotonicNs();
        StartLookups(Now);
        if (Starting && (FBook.Settled() || Now - StartNs >= StartGraceNs)) {
            Starting = false;
            FReady = true;
        }
        pollfd Waits[] = {{FSignalFd, POLLIN, 0},
                          {FLookups.WakeFd(), POLLIN, 0},
                          {FReloadFd, POLLIN, 0},
                          {FWatchFd, POLLIN, 0},
                          {FTargetsUrl ? FTargetsUrl->WakeFd() : -1, POLLIN, 0},
                          {FMesh ? FMesh->WakeFd() : -1, POLLIN, 0}};
        int WaitMs = LoopWaitMs;
        if (RereadAtNs != 0)
            WaitMs = static_cast<int>(
                std::clamp<int64_t>((RereadAtNs - Now + 999'999) / 1'000'000, 0, LoopWaitMs));
        if (poll(Waits, std::size(Waits), WaitMs) < 0 && errno != EINTR) break;
        Now = MonotonicNs();
        if ((Waits[3].revents & POLLIN) && TargetsFileChanged()) RereadAtNs = Now + SettleNs;
        if (Waits[4].revents & POLLIN) {
            if (auto List = FTargetsUrl->TakeList()) {
                FUrlTargets = std::move(*List);
                Reload();
            }
        }
        // A changed DNS list or the next period's representatives: the plan again.
        if (FMesh && (((Waits[5].revents & POLLIN) && FMesh->TakeDns()) ||
                      FMesh->PeriodTurned(static_cast<int64_t>(time(nullptr)))))
            Reload();
        if (RereadAtNs != 0 && Now >= RereadAtNs) {
            RereadAtNs = 0;
            WatchTargetsFile();
            Reload();
        }
        if (Waits[0].revents & POLLIN) {
            signalfd_siginfo Signal{};
            bool Stop = false;
            while (read(FSignalFd, &Signal, sizeof Signal) == sizeof Signal) {
                if (Signal.ssi_signo == SIGHUP) {
                    WatchTargetsFile();
                    Reload();
                    continue;
                }
                if (!Stop)
                    FLog.Info("stopping",
                              {{"signal", Signal.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"}});
                Stop = true;
            }
            if (Stop) break;
        }
        if (!FOptions.InKernel.empty()) {
            const TInKernelCounts Counts = FKernel.Counts();
            FMetrics.KernelAnswered(Counts.Of[TInKernelCounts::Answered]);
            FMetrics.KernelHeldBack(Counts.HeldBySource, Counts.HeldByTotal);
        }
        if (Waits[1].revents & POLLIN) TakeLookups(Now);
        if (Waits[2].revents & POLLIN) TakeReloadRequests();
        if (!Report(Starting)) {
            Status = 2;
            break;
        }
    }
    FTargetsUrl.reset();  // returns at once, whatever a fetch under way does
    {
        std::lock_guard<std::mutex> Guard(FReloadLock);
        FRunning = false;
        for (const auto& Request : FReloadRequests)
            Request->Done(false, "the exporter is stopping");
        FReloadRequests.clear();
    }
    FReady = false;
    return Status;
}

// One set for both uses, the caller's blocking and the signalfd: a signal left unblocked would
// take its default action and not reach the loop.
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
    const auto Targets = CollectTargets(Options, {}, Error);
    if (!Targets) {
        // A log of its own, as the exporter that would hold one is not built yet.
        TLog(Errors, Options.LogLevel, Options.LogFormat)
            .Error("cannot read the targets", {{"err", Error}});
        return 2;
    }
    WinsockStart();
    int Status = 2;
    {
        // The inner scope destroys the exporter, and its sockets with it, before WinsockStop.
        TExporter Exporter(Options, Errors);
        if (Exporter.Open()) Status = Exporter.Run(*Targets);
    }
    WinsockStop();
    return Status;
}

}  // namespace ravelto
