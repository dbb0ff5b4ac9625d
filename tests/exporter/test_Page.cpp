// SPDX-License-Identifier: MIT
// The page's minutes and what it draws of them: the codes and quantiles a
// minute keeps, the ring, losses told late, the merged span, and the page's
// parameters, escaping and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "exporter/targets/History.h"
#include "exporter/web/Page.h"

namespace ravelto {
namespace {

TEST(PageHistory, CodesKeepRoundTripsWithinTheirStep) {
    for (const uint32_t Microseconds :
         {0u, 1u, 7u, 999u, 5000u, 123456u, 60'000'000u, 4'000'000'000u}) {
        const double Back = RoundTripOfCode(RoundTripCode(Microseconds));
        EXPECT_LE(std::abs(Back - Microseconds), 0.00017 * (1.0 + Microseconds)) << Microseconds;
    }
}

TEST(PageHistory, AMinuteKeepsItsQuantilesExactly) {
    TTargetHistory History(10);
    // 1 ms to 50 ms in a shuffled order, then the next minute closes it.
    for (uint32_t I = 0; I < 50; ++I) {
        History.RequestSent(100);
        History.RoundTrip(100, 1000 * (1 + (I * 37) % 50));
    }
    History.RequestSent(101);
    const auto Minutes = History.Minutes(100, 100);
    ASSERT_EQ(Minutes.size(), 1u);
    const TMinuteSummary& Minute = Minutes[0];
    EXPECT_EQ(Minute.Minute, 100u);
    EXPECT_EQ(Minute.Sent, 50);
    EXPECT_EQ(Minute.Replies, 50);
    // Between the nearest ranks of 1..50 ms: rank q at 1 + 49 q ms.
    for (size_t Point = 0; Point < MinutePoints; ++Point) {
        const double Expected = 1000 * (1 + 49 * MinutePointRanks[Point]);
        EXPECT_NEAR(Minute.At(static_cast<TMinutePoint>(Point)), Expected, Expected * 0.0002)
            << Point;
    }
}

TEST(PageHistory, LossGoesToTheMinuteTheRequestLeftIn) {
    TTargetHistory History(4);
    History.RequestSent(10);
    History.RoundTrip(10, 5000);
    History.RequestSent(11);
    History.RequestLost(10);  // told a timeout later, in minute 11
    History.RequestSent(12);
    History.RequestLost(8);  // a minute never kept: nowhere
    const auto Minutes = History.Minutes(9, 12);
    ASSERT_EQ(Minutes.size(), 4u);
    EXPECT_EQ(Minutes[0].Minute, 0u);
    EXPECT_EQ(Minutes[1].Lost, 1);
    EXPECT_EQ(Minutes[1].Sent, 1);
    EXPECT_EQ(Minutes[2].Lost, 0);
    EXPECT_EQ(Minutes[3].Minute, 12u);  // under way, summarised as it stands
    EXPECT_EQ(Minutes[3].Sent, 1);
}

TEST(PageHistory, TheRingForgetsWhatItHasNoRoomFor) {
    TTargetHistory History(3);
    for (uint32_t Minute = 20; Minute < 30; ++Minute) {
        History.RequestSent(Minute);
        History.RoundTrip(Minute, 1000 * Minute);
    }
    const auto Minutes = History.Minutes(24, 29);
    // Three summarised and the one under way: 24 and 25 shared their slots
    // with 27 and 28, and are gone, not shown as those.
    for (size_t I = 0; I < 2; ++I) EXPECT_EQ(Minutes[I].Minute, 0u) << I;
    for (size_t I = 2; I < 6; ++I) {
        EXPECT_EQ(Minutes[I].Minute, 24 + I);
        EXPECT_NEAR(Minutes[I].At(TMinutePoint::P50), 1000.0 * (24 + I), 10);
    }
    // A loss for a forgotten minute does not land on the one in its slot.
    History.RequestLost(25);
    EXPECT_EQ(History.Minutes(28, 28)[0].Lost, 0);
    EXPECT_EQ(TTargetHistory::MemoryBytes(3), sizeof(TTargetHistory) + 3 * sizeof(TMinuteSummary));
}

TEST(PageHistory, MergedQuantilesLieBetweenTheMinutesOwn) {
    std::vector<TMinuteSummary> Minutes;
    TTargetHistory History(8);
    for (uint32_t Minute = 1; Minute <= 4; ++Minute)
        for (uint32_t I = 0; I < 60; ++I) {
            History.RequestSent(Minute);
            History.RoundTrip(Minute, 1000 * Minute + 10 * I);
        }
    History.RequestSent(5);
    Minutes = History.Minutes(1, 4);
    std::vector<double> Values;
    ASSERT_TRUE(MergedQuantiles(Minutes, {0, 0.5, 0.99, 1}, Values));
    ASSERT_EQ(Values.size(), 4u);
    EXPECT_NEAR(Values[0], 1000, 1);
    EXPECT_NEAR(Values[3], 4590, 2);
    // Medians of 1.295, 2.295, 3.295 and 4.295 ms; p99s near each minute's top.
    EXPECT_GE(Values[1], Minutes[0].At(TMinutePoint::P50));
    EXPECT_LE(Values[1], Minutes[3].At(TMinutePoint::P50));
    // Half the 240 are at most 2.59 ms, half at least 3 ms.
    EXPECT_GE(Values[1], 2590 * 0.9998);
    EXPECT_LE(Values[1], 3000 * 1.0002);
    EXPECT_GE(Values[2], Minutes[0].At(TMinutePoint::P99));
    EXPECT_LE(Values[2], Minutes[3].At(TMinutePoint::P99));
    // One minute alone is its own quantiles.
    ASSERT_TRUE(MergedQuantiles({Minutes[1]}, {0.5, 0.99}, Values));
    EXPECT_NEAR(Values[0], Minutes[1].At(TMinutePoint::P50), 0.01);
    EXPECT_NEAR(Values[1], Minutes[1].At(TMinutePoint::P99), 0.01);
    EXPECT_FALSE(MergedQuantiles({TMinuteSummary{}}, {0.5}, Values));
}

// A page over fixed targets: minute 1000 is the one under way.
class PageTest : public ::testing::Test {
  protected:
    static constexpr int64_t MinuteMs = 60'000;
    TPage MakePage() {
        TPageSource Source;
        Source.NowMs = [] { return 1000 * MinuteMs + 1; };
        Source.History = [this](uint32_t First, uint32_t Last, const std::string& Only) {
            Asked = {First, Last};
            std::vector<TTargetBook::TTargetView> Out;
            for (const auto& View : Views)
                if (Only.empty() || View.Name == Only) Out.push_back(View);
            return Out;
        };
        return TPage(std::move(Source), 180, MinuteMs, 3000, "/metrics");
    }
    void Add(const std::string& Name, uint32_t RoundTrip, uint16_t Lost) {
        TTargetHistory History(180);
        for (uint32_t Minute = 990; Minute < 1000; ++Minute)
            for (uint16_t I = 0; I < 60; ++I) {
                History.RequestSent(Minute);
                if (I >= Lost) History.RoundTrip(Minute, RoundTrip);
            }
        History.RequestSent(1000);
        TTargetBook::TTargetView View;
        View.Name = Name;
        View.Address = "192.0.2.1:7";
        View.Labels = {{"site", "<b>\"x\""}};
        View.Minutes = History.Minutes(941, 1000);
        for (TMinuteSummary& Minute : View.Minutes)
            if (Minute.Minute != 0 && Minute.Minute < 1000) Minute.Lost = Lost;
        Views.push_back(View);
    }
    // The targets' names in the table's order.
    static std::vector<std::string> Order(const std::string& Html) {
        std::vector<std::string> Names;
        for (size_t At = Html.find("<tr><td><a href=\"/target?target="); At != std::string::npos;
             At = Html.find("<tr><td><a href=\"/target?target=", At + 1)) {
            const size_t From = Html.find('>', Html.find("<a ", At)) + 1;
            Names.push_back(Html.substr(From, Html.find('<', From) - From));
        }
        return Names;
    }
    std::vector<TTargetBook::TTargetView> Views;
    std::pair<uint32_t, uint32_t> Asked;
};

TEST_F(PageTest, RefusesParametersItDoesNotKnow) {
    const TPage Page = MakePage();
    const struct {
        const char* Path;
        const char* Query;
        int Status;
    } Cases[] = {
        {"/", "", 200},
        {"/", "span=3h&sort=-loss", 200},
        {"/", "span=30m", 200},
        {"/", "sort=median&page=1", 200},
        {"/", "sort=median&page=2", 404},
        {"/", "page=0", 400},
        {"/", "span=4h", 400},   // longer than kept
        {"/", "span=90s", 400},  // not whole minutes
        {"/", "span=1h&span=2h", 400},
        {"/", "sort=size", 400},
        {"/", "sort=--name", 400},
        {"/", "what=1", 400},
        {"/", "span", 400},
        {"/", "sort=%4", 400},
        {"/", "sort=%zz", 400},
        {"/", "target=a", 400},  // the overview's parameters only
        {"/target", "target=a", 200},
        {"/target", "target=a&span=1h", 200},
        {"/target", "target=nobody", 404},
        {"/target", "", 400},
        {"/target", "target=a&sort=name", 400},
    };
    Add("a", 5000, 0);
    for (const auto& Case : Cases) {
        const TPageAnswer Answer = Page.Serve(Case.Path, Case.Query);
        EXPECT_EQ(Answer.Status, Case.Status) << Case.Path << "?" << Case.Query;
        EXPECT_EQ(Answer.Body.rfind("<!DOCTYPE html>", 0), 0u) << Case.Query;
    }
    // The overview's hour by default, the target's whole history.
    Page.Serve("/", "");
    EXPECT_EQ(Asked, std::make_pair(941u, 1000u));
    Page.Serve("/target", "target=a");
    EXPECT_EQ(Asked, std::make_pair(821u, 1000u));
}

TEST_F(PageTest, EscapesWhatTargetsAreNamed) {
    Add("<script>alert(1)</script>", 5000, 0);
    const TPage Page = MakePage();
    for (const std::string& Html :
         {Page.Serve("/", "").Body,
          Page.Serve("/target", "target=%3Cscript%3Ealert(1)%3C%2Fscript%3E").Body,
          Page.Serve("/", "what=<i>").Body}) {
        EXPECT_EQ(Html.find("<script>"), std::string::npos);
        EXPECT_EQ(Html.find("<b>"), std::string::npos);
        EXPECT_EQ(Html.find("<i>"), std::string::npos);
    }
    const std::string Html = Page.Serve("/", "").Body;
    EXPECT_NE(Html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(Html.find("target=%3Cscript%3Ealert%281%29%3C%2Fscript%3E"), std::string::npos);
    EXPECT_NE(Html.find("site=&quot;&lt;b&gt;&quot;x&quot;&quot;"), std::string::npos) << Html;
}

TEST_F(PageTest, SortsByEachColumnBothWays) {
    Add("b", 3000, 6);  // 10 % lost
    Add("a", 9000, 0);
    Add("c", 1000, 30);  // 50 % lost
    Add("d", 0, 60);     // nothing answered
    const TPage Page = MakePage();
    const struct {
        const char* Sort;
        std::vector<std::string> Names;
    } Cases[] = {
        {"", {"a", "b", "c", "d"}},
        {"sort=name", {"a", "b", "c", "d"}},
        {"sort=-name", {"d", "c", "b", "a"}},
        {"sort=median", {"c", "b", "a", "d"}},
        {"sort=-median", {"a", "b", "c", "d"}},
        {"sort=p99", {"c", "b", "a", "d"}},
        {"sort=loss", {"a", "b", "c", "d"}},
        {"sort=-loss", {"d", "c", "b", "a"}},
    };
    for (const auto& Case : Cases) {
        // The views come sorted by name, as the book gives them.
        std::sort(Views.begin(), Views.end(),
                  [](const auto& A, const auto& B) { return A.Name < B.Name; });
        EXPECT_EQ(Order(Page.Serve("/", Case.Sort).Body), Case.Names) << Case.Sort;
    }
    const std::string Html = Page.Serve("/", "").Body;
    // b: 3 ms, and 6 of 60 lost in each of its ten minutes.
    EXPECT_NE(Html.find("b</a></td><td class=\"labels\">site=&quot;&lt;b&gt;&quot;x&quot;&quot;"
                        "</td><td>3.00</td><td>3.00</td><td>10.00</td>"),
              std::string::npos)
        << Html;
}

// The book records where the requester's calls come, on the clock it was
// given: a round trip in the minute it arrived in, a loss in the minute the
// request left in (a timeout before it was given up); and the page reads while
// the requester writes (ThreadSanitizer's case).
TEST(PageBook, RecordsEachTargetsMinutesWhileThePageReadsThem) {
    TExporterMetrics Metrics{{0.001, 1}, "0"};
    TTargetBook Book(
        Metrics, 1.0, [](std::vector<TRequestTarget>) {}, [](TLogLevel, const std::string&) {});
    std::atomic<int64_t> NowMs{100'000};  // minute 10 of 10 s minutes
    Book.KeepHistory(30, 10'000, [&NowMs] { return NowMs.load(); });
    std::string Error;
    Book.Apply(*ParseTargetsText("a=127.0.0.1:7\nb=127.0.0.2:7\n", Error));
    const uint64_t A = Book.IdOf("a");
    Book.RequestSent(A, 1'000'000, true);
    Book.ReplyReceived(A, 1'000'000, 5000, true);
    NowMs = 109'500;
    Book.RequestSent(A, 10'500'000, true);  // never answered
    NowMs = 110'600;                        // minute 11: given up at the next send, a second later
    Book.RequestSent(A, 11'600'000, true);
    auto Views = Book.History(10, 11);
    ASSERT_EQ(Views.size(), 2u);
    EXPECT_EQ(Views[0].Name, "a");
    EXPECT_EQ(Views[0].Address, "127.0.0.1:7");
    ASSERT_EQ(Views[0].Minutes.size(), 2u);
    EXPECT_EQ(Views[0].Minutes[0].Sent, 2);
    EXPECT_EQ(Views[0].Minutes[0].Replies, 1);
    EXPECT_NEAR(Views[0].Minutes[0].At(TMinutePoint::P50), 5000, 1);
    EXPECT_EQ(Views[0].Minutes[0].Lost, 1);
    EXPECT_EQ(Views[0].Minutes[1].Sent, 1);
    EXPECT_EQ(Views[0].Minutes[1].Lost, 0);
    EXPECT_EQ(Views[1].Minutes[0].Minute, 0u);  // b: nothing sent yet
    EXPECT_EQ(Book.History(10, 11, "b").size(), 1u);

    std::atomic<bool> Stop{false};
    std::thread Requester([&] {
        for (uint32_t I = 0; I < 20'000 && !Stop; ++I) {
            NowMs += 1;
            const uint32_t Stamp = 12'000'000 + I * 1000;
            Book.RequestSent(A, Stamp, true);
            Book.ReplyReceived(A, Stamp, 3000 + I % 100, true);
        }
    });
    size_t Seen = 0;
    for (int Read = 0; Read < 200; ++Read) Seen += Book.History(0, 40).size();
    Stop = true;
    Requester.join();
    EXPECT_EQ(Seen, 400u);
}

}  // namespace
}  // namespace ravelto
