// SPDX-License-Identifier: MIT
// The exporter's targets once read (TargetParsing reads them): each one's
// Id, series and reply matcher, which names still wait for their look-up, and
// the list the requester measures.
// No socket and no clock of its own: look-ups are handed out and their
// results handed in by the run loop, with the time passed in, so that every
// rule here is tested with a fake resolver and a fake clock.
//
// Apply, DueLookups and LookupDone run on one thread (the run loop's); the
// observer calls come from the requester's. The targets map is swapped under
// FLock, and the observer calls touch only a target's matcher under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "History.h"
#include "OwnDrops.h"
#include "TargetParsing.h"
#include "exporter/Log.h"
#include "exporter/metrics/ExporterMetrics.h"
#include "ping/MultiTargetRequester.h"
#include "probe/ReplyMatcher.h"

namespace ravelto {

// What one Apply did, for the reload's log line.
struct TBookChange {
    size_t Added = 0;
    size_t Removed = 0;
    size_t Kept = 0;
};

class TTargetBook final : public TMultiTargetObserver {
  public:
    // A name that did not resolve is tried again after this long.
    static constexpr int64_t RetryNs = 5'000'000'000;

    // Gets the measured list whenever it changes, on the thread that changed it.
    using TPassOn = std::function<void(std::vector<TRequestTarget>)>;
    // One line of news, without the program's name: a name that does not
    // resolve (a warning, at most once a minute while it fails), a name that
    // resolves now.
    using TReport = std::function<void(TLogLevel Level, const std::string& Line)>;
    static constexpr int64_t ReportEveryNs = 60'000'000'000;

    // Metrics outlives this.
    TTargetBook(TExporterMetrics& Metrics, double TimeoutSeconds, TPassOn PassOn, TReport Report);
    ~TTargetBook() override;

    // The whole list, as the command line and the files give it now. A target
    // whose entry is unchanged keeps its Id, its series and its place on the
    // grid; one that is gone takes its series with it; a new one with an
    // address is measured at once, one with a name once it resolves. Linear in
    // the size of both lists; the requester's lock is held for one swap.
    TBookChange Apply(const std::vector<TTargetEntry>& Targets);

    // Names to look up now, at most Most: each name at most once in flight,
    // and RetryNs after its last failure.
    std::vector<std::string> DueLookups(int64_t NowNs, size_t Most);
    // A look-up's result, which may come for a name no target holds any more.
    // Address's port is not looked at.
    void LookupDone(const std::string& Host, std::optional<TEndpoint> Address, int64_t NowNs);
    // True once every name has had one look-up.
    bool Settled() const;

    // Lines about two targets at one address and port, since the last call:
    // the later one is not measured while the earlier holds the address.
    std::vector<std::string> TakeCollisions();

    // Keeps each target's last Minutes minutes of MinuteMs each for the page,
    // on the wall clock (ms since the epoch); before the first Apply. 0: none.
    using TWallClock = std::function<int64_t()>;
    void KeepHistory(size_t Minutes, int64_t MinuteMs, TWallClock Clock = {});
    int64_t MinuteMs() const { return FMinuteMs; }
    // The page's view of one target: its entry and the minutes asked for.
    struct TTargetView {
        std::string Name;
        std::map<std::string, std::string> Labels;
        std::string Address;  // HOST:PORT as given
        std::vector<TMinuteSummary> Minutes;
    };
    // Every target's minutes from First to Last (minute numbers), by name;
    // Only, when not empty, picks one target. Safe from any thread: the
    // requester waits for one target's copy at a time.
    std::vector<TTargetView> History(uint32_t First, uint32_t Last,
                                     const std::string& Only = "") const;
    // The wall clock the minutes are numbered by.
    int64_t NowMs() const { return FClock ? FClock() : 0; }

    // For the tests: a target's Id by its name, 0 for none.
    uint64_t IdOf(const std::string& Name) const;
    size_t Size() const { return FByName.size(); }

    void RequestSent(uint64_t Target, uint32_t Stamp, bool Sent) override;
    void ReplyReceived(uint64_t Target, uint32_t Stamp, uint32_t RoundTripMicroseconds,
                       bool KernelStamp) override;
    void ForeignReply(const TEndpoint& From) override;
    void RequestAnswered(bool Sent) override;
    bool AnswerAdmitted(const TEndpoint& Source) override;
    // Before the requester runs; Limiter outlives it. Null: every request answered.
    void LimitAnswers(TAnswerLimiter* Limiter) { FLimiter = Limiter; }
    void RequestLeft(uint64_t, int64_t LateNs) override { FMetrics.RequestLeft(LateNs); }
    void ReceiveDropped(uint64_t Count) override;
    void WillMeasure(const uint64_t* Targets, int Count) override;

  private:
    // The series' counts, and the page's minutes when kept. Raised under FLock,
    // in the minutes the book set just before.
    class TRecorded final : public TReplyStatistics {
      public:
        TRecorded(const TTargetSeries& Series, const TMetricsLayout& Layout,
                  std::unique_ptr<TTargetHistory> History, const uint32_t& Minute,
                  const uint32_t& LossMinute, const TOwnDrops* Drops)
            : FCounts(Series, Layout, Drops),
              FMinute(Minute),
              FLossMinute(LossMinute),
              FHistory(std::move(History)),
              FDrops(Drops) {}
        void RequestSent(bool Sent) override;
        void ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) override;
        void RequestLost() override;
        void RequestGivenUp(uint32_t Stamp) override;
        const TTargetHistory* History() const { return FHistory.get(); }
        void Prefetch() const {
            if (FHistory) __builtin_prefetch(FHistory.get());
        }

      private:
        TTargetStatistics FCounts;
        const uint32_t& FMinute;
        const uint32_t& FLossMinute;
        std::unique_ptr<TTargetHistory> FHistory;
        const TOwnDrops* FDrops;
    };
    struct TTarget {
        TTarget(uint64_t Id, const TTargetEntry& Entry, const TTargetSeries& Series,
                const TMetricsLayout& Layout, size_t Remembered,
                std::unique_ptr<TTargetHistory> History, const uint32_t& Minute,
                const uint32_t& LossMinute, const TOwnDrops& Drops)
            : Id(Id),
              Entry(Entry),
              Series(Series),
              Statistics(Series, Layout, std::move(History), Minute, LossMinute, &Drops),
              Matcher(Statistics, std::nullopt, Remembered) {}
        const uint64_t Id;
        const TTargetEntry Entry;
        const TTargetSeries Series;
        TRecorded Statistics;   // under FLock
        TReplyMatcher Matcher;  // under FLock
        std::optional<TEndpoint> Endpoint;
        bool Measured = false;  // holds its address and port
    };
    using TTargetPointer = std::shared_ptr<TTarget>;
    struct THost {
        std::vector<TTargetPointer> Waiting;
        int64_t DueNs = 0;  // 0: at once
        bool Tried = false;
        bool Reported = false;
        int64_t ReportedNs = 0;
    };
    // An Id is a serial number above the target's slot.
    static uint32_t SlotOf(uint64_t Id) { return static_cast<uint32_t>(Id); }
    // Under FLock, or on the run loop's thread, which alone changes FSlots.
    TTarget* Find(uint64_t Id) const;
    void Claim(TTarget& Target);
    void PassOn();
    void SetMinutes();  // under FLock

    size_t FHistoryMinutes = 0;
    int64_t FMinuteMs = 60'000;
    TWallClock FClock;
    // The minute now, and the one a request given up now left in; under FLock.
    uint32_t FMinute = 0;
    uint32_t FLossMinute = 0;

    TExporterMetrics& FMetrics;
    TAnswerLimiter* FLimiter = nullptr;  // the requester's thread alone asks it
    uint32_t FTimeoutMicroseconds;
    size_t FRemembered;
    TPassOn FPassOn;
    TReport FReport;

    mutable std::mutex FLock;
    TOwnDrops FOwnDrops;  // under FLock
    // The requester's and the page's way to a target, by its Id's slot;
    // changed under FLock.
    std::vector<TTargetPointer> FSlots;

    // The run loop's own.
    std::unordered_map<std::string, TTargetPointer> FByName;
    std::vector<TTargetPointer> FOrder;                // as the list has them
    std::unordered_map<std::string, THost> FHosts;     // names waiting for an address
    std::unordered_set<std::string> FInFlight;         // names being looked up
    std::unordered_map<TEndpoint, uint64_t> FHolders;  // -> the Id measured there
    std::vector<std::string> FCollisions;
    std::vector<TRequestTarget> FPassed;  // the list the requester has
    bool FPassedOnce = false;
    std::vector<uint32_t> FFreeSlots;
    uint64_t FNextSerial = 1;
};

}  // namespace ravelto
