// SPDX-License-Identifier: MIT
// A fleet's mesh: from one member list, the targets one host measures. Every
// member of its own group, and from each other group a few representatives,
// rotated every period so that every host of the other group comes in turn.
// A pure function of the list, the host and the period's number, so that
// every host derives its share of one plan with no coordinator.
//
// The representatives of group H for a source in group G: H's members in
// their rendezvous order for the pair (G, H), G's members in their
// rendezvous order for (H, G); the source at place I takes K members from
// place (I + Epoch) * K on, around H's ring. Every period each source of G
// measures K members of H; each member of H is measured by about
// |G| * K / |H| of them; a source has gone round all of H after
// ceil(|H| / K) periods. Rendezvous orders, unlike a sort by name, spread
// the load of one target group over the different source groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exporter/targets/TargetParsing.h"

namespace ravelto {

struct TMeshSettings {
    std::string GroupLabel = "group";  // the member label naming its group
    size_t Representatives = 2;        // members measured in each other group
    int64_t PeriodSeconds = 600;       // how long a choice of representatives lasts
};

// The labels a mesh target's series carry for its source's and its own group,
// in place of the member's group label.
inline constexpr const char* SourceGroupLabel = "source_group";
inline constexpr const char* TargetGroupLabel = "target_group";

// A 64-bit hash that is the same on every host and build (FNV-1a, then mixed).
uint64_t StableHash(const std::string& Text);

// The rotation's number at a Unix time: whole periods since 1970.
int64_t MeshEpoch(int64_t UnixSeconds, int64_t PeriodSeconds);

class TMeshPlan {
  public:
    // Members are named uniquely (MergeTargets' rule); a member without the
    // group label belongs to the group "".
    TMeshPlan(std::vector<TTargetEntry> Members, TMeshSettings Settings);

    const std::vector<TTargetEntry>& Members() const { return FMembers; }
    const TMeshSettings& Settings() const { return FSettings; }
    // Group names, sorted, and each group's members' places in Members().
    const std::map<std::string, std::vector<size_t>>& Groups() const { return FGroups; }
    std::optional<size_t> PlaceOf(const std::string& Name) const;
    const std::string& GroupOf(size_t Member) const { return FGroupOf[Member]; }

    // The places of the members Source measures in the period Epoch: its own
    // group's in the list's order, then each other group's representatives.
    std::vector<size_t> TargetsOf(size_t Source, int64_t Epoch) const;
    // The same as entries to measure, labelled with both groups.
    std::vector<TTargetEntry> EntriesOf(size_t Source, int64_t Epoch) const;

    // What the whole plan costs and covers, for --mesh.plan.
    struct TSummary {
        size_t Members = 0;
        size_t Groups = 0;
        size_t SmallestGroup = 0;
        size_t LargestGroup = 0;
        size_t Paths = 0;  // all sources' targets in one period
        size_t LeastPaths = 0;
        size_t MostPaths = 0;
        size_t LeastMeasuredBy = 0;  // how many sources measure one member
        size_t MostMeasuredBy = 0;
        // Periods until every source has measured every member of every other
        // group; every pair of groups is measured in every period.
        int64_t HostPairPeriods = 0;
    };
    TSummary Summarize(int64_t Epoch) const;

  private:
    // Group Of's members in their rendezvous order for the pair (Of, Other).
    const std::vector<size_t>& Ring(const std::string& Of, const std::string& Other) const;

    std::vector<TTargetEntry> FMembers;
    TMeshSettings FSettings;
    std::vector<std::string> FGroupOf;
    std::map<std::string, std::vector<size_t>> FGroups;
    std::map<std::string, size_t> FPlaces;
    mutable std::map<std::pair<std::string, std::string>, std::vector<size_t>> FRings;
};

}  // namespace ravelto
