// SPDX-License-Identifier: MIT
// The grid across reloads: the target book and a running requester as the
// exporter joins them, the reload done from the test's thread as the run
// loop does it, each request's send stamp recorded on its way to the book.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exporter/ExporterOptions.h"
#include "exporter/targets/TargetBook.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "ping/MultiTargetRequester.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;

// Records every send, then lets the book count it.
class TRecordingBook final : public TMultiTargetObserver {
  public:
    explicit TRecordingBook(TTargetBook& Book) : FBook(Book) {}
    void RequestSent(uint64_t Target, uint32_t Stamp, bool Sent) override {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FSent[Target].push_back(Stamp);
        }
        FBook.RequestSent(Target, Stamp, Sent);
    }
    void ReplyReceived(uint64_t Target, uint32_t Stamp, uint32_t RoundTrip, bool Kernel) override {
        FBook.ReplyReceived(Target, Stamp, RoundTrip, Kernel);
    }
    void ForeignReply(const TEndpoint& From) override { FBook.ForeignReply(From); }
    void RequestAnswered(bool Sent) override { FBook.RequestAnswered(Sent); }
    std::unordered_map<uint64_t, std::vector<uint32_t>> Sent() {
        std::lock_guard<std::mutex> Guard(FLock);
        return FSent;
    }

  private:
    TTargetBook& FBook;
    std::mutex FLock;
    std::unordered_map<uint64_t, std::vector<uint32_t>> FSent;
};

struct TReloadCase {
    const char* Name;
    int Targets;
    int Reloads;
    std::chrono::milliseconds Apart;
    uint32_t ShortestGapMicroseconds, LongestGapMicroseconds;
};

TEST(ReloadGrid, UnchangedTargetsNeitherSkipNorRepeatARequestAcrossReloads) {
    const TReloadCase Cases[] = {
        {"300 targets, 10 reloads 0.7 s apart", 300, 10, 700ms, 900'000, 1'100'000},
        {"20,000 targets, one reload", 20'000, 1, 1500ms, 700'000, 1'300'000},
    };
    UnitTiming_version_0_7::Initialize();
    WinsockStart();
    for (const TReloadCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Every target its own 127.x.y.z address, all on the discard port:
        // nothing answers, only the sends are looked at.
        std::vector<TTargetEntry> Entries;
        for (int Number = 0; Number < Case.Targets; ++Number) {
            const uint32_t Host = 0x7F000002u + static_cast<uint32_t>(Number);
            in_addr Raw{};
            Raw.s_addr = htonl(Host);
            char Text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &Raw, Text, sizeof Text);
            Entries.push_back({"t" + std::to_string(Number), Text, 9});
        }
        TExporterMetrics Metrics(DefaultBuckets(), "0");
        std::unique_ptr<TMultiTargetRequester> Requester;
        TTargetBook Book(
            Metrics, 1.0,
            [&](std::vector<TRequestTarget> Targets) { Requester->SetTargets(std::move(Targets)); },
            [](TLogLevel, const std::string&) {});
        TRecordingBook Recorder(Book);
        Requester = std::make_unique<TMultiTargetRequester>(Recorder);
        Requester->UDPSocket().SetInterfacePort("0");
        ASSERT_TRUE(Requester->Open());
        Book.Apply(Entries);
        Requester->Resume();
        std::this_thread::sleep_for(1500ms);
        // Every reload brings one more target or takes it away again, so
        // that the requester gets a new list each time.
        for (int Reload = 0; Reload < Case.Reloads; ++Reload) {
            std::vector<TTargetEntry> Reloaded = Entries;
            if (Reload % 2 == 0) Reloaded.push_back({"extra", "127.0.0.1", 9});
            const TBookChange Change = Book.Apply(Reloaded);
            EXPECT_EQ(Change.Kept, Entries.size());
            std::this_thread::sleep_for(Case.Apart);
        }
        std::this_thread::sleep_for(1500ms);
        Requester.reset();

        const auto Sent = Recorder.Sent();
        size_t Outside = 0;
        uint32_t Shortest = UINT32_MAX, Longest = 0;
        for (const TTargetEntry& Entry : Entries) {
            const auto Found = Sent.find(Book.IdOf(Entry.Name));
            ASSERT_NE(Found, Sent.end()) << Entry.Name;
            const std::vector<uint32_t>& Stamps = Found->second;
            EXPECT_GE(Stamps.size(), 3u);
            for (size_t Next = 1; Next < Stamps.size(); ++Next) {
                const uint32_t Gap = Stamps[Next] - Stamps[Next - 1];
                Shortest = std::min(Shortest, Gap);
                Longest = std::max(Longest, Gap);
                Outside += Gap < Case.ShortestGapMicroseconds || Gap > Case.LongestGapMicroseconds;
            }
        }
        EXPECT_EQ(Outside, 0u) << "gaps from " << Shortest << " to " << Longest << " µs";
    }
    WinsockStop();
}

}  // namespace
}  // namespace ravelto
