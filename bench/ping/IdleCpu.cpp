// SPDX-License-Identifier: MIT
// Processor use of an idle responder of each kind, cold, warmed throughout and
// warmed as the command line does.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Loops.h"
#include "Modes.h"

namespace ravelto::bench {
namespace {

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// While this thread sleeps, the responder's loop is all that runs in the process.
void IdleProcessorUse(const Settings& settings) {
    std::printf("\n(4) Processor use of an idle responder, %.1f s each, %% of one CPU\n",
                settings.idleSeconds);
    // near: warmed as ravelto-cli warms a responder, only after a request came,
    // so that one that hears none, as here, sleeps; the bare loops always warm.
    for (const int mode : {0, 1, 2}) {
        const bool warm = mode > 0, near = mode == 2;
        std::printf("  %-6s", near ? "near" : warm ? "warm" : "cold");
        for (int index = 0; index < 4; ++index) {
            auto responder = MakeResponder(static_cast<ResponderKind>(index), warm, near);
            std::this_thread::sleep_for(IdleWarmUp);
            const double cpuBefore = ProcessCpuSeconds();
            const int64_t start = NowNs();
            std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
            const double used =
                (ProcessCpuSeconds() - cpuBefore) / (static_cast<double>(NowNs() - start) / 1e9);
            std::printf("  %s %6.2f %%", ResponderNames[index], 100 * used);
        }
        std::printf("\n");
    }
}

}  // namespace ravelto::bench
