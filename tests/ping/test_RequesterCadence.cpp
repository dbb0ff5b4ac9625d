// SPDX-License-Identifier: MIT
// A responder's guess at its requesters' next requests, on times the test
// gives: which gaps teach a period, which leave it, and where the windows
// fall. The engine's tests see one steady requester; these see the edges.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "ping/RequesterCadence.h"

namespace ravelto {
namespace {

TEndpoint Requester(int Index) {
    return TEndpoint::V4(htonl(0x7F000001u), static_cast<uint16_t>(40000 + Index));
}

struct Arrival {
    int From;  // requester index
    int64_t Us;
};

struct Row {
    const char* Name;
    uint32_t AnticipateUs;
    std::vector<Arrival> Arrivals;
    int64_t NowUs;
    int64_t Until;  // MicrosecondsUntilWindow
};

constexpr int64_t None = INT64_MAX;

TEST(RequesterCadence, LearnsPeriodsFromGapsAndOpensWindowsAroundTheRequestsDue) {
    const Row Rows[] = {
        {"one request teaches nothing", 1000, {{0, 1'000'000}}, 1'050'000, None},
        {"a steady requester's next window",
         1000,
         {{0, 1'000'000}, {0, 1'100'000}},
         1'150'000,
         49'000},
        {"inside the window", 1000, {{0, 1'000'000}, {0, 1'100'000}}, 1'199'500, 0},
        {"the window's last microsecond", 1000, {{0, 1'000'000}, {0, 1'100'000}}, 1'201'000, 0},
        {"past it, the next period's", 1000, {{0, 1'000'000}, {0, 1'100'000}}, 1'201'001, 97'999},
        {"a hundredth of the period bounds the window",
         50'000,
         {{0, 1'000'000}, {0, 1'100'000}},
         1'150'000,
         49'000},
        {"a short AnticipateUs narrows it",
         200,
         {{0, 1'000'000}, {0, 1'100'000}},
         1'150'000,
         49'800},
        {"a quiet requester is given three periods",
         1000,
         {{0, 1'000'000}, {0, 1'100'000}},
         1'350'000,
         49'000},
        {"then none", 1000, {{0, 1'000'000}, {0, 1'100'000}}, 1'401'001, None},
        {"one lost request keeps the period",
         1000,
         {{0, 1'000'000}, {0, 1'100'000}, {0, 1'300'000}},
         1'350'000,
         49'000},
        {"two lost requests keep it",
         1000,
         {{0, 1'000'000}, {0, 1'100'000}, {0, 1'400'500}},
         1'450'000,
         49'500},
        {"three lost are a new period",
         1000,
         {{0, 1'000'000}, {0, 1'100'000}, {0, 1'500'000}},
         1'550'000,
         349'000},
        {"a gap of two periods off by more than a hundredth is a new period",
         1000,
         {{0, 1'000'000}, {0, 1'100'000}, {0, 1'302'001}},
         1'350'000,
         153'002},
        {"a period below a hundredth of a second is none",
         1000,
         {{0, 1'000'000}, {0, 1'009'999}},
         1'010'000,
         None},
        {"a hundredth of a second is one", 100, {{0, 1'000'000}, {0, 1'010'000}}, 1'015'000, 4'900},
        {"a period beyond a minute is none", 1000, {{0, 0}, {0, 60'000'001}}, 60'000'002, None},
        {"a gap that is none forgets the period",
         1000,
         {{0, 1'000'000}, {0, 1'100'000}, {0, 1'105'000}},
         1'150'000,
         None},
        {"the soonest of two requesters",
         1000,
         {{0, 1'000'000}, {1, 1'020'000}, {0, 1'100'000}, {1, 1'220'000}},
         1'150'000,
         49'000},
        {"the other where the first is past",
         1000,
         {{0, 1'000'000}, {0, 1'100'000}, {1, 1'120'000}, {1, 1'170'000}},
         1'202'000,
         17'500},
        {"eight requesters are held",
         1000,
         {{1, 2'000'001},
          {0, 1'900'000},
          {0, 2'000'000},
          {2, 2'000'002},
          {3, 2'000'003},
          {4, 2'000'004},
          {5, 2'000'005},
          {6, 2'000'006},
          {7, 2'000'007}},
         2'050'000,
         49'000},
        {"a ninth takes the place of the one heard from longest ago",
         1000,
         {{1, 2'000'001},
          {0, 1'900'000},
          {0, 2'000'000},
          {2, 2'000'002},
          {3, 2'000'003},
          {4, 2'000'004},
          {5, 2'000'005},
          {6, 2'000'006},
          {7, 2'000'007},
          {8, 2'000'008}},
         2'050'000,
         None},
        {"and of no other",
         1000,
         {{1, 1'000'000},
          {0, 1'900'000},
          {0, 2'000'000},
          {2, 2'000'002},
          {3, 2'000'003},
          {4, 2'000'004},
          {5, 2'000'005},
          {6, 2'000'006},
          {7, 2'000'007},
          {8, 2'000'008}},
         2'050'000,
         49'000},
    };
    for (const Row& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TRequesterCadence Cadence;
        Cadence.Configure({.RespondOnly = true, .AnticipateUs = Row.AnticipateUs});
        for (const Arrival& At : Row.Arrivals) Cadence.Learn(Requester(At.From), At.Us);
        EXPECT_EQ(Cadence.MicrosecondsUntilWindow(Row.NowUs), Row.Until);
    }
}

TEST(RequesterCadence, LearnsWithAnticipateUsAndOpensWindowsOnlyForAResponder) {
    struct Case {
        TpingOptions Options;
        bool Learns, Anticipates;
    };
    const Case Cases[] = {
        {{}, false, false},
        {{.RespondOnly = true}, false, false},
        {{.AnticipateUs = 500}, true, false},
        {{.RespondOnly = true, .AnticipateUs = 500}, true, true},
    };
    for (const Case& Case : Cases) {
        TRequesterCadence Cadence;
        Cadence.Configure(Case.Options);
        SCOPED_TRACE(testing::Message() << Case.Options.RespondOnly << Case.Options.AnticipateUs);
        EXPECT_EQ(Cadence.Learns(), Case.Learns);
        EXPECT_EQ(Cadence.Anticipates(), Case.Anticipates);
    }
}

}  // namespace
}  // namespace ravelto
