// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/SyncObjs.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;

TEST(TCriticalSectionTest, EnterWaitsWhileAnotherThreadHoldsIt) {
    TCriticalSection lock;
    std::atomic<bool> entered{false};
    lock.Enter();
    std::thread other([&] {
        lock.Enter();
        entered = true;
        lock.Leave();
    });
    // Gives the other thread time to reach Enter; if the lock did not hold it there, entered would
    // be true by the next line.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered.load());
    lock.Leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(TCriticalSectionTest, GuardedUpdatesFromTwoThreadsAreNotLost) {
    TCriticalSection lock;
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 200000; ++i) {
            lock.Enter();
            // A plain read and write, not an atomic step: without the lock both threads could read
            // the same value and one addition would be lost, leaving less than 400000.
            counter = counter + 1;
            lock.Leave();
        }
    };
    std::thread first(add);
    std::thread second(add);
    first.join();
    second.join();
    EXPECT_EQ(counter, 400000);
}

}  // namespace
}  // namespace ravelto
