// SPDX-License-Identifier: MIT
// A list of targets made again and again on a thread of its own (fetched,
// looked up), each new one handed to the run loop through an eventfd, so that
// a slow source holds up neither the measurement nor the run loop. A round
// cannot always be called off (a name server that never answers): at the end
// the thread is left to finish on its own, and what a round reports to
// (counters, the log) is touched only under the lock and never once the
// owner is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TargetParsing.h"

namespace ravelto {

class TListThread {
  public:
    struct TRound {
        std::optional<std::vector<TTargetEntry>> List;  // none: nothing new to hand over
        std::chrono::milliseconds Wait{0};              // until the next round
        std::function<void()> Report;                   // under the lock, while the owner lives
    };
    // One round, on the thread, off the lock; Stop turns true when the owner goes.
    using TWork = std::function<TRound(const std::atomic<bool>& Stop)>;

    explicit TListThread(TWork Work);
    // Returns at once, whatever a round under way does.
    ~TListThread();
    TListThread(const TListThread&) = delete;
    TListThread& operator=(const TListThread&) = delete;

    void Start();
    // Readable when a new list waits.
    int WakeFd() const;
    std::optional<std::vector<TTargetEntry>> TakeList();

  private:
    struct TShared;
    static void Run(std::shared_ptr<TShared> Shared);

    std::shared_ptr<TShared> FShared;
};

}  // namespace ravelto
