// SPDX-License-Identifier: MIT
// Targets from Prometheus's http_sd: the list fetched over HTTP or HTTPS
// every refresh interval on a thread of its own, so that a slow server holds
// up neither the measurement nor the run loop. A failed fetch keeps the last
// good list and is counted.
#pragma once

#include <prometheus/counter.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "TargetList.h"

namespace ravelto {

class TTargetsUrl {
  public:
    // The longest body taken: far more than 100,000 targets need.
    static constexpr size_t LongestBody = 64 << 20;

    // Failures and Log outlive this.
    TTargetsUrl(std::string Url, std::chrono::milliseconds Interval, prometheus::Counter& Failures,
                TLog& Log);
    // Stops the thread; a fetch under way is given up within a second.
    ~TTargetsUrl();
    TTargetsUrl(const TTargetsUrl&) = delete;
    TTargetsUrl& operator=(const TTargetsUrl&) = delete;

    void Start();
    // Readable when a new good list waits.
    int WakeFd() const { return FWakeFd; }
    std::optional<std::vector<TTargetEntry>> TakeList();

    // One fetch: the body of a 200 answer, or empty with Error.
    static std::optional<std::string> Fetch(const std::string& Url, std::chrono::milliseconds Limit,
                                            const std::atomic<bool>& Stop, std::string& Error);

  private:
    void Run();

    const std::string FUrl;
    const std::chrono::milliseconds FInterval;
    prometheus::Counter& FFailures;
    TLog& FLog;
    const int FWakeFd;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::condition_variable FWake;
    std::optional<std::vector<TTargetEntry>> FList;  // under FLock
    std::thread FThread;
};

}  // namespace ravelto
