// SPDX-License-Identifier: MIT
// The mesh plan's promises, checked over a table of fleets: every host derives
// the same plan from the list in any order, its own group in full and every
// other group in every period, every pair of hosts within the stated number
// of periods, the load spread evenly, and a member's coming or going felt
// only where it must be.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exporter/mesh/MeshPlan.h"

namespace ravelto {
namespace {

// Members g0-0, g0-1, ... at 10.G.0.M:47000, labelled with their group.
std::vector<TTargetEntry> Fleet(const std::vector<size_t>& Sizes) {
    std::vector<TTargetEntry> Members;
    for (size_t G = 0; G < Sizes.size(); ++G)
        for (size_t M = 0; M < Sizes[G]; ++M)
            Members.emplace_back(
                "g" + std::to_string(G) + "-" + std::to_string(M),
                "10." + std::to_string(G) + ".0." + std::to_string(M + 1), 47000,
                std::map<std::string, std::string>{{"group", "g" + std::to_string(G)},
                                                   {"rack", "r" + std::to_string(G)}});
    return Members;
}

std::set<std::string> TargetNames(const TMeshPlan& Plan, const std::string& Source, int64_t Epoch) {
    std::set<std::string> Names;
    for (const size_t Target : Plan.TargetsOf(*Plan.PlaceOf(Source), Epoch))
        Names.insert(Plan.Members()[Target].Name);
    return Names;
}

struct TFleetCase {
    const char* Name;
    std::vector<size_t> Sizes;
    size_t Representatives;
};

const std::vector<TFleetCase> Fleets = {
    {"four groups of four", {4, 4, 4, 4}, 2}, {"groups of forty", {40, 40, 40}, 2},
    {"uneven groups", {1, 7, 12, 3, 30}, 3},  {"more representatives than members", {2, 5, 3}, 4},
    {"one representative", {6, 9, 4, 11}, 1}, {"one group is a full mesh", {9}, 2},
    {"lone members", {1, 1, 1}, 2},
};

class MeshPlanFleets : public ::testing::TestWithParam<TFleetCase> {};

TEST_P(MeshPlanFleets, EveryHostDerivesTheSamePlanFromTheListInAnyOrder) {
    const auto Members = Fleet(GetParam().Sizes);
    const TMeshPlan Plan(Members, {"group", GetParam().Representatives, 600});
    std::mt19937 Random(7);
    for (int Shuffle = 0; Shuffle < 3; ++Shuffle) {
        auto Shuffled = Members;
        std::shuffle(Shuffled.begin(), Shuffled.end(), Random);
        const TMeshPlan Other(Shuffled, Plan.Settings());
        for (const TTargetEntry& Source : Members)
            for (const int64_t Epoch : {0, 1, 29'000'000})
                EXPECT_EQ(TargetNames(Plan, Source.Name, Epoch),
                          TargetNames(Other, Source.Name, Epoch))
                    << Source.Name << " in period " << Epoch;
    }
}

TEST_P(MeshPlanFleets, OwnGroupInFullAndEachOtherGroupByItsRepresentativesEveryPeriod) {
    const TMeshPlan Plan(Fleet(GetParam().Sizes), {"group", GetParam().Representatives, 600});
    for (const int64_t Epoch : {0, 5, -3}) {
        for (size_t Source = 0; Source < Plan.Members().size(); ++Source) {
            std::map<std::string, size_t> PerGroup;
            std::set<size_t> Unique;
            for (const size_t Target : Plan.TargetsOf(Source, Epoch)) {
                EXPECT_NE(Target, Source) << "a host measures itself";
                EXPECT_TRUE(Unique.insert(Target).second) << "a target twice";
                ++PerGroup[Plan.GroupOf(Target)];
            }
            for (const auto& [Group, Members] : Plan.Groups()) {
                const bool Own = Group == Plan.GroupOf(Source);
                const size_t Expected =
                    Own ? Members.size() - 1 : std::min(GetParam().Representatives, Members.size());
                EXPECT_EQ(PerGroup[Group], Expected)
                    << Plan.Members()[Source].Name << " in group " << Group;
            }
        }
    }
}

TEST_P(MeshPlanFleets, EveryPairOfHostsWithinTheStatedPeriodsFromAnyPeriod) {
    const TMeshPlan Plan(Fleet(GetParam().Sizes), {"group", GetParam().Representatives, 600});
    const int64_t Periods = Plan.Summarize(0).HostPairPeriods;
    const size_t Size = Plan.Members().size();
    for (const int64_t First : {int64_t{0}, int64_t{13}, int64_t{-7}}) {
        std::vector<std::vector<bool>> Seen(Size, std::vector<bool>(Size, false));
        for (int64_t Epoch = First; Epoch < First + std::max<int64_t>(Periods, 1); ++Epoch)
            for (size_t Source = 0; Source < Size; ++Source)
                for (const size_t Target : Plan.TargetsOf(Source, Epoch))
                    Seen[Source][Target] = true;
        for (size_t Source = 0; Source < Size; ++Source)
            for (size_t Target = 0; Target < Size; ++Target)
                if (Source != Target) {
                    EXPECT_TRUE(Seen[Source][Target])
                        << Plan.Members()[Source].Name << " never measured "
                        << Plan.Members()[Target].Name << " in " << Periods << " periods from "
                        << First;
                }
    }
}

TEST_P(MeshPlanFleets, EachPairOfGroupsSpreadsItsRequestsEvenlyOverTheTargetGroup) {
    const TMeshPlan Plan(Fleet(GetParam().Sizes), {"group", GetParam().Representatives, 600});
    for (const int64_t Epoch : {0, 1, 2, 3}) {
        // (source group, target) -> how many of the group's sources measure it
        std::map<std::pair<std::string, size_t>, size_t> Count;
        for (size_t Source = 0; Source < Plan.Members().size(); ++Source)
            for (const size_t Target : Plan.TargetsOf(Source, Epoch))
                if (Plan.GroupOf(Target) != Plan.GroupOf(Source))
                    ++Count[{Plan.GroupOf(Source), Target}];
        for (const auto& [From, Sources] : Plan.Groups())
            for (const auto& [To, Targets] : Plan.Groups()) {
                if (From == To) continue;
                const size_t Requests =
                    Sources.size() * std::min(GetParam().Representatives, Targets.size());
                const size_t Floor = Requests / Targets.size();
                const size_t Ceil = (Requests + Targets.size() - 1) / Targets.size();
                for (const size_t Target : Targets) {
                    const size_t Got = Count[{From, Target}];
                    EXPECT_TRUE(Got == Floor || Got == Ceil)
                        << From << " measures " << Plan.Members()[Target].Name << " " << Got
                        << " times, not " << Floor << " or " << Ceil;
                }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MeshPlanFleets, ::testing::ValuesIn(Fleets), [](const auto& Info) {
    std::string Name = Info.param.Name;
    for (char& C : Name)
        if (!isalnum(static_cast<unsigned char>(C))) C = '_';
    return Name;
});

TEST(MeshPlan, EqualGroupsLoadEveryHostAlike) {
    for (const size_t Groups : {4u, 25u}) {
        const TMeshPlan Plan(Fleet(std::vector<size_t>(Groups, 40)), {"group", 2, 600});
        const auto Summary = Plan.Summarize(3);
        EXPECT_EQ(Summary.LeastPaths, 39 + 2 * (Groups - 1));
        EXPECT_EQ(Summary.MostPaths, Summary.LeastPaths);
        EXPECT_EQ(Summary.LeastMeasuredBy, Summary.LeastPaths);
        EXPECT_EQ(Summary.MostMeasuredBy, Summary.LeastPaths);
        EXPECT_EQ(Summary.Paths, Groups * 40 * Summary.LeastPaths);
        EXPECT_EQ(Summary.HostPairPeriods, 20);
    }
}

TEST(MeshPlan, RepresentativesChangeEveryPeriodAndNotWithin) {
    const TMeshPlan Plan(Fleet({8, 8}), {"group", 2, 600});
    const int64_t Now = MeshEpoch(1'800'000'000, 600);
    EXPECT_NE(TargetNames(Plan, "g0-0", Now), TargetNames(Plan, "g0-0", Now + 1));
    EXPECT_EQ(TargetNames(Plan, "g0-0", Now), TargetNames(Plan, "g0-0", Now + 4))
        << "eight members two at a time come round again after four periods";
}

TEST(MeshPlan, EpochIsWholePeriodsRoundedDown) {
    struct TCase {
        int64_t Seconds, Period, Epoch;
    };
    for (const TCase& Case : std::vector<TCase>{{0, 600, 0},
                                                {599, 600, 0},
                                                {600, 600, 1},
                                                {-1, 600, -1},
                                                {-600, 600, -1},
                                                {-601, 600, -2},
                                                {12345, 0, 0}})
        EXPECT_EQ(MeshEpoch(Case.Seconds, Case.Period), Case.Epoch)
            << Case.Seconds << " / " << Case.Period;
}

TEST(MeshPlan, RemovedMemberIsMeasuredByNoOneAndOtherGroupPairsKeepTheirChoice) {
    auto Members = Fleet({6, 6, 6, 6});
    const TMeshPlan Before(Members, {"group", 2, 600});
    const std::string Gone = "g2-3";
    Members.erase(std::find_if(Members.begin(), Members.end(),
                               [&Gone](const TTargetEntry& E) { return E.Name == Gone; }));
    const TMeshPlan After(Members, Before.Settings());
    for (const TTargetEntry& Source : Members) {
        const auto Now = TargetNames(After, Source.Name, 9);
        EXPECT_EQ(Now.count(Gone), 0u) << Source.Name;
        // Only the choices involving the removed member's group may change.
        if (Source.Labels.at("group") == "g2") continue;
        auto Then = TargetNames(Before, Source.Name, 9);
        std::erase_if(Then, [](const std::string& N) { return N.rfind("g2-", 0) == 0; });
        std::set<std::string> Kept = Now;
        std::erase_if(Kept, [](const std::string& N) { return N.rfind("g2-", 0) == 0; });
        EXPECT_EQ(Kept, Then) << Source.Name;
    }
}

TEST(MeshPlan, AddedMemberIsMeasuredByItsGroupAndWithinThePeriodsByEveryone) {
    auto Members = Fleet({5, 5, 5});
    Members.emplace_back("new", "10.9.9.9", 47000,
                         std::map<std::string, std::string>{{"group", "g1"}});
    const TMeshPlan Plan(Members, {"group", 2, 600});
    std::set<std::string> MeasuredBy;
    for (int64_t Epoch = 0; Epoch < Plan.Summarize(0).HostPairPeriods; ++Epoch)
        for (const TTargetEntry& Source : Members)
            if (Source.Name != "new" && TargetNames(Plan, Source.Name, Epoch).count("new"))
                MeasuredBy.insert(Source.Name);
    EXPECT_EQ(MeasuredBy.size(), Members.size() - 1);
    for (int M = 0; M < 5; ++M)
        EXPECT_EQ(TargetNames(Plan, "g1-" + std::to_string(M), 0).count("new"), 1u);
}

TEST(MeshPlan, EntriesCarryBothGroupsInPlaceOfTheGroupLabel) {
    auto Members = Fleet({2, 3});
    Members.emplace_back("loner", "10.8.8.8", 47000, std::map<std::string, std::string>{});
    const TMeshPlan Plan(Members, {"group", 1, 600});
    bool SawLoner = false;
    for (const TTargetEntry& Entry : Plan.EntriesOf(*Plan.PlaceOf("g0-0"), 0)) {
        EXPECT_EQ(Entry.Labels.count("group"), 0u) << Entry.Name;
        EXPECT_EQ(Entry.Labels.at(SourceGroupLabel), "g0") << Entry.Name;
        const std::string Group = Entry.Name == "loner" ? "" : Entry.Name.substr(0, 2);
        EXPECT_EQ(Entry.Labels.at(TargetGroupLabel), Group) << Entry.Name;
        if (Entry.Name != "loner") {
            EXPECT_EQ(Entry.Labels.at("rack"), "r" + Group.substr(1));
        }
        SawLoner = SawLoner || Entry.Name == "loner";
        EXPECT_EQ(Entry.Port, 47000);
    }
    EXPECT_TRUE(SawLoner) << "a member without the label is the group \"\"";
}

TEST(MeshPlan, HashIsTheSameForTheSameTextAndSpreadsNearbyNames) {
    EXPECT_EQ(StableHash("10.0.0.1:47000"), StableHash(std::string("10.0.0.1:47000")));
    // Nearby names land in all of 16 slots of the top bits, not in a few.
    std::set<uint64_t> Slots;
    for (int I = 0; I < 200; ++I) Slots.insert(StableHash("h" + std::to_string(I)) >> 60);
    EXPECT_EQ(Slots.size(), 16u);
}

}  // namespace
}  // namespace ravelto
