// SPDX-License-Identifier: MIT
// Targets from Prometheus's http_sd: the list fetched over HTTP or HTTPS
// every refresh interval on a thread of its own, so that a slow server holds
// up neither the measurement nor the run loop. A failed fetch keeps the last
// good list and is counted. A fetch cannot always be called off (curl waits
// for a name server that never answers): at the end the thread is left to
// finish on its own, touching nothing of the exporter's any more.
#pragma once

#include <prometheus/counter.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ListThread.h"
#include "TargetParsing.h"
#include "exporter/Log.h"

namespace ravelto {

class TTargetsUrl {
  public:
    // Failures and Log outlive this. An answer longer than Limits.Bytes is
    // given up as it comes.
    TTargetsUrl(std::string Url, std::chrono::milliseconds Interval, prometheus::Counter& Failures,
                TLog& Log, TTargetLimits Limits = {});
    // Returns at once, whatever a fetch under way does.
    ~TTargetsUrl();
    TTargetsUrl(const TTargetsUrl&) = delete;
    TTargetsUrl& operator=(const TTargetsUrl&) = delete;

    void Start();
    // Readable when a new good list waits.
    int WakeFd() const;
    std::optional<std::vector<TTargetEntry>> TakeList();

    // One fetch: the body of a 200 answer of at most Longest bytes, or empty with Error.
    static std::optional<std::string> Fetch(const std::string& Url, std::chrono::milliseconds Limit,
                                            size_t Longest, const std::atomic<bool>& Stop,
                                            std::string& Error);

  private:
    TListThread FThread;
};

}  // namespace ravelto
