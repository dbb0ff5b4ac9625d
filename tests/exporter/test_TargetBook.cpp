// SPDX-License-Identifier: MIT
// The target book's rules, with a fake resolver (the test hands the look-ups'
// results in) and a fake clock (the time is a number the test passes).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "exporter/targets/TargetBook.h"

namespace ravelto {
namespace {

// As a look-up gives it: no port.
TEndpoint Address(const char* Text) {
    in_addr Raw{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &Raw), 1) << Text;
    return TEndpoint::V4(Raw.s_addr, 0);
}

std::vector<TTargetEntry> Entries(const std::string& Text) {
    std::string Error;
    const auto Targets = ParseTargetsText(Text, Error);
    EXPECT_TRUE(Targets) << Error;
    return Targets.value_or(std::vector<TTargetEntry>{});
}

class TargetBook : public ::testing::Test {
  protected:
    TBookChange Apply(const std::string& Text) { return FBook.Apply(Entries(Text)); }
    // The names of the targets the requester measures, as the book passed them on.
    std::vector<std::string> Measured() const {
        std::vector<std::string> Names;
        for (const TRequestTarget& Target : FPassed)
            for (const char* Name : {"a", "b", "c", "d", "e", "f", "n", "m"})
                if (FBook.IdOf(Name) == Target.Id) Names.push_back(Name);
        std::sort(Names.begin(), Names.end());
        return Names;
    }
    std::optional<double> Resolved(const std::string& Name) const {
        for (const prometheus::MetricFamily& Family : FMetrics.Registry()->Collect()) {
            if (Family.name != "ravelto_target_resolved") continue;
            for (const prometheus::ClientMetric& Metric : Family.metric)
                if (Metric.label.size() == 1 && Metric.label[0].value == Name)
                    return Metric.gauge.value;
        }
        return std::nullopt;
    }

    TExporterMetrics FMetrics{{0.001, 1}, "0"};
    std::vector<TRequestTarget> FPassed;
    int FPassOns = 0;
    std::vector<std::string> FReports;
    std::vector<TLogLevel> FLevels;
    TTargetBook FBook{FMetrics, 1.0,
                      [this](std::vector<TRequestTarget> Targets) {
                          FPassed = std::move(Targets);
                          ++FPassOns;
                      },
                      [this](TLogLevel Level, const std::string& Line) {
                          FReports.push_back(Line);
                          FLevels.push_back(Level);
                      }};
};

TEST_F(TargetBook, AnAddressIsMeasuredAtOnceAndANameWhenItResolves) {
    Apply("a=127.0.0.1:7\nn=peer.example:7\n");
    EXPECT_EQ(Measured(), std::vector<std::string>{"a"});
    EXPECT_EQ(Resolved("a"), 1);
    EXPECT_EQ(Resolved("n"), 0);
    EXPECT_FALSE(FBook.Settled());
    ASSERT_EQ(FBook.DueLookups(0, 4), std::vector<std::string>{"peer.example"});
    // One look-up in flight per name, however often the loop asks.
    EXPECT_TRUE(FBook.DueLookups(1, 4).empty());
    FBook.LookupDone("peer.example", std::nullopt, 10);
    EXPECT_TRUE(FBook.Settled());
    EXPECT_EQ(Measured(), std::vector<std::string>{"a"});
    // Then the retry interval, counted from the failure.
    EXPECT_TRUE(FBook.DueLookups(10 + TTargetBook::RetryNs - 1, 4).empty());
    ASSERT_EQ(FBook.DueLookups(10 + TTargetBook::RetryNs, 4),
              std::vector<std::string>{"peer.example"});
    FBook.LookupDone("peer.example", Address("10.0.0.2"), 20 + TTargetBook::RetryNs);
    EXPECT_EQ(Measured(), (std::vector<std::string>{"a", "n"}));
    EXPECT_EQ(Resolved("n"), 1);
    const auto Found = std::find_if(FPassed.begin(), FPassed.end(), [&](const TRequestTarget& T) {
        return T.Id == FBook.IdOf("n");
    });
    ASSERT_NE(Found, FPassed.end());
    EXPECT_EQ(Found->Endpoint, Address("10.0.0.2").WithPort(7));
    // Resolved names are not looked up again.
    EXPECT_TRUE(FBook.DueLookups(100 * TTargetBook::RetryNs, 4).empty());
    ASSERT_EQ(FReports.size(), 2u);
    EXPECT_NE(FReports[0].find("\"n\": peer.example does not resolve"), std::string::npos);
    EXPECT_NE(FReports[1].find("\"n\": peer.example resolves now"), std::string::npos);
    EXPECT_EQ(FLevels, (std::vector<TLogLevel>{TLogLevel::Warn, TLogLevel::Info}));
}

TEST_F(TargetBook, ANameThatKeepsFailingIsReportedAtMostOnceAMinute) {
    Apply("n=peer.example:7\nm=peer.example:8\n");
    int64_t Now = 0;
    size_t Failures = 0;
    // Ten minutes of failing look-ups, one every retry interval.
    while (Now < 10 * 60'000'000'000LL) {
        for (const std::string& Host : FBook.DueLookups(Now, 4)) {
            FBook.LookupDone(Host, std::nullopt, Now);
            ++Failures;
        }
        Now += TTargetBook::RetryNs;
    }
    EXPECT_EQ(Failures, 120u);
    // Both targets of the name, at 0 and then each minute: 10 times each.
    ASSERT_EQ(FReports.size(), 20u);
    for (size_t Index = 0; Index < FReports.size(); ++Index) {
        EXPECT_NE(FReports[Index].find(Index % 2 == 0 ? "\"n\"" : "\"m\""), std::string::npos)
            << FReports[Index];
        EXPECT_EQ(FLevels[Index], TLogLevel::Warn);
    }
}

TEST_F(TargetBook, LookUpsAreHandedOutNoMoreThanAskedForAndEachNameOnce) {
    Apply("a=a.example:7\nb=b.example:7\nc=c.example:7\nd=shared.example:7\ne=shared.example:8\n");
    const auto First = FBook.DueLookups(0, 2);
    EXPECT_EQ(First.size(), 2u);
    const auto Rest = FBook.DueLookups(0, 10);
    EXPECT_EQ(Rest.size(), 2u);  // two targets of one name share its look-up
    std::vector<std::string> All = First;
    All.insert(All.end(), Rest.begin(), Rest.end());
    std::sort(All.begin(), All.end());
    EXPECT_EQ(All,
              (std::vector<std::string>{"a.example", "b.example", "c.example", "shared.example"}));
    FBook.LookupDone("shared.example", Address("10.0.0.9"), 1);
    EXPECT_EQ(Measured(), (std::vector<std::string>{"d", "e"}));
}

TEST_F(TargetBook, ANameInFlightIsNotLookedUpAgainAfterAReloadDropsAndReturnsIt) {
    Apply("n=slow.example:7\n");
    ASSERT_EQ(FBook.DueLookups(0, 4).size(), 1u);
    Apply("a=127.0.0.1:7\n");
    Apply("n=slow.example:7\n");
    EXPECT_TRUE(FBook.DueLookups(1, 4).empty());
    FBook.LookupDone("slow.example", Address("10.0.0.3"), 2);
    EXPECT_EQ(Measured(), std::vector<std::string>{"n"});
}

TEST_F(TargetBook, AReloadThatChangesNothingChangesNothing) {
    Apply("a=127.0.0.1:7\nb=127.0.0.1:8\nn=peer.example:7\n");
    FBook.DueLookups(0, 4);
    FBook.LookupDone("peer.example", Address("10.0.0.2"), 1);
    const uint64_t A = FBook.IdOf("a");
    FBook.RequestSent(A, 5, true);
    const auto Passed = FPassed;
    const int PassOns = FPassOns;
    for (int Reload = 0; Reload < 3; ++Reload) {
        const TBookChange Change = Apply("a=127.0.0.1:7\nb=127.0.0.1:8\nn=peer.example:7\n");
        EXPECT_EQ(Change.Added, 0u);
        EXPECT_EQ(Change.Removed, 0u);
        EXPECT_EQ(Change.Kept, 3u);
    }
    EXPECT_EQ(FPassOns, PassOns);
    EXPECT_EQ(FPassed, Passed);
    EXPECT_EQ(FBook.IdOf("a"), A);
    // A resolved name stays resolved: no look-up, no moment unmeasured.
    EXPECT_TRUE(FBook.DueLookups(10 * TTargetBook::RetryNs, 4).empty());
    // The request before the reloads is still remembered: its reply is ok.
    FBook.ReplyReceived(A, 5, 100, true);
    const TBookChange Change = Apply("a=127.0.0.1:7\nc=127.0.0.1:9\n");
    EXPECT_EQ(Change.Added, 1u);
    EXPECT_EQ(Change.Removed, 2u);
    EXPECT_EQ(Change.Kept, 1u);
    EXPECT_EQ(Measured(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(TargetBook, TwoTargetsAtOneAddressAndPortAreOneTooMany) {
    Apply("a=127.0.0.1:7000\nb=localhost.example:7000\nc=localhost.example:7001\n");
    EXPECT_TRUE(FBook.TakeCollisions().empty());
    FBook.DueLookups(0, 4);
    FBook.LookupDone("localhost.example", Address("127.0.0.1"), 1);
    const auto Collisions = FBook.TakeCollisions();
    ASSERT_EQ(Collisions.size(), 1u);
    EXPECT_EQ(Collisions[0], "targets \"a\" and \"b\" are both 127.0.0.1:7000");
    EXPECT_EQ(Measured(), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(FBook.TakeCollisions().empty());
    // Said again on a reload while it lasts; once the holder goes, the other
    // takes its place.
    Apply("a=127.0.0.1:7000\nb=localhost.example:7000\n");
    EXPECT_EQ(FBook.TakeCollisions().size(), 1u);
    Apply("b=localhost.example:7000\n");
    EXPECT_TRUE(FBook.TakeCollisions().empty());
    EXPECT_EQ(Measured(), std::vector<std::string>{"b"});
}

TEST_F(TargetBook, LabelsFromDiscoveryReachTheSeriesAndAChangeOfThemIsANewTarget) {
    const auto Sent = [this](const prometheus::Labels& Labels) -> std::optional<double> {
        for (const prometheus::MetricFamily& Family : FMetrics.Registry()->Collect()) {
            if (Family.name != "ravelto_requests_sent_total") continue;
            for (const prometheus::ClientMetric& Metric : Family.metric) {
                prometheus::Labels Have;
                for (const auto& Label : Metric.label) Have[Label.name] = Label.value;
                if (Have == Labels) return Metric.counter.value;
            }
        }
        return std::nullopt;
    };
    FBook.Apply({{"a", "127.0.0.1", 7, {{"site", "ams"}}}});
    FBook.RequestSent(FBook.IdOf("a"), 5, true);
    EXPECT_EQ(Sent({{"target", "a"}, {"site", "ams"}}), 1);
    // The same labels: the same series, still counting.
    EXPECT_EQ(FBook.Apply({{"a", "127.0.0.1", 7, {{"site", "ams"}}}}).Kept, 1u);
    EXPECT_EQ(Sent({{"target", "a"}, {"site", "ams"}}), 1);
    // Other labels are other series: the old ones go.
    const TBookChange Change = FBook.Apply({{"a", "127.0.0.1", 7, {{"site", "fra"}}}});
    EXPECT_EQ(Change.Added, 1u);
    EXPECT_EQ(Change.Removed, 1u);
    EXPECT_EQ(Sent({{"target", "a"}, {"site", "ams"}}), std::nullopt);
    EXPECT_EQ(Sent({{"target", "a"}, {"site", "fra"}}), 0);
    EXPECT_EQ(Measured(), std::vector<std::string>{"a"});
}

TEST_F(TargetBook, ANameThatResolvesToNoAddressIsRetried) {
    Apply("n=zero.example:7\n");
    FBook.DueLookups(0, 4);
    FBook.LookupDone("zero.example", TEndpoint::V4(0, 0), 1);
    EXPECT_TRUE(FPassed.empty());
    EXPECT_EQ(Resolved("n"), 0);
    EXPECT_EQ(FBook.DueLookups(1 + TTargetBook::RetryNs, 4).size(), 1u);
}

// A name is held to what an address given as text is held to: one that
// resolves to a group or a broadcast address would draw many answers to each
// request, so it is not measured, is said once, and is looked up again.
TEST_F(TargetBook, ANameThatResolvesToAnAddressThatFansOutIsNotMeasured) {
    const struct {
        const char* Resolved;
        const char* Said;
    } Cases[] = {
        {"224.0.0.1", "resolves to 224.0.0.1, a multicast group"},
        {"239.255.0.1", "resolves to 239.255.0.1, a multicast group"},
        {"255.255.255.255", "resolves to 255.255.255.255, a broadcast address"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Resolved);
        FReports.clear();
        Apply("n=group.example:7\n");
        FBook.DueLookups(0, 4);
        FBook.LookupDone("group.example", Address(Case.Resolved), 1);
        EXPECT_TRUE(FPassed.empty());
        EXPECT_EQ(Resolved("n"), 0);
        ASSERT_EQ(FReports.size(), 1u);
        EXPECT_NE(FReports[0].find(Case.Said), std::string::npos) << FReports[0];
        EXPECT_EQ(FBook.DueLookups(1 + TTargetBook::RetryNs, 4).size(), 1u);
        // Once it resolves to a unicast address, it is measured.
        FBook.LookupDone("group.example", Address("10.0.0.5"), 2 + TTargetBook::RetryNs);
        EXPECT_EQ(Measured(), std::vector<std::string>{"n"});
        Apply("");
    }
}

}  // namespace
}  // namespace ravelto
