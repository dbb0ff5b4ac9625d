// SPDX-License-Identifier: MIT
// The exporter's own page of its targets' round trips: at / a summary table
// and one graph per target, at /target one target over the whole history.
// Plain HTML with the graphs drawn here as SVG: nothing fetched, no script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exporter/targets/TargetBook.h"

namespace ravelto {

struct TPageAnswer {
    int Status = 200;
    std::string ContentType = "text/html; charset=utf-8";
    std::string Body;
};

struct TPageSource {
    // The targets' minutes from First to Last; one target only when Only is
    // not empty. Safe from the thread that renders.
    std::function<std::vector<TTargetBook::TTargetView>(uint32_t First, uint32_t Last,
                                                        const std::string& Only)>
        History;
    std::function<int64_t()> NowMs;  // the wall clock the minutes are numbered by
};

class TPage {
  public:
    // Graphs on one page of the overview; the table lists every target.
    static constexpr size_t GraphsAPage = 50;

    // A minute's loss is known TimeoutMs (and a second's send) after it ends.
    TPage(TPageSource Source, size_t Minutes, int64_t MinuteMs, int64_t TimeoutMs,
          std::string TelemetryPath);
    // Path is "/" or "/target"; Query what follows the '?', if anything.
    // Parameters not known, or twice, or out of range are refused (400).
    TPageAnswer Serve(const std::string& Path, const std::string& Query) const;

  private:
    TPageSource FSource;
    size_t FMinutes;
    int64_t FMinuteMs;
    int64_t FTimeoutMs;
    std::string FTelemetryPath;
};

// For the page's links and its tests.
std::string HtmlEscaped(const std::string& Text);
std::string UrlEncoded(const std::string& Text);
// A query's pairs, percent-decoded ('+' a space); false for a malformed one.
bool ParseQuery(const std::string& Query, std::vector<std::pair<std::string, std::string>>& Pairs);

}  // namespace ravelto
