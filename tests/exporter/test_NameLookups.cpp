// SPDX-License-Identifier: MIT
// The look-up threads, with a resolver the test holds until it lets go.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "exporter/targets/NameLookups.h"

namespace ravelto {
namespace {

// Look-ups that hang until released; shared, as they may outlive the test's pool.
struct THeldResolver {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Released = false;
    int Running = 0;
    int MostRunning = 0;
    int Calls = 0;

    // Waiting gives up the lock, so several calls can be inside at once and Running can rise above
    // one. The address is made from the length of the host, "dddd" giving V4(4, 0), so a result
    // handed back under the wrong name shows.
    std::optional<TEndpoint> Resolve(const std::string& Host) {
        std::unique_lock<std::mutex> Guard(Lock);
        ++Calls;
        MostRunning = std::max(MostRunning, ++Running);
        // One condition variable serves both the waiters for Running and those for Released, so
        // all are woken and each checks its own condition again.
        Changed.notify_all();
        Changed.wait(Guard, [&] { return Released; });
        --Running;
        if (Host == "fails") return std::nullopt;
        return TEndpoint::V4(static_cast<uint32_t>(Host.size()), 0);
    }
    void WaitForRunning(int Count) {
        std::unique_lock<std::mutex> Guard(Lock);
        // After ten seconds this returns even if the count was not reached, so a failure shows in
        // the caller's checks instead of as a hang.
        Changed.wait_for(Guard, std::chrono::seconds(10), [&] { return Running >= Count; });
    }
    void Release() {
        std::lock_guard<std::mutex> Guard(Lock);
        // Released is not set back, so calls that start later pass straight through.
        Released = true;
        Changed.notify_all();
    }
};

TEST(NameLookups, NoMoreRunAtOnceThanTheBoundAndEachResultComesBack) {
    auto Resolver = std::make_shared<THeldResolver>();
    TNameLookups Lookups([Resolver](const std::string& Host) { return Resolver->Resolve(Host); },
                         3);
    EXPECT_EQ(Lookups.Free(), 3u);
    for (const char* Host : {"a", "bb", "fails", "dddd", "eeeee"}) Lookups.Submit(Host);
    // Five names for three places: Free stops at 0 while the other two wait their turn.
    EXPECT_EQ(Lookups.Free(), 0u);
    // Without this wait, early look-ups could finish before three overlap, and MostRunning might
    // stay below 3.
    Resolver->WaitForRunning(3);
    Resolver->Release();
    std::vector<TNameLookups::TResult> Results;
    // A round may bring no result, one or several, so they are gathered until all five are in, for
    // at most 100 waits of 100 ms.
    for (int Round = 0; Round < 100 && Results.size() < 5; ++Round) {
        pollfd Wait{Lookups.WakeFd(), POLLIN, 0};
        poll(&Wait, 1, 100);
        for (auto& Result : Lookups.TakeResults()) Results.push_back(std::move(Result));
    }
    // Look-ups finish in no fixed order; sorted by name, "a" is at 0, "dddd" at 2 and "fails" at
    // 4.
    std::sort(Results.begin(), Results.end(),
              [](const auto& A, const auto& B) { return A.first < B.first; });
    ASSERT_EQ(Results.size(), 5u);
    EXPECT_EQ(Results[0], (TNameLookups::TResult{"a", TEndpoint::V4(1, 0)}));
    EXPECT_EQ(Results[2], (TNameLookups::TResult{"dddd", TEndpoint::V4(4, 0)}));
    EXPECT_EQ(Results[4], (TNameLookups::TResult{"fails", std::nullopt}));
    EXPECT_EQ(Resolver->MostRunning, 3);
    EXPECT_EQ(Lookups.Free(), 3u);
}

TEST(NameLookups, TheEndDoesNotWaitForALookUpThatHangs) {
    auto Resolver = std::make_shared<THeldResolver>();
    {
        TNameLookups Lookups(
            [Resolver](const std::string& Host) { return Resolver->Resolve(Host); }, 2);
        Lookups.Submit("never");
        // The look-up has to be hanging inside Resolve before the pool is destroyed, or the test
        // would show nothing.
        Resolver->WaitForRunning(1);
    }  // would hang here if the pool joined its threads
    EXPECT_EQ(Resolver->Calls, 1);
    Resolver->Release();
}

}  // namespace
}  // namespace ravelto
