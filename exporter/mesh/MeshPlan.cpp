// SPDX-License-Identifier: MIT
#include "MeshPlan.h"

#include <algorithm>
#include <utility>

namespace ravelto {
namespace {

uint64_t Mix(uint64_t Value) {
    // splitmix64's finaliser: FNV alone leaves nearby names with nearby hashes.
    Value ^= Value >> 30;
    Value *= 0xbf58476d1ce4e5b9ULL;
    Value ^= Value >> 27;
    Value *= 0x94d049bb133111ebULL;
    Value ^= Value >> 31;
    return Value;
}

// A member's weight for a pair of groups: the highest comes first.
uint64_t Weight(uint64_t PairHash, const std::string& Member) {
    return Mix(PairHash ^ StableHash(Member));
}

}  // namespace

uint64_t StableHash(const std::string& Text) {
    uint64_t Hash = 0xcbf29ce484222325ULL;
    for (const char C : Text) {
        Hash ^= static_cast<unsigned char>(C);
        Hash *= 0x100000001b3ULL;
    }
    return Mix(Hash);
}

int64_t MeshEpoch(int64_t UnixSeconds, int64_t PeriodSeconds) {
    if (PeriodSeconds <= 0) return 0;
    // Floor, not truncation, so that no period is twice as long around 1970.
    const int64_t Epoch = UnixSeconds / PeriodSeconds;
    return UnixSeconds % PeriodSeconds < 0 ? Epoch - 1 : Epoch;
}

TMeshPlan::TMeshPlan(std::vector<TTargetEntry> Members, TMeshSettings Settings)
    : FMembers(std::move(Members)), FSettings(std::move(Settings)) {
    FGroupOf.reserve(FMembers.size());
    for (size_t I = 0; I < FMembers.size(); ++I) {
        const auto Label = FMembers[I].Labels.find(FSettings.GroupLabel);
        FGroupOf.push_back(Label == FMembers[I].Labels.end() ? std::string() : Label->second);
        FGroups[FGroupOf.back()].push_back(I);
        FPlaces.emplace(FMembers[I].Name, I);
    }
}

std::optional<size_t> TMeshPlan::PlaceOf(const std::string& Name) const {
    const auto Found = FPlaces.find(Name);
    if (Found == FPlaces.end()) return std::nullopt;
    return Found->second;
}

const std::vector<size_t>& TMeshPlan::Ring(const std::string& Of, const std::string& Other) const {
    const auto Key = std::make_pair(Of, Other);
    auto Found = FRings.find(Key);
    if (Found != FRings.end()) return Found->second;
    // The pair's hash keeps the order of (G, H) apart from that of (H, G).
    const uint64_t Pair = Mix(StableHash(Of) * 31 + StableHash(Other));
    std::vector<std::pair<uint64_t, size_t>> Weighted;
    for (const size_t Member : FGroups.at(Of))
        Weighted.emplace_back(Weight(Pair, FMembers[Member].Name), Member);
    std::sort(Weighted.begin(), Weighted.end(), [this](const auto& A, const auto& B) {
        if (A.first != B.first) return A.first > B.first;
        return FMembers[A.second].Name < FMembers[B.second].Name;
    });
    std::vector<size_t> Order;
    Order.reserve(Weighted.size());
    for (const auto& [_, Member] : Weighted) Order.push_back(Member);
    return FRings.emplace(Key, std::move(Order)).first->second;
}

std::vector<size_t> TMeshPlan::TargetsOf(size_t Source, int64_t Epoch) const {
    std::vector<size_t> Targets;
    const std::string& Own = FGroupOf.at(Source);
    for (const size_t Member : FGroups.at(Own))
        if (Member != Source) Targets.push_back(Member);
    for (const auto& [Group, Members] : FGroups) {
        if (Group == Own) continue;
        const std::vector<size_t>& Theirs = Ring(Group, Own);
        const std::vector<size_t>& Ours = Ring(Own, Group);
        const size_t Place =
            static_cast<size_t>(std::find(Ours.begin(), Ours.end(), Source) - Ours.begin());
        const size_t Size = Theirs.size();
        const size_t Take = std::min(FSettings.Representatives, Size);
        // Epoch may be negative; the ring's start is taken modulo its size.
        const int64_t Signed = static_cast<int64_t>(Size);
        const int64_t Turn = ((Epoch % Signed) + Signed) % Signed;
        const size_t Start = (Place * Take + static_cast<size_t>(Turn) * Take) % Size;
        for (size_t J = 0; J < Take; ++J) Targets.push_back(Theirs[(Start + J) % Size]);
    }
    return Targets;
}

std::vector<TTargetEntry> TMeshPlan::EntriesOf(size_t Source, int64_t Epoch) const {
    std::vector<TTargetEntry> Entries;
    const std::string& Own = FGroupOf.at(Source);
    for (const size_t Member : TargetsOf(Source, Epoch)) {
        TTargetEntry Entry = FMembers[Member];
        Entry.Labels.erase(FSettings.GroupLabel);
        Entry.Labels[SourceGroupLabel] = Own;
        Entry.Labels[TargetGroupLabel] = FGroupOf[Member];
        Entries.push_back(std::move(Entry));
    }
    return Entries;
}

TMeshPlan::TSummary TMeshPlan::Summarize(int64_t Epoch) const {
    TSummary Summary;
    Summary.Members = FMembers.size();
    Summary.Groups = FGroups.size();
    if (FMembers.empty()) return Summary;
    Summary.SmallestGroup = FMembers.size();
    size_t Largest = 0;
    for (const auto& [_, Members] : FGroups) {
        Summary.SmallestGroup = std::min(Summary.SmallestGroup, Members.size());
        Largest = std::max(Largest, Members.size());
    }
    Summary.LargestGroup = Largest;
    std::vector<size_t> MeasuredBy(FMembers.size(), 0);
    Summary.LeastPaths = FMembers.size();
    for (size_t Source = 0; Source < FMembers.size(); ++Source) {
        const std::vector<size_t> Targets = TargetsOf(Source, Epoch);
        Summary.Paths += Targets.size();
        Summary.LeastPaths = std::min(Summary.LeastPaths, Targets.size());
        Summary.MostPaths = std::max(Summary.MostPaths, Targets.size());
        for (const size_t Target : Targets) ++MeasuredBy[Target];
    }
    const auto [Least, Most] = std::minmax_element(MeasuredBy.begin(), MeasuredBy.end());
    Summary.LeastMeasuredBy = *Least;
    Summary.MostMeasuredBy = *Most;
    const size_t Take = std::max<size_t>(FSettings.Representatives, 1);
    // A source steps K places a period around the other group's ring; with one
    // group there is nothing to rotate.
    Summary.HostPairPeriods =
        FGroups.size() < 2 ? 0 : static_cast<int64_t>((Largest + Take - 1) / Take);
    return Summary;
}

}  // namespace ravelto
