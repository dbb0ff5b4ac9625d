// SPDX-License-Identifier: MIT
// The thread both the targets URL and the mesh's DNS look-ups remake their
// lists on: a new list wakes the run loop once, and a round still under way
// when its owner goes reports nothing (its counters and log are gone).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "exporter/targets/ListThread.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;

bool Readable(int Fd, int Milliseconds) {
    pollfd Poll{Fd, POLLIN, 0};
    return poll(&Poll, 1, Milliseconds) == 1;
}

TEST(ListThread, ANewListWakesTheRunLoopOnceAndNoneIsHandedTwice) {
    std::atomic<int> Rounds{0};
    std::atomic<int> Reports{0};
    TListThread Thread([&](const std::atomic<bool>&) {
        TListThread::TRound Round;
        // The first round finds a list, the second nothing new, then it waits long.
        const int This = Rounds.fetch_add(1);
        if (This == 0) Round.List = std::vector<TTargetEntry>{TTargetEntry("a", "127.0.0.1", 7)};
        Round.Wait = This == 0 ? 0ms : 1h;
        Round.Report = [&] { Reports.fetch_add(1); };
        return Round;
    });
    EXPECT_FALSE(Readable(Thread.WakeFd(), 0));
    Thread.Start();
    ASSERT_TRUE(Readable(Thread.WakeFd(), 5000));
    const auto List = Thread.TakeList();
    ASSERT_TRUE(List.has_value());
    ASSERT_EQ(List->size(), 1u);
    EXPECT_EQ((*List)[0].Name, "a");
    for (int Turn = 0; Turn < 500 && Reports.load() < 2; ++Turn) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Reports.load(), 2);
    EXPECT_FALSE(Readable(Thread.WakeFd(), 0));
    EXPECT_FALSE(Thread.TakeList().has_value());
}

TEST(ListThread, ARoundUnderWayWhenItsOwnerGoesReportsNothingAndTheThreadEnds) {
    std::promise<void> Entered, Release;
    std::shared_future<void> Released = Release.get_future().share();
    auto Reported = std::make_shared<std::atomic<bool>>(false);
    auto Token = std::make_shared<int>(0);
    const std::weak_ptr<int> Alive = Token;
    {
        TListThread Thread(
            [&Entered, Released, Reported, Token,
             Once = std::make_shared<std::once_flag>()](const std::atomic<bool>& Stop) {
                std::call_once(*Once, [&] { Entered.set_value(); });
                Released.wait();
                TListThread::TRound Round;
                Round.List = std::vector<TTargetEntry>{};
                Round.Wait = 0ms;
                Round.Report = [Reported] { *Reported = true; };
                EXPECT_TRUE(Stop.load());
                return Round;
            });
        Token.reset();
        Thread.Start();
        Entered.get_future().wait();
    }
    Release.set_value();
    // The thread's work goes with the thread.
    for (int Turn = 0; Turn < 500 && !Alive.expired(); ++Turn) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Alive.expired());
    EXPECT_FALSE(Reported->load());
}

}  // namespace
}  // namespace ravelto
