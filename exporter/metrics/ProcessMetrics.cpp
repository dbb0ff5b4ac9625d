// SPDX-License-Identifier: MIT
#include "ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace ravelto {
namespace {

std::optional<std::string> ReadText(const std::string& Path) {
    std::ifstream In(Path);
    if (!In) return std::nullopt;
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

std::optional<uint64_t> Number(std::string_view Text) {
    uint64_t Value = 0;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Error != std::errc() || End != Text.data() + Text.size()) return std::nullopt;
    return Value;
}

prometheus::MetricFamily Family(const char* Name, const char* Help, prometheus::MetricType Type,
                                double Value) {
    prometheus::MetricFamily Family{Name, Help, Type, {}};
    prometheus::ClientMetric Metric;
    if (Type == prometheus::MetricType::Counter)
        Metric.counter.value = Value;
    else
        Metric.gauge.value = Value;
    Family.metric.push_back(Metric);
    return Family;
}

std::optional<uint64_t> OpenDescriptors() {
    DIR* Folder = opendir("/proc/self/fd");
    if (Folder == nullptr) return std::nullopt;
    // Not the one that reads the folder: it is open only while we count.
    const std::string Own = std::to_string(dirfd(Folder));
    uint64_t Count = 0;
    while (const dirent* Entry = readdir(Folder))
        if (Entry->d_name[0] != '.' && Own != Entry->d_name) ++Count;
    closedir(Folder);
    return Count;
}

}  // namespace

std::optional<TProcessStat> ParseProcessStat(std::string_view Text) {
    const size_t NameEnd = Text.rfind(')');
    if (NameEnd == std::string_view::npos || Text.find('(') > NameEnd) return std::nullopt;
    // Field 3 (the state) is the first after the name; utime is field 14.
    std::vector<std::string_view> Fields;
    size_t At = NameEnd + 1;
    while (Fields.size() < 22) {
        while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\n')) ++At;
        if (At >= Text.size()) break;
        const size_t End = Text.find_first_of(" \n", At);
        Fields.push_back(Text.substr(At, End == std::string_view::npos ? End : End - At));
        At = End == std::string_view::npos ? Text.size() : End;
    }
    if (Fields.size() < 22) return std::nullopt;
    const auto Field = [&Fields](int Number) { return ravelto::Number(Fields[Number - 3]); };
    const auto User = Field(14), System = Field(15), Start = Field(22), Virtual = Field(23),
               Resident = Field(24);
    if (!User || !System || !Start || !Virtual || !Resident) return std::nullopt;
    return TProcessStat{*User, *System, *Start, *Virtual, *Resident};
}

std::optional<uint64_t> ParseBootTime(std::string_view Text) {
    for (size_t At = 0; At < Text.size();) {
        size_t End = Text.find('\n', At);
        if (End == std::string_view::npos) End = Text.size();
        const std::string_view Line = Text.substr(At, End - At);
        if (Line.substr(0, 6) == "btime ") return Number(Line.substr(6));
        At = End + 1;
    }
    return std::nullopt;
}

TProcessMetrics::TProcessMetrics()
    : FTicksPerSecond(static_cast<uint64_t>(sysconf(_SC_CLK_TCK))),
      FPageBytes(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) {
    if (const auto Text = ReadText("/proc/stat")) FBootTime = ParseBootTime(*Text);
}

std::vector<prometheus::MetricFamily> TProcessMetrics::Collect() const {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> Families;
    const auto Text = ReadText("/proc/self/stat");
    const auto Stat = Text ? ParseProcessStat(*Text) : std::nullopt;
    if (Stat) {
        const double Ticks = static_cast<double>(FTicksPerSecond);
        Families.push_back(Family(
            "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            MetricType::Counter, static_cast<double>(Stat->UserTicks + Stat->SystemTicks) / Ticks));
        Families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                                  MetricType::Gauge,
                                  static_cast<double>(Stat->ResidentPages * FPageBytes)));
        Families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                  MetricType::Gauge, static_cast<double>(Stat->VirtualBytes)));
        if (FBootTime)
            Families.push_back(Family(
                "process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                static_cast<double>(*FBootTime) + static_cast<double>(Stat->StartTicks) / Ticks));
    }
    if (const auto Open = OpenDescriptors())
        Families.push_back(Family("process_open_fds", "Number of open file descriptors.",
                                  MetricType::Gauge, static_cast<double>(*Open)));
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY)
        Families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                                  MetricType::Gauge, static_cast<double>(Limit.rlim_cur)));
    return Families;
}

}  // namespace ravelto
