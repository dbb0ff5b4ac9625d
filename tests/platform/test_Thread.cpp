// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Thread.h"

namespace ravelto {
namespace {

using namespace std::chrono_literals;

// Waits up to a deadline for a condition another thread makes true.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
    // Uses the steady clock, so setting the system time neither shortens nor extends the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Looked at only after the condition has failed, so a condition that already holds
        // succeeds even with a limit of zero.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class TCountingThread : public TThread {
  public:
    // Stops and joins here, while Runs and RanOn still exist. Left to the base destructor, the
    // join would come after these members are gone, with Execute possibly still writing to them.
    ~TCountingThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<int> Runs{0};
    // Not atomic, so it may be read only after WaitFor has joined the thread that writes it.
    std::thread::id RanOn;

  protected:
    void Execute() override {
        RanOn = std::this_thread::get_id();
        Runs.fetch_add(1);
    }
};

// Polls its flag like the ping loop; gives up after a deadline so a broken
// Terminate shows as a failure instead of a hang.
class TPollingThread : public TThread {
  public:
    // Joins before Started and GaveUp are destroyed, since Execute writes both.
    ~TPollingThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<bool> Started{false};
    std::atomic<bool> GaveUp{false};

  protected:
    void Execute() override {
        Started = true;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Leaving through the flag keeps GaveUp false, which is how the tests tell a working
        // Terminate from the deadline.
        while (!Terminated()) {
            if (std::chrono::steady_clock::now() > deadline) {
                GaveUp = true;
                return;
            }
        }
    }
};

TEST(TThreadTest, CreatedSuspendedRunsNothingUntilResumed) {
    TCountingThread thread;
    // Time for a thread wrongly started by its constructor to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(thread.Runs.load(), 0);
    EXPECT_FALSE(thread.Finished());
    EXPECT_FALSE(thread.Terminated());
}

TEST(TThreadTest, ResumeRunsExecuteOnceOnAnotherThread) {
    TCountingThread thread;
    thread.Resume();
    thread.Resume();
    thread.WaitFor();
    EXPECT_EQ(thread.Runs.load(), 1);
    EXPECT_TRUE(thread.Finished());
    EXPECT_NE(thread.RanOn, std::this_thread::get_id());
    // Resuming after the body has finished must not run it again, just as the second Resume above
    // must not.
    thread.Resume();
    thread.WaitFor();
    EXPECT_EQ(thread.Runs.load(), 1);
}

TEST(TThreadTest, TerminateEndsAPollingBodyAndWaitForReturnsAfterIt) {
    TPollingThread thread;
    thread.Resume();
    // Makes sure that Terminate meets a body already running, not one that has yet to begin.
    ASSERT_TRUE(Eventually([&] { return thread.Started.load(); }));
    EXPECT_FALSE(thread.Finished());
    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(thread.Terminated());
    EXPECT_TRUE(thread.Finished());
    EXPECT_FALSE(thread.GaveUp.load());
}

TEST(TThreadTest, TerminatedBeforeResumeBodySeesTheFlagAtOnce) {
    TPollingThread thread;
    // The flag must survive Resume: the body still runs and sets Started, then leaves its loop at
    // the first check.
    thread.Terminate();
    thread.Resume();
    thread.WaitFor();
    EXPECT_TRUE(thread.Started.load());
    EXPECT_FALSE(thread.GaveUp.load());
}

TEST(TThreadTest, WaitForOnANeverResumedThreadReturns) {
    TCountingThread thread;
    // With no body started there is nothing to wait for, and Finished stays false because Execute
    // never ran.
    thread.WaitFor();
    EXPECT_FALSE(thread.Finished());
    EXPECT_EQ(thread.Runs.load(), 0);
}

// The base destructor alone must stop and join the thread. The body touches
// only the base's flag and objects that outlive the thread object.
std::atomic<bool> BareStarted{false};
std::atomic<bool> BareExited{false};

class TBareThread : public TThread {
  protected:
    void Execute() override {
        BareStarted = true;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!Terminated() && std::chrono::steady_clock::now() < deadline) {
        }
        // Reached by the flag and by the deadline alike, so the test needs the elapsed time to
        // tell them apart.
        BareExited = true;
    }
};

TEST(TThreadTest, DestructorStopsAndJoinsARunningThread) {
    auto* thread = new TBareThread;
    thread->Resume();
    ASSERT_TRUE(Eventually([] { return BareStarted.load(); }));
    const auto before = std::chrono::steady_clock::now();
    delete thread;
    EXPECT_TRUE(BareExited.load());
    // The body gives up by itself after 5 s, so a join in under 4 s means the destructor set the
    // flag.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s)
        << "joined only at the body's deadline";
}

TEST(TThreadTest, DestroyingANeverResumedThreadStartsNothing) {
    // Shared with the test above, which leaves it true when both run in one process.
    BareStarted = false;
    delete new TBareThread;
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(BareStarted.load());
}

}  // namespace
}  // namespace ravelto
