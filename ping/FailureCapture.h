// SPDX-License-Identifier: MIT
// Why a test's thread ended on its own, kept for any thread to ask: the first
// cause only. Nothing thrown on the thread may end the process, so its steps
// run guarded and a throw becomes the cause.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace ravelto {

class TFailureCapture {
  public:
    bool Failed() const { return FFailed.load(std::memory_order_acquire); }
    std::string Text() const;
    // A later cause is dropped: the first one is the one.
    void Fail(const std::string& Why);

    // Runs Body; what it throws is an event handler's failure.
    template <typename Step>
    void Guarded(Step&& Body) {
        try {
            Body();
        } catch (const std::exception& Error) {
            Fail(std::string("the test stopped: an event handler failed: ") + Error.what());
        } catch (...) {
            Fail("the test stopped: an event handler failed");
        }
    }

  private:
    std::atomic<bool> FFailed{false};
    mutable std::mutex FLock;
    std::string FText;
};

}  // namespace ravelto
