// SPDX-License-Identifier: MIT
// When a front end's test may send its next request beyond the window's
// cadence: never for a responder, none once stopped or past a limit, and on a
// grid of its own interval instead of a second after the previous send.
#pragma once

#include <atomic>
#include <cstdint>

#include "PingOptions.h"

namespace ravelto {

class TRequestSchedule {
  public:
    // Takes RespondOnly, RequestIntervalUs and RequestLimit; before the test starts.
    void Configure(const TpingOptions& Options);
    // From any thread: no more requests from now on.
    void Stop() { FStopped.store(true, std::memory_order_relaxed); }

    // No request may leave, whatever the cadence says.
    bool HeldBack() const;
    bool OnGrid() const { return FIntervalUs > 0; }
    // On a grid: whether the next slot has come.
    bool GridDue() const;
    // For a wait: until the next request, INT64_MAX with none ahead. Without a
    // grid the window's cadence, a second after LastSendTime (milliseconds).
    int64_t MicrosecondsUntilDue(uint32_t LastSendTime) const;
    // After each request's send; First: it was the test's first.
    void Sent(bool First);

  private:
    void NextOnGrid(bool First);

    bool FRespondOnly = false;
    int64_t FIntervalUs = 0;
    uint64_t FLimit = 0;
    int64_t FNextUs = 0;  // on the grid, on the counter's microseconds
    uint64_t FSent = 0;
    std::atomic<bool> FStopped{false};
};

}  // namespace ravelto
