// SPDX-License-Identifier: MIT
#include "TargetBook.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "probe/Destination.h"
#include "probe/Quoting.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {

TTargetBook::TTargetBook(TExporterMetrics& Metrics, double TimeoutSeconds, TPassOn PassOn,
                         TReport Report)
    : FMetrics(Metrics),
      FTimeoutMicroseconds(static_cast<uint32_t>(std::lround(TimeoutSeconds * 1e6))),
      // One request a second: those within the timeout, and one for the send
      // that is just going out.
      FRemembered(static_cast<size_t>(std::ceil(TimeoutSeconds)) + 2),
      FPassOn(std::move(PassOn)),
      FReport(std::move(Report)),
      FOwnDrops(FTimeoutMicroseconds) {}

TTargetBook::~TTargetBook() = default;

TBookChange TTargetBook::Apply(const std::vector<TTargetEntry>& Targets) {
    TBookChange Change;
    // Which known targets stay: the same name for the same entry.
    std::unordered_map<std::string, TTargetPointer> Named;
    Named.reserve(Targets.size());
    std::vector<const TTargetEntry*> Fresh;
    for (const TTargetEntry& Wanted : Targets) {
        if (Named.count(Wanted.Name) > 0) continue;  // the list's parser refuses this
        const auto Known = FByName.find(Wanted.Name);
        if (Known != FByName.end() && Known->second->Entry == Wanted) {
            Named.emplace(Wanted.Name, Known->second);
            ++Change.Kept;
        } else {
            Named.emplace(Wanted.Name, nullptr);
            Fresh.push_back(&Wanted);
        }
    }
    std::vector<TTargetPointer> Gone;
    for (auto& [Name, Target] : FByName) {
        const auto Kept = Named.find(Name);
        if (Kept == Named.end() || Kept->second != Target) Gone.push_back(Target);
    }
    // The gone ones out of the requester's reach before their series go: a
    // new target under the same name gets series with the same labels.
    {
        std::lock_guard<std::mutex> Guard(FLock);
        for (const TTargetPointer& Target : Gone) FSlots[SlotOf(Target->Id)] = nullptr;
    }
    for (const TTargetPointer& Target : Gone) {
        FFreeSlots.push_back(SlotOf(Target->Id));
        if (Target->Measured) FHolders.erase(*Target->Endpoint);
        FMetrics.RemoveTarget(Target->Series);
    }
    Change.Removed = Gone.size();
    Gone.clear();

    std::vector<TTargetPointer> Placed;
    Placed.reserve(Fresh.size());
    size_t Slots = FSlots.size();
    for (const TTargetEntry* Wanted : Fresh) {
        // A slot is taken again at once: the serial in the Id tells a new
        // target from the one that held the slot before.
        uint32_t Slot = 0;
        if (FFreeSlots.empty()) {
            Slot = static_cast<uint32_t>(Slots++);
        } else {
            Slot = FFreeSlots.back();
            FFreeSlots.pop_back();
        }
        auto Target = std::make_shared<TTarget>(
            FNextSerial++ << 32 | Slot, *Wanted, FMetrics.AddTarget(Wanted->Name, Wanted->Labels),
            FMetrics.Layout(), FRemembered,
            FHistoryMinutes > 0 ? std::make_unique<TTargetHistory>(FHistoryMinutes) : nullptr,
            FMinute, FLossMinute, FOwnDrops);
        const auto Literal = ParseHost(Wanted->Host);
        if (Literal && Literal->Address) {
            Target->Endpoint = Literal->Address->WithPort(Wanted->Port);
            Target->Series->SetResolved(true);
        }
        Placed.push_back(Target);
        Named[Wanted->Name] = std::move(Target);
    }
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FSlots.resize(Slots, nullptr);
        for (TTargetPointer& Target : Placed) FSlots[SlotOf(Target->Id)] = std::move(Target);
    }
    Change.Added = Fresh.size();

    FOrder.clear();
    FOrder.reserve(Named.size());
    FByName.clear();
    std::unordered_map<std::string, THost> Hosts;
    for (const TTargetEntry& Wanted : Targets) {
        const TTargetPointer& Target = Named[Wanted.Name];
        if (!FByName.emplace(Wanted.Name, Target).second) continue;
        FOrder.push_back(Target);
        if (Target->Endpoint) continue;
        // A name keeps its retry time and its report across a reload.
        const auto [Host, New] = Hosts.try_emplace(Target->Entry.Host);
        if (New) {
            const auto Known = FHosts.find(Target->Entry.Host);
            if (Known != FHosts.end()) {
                Host->second = std::move(Known->second);
                Host->second.Waiting.clear();
            }
        }
        Host->second.Waiting.push_back(Target);
    }
    FHosts = std::move(Hosts);
    for (const TTargetPointer& Target : FOrder) Claim(*Target);
    PassOn();
    return Change;
}

std::vector<std::string> TTargetBook::DueLookups(int64_t NowNs, size_t Most) {
    std::vector<std::string> Due;
    for (const auto& [Name, Host] : FHosts) {
        if (Due.size() >= Most) break;
        if (Host.DueNs > NowNs || FInFlight.count(Name) > 0) continue;
        FInFlight.insert(Name);
        Due.push_back(Name);
    }
    return Due;
}

void TTargetBook::LookupDone(const std::string& Name, std::optional<TEndpoint> Address,
                             int64_t NowNs) {
    FInFlight.erase(Name);
    const auto Found = FHosts.find(Name);
    if (Found == FHosts.end()) return;
    THost& Host = Found->second;
    Host.Tried = true;
    // 0.0.0.0 would be this host's own loopback path: no target's address.
    const bool Resolved =
        Address && Address->IsSet() && !(Address->IsV4() && Address->Address_uint32() == 0);
    // A name is held to what an address given as text is held to.
    const std::string Unmeasurable =
        Resolved ? WhyNotMeasurable(*Address, LocalBroadcastAddresses()) : std::string();
    if (!Resolved || !Unmeasurable.empty()) {
        Host.DueNs = NowNs + RetryNs;
        const std::string Outcome =
            Resolved ? " resolves to " + Address->AddressText() + ", " + Unmeasurable
                     : std::string(" does not resolve");
        const bool Say = !Host.Reported || NowNs - Host.ReportedNs >= ReportEveryNs;
        for (const TTargetPointer& Target : Host.Waiting) {
            Target->Series->SetResolved(false);
            if (Say)
                FReport(TLogLevel::Warn, "target " + Quoted(Target->Entry.Name) + ": " + Name +
                                             Outcome + "; trying again every " +
                                             std::to_string(RetryNs / 1'000'000'000) + " seconds");
        }
        if (Say) Host.ReportedNs = NowNs;
        Host.Reported = true;
        return;
    }
    for (const TTargetPointer& Target : Host.Waiting) {
        if (Host.Reported)
            FReport(TLogLevel::Info,
                    "target " + Quoted(Target->Entry.Name) + ": " + Name + " resolves now");
        Target->Endpoint = Address->WithPort(Target->Entry.Port);
        Target->Series->SetResolved(true);
        Claim(*Target);
    }
    FHosts.erase(Found);
    PassOn();
}

bool TTargetBook::Settled() const {
    for (const auto& [Name, Host] : FHosts)
        if (!Host.Tried) return false;
    return true;
}

std::vector<std::string> TTargetBook::TakeCollisions() {
    return std::exchange(FCollisions, {});
}

void TTargetBook::Claim(TTarget& Target) {
    if (!Target.Endpoint || Target.Measured) return;
    const auto [Holder, New] = FHolders.emplace(*Target.Endpoint, Target.Id);
    if (New) {
        Target.Measured = true;
        return;
    }
    // Replies are told apart by where they come from: one address and port
    // is one target, and the one that had it first keeps it.
    const TTarget* Other = Find(Holder->second);
    const std::string OtherName = Other ? Other->Entry.Name : "";
    FCollisions.push_back("targets " + Quoted(OtherName) + " and " + Quoted(Target.Entry.Name) +
                          " are both " + Target.Endpoint->Text());
}

void TTargetBook::PassOn() {
    std::vector<TRequestTarget> Measured;
    Measured.reserve(FOrder.size());
    for (const TTargetPointer& Target : FOrder)
        if (Target->Measured) Measured.push_back({Target->Id, *Target->Endpoint});
    // A reload that changes nothing leaves the requester alone.
    if (FPassedOnce && Measured == FPassed) return;
    FPassed = Measured;
    FPassedOnce = true;
    FPassOn(std::move(Measured));
}

TTargetBook::TTarget* TTargetBook::Find(uint64_t Id) const {
    const uint32_t Slot = SlotOf(Id);
    TTarget* Target = Slot < FSlots.size() ? FSlots[Slot].get() : nullptr;
    return Target && Target->Id == Id ? Target : nullptr;
}

uint64_t TTargetBook::IdOf(const std::string& Name) const {
    const auto Found = FByName.find(Name);
    return Found == FByName.end() ? 0 : Found->second->Id;
}

void TTargetBook::RequestSent(uint64_t Id, uint32_t Stamp, bool Sent) {
    std::lock_guard<std::mutex> Guard(FLock);
    TTarget* Known = Find(Id);
    if (!Known) return;
    SetMinutes();
    // Once a second per target: the requests older than the timeout are lost.
    Known->Matcher.ExpireOlderThan(Stamp, FTimeoutMicroseconds);
    Known->Matcher.RequestSent(Stamp, Sent);
}

void TTargetBook::ReplyReceived(uint64_t Id, uint32_t Stamp, uint32_t RoundTripMicroseconds,
                                bool KernelStamp) {
    if (!KernelStamp) FMetrics.WithoutKernelStamp().Increment();
    std::lock_guard<std::mutex> Guard(FLock);
    TTarget* Known = Find(Id);
    if (!Known) return;
    TTarget& Target = *Known;
    SetMinutes();
    // The timeout holds at the reply's arrival, not only at the next send: a
    // reply after it answers a request already lost.
    Target.Matcher.ExpireOlderThan(Stamp + RoundTripMicroseconds, FTimeoutMicroseconds);
    // The requester has matched the source already.
    Target.Matcher.ReplyReceived(*Target.Endpoint, Stamp, RoundTripMicroseconds);
}

void TTargetBook::KeepHistory(size_t Minutes, int64_t MinuteMs, TWallClock Clock) {
    FHistoryMinutes = Minutes;
    FMinuteMs = std::max<int64_t>(MinuteMs, 1);
    FClock = Clock ? std::move(Clock) : [] {
        timespec Now{};
        clock_gettime(CLOCK_REALTIME, &Now);
        return static_cast<int64_t>(Now.tv_sec) * 1000 + Now.tv_nsec / 1'000'000;
    };
}

void TTargetBook::SetMinutes() {
    if (FHistoryMinutes == 0) return;
    const int64_t Now = FClock();
    FMinute = static_cast<uint32_t>(Now / FMinuteMs);
    // A request is given up at the first send a timeout after it left, so
    // it left about a timeout ago.
    FLossMinute = static_cast<uint32_t>((Now - FTimeoutMicroseconds / 1000) / FMinuteMs);
}

std::vector<TTargetBook::TTargetView> TTargetBook::History(uint32_t First, uint32_t Last,
                                                           const std::string& Only) const {
    std::vector<TTargetPointer> Targets;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        for (const TTargetPointer& Target : FSlots)
            if (Target && (Only.empty() || Target->Entry.Name == Only)) Targets.push_back(Target);
    }
    std::sort(Targets.begin(), Targets.end(), [](const TTargetPointer& A, const TTargetPointer& B) {
        return A->Entry.Name < B->Entry.Name;
    });
    std::vector<TTargetView> Views;
    Views.reserve(Targets.size());
    for (const TTargetPointer& Target : Targets) {
        TTargetView View;
        View.Name = Target->Entry.Name;
        View.Labels = Target->Entry.Labels;
        View.Address = Target->Entry.Host.find(':') != std::string::npos
                           ? "[" + Target->Entry.Host + "]:" + std::to_string(Target->Entry.Port)
                           : Target->Entry.Host + ":" + std::to_string(Target->Entry.Port);
        std::lock_guard<std::mutex> Guard(FLock);
        if (const TTargetHistory* Kept = Target->Statistics.History())
            View.Minutes = Kept->Minutes(First, Last);
        Views.push_back(std::move(View));
    }
    return Views;
}

void TTargetBook::TRecorded::RequestSent(bool Sent) {
    FCounts.RequestSent(Sent);
    if (FHistory && Sent) FHistory->RequestSent(FMinute);
}

void TTargetBook::TRecorded::ReplyCounted(TReplyKind Kind, uint32_t RoundTripMicroseconds) {
    FCounts.ReplyCounted(Kind, RoundTripMicroseconds);
    if (FHistory && CountsAsReceived(Kind)) FHistory->RoundTrip(FMinute, RoundTripMicroseconds);
}

void TTargetBook::TRecorded::RequestLost() {
    FCounts.RequestLost();
    if (FHistory) FHistory->RequestLost(FLossMinute);
}

void TTargetBook::TRecorded::RequestGivenUp(uint32_t Stamp) {
    // Counted apart, and kept out of the history's losses.
    if (FDrops && FDrops->DuringRequest(Stamp))
        FCounts.RequestGivenUp(Stamp);
    else
        RequestLost();
}

void TTargetBook::WillMeasure(const uint64_t* Targets, int Count) {
    // In passes, each asking for all of its lines before any is used: the
    // slots, the targets they point to, then what those point to.
    std::lock_guard<std::mutex> Guard(FLock);
    for (int Index = 0; Index < Count; ++Index)
        if (const uint32_t Slot = SlotOf(Targets[Index]); Slot < FSlots.size())
            __builtin_prefetch(&FSlots[Slot]);
    for (int Index = 0; Index < Count; ++Index)
        if (const uint32_t Slot = SlotOf(Targets[Index]); Slot < FSlots.size())
            if (const TTarget* Target = FSlots[Slot].get()) {
                __builtin_prefetch(&Target->Id);
                __builtin_prefetch(&Target->Statistics);
                __builtin_prefetch(&Target->Matcher);
            }
    for (int Index = 0; Index < Count; ++Index)
        if (const TTarget* Target = Find(Targets[Index])) {
            Target->Matcher.Prefetch();
            Target->Statistics.Prefetch();
        }
}

void TTargetBook::ReceiveDropped(uint64_t Count) {
    FMetrics.ReceiveDropped().Increment(static_cast<double>(Count));
    std::lock_guard<std::mutex> Guard(FLock);
    FOwnDrops.Seen(TimingMicroseconds());
}

void TTargetBook::ForeignReply(const TEndpoint&) {
    FMetrics.Foreign().Increment();
}

bool TTargetBook::AnswerAdmitted(const TEndpoint& Source) {
    if (!FLimiter) return true;
    const THeldBack Held = FLimiter->Admit(Source.Address6(), TAnswerLimiter::NowNs());
    if (Held == THeldBack::None) return true;
    FMetrics.HeldBack(Held);
    return false;
}

void TTargetBook::RequestAnswered(bool Sent) {
    (Sent ? FMetrics.Answered() : FMetrics.AnswerErrors()).Increment();
}

}  // namespace ravelto
