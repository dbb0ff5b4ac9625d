// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "probe/AnswerLimiter.h"

namespace ravelto {
namespace {

constexpr uint64_t Ms = 1'000'000;
constexpr uint64_t S = 1'000 * Ms;

struct TStep {
    uint64_t AtNs;
    bool Answered;
};

// One bucket's answers at given times: the rule alone, and through a limiter
// whose per-source bucket, and then whose total, is that bucket.
const struct {
    const char* What;
    uint64_t Rate, Burst;
    std::vector<TStep> Steps;
} BucketCases[] = {
    {"a burst at once, then one an interval",
     10,
     3,
     {{S, true},
      {S, true},
      {S, true},
      {S, false},
      {S + 99 * Ms, false},
      {S + 100 * Ms, true},
      {S + 100 * Ms, false}}},
    {"one a second, burst 1",
     1,
     1,
     {{S, true}, {S + S / 2, false}, {2 * S, true}, {3 * S - 1, false}, {3 * S, true}}},
    {"burst 0 counts as 1", 1, 0, {{S, true}, {S, false}}},
    {"an interval that is no whole number of nanoseconds is rounded up",
     3,
     1,
     {{S, true}, {S + 333'333'333, false}, {S + 333'333'334, true}}},
    {"a long silence fills the bucket and no more",
     1000,
     2,
     {{S, true}, {1000 * S, true}, {1000 * S, true}, {1000 * S, false}}},
    {"the first request at time 0 has a full bucket", 5, 2, {{0, true}, {0, true}, {0, false}}},
    {"a clock read behind the bucket's time is not time gained",
     10,
     2,
     {{S, true}, {S, true}, {S - 50 * Ms, false}, {S + 100 * Ms, true}}},
    {"no rate is no limit", 0, 0, {{S, true}, {S, true}, {S, true}, {S, true}}},
};

TEST(AnswerLimitTest, TheRuleAnswersAsTheBucketAllows) {
    for (const auto& Case : BucketCases) {
        const ravelto_limit Limit = ravelto_limit_of(Case.Rate, Case.Burst);
        uint64_t Full = 0;
        for (size_t I = 0; I < Case.Steps.size(); ++I) {
            __u64 Next = 0;
            const bool Answered = ravelto_limit_admit(&Limit, Full, Case.Steps[I].AtNs, &Next);
            EXPECT_EQ(Answered, Case.Steps[I].Answered) << Case.What << ", step " << I;
            if (Answered) Full = Next;
        }
    }
}

in6_addr Address(const char* Text) {
    in6_addr Value{};
    inet_pton(AF_INET6, Text, &Value);
    return Value;
}

TEST(AnswerLimitTest, EitherBucketOfTheLimiterFollowsTheRuleAndCountsWhatItHeldBack) {
    for (const bool PerSource : {true, false}) {
        for (const auto& Case : BucketCases) {
            TAnswerLimits Limits;
            (PerSource ? Limits.SourceRate : Limits.TotalRate) = Case.Rate;
            (PerSource ? Limits.SourceBurst : Limits.TotalBurst) = Case.Burst;
            TAnswerLimiter Limiter(Limits);
            const THeldBack Reason = Case.Rate == 0 ? THeldBack::None
                                     : PerSource    ? THeldBack::Source
                                                    : THeldBack::Total;
            uint64_t Held = 0;
            for (size_t I = 0; I < Case.Steps.size(); ++I) {
                const THeldBack Got = Limiter.Admit(Address("2001:db8::1"), Case.Steps[I].AtNs);
                EXPECT_EQ(Got, Case.Steps[I].Answered ? THeldBack::None : Reason)
                    << Case.What << ", step " << I << (PerSource ? ", per source" : ", total");
                Held += !Case.Steps[I].Answered;
            }
            EXPECT_EQ(Limiter.HeldBack(THeldBack::Source) + Limiter.HeldBack(THeldBack::Total),
                      Held)
                << Case.What;
        }
    }
}

TEST(AnswerLimitTest, SourcesHaveABucketEachAndShareTheTotal) {
    TAnswerLimiter Limiter({.SourceRate = 1, .SourceBurst = 2, .TotalRate = 1, .TotalBurst = 5});
    const in6_addr A = Address("::ffff:10.0.0.1"), B = Address("::ffff:10.0.0.2"),
                   C = Address("fd00::3");
    const struct {
        in6_addr Source;
        THeldBack Expected;
    } Steps[] = {
        {A, THeldBack::None},
        {A, THeldBack::None},
        {A, THeldBack::Source},
        // A's flood held back spends none of the total: B and C still get theirs.
        {A, THeldBack::Source},
        {B, THeldBack::None},
        {B, THeldBack::None},
        {C, THeldBack::None},
        {C, THeldBack::Total},
        {B, THeldBack::Source},
    };
    for (size_t I = 0; I < std::size(Steps); ++I)
        EXPECT_EQ(Limiter.Admit(Steps[I].Source, S), Steps[I].Expected) << "step " << I;
    EXPECT_EQ(Limiter.HeldBack(THeldBack::Source), 3u);
    EXPECT_EQ(Limiter.HeldBack(THeldBack::Total), 1u);
}

TEST(AnswerLimitTest, TheLeastRecentSourceIsForgottenAndComesBackWithAFullBucket) {
    TAnswerLimiter Limiter({.SourceRate = 1, .SourceBurst = 1}, 2);
    const in6_addr A = Address("fd00::a"), B = Address("fd00::b"), C = Address("fd00::c");
    EXPECT_EQ(Limiter.Admit(A, S), THeldBack::None);
    EXPECT_EQ(Limiter.Admit(B, S), THeldBack::None);
    EXPECT_EQ(Limiter.Admit(A, S), THeldBack::Source);  // A is now the latest
    EXPECT_EQ(Limiter.Admit(C, S), THeldBack::None);    // B forgotten
    EXPECT_EQ(Limiter.SourcesKnown(), 2u);
    EXPECT_EQ(Limiter.Admit(A, S), THeldBack::Source);
    EXPECT_EQ(Limiter.Admit(B, S), THeldBack::None);  // C forgotten, and B back full
}

}  // namespace
}  // namespace ravelto
