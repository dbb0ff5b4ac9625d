// SPDX-License-Identifier: MIT
// The process_* metrics every Prometheus client serves for its own process,
// read from /proc/self at each collection.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravelto {

// What /proc/PID/stat tells of the process, in the kernel's own units.
struct TProcessStat {
    uint64_t UserTicks = 0;
    uint64_t SystemTicks = 0;
    uint64_t StartTicks = 0;  // since boot
    uint64_t VirtualBytes = 0;
    uint64_t ResidentPages = 0;
};

// The fields after the command's name, which may hold spaces and parentheses
// of its own: the name ends at the last ")". Empty when the text is no stat line.
std::optional<TProcessStat> ParseProcessStat(std::string_view Text);
// The "btime" line of /proc/stat: seconds since the epoch at boot.
std::optional<uint64_t> ParseBootTime(std::string_view Text);

class TProcessMetrics final : public prometheus::Collectable {
  public:
    TProcessMetrics();
    // A value that cannot be read is left out rather than served as 0.
    std::vector<prometheus::MetricFamily> Collect() const override;

  private:
    uint64_t FTicksPerSecond;
    uint64_t FPageBytes;
    std::optional<uint64_t> FBootTime;  // read once: it does not change
};

}  // namespace ravelto
