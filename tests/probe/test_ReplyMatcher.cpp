// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "probe/ReplyMatcher.h"

namespace ravelto {
namespace {

const TEndpoint Peer = TEndpoint::V4(0x0100007f, 7000);  // 127.0.0.1:7000

// Gives each test a fresh matcher that accepts replies from Peer only, and the statistics it
// reports to.
class ReplyMatcherTest : public ::testing::Test {
  protected:
    explicit ReplyMatcherTest(size_t Remembered = TReplyMatcher::DefaultRemembered)
        : Matcher(Statistics, Peer, Remembered) {}
    // Answers from the expected peer. RoundTrip is in microseconds while the summary is in
    // milliseconds, so the default of 10 shows as 0.01.
    TReplyKind Reply(uint32_t Stamp, uint32_t RoundTrip = 10) {
        return Matcher.ReplyReceived(Peer, Stamp, RoundTrip);
    }

    // Must stay declared before Matcher, which is constructed from it: members are built in this
    // order and destroyed in reverse.
    TRunStatistics Statistics;
    TReplyMatcher Matcher;
};

// Remembers just three requests, so that a handful of sends is enough to push the oldest out.
class SmallReplyMatcherTest : public ReplyMatcherTest {
  protected:
    SmallReplyMatcherTest() : ReplyMatcherTest(3) {}
};

TEST_F(ReplyMatcherTest, StatisticsOfTheRoundTripsWhateverTheirOrder) {
    // 1 to 100 ms, answered in a shuffled order: every statistic has one right value.
    std::vector<uint32_t> Stamps(100);
    std::iota(Stamps.begin(), Stamps.end(), 1u);
    // All requests go out before the first reply, which leaves stamp 100 as the newest throughout.
    for (const uint32_t Stamp : Stamps) Matcher.RequestSent(Stamp, true);
    // The fixed seed keeps the order the same from one run to the next with the same library.
    std::shuffle(Stamps.begin(), Stamps.end(), std::mt19937(7));
    for (const uint32_t Stamp : Stamps) Reply(Stamp, Stamp * 1000);

    const TRunSummary S = Statistics.Summary();
    EXPECT_EQ(S.Received, 100u);
    EXPECT_EQ(S.Lost, 0u);
    EXPECT_DOUBLE_EQ(S.Min, 1.0);
    EXPECT_DOUBLE_EQ(S.Max, 100.0);
    EXPECT_DOUBLE_EQ(S.Mean, 50.5);
    EXPECT_NEAR(S.StdDev, 28.866070, 1e-6);  // population: sqrt((100^2 - 1) / 12)
    EXPECT_DOUBLE_EQ(S.P50, 50.0);
    EXPECT_DOUBLE_EQ(S.P90, 90.0);
    EXPECT_DOUBLE_EQ(S.P99, 99.0);
    EXPECT_TRUE(S.ExactPercentiles);
    // Only the newest request's reply was on time.
    EXPECT_EQ(S.Late, 99u);
}

TEST_F(ReplyMatcherTest, PercentilesOfFewRoundTripsAreMeasuredOnes) {
    for (const uint32_t Stamp : {1u, 2u, 3u}) {
        Matcher.RequestSent(Stamp, true);
        Reply(Stamp, Stamp * 1000 + 1);
    }
    const TRunSummary S = Statistics.Summary();
    // The percentile is the value at the rank rounded up: 0.5 * 3 gives rank 2, while 0.9 * 3 and
    // 0.99 * 3 both give rank 3. Interpolating would put P90 at 2.801, a time nobody measured.
    EXPECT_DOUBLE_EQ(S.P50, 2.001);
    EXPECT_DOUBLE_EQ(S.P90, 3.001);
    EXPECT_DOUBLE_EQ(S.P99, 3.001);
    // Each reply came before the next request was sent, so every one was on time.
    EXPECT_EQ(S.Late, 0u);
}

TEST_F(SmallReplyMatcherTest, ForgottenRequestsAreLostAndTheirRepliesUnknown) {
    // Five requests into room for three: 1 and 2 are forgotten, and 3, 4 and 5 remain.
    for (uint32_t Stamp = 1; Stamp <= 5; ++Stamp) Matcher.RequestSent(Stamp, true);
    EXPECT_EQ(Matcher.Outstanding(), 3u);
    EXPECT_EQ(Matcher.RememberedRequests(), 3u);
    EXPECT_EQ(Reply(1), TReplyKind::Unknown);
    EXPECT_EQ(Reply(5), TReplyKind::OnTime);
    // Late because 5 is the newest request; the order in which the replies arrive plays no part.
    EXPECT_EQ(Reply(3), TReplyKind::Late);
    EXPECT_EQ(Reply(3), TReplyKind::Duplicate);
    EXPECT_EQ(Matcher.Outstanding(), 1u);
    const TRunSummary S = Statistics.Summary();
    EXPECT_EQ(S.Sent, 5u);
    EXPECT_EQ(S.Received, 2u);
    // Requests 1 and 2 were forgotten unanswered and 4 is still open, so 5 sent less 2 received
    // gives 3.
    EXPECT_EQ(S.Lost, 3u);
    EXPECT_EQ(S.Unknown, 1u);
    EXPECT_EQ(S.Duplicates, 1u);
}

TEST_F(ReplyMatcherTest, AfterTheEndNothingCountsAndAFailedSendIsNoRequest) {
    Matcher.RequestSent(1, true);
    // The false marks a failed send: it adds to SendErrors but is not remembered, so a reply with
    // its stamp is Unknown.
    Matcher.RequestSent(2, false);
    EXPECT_EQ(Reply(2), TReplyKind::Unknown);
    Matcher.Close();
    // Sent after Close, so it isn't counted in Sent, but its stamp is still recognised and its
    // reply is AfterEnd instead of Unknown.
    Matcher.RequestSent(3, true);
    // A failure after the end isn't counted either, so SendErrors stays at 1.
    Matcher.RequestSent(4, false);
    EXPECT_EQ(Reply(3), TReplyKind::AfterEnd);
    // The request before the end is still answerable in the grace.
    EXPECT_EQ(Reply(1, 20), TReplyKind::Late);
    EXPECT_EQ(Matcher.Outstanding(), 0u);
    const TRunSummary S = Statistics.Summary();
    EXPECT_EQ(S.Sent, 1u);
    EXPECT_EQ(S.SendErrors, 1u);
    EXPECT_EQ(S.Received, 1u);
    EXPECT_EQ(S.Lost, 0u);
    EXPECT_DOUBLE_EQ(S.Max, 0.02);
}

TEST_F(ReplyMatcherTest, AReplyFromAnotherSourceIsForeignAndSpoilsNothing) {
    Matcher.RequestSent(42, true);
    in6_addr SameBytes{};  // 127.0.0.1's four bytes, but an IPv6 address
    const uint32_t PeerAddress = Peer.Address_uint32();
    std::memcpy(SameBytes.s6_addr, &PeerAddress, sizeof PeerAddress);
    // Another port, another address, an all-zero endpoint, the same leading bytes in an IPv6
    // address, and the IPv6 loopback: address, port and family must all match.
    const TEndpoint Others[] = {Peer.WithPort(7001), TEndpoint::V4(0x0200007f, 7000),
                                TEndpoint::V4(0, 0), TEndpoint::V6(SameBytes, 7000),
                                TEndpoint::V6(in6addr_loopback, 7000)};
    for (const TEndpoint& Other : Others) {
        SCOPED_TRACE(Other.Text());
        // The right stamp, even a round trip shorter than the path's.
        EXPECT_EQ(Matcher.ReplyReceived(Other, 42, 1), TReplyKind::Foreign);
    }
    EXPECT_EQ(Matcher.Outstanding(), 1u);
    // Still on time, because the foreign replies with stamp 42 did not mark the request as
    // answered. Min is then 5.0 ms and not the 0.001 ms they claimed.
    EXPECT_EQ(Reply(42, 5000), TReplyKind::OnTime);
    const TRunSummary S = Statistics.Summary();
    EXPECT_EQ(S.Foreign, 5u);
    EXPECT_EQ(S.Received, 1u);
    EXPECT_EQ(S.Duplicates, 0u);
    EXPECT_DOUBLE_EQ(S.Min, 5.0);
}

TEST(ReplyMatcherWithoutPeerTest, AnySourceIsMatchedByStamp) {
    TRunStatistics Statistics;
    // Built without a peer, so no source counts as foreign and the stamp alone decides.
    TReplyMatcher Matcher(Statistics);
    Matcher.RequestSent(42, true);
    EXPECT_EQ(Matcher.ReplyReceived(TEndpoint::V4(0x0900000a, 1), 42, 10), TReplyKind::OnTime);
    EXPECT_EQ(Statistics.Summary().Foreign, 0u);
}

TEST_F(ReplyMatcherTest, ExpiredRequestsAreLostOnceAndTheirRepliesUnknown) {
    // Stamps are send times; the clock wraps between the two requests.
    const uint32_t First = 0xFFFFFF00u;
    const uint32_t Second = First + 1'000'000;  // wraps to 999,744
    Matcher.RequestSent(First, true);
    Matcher.RequestSent(Second, true);
    // First is now 1,000,000 + 1,999,999 = 2,999,999 old, one short of the limit. The age has to
    // be a 32-bit unsigned difference, or the wrap would make First look newer than the clock.
    Matcher.ExpireOlderThan(Second + 1'999'999, 3'000'000);
    EXPECT_EQ(Matcher.Outstanding(), 2u);
    // An age of exactly 3,000,000 already expires, so First goes and Second, 2,000,000 old, stays.
    Matcher.ExpireOlderThan(Second + 2'000'000, 3'000'000);
    EXPECT_EQ(Matcher.Outstanding(), 1u);
    EXPECT_EQ(Reply(First), TReplyKind::Unknown);
    EXPECT_EQ(Reply(Second), TReplyKind::OnTime);
    // Second has been answered, so forgetting it now adds no loss and Lost stays at 1.
    Matcher.ExpireOlderThan(Second + 3'000'000, 3'000'000);
    EXPECT_EQ(Matcher.RememberedRequests(), 0u);
    EXPECT_EQ(Matcher.Outstanding(), 0u);
    const TRunSummary S = Statistics.Summary();
    EXPECT_EQ(S.Received, 1u);
    EXPECT_EQ(S.Lost, 1u);
    EXPECT_EQ(S.Unknown, 1u);
}

// The matcher against the plain scan of every remembered request, newest first,
// that it replaces: the same kind for every reply, including stamps sent again
// and stamps that meet in the index, over runs longer than the memory.
TEST(ReplyMatcherModelTest, ClassifiesLikeAScanOfTheRememberedRequests) {
    struct TModelRequest {
        uint32_t Stamp;
        bool Answered;
    };
    // With room for one request no reply can be Late, since whatever is remembered is also the
    // newest; the larger sizes bring in the other kinds.
    for (const size_t Remembered : {1u, 2u, 7u, 64u}) {
        SCOPED_TRACE(Remembered);
        TRunStatistics Statistics;
        TReplyMatcher Matcher(Statistics, Peer, Remembered);
        std::deque<TModelRequest> Model;
        std::mt19937 Random(static_cast<unsigned>(Remembered));
        // Few distinct stamps, so that repeats and collisions are common.
        std::uniform_int_distribution<uint32_t> Stamps(0, static_cast<uint32_t>(Remembered) * 3);
        for (int Step = 0; Step < 20'000; ++Step) {
            // The factor repeats the number in both 16-bit halves, so 5 becomes 0x00050005 and
            // distinct numbers still give distinct stamps.
            const uint32_t Stamp = Stamps(Random) * 0x10001u;
            // About one step in three sends and the rest are replies, so many replies meet a
            // request already answered.
            if (Random() % 3 == 0) {
                Matcher.RequestSent(Stamp, true);
                Model.push_back({Stamp, false});
                // Forgets the oldest request once the limit is passed, as the matcher must.
                if (Model.size() > Remembered) Model.pop_front();
                continue;
            }
            TReplyKind Expected = TReplyKind::Unknown;
            // The newest request with this stamp decides alone: if it has been answered the reply
            // is a Duplicate, even when an older request with the same stamp is still open.
            for (auto Request = Model.rbegin(); Request != Model.rend(); ++Request) {
                if (Request->Stamp != Stamp) continue;
                Expected = Request->Answered           ? TReplyKind::Duplicate
                           : Request == Model.rbegin() ? TReplyKind::OnTime
                                                       : TReplyKind::Late;
                Request->Answered = true;
                break;
            }
            // Stops at the first difference, because from then on the model and the matcher hold
            // different states and later mismatches would mean nothing.
            ASSERT_EQ(Matcher.ReplyReceived(Peer, Stamp, 1), Expected) << "step " << Step;
        }
        // Answered requests stay remembered too, so the count depends only on how many were sent,
        // up to the limit.
        EXPECT_EQ(Matcher.RememberedRequests(), std::min(Model.size(), Remembered));
    }
}

}  // namespace
}  // namespace ravelto
